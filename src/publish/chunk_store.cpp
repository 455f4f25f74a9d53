// Packing and writing chunks on worker threads.

#include "publish/chunk_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "content/chunk_codec.h"
#include "content/delta.h"
#include "content/manifest.h"
#include "publish/publish.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// Hands the folder's entries to the disk: a file renamed into it (or a
// folder made in it) is there after a power loss only once this is done.
bool SyncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string TemporaryName(const fs::path& path) {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 random(std::random_device{}());
  return (path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                std::to_string(counter++) + "-" + std::to_string(random() & 0xffffff) + ".tmp"))
      .string();
}

bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp";
  if (name.size() < 2 + kTmp.size() || name[0] != '.' || name.substr(name.size() - kTmp.size()) != kTmp) return false;
  // ".<name>.<pid>-<counter>-<random>.tmp"
  std::string_view rest = name.substr(1, name.size() - 1 - kTmp.size());
  const auto dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view tag = rest.substr(dot + 1);
  for (int part = 0; part < 3; ++part) {
    const auto dash = tag.find('-');
    if ((part < 2) != (dash != std::string_view::npos)) return false;
    if (!AllDigits(tag.substr(0, dash))) return false;
    tag = dash == std::string_view::npos ? std::string_view() : tag.substr(dash + 1);
  }
  return true;
}

std::vector<std::string> RemoveStaleTemporaries(const fs::path& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kindEc;
    if (!IsTemporaryName(name) || !it->is_regular_file(kindEc) || it->is_symlink(kindEc)) continue;
    std::error_code rmEc;
    if (fs::remove(it->path(), rmEc)) removed.push_back(it->path().string());
  }
  return removed;
}

std::vector<std::string> RemoveStaleSiteTemporaries(const std::string& siteDir) {
  const fs::path channel = ChannelDir(siteDir);
  std::vector<std::string> removed = RemoveStaleTemporaries(siteDir);
  {
    const auto more = RemoveStaleTemporaries(channel);
    removed.insert(removed.end(), more.begin(), more.end());
  }
  // The chunk and delta stores: their own folder and each of its "ab" folders.
  for (const fs::path& store : {channel / std::string(kChunkFolder), channel / std::string(kDeltaFolder)}) {
    const auto more = RemoveStaleTemporaries(store);
    removed.insert(removed.end(), more.begin(), more.end());
    std::error_code ec;
    for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code kindEc;
      if (it->is_symlink(kindEc) || !it->is_directory(kindEc)) continue;
      const auto inner = RemoveStaleTemporaries(it->path());
      removed.insert(removed.end(), inner.begin(), inner.end());
    }
  }
  return removed;
}

namespace {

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
  // The name, not only the bytes: what is written after this returns (the
  // manifest after its chunks, the snapshot after the manifest) never
  // survives a power loss that this does not.
  return ok && SyncFolder(path.parent_path());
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
  // A folder made here is synced into its own folder, up to the channel.
  const bool made = fs::create_directories(path.parent_path(), ec);
  if (!ec && made)
    for (fs::path dir = path.parent_path().parent_path(); !ec; dir = dir.parent_path()) {
      if (!SyncFolder(dir)) ec = std::make_error_code(std::errc::io_error);
      if (dir == m_channel) break;
    }
  if (ec || !WriteFileDurably(path, *packed)) return Fail(ErrorCode::Disk, "cannot write " + name);
  wrote = true;
  return static_cast<long long>(packed->size());
}

}  // namespace kilnar
