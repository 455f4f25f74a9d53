// Packing and writing chunks on worker threads.

#include "publish/chunk_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "content/chunk_codec.h"
#include "content/manifest.h"
#include "publish/publish.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// A temporary name beside `path` that no other writer picks: the process,
// a counter and a random word. Starts with '.' and ends in ".tmp", so that
// prune and check know it for a leftover.
std::string TemporaryName(const fs::path& path) {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 random(std::random_device{}());
  return path.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(random() & 0xffffff) + ".tmp";
}

// The whole of a stored chunk; nothing when it cannot be read.
std::optional<std::string> ReadStored(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buffer[1 << 16];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return data;
}

}  // namespace

bool WriteFileDurably(const fs::path& path, std::string_view content) {
  const std::string tmp = TemporaryName(path);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

ChunkStore::ChunkStore(fs::path channel, int level, unsigned threads) : m_channel(std::move(channel)), m_level(level) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  m_maxQueued = 2 * static_cast<std::size_t>(threads);
  for (unsigned i = 0; i < threads; ++i) m_workers.emplace_back([this] { Work(); });
}

ChunkStore::~ChunkStore() {
  {
    std::lock_guard lock(m_mutex);
    m_closing = true;
    m_queue.clear();
  }
  m_changed.notify_all();
  for (auto& w : m_workers)
    if (w.joinable()) w.join();
}

void ChunkStore::Put(const std::string& sha256, std::string bytes) {
  std::unique_lock lock(m_mutex);
  if (!m_seen.emplace(sha256, true).second) return;
  m_changed.wait(lock, [&] { return m_queue.size() < m_maxQueued || m_error || m_closing; });
  if (m_error || m_closing) return;
  m_queue.push_back(Job{sha256, std::move(bytes)});
  m_changed.notify_all();
}

Result<ChunkStore::Stored> ChunkStore::Finish() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [&] { return (m_queue.empty() && m_busy == 0) || m_error; });
  if (m_error) return tl::unexpected(*m_error);
  std::sort(m_stored.written.begin(), m_stored.written.end());
  std::sort(m_stored.replaced.begin(), m_stored.replaced.end());
  return m_stored;
}

void ChunkStore::Work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return !m_queue.empty() || m_closing; });
    if (m_closing) return;
    Job job = std::move(m_queue.front());
    m_queue.pop_front();
    ++m_busy;
    m_changed.notify_all();  // room in the queue
    lock.unlock();
    bool wrote = false, replaced = false;
    const Result<long long> packed = StoreOne(job, wrote, replaced);
    lock.lock();
    --m_busy;
    if (!packed) {
      if (!m_error) m_error = packed.error();
      m_queue.clear();
    } else {
      m_stored.packed[job.sha256] = *packed;
      if (wrote) {
        m_stored.written.push_back(ChunkServerName(job.sha256));
        m_stored.writtenBytes += *packed;
      }
      if (replaced) m_stored.replaced.push_back(ChunkServerName(job.sha256));
    }
    m_changed.notify_all();
  }
}

Result<long long> ChunkStore::StoreOne(const Job& job, bool& wrote, bool& replaced) const {
  const std::string name = ChunkServerName(job.sha256);
  const fs::path path = m_channel / name;
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status))
      return Fail(ErrorCode::Invalid, name + " is there but is not a regular file: remove it and publish again");
    if (const auto stored = ReadStored(path)) {
      const auto unpacked = UnpackChunk(*stored, static_cast<long long>(job.bytes.size()));
      if (unpacked && *unpacked == job.bytes) return static_cast<long long>(stored->size());
    }
    replaced = true;
  }
  auto packed = PackChunk(job.bytes, m_level);
  if (!packed) return tl::unexpected(packed.error());
  fs::create_directories(path.parent_path(), ec);
  if (ec || !WriteFileDurably(path, *packed)) return Fail(ErrorCode::Disk, "cannot write " + name);
  wrote = true;
  return static_cast<long long>(packed->size());
}

}  // namespace kilnar
