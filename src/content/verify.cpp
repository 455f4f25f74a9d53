// Checking a game folder against a manifest: a pool of readers, one per
// core, each taking the next file (largest first, so that the last file to
// finish is a small one) and reading it front to back, chunk by chunk, into
// one buffer of its own. Memory is readers x the manifest's longest chunk,
// and the readers are as many as kVerifyBufferBudget holds.
//
// Every file is reached from the game folder one name at a time, never
// through a symbolic link: a link planted for a file (or a folder on its way)
// is reported, and whatever it points at is never read.

#include "content/verify.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "crypto/digest.h"
#include "platform/file_io.h"
#include "platform/folder_tree.h"

namespace kilnar {
namespace {

// Progress is told at most this often, whichever reader is due.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

// What one file came to; filled by the reader that took it.
struct FileVerdict {
  std::vector<Damage> damage;
  std::vector<bool> intact;
  long long bytesRead = 0;
  bool read = false;  // opened and read (not counted for a rewritten file left unread)
};

// Shared by the readers of one check.
class Progress {
 public:
  Progress(const VerifyOptions& options, long long total) : m_options(options), m_total(total) {}

  // Counts `bytes` read; tells the caller when it is due. False once a stop
  // was asked for.
  bool Add(long long bytes) {
    m_done.fetch_add(bytes);
    if (m_options.onProgress) {
      const auto now = std::chrono::steady_clock::now();
      std::unique_lock lock(m_mutex, std::try_to_lock);
      if (lock.owns_lock() && now - m_last >= kProgressEvery) {
        m_last = now;
        // Read under the lock, so that the figures told never go back.
        m_options.onProgress(m_done.load(), m_total);
      }
    }
    return !Stopped();
  }
  bool Stopped() const { return m_options.stop != nullptr && m_options.stop->load(); }
  void Finish() {
    if (!m_options.onProgress) return;
    std::lock_guard lock(m_mutex);
    m_options.onProgress(m_done.load(), m_total);
  }

 private:
  const VerifyOptions& m_options;
  const long long m_total;
  std::atomic<long long> m_done{0};
  std::mutex m_mutex;
  std::chrono::steady_clock::time_point m_last{};
};

// What a name that could not be opened is: gone, something else in its
// place (a link, a file for a folder; EINVAL: the open regular-file call met
// another kind of file), or there but closed to us.
DamageKind KindOfOpenFailure(int err) {
  if (NothingThere(err)) return DamageKind::Missing;
  if (ThroughLinkOrFile(err) || err == EINVAL) return DamageKind::NotAFile;
  return DamageKind::Unreadable;
}

// The folder that holds `path` (relative, '/'-separated), reached from
// `root` one component at a time without following a link; the last
// component's name in `leaf`. On failure the Fd is empty and `kind` says
// what stands in the way.
Fd OpenParent(int root, const std::string& path, std::string& leaf, DamageKind& kind) {
  Fd dir = SameFolder(root);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    Fd next = OpenFolderAt(dir.fd, path.substr(start, slash - start));
    if (next.fd < 0) {
      kind = KindOfOpenFailure(errno);
      return Fd();
    }
    dir = std::move(next);
    start = slash + 1;
  }
  leaf = path.substr(start);
  return dir;
}

// Reads `length` bytes at `offset`, as far as the file goes; the count, or
// -1 on a read error.
long long ReadFully(int fd, unsigned char* buffer, long long length, long long offset) {
  long long got = 0;
  while (got < length) {
    const long long n = ReadAt(fd, buffer + got, static_cast<std::size_t>(length - got), offset + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

class Reader {
 public:
  Reader(int root, const Manifest& manifest, std::size_t bufferSize, Progress& progress)
      : m_root(root), m_manifest(manifest), m_buffer(bufferSize), m_progress(progress) {}

  // False when a stop ended it. A file done counts whole in the progress,
  // what of it could not be read too, so that a check ends at its total.
  bool Check(std::size_t index, FileVerdict& verdict) {
    const ManifestFile& file = m_manifest.files[index];
    const bool done = CheckFile(index, file, verdict);
    if (done && !file.rewritten && file.size > verdict.bytesRead) m_progress.Add(file.size - verdict.bytesRead);
    return done;
  }

 private:
  bool CheckFile(std::size_t index, const ManifestFile& file, FileVerdict& verdict) {
    verdict.intact.assign(file.chunks.size(), false);
    const auto damaged = [&](DamageKind kind) {
      Damage d;
      d.file = index;
      d.kind = kind;
      verdict.damage.push_back(d);
      verdict.intact.assign(file.chunks.size(), false);
    };
    std::string leaf;
    DamageKind kind = DamageKind::Missing;
    Fd parent = OpenParent(m_root, file.path, leaf, kind);
    if (parent.fd < 0) {
      damaged(kind);
      return true;
    }
    FileLook look;
    if (!LookAt(parent.fd, leaf, look)) {
      damaged(NothingThere(errno) ? DamageKind::Missing : DamageKind::Unreadable);
      return true;
    }
    if (look.kind != FileLook::Kind::File) {
      damaged(DamageKind::NotAFile);
      return true;
    }
    // The game writes these itself: being there is all that counts.
    if (file.rewritten) {
      verdict.intact.clear();
      return true;
    }
    Fd fd = OpenRegularFileAt(parent.fd, leaf);
    if (fd.fd < 0) {
      damaged(KindOfOpenFailure(errno));
      return true;
    }
    AdviseSequential(fd.fd);
    verdict.read = true;
    const long long size = SizeOfOpen(fd.fd);
    FileLook opened;
    if (size < 0 || !LookAtOpen(fd.fd, opened)) {
      damaged(DamageKind::Unreadable);
      return true;
    }
    if (size != file.size) {
      Damage d;
      d.file = index;
      d.kind = DamageKind::WrongSize;
      d.actualSize = size;
      verdict.damage.push_back(d);
    }
    // The chunks that lie whole within the file are read and hashed, even in
    // a file of the wrong size: repair keeps those that hold.
    long long offset = 0;
    for (std::size_t c = 0; c < file.chunks.size(); ++c) {
      const ManifestChunk& chunk = file.chunks[c];
      if (offset + chunk.length > size) break;
      if (m_progress.Stopped()) return false;
      const long long got = ReadFully(fd.fd, m_buffer.data(), chunk.length, offset);
      if (got < 0) {
        damaged(DamageKind::Unreadable);
        return true;
      }
      verdict.bytesRead += got;
      if (!m_progress.Add(got)) return false;
      if (got < chunk.length) break;  // it shrank while read: the size check has it
      const bool holds = Sha256Hex(std::string_view(reinterpret_cast<const char*>(m_buffer.data()),
                                                    static_cast<std::size_t>(got))) == chunk.sha256;
      verdict.intact[c] = holds;
      if (!holds) {
        Damage d;
        d.file = index;
        d.kind = DamageKind::DamagedChunk;
        d.chunk = c;
        d.offset = offset;
        verdict.damage.push_back(d);
      }
      offset += chunk.length;
    }
    // The mode counts only for bytes that hold: a file to be rebuilt gets
    // the manifest's mode with its bytes anyway.
    const bool executable = (opened.mode & 0100) != 0;
    if (verdict.damage.empty() && executable != file.executable) {
      Damage d;
      d.file = index;
      d.kind = DamageKind::WrongMode;
      verdict.damage.push_back(d);
    }
    return true;
  }

  const int m_root;
  const Manifest& m_manifest;
  std::vector<unsigned char> m_buffer;
  Progress& m_progress;
};

}  // namespace

Result<VerifyReport> VerifyFolder(const std::string& gameDir, const Manifest& manifest, const VerifyOptions& options) {
  // The game folder itself is the caller's choice, a link to it included.
  Fd root = OpenFolderPath(gameDir);
  if (root.fd < 0) return Fail(ErrorCode::Disk, "cannot open the game folder " + gameDir);

  const std::size_t count = manifest.files.size();
  std::vector<std::size_t> order(count);
  long long total = 0;
  long long longest = 1;
  for (std::size_t i = 0; i < count; ++i) {
    order[i] = i;
    const ManifestFile& f = manifest.files[i];
    if (f.rewritten) continue;
    total += f.size;
    for (const auto& c : f.chunks) longest = std::max(longest, c.length);
  }
  longest = std::min(longest, kMaxChunkLength);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return manifest.files[a].size > manifest.files[b].size; });

  unsigned readers = options.readers != 0 ? options.readers : std::max(1u, std::thread::hardware_concurrency());
  readers = static_cast<unsigned>(std::min<std::size_t>(readers, std::max<std::size_t>(count, 1)));
  readers = static_cast<unsigned>(std::clamp<long long>(kVerifyBufferBudget / longest, 1, readers));

  Progress progress(options, total);
  std::vector<FileVerdict> verdicts(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  const auto work = [&] {
    Reader reader(root.fd, manifest, static_cast<std::size_t>(longest), progress);
    for (;;) {
      if (stopped.load()) return;
      const std::size_t n = next.fetch_add(1);
      if (n >= count) return;
      if (!reader.Check(order[n], verdicts[order[n]])) {
        stopped.store(true);
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < readers; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (stopped.load() || progress.Stopped()) return Fail(ErrorCode::Stopped, "stopped");
  progress.Finish();

  VerifyReport report;
  report.intact.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    FileVerdict& v = verdicts[i];
    for (auto& d : v.damage) report.damage.push_back(d);
    report.intact[i] = std::move(v.intact);
    report.bytesRead += v.bytesRead;
    if (v.read) ++report.filesRead;
  }
  return report;
}

std::string DescribeDamage(const Manifest& manifest, const Damage& damage) {
  const std::string path = damage.file < manifest.files.size() ? manifest.files[damage.file].path : "?";
  switch (damage.kind) {
    case DamageKind::Missing: return path + ": missing";
    case DamageKind::NotAFile:
      return path + ": not a file (a folder, a link or another kind of file stands in its place)";
    case DamageKind::Unreadable: return path + ": cannot be read";
    case DamageKind::WrongSize:
      return path + ": " + std::to_string(damage.actualSize) + " bytes, not " +
             std::to_string(damage.file < manifest.files.size() ? manifest.files[damage.file].size : 0);
    case DamageKind::DamagedChunk:
      return path + ": chunk " + std::to_string(damage.chunk) + " at offset " + std::to_string(damage.offset) +
             " damaged";
    case DamageKind::WrongMode:
      return damage.file < manifest.files.size() && manifest.files[damage.file].executable
                 ? path + ": not executable"
                 : path + ": executable, should not be";
  }
  return path;
}

}  // namespace kilnar
