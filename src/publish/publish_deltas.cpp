// The studio's side of per-file deltas: a version's delta list and the
// deltas it names, made from the previous version's files as the site's own
// chunks rebuild them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "content/chunk_codec.h"
#include "content/delta.h"
#include "content/manifest.h"
#include "crypto/digest.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "publish/chunk_store.h"
#include "publish/content_form.h"
#include "publish/publish.h"
#include "update/server_files.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// A temporary file in the channel folder (TemporaryName: hidden from the web
// server, removed by the next writer when this one is killed), removed with
// its owner.
class TempFile {
 public:
  explicit TempFile(const fs::path& beside) : m_path(TemporaryName(beside)) {
    m_fd = Fd(::open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  }
  ~TempFile() {
    m_fd = Fd();
    ::unlink(m_path.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool ok() const { return m_fd.fd >= 0; }
  int fd() const { return m_fd.fd; }

 private:
  std::string m_path;
  Fd m_fd;
};

// `file` of a previous version, rebuilt into `out` from the channel's chunks,
// each checked against its name, and the whole against its SHA-256.
Result<void> Rebuild(const fs::path& channel, const ManifestFile& file, int out) {
  Hasher whole(Hasher::Kind::Sha256);
  long long offset = 0;
  for (const auto& c : file.chunks) {
    const std::string name = ChunkServerName(c.sha256);
    const auto bytes = UnpackChunk(ReadAll(channel / name), c.length);
    if (!bytes) return Fail(ErrorCode::Damaged, name + ": " + bytes.error().message);
    if (Sha256Hex(*bytes) != c.sha256) return Fail(ErrorCode::Damaged, name + " unpacks to other bytes than its name");
    whole.Update(bytes->data(), bytes->size());
    for (std::size_t done = 0; done < bytes->size();) {
      const long long n = WriteAt(out, bytes->data() + done, bytes->size() - done, offset);
      if (n <= 0) return Fail(errno == ENOSPC ? ErrorCode::NoSpace : ErrorCode::Disk, "cannot write the old file");
      done += static_cast<std::size_t>(n);
      offset += n;
    }
  }
  if (whole.FinalHex() != file.sha256) return Fail(ErrorCode::Damaged, "its chunks rebuild other bytes");
  return {};
}

// The bytes of the open file, hashed.
std::string Sha256OfOpen(int fd) {
  Hasher h(Hasher::Kind::Sha256);
  char buffer[1 << 16];
  long long offset = 0;
  for (;;) {
    const long long n = ReadAt(fd, buffer, sizeof buffer, offset);
    if (n < 0) return {};
    if (n == 0) break;
    h.Update(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
  return h.FinalHex();
}

// The delta from `old` (of the previous version) to `now` (gameDir's file
// `now.path`), checked by applying it: the publish never names a delta that
// does not make TO. Nothing when it is not worth storing.
Result<std::optional<std::string>> MakeOne(const fs::path& channel, const fs::path& gameDir, const ManifestFile& old,
                                           const ManifestFile& now, int level) {
  long long chunkBytes = 0;
  for (const auto& c : now.chunks) chunkBytes += c.packed;
  TempFile oldCopy(channel / "delta-old");
  if (!oldCopy.ok()) return Fail(ErrorCode::Disk, "cannot make a temporary file in " + channel.string());
  if (auto rebuilt = Rebuild(channel, old, oldCopy.fd()); !rebuilt) return tl::unexpected(rebuilt.error());
  const Fd next = OpenRegularFile((gameDir / now.path).string());
  if (next.fd < 0) return Fail(ErrorCode::Disk, "cannot read " + now.path);
  if (SizeOfOpen(next.fd) != now.size) return Fail(ErrorCode::Invalid, now.path + " changed since it was cut");
  auto delta = MakeDelta(oldCopy.fd(), old.size, next.fd, now.size, level);
  if (!delta) return tl::unexpected(delta.error());
  if (static_cast<long long>(delta->size()) >= chunkBytes || static_cast<long long>(delta->size()) > kMaxDeltaSize)
    return std::optional<std::string>();
  TempFile deltaCopy(channel / "delta"), made(channel / "delta-new");
  if (!deltaCopy.ok() || !made.ok()) return Fail(ErrorCode::Disk, "cannot make a temporary file in " + channel.string());
  if (WriteAt(deltaCopy.fd(), delta->data(), delta->size(), 0) != static_cast<long long>(delta->size()))
    return Fail(ErrorCode::Disk, "cannot write a temporary file in " + channel.string());
  auto applied = ApplyDelta(oldCopy.fd(), old.size, deltaCopy.fd(), static_cast<long long>(delta->size()), made.fd(),
                            now.size);
  if (!applied) return Fail(applied.error().code, "the delta does not apply: " + applied.error().message);
  if (Sha256OfOpen(made.fd()) != now.sha256)
    return Fail(ErrorCode::Invalid, now.path + " changed since it was cut, or the delta makes other bytes");
  return std::optional<std::string>(std::move(*delta));
}

// Stores `delta` at its name unless the same bytes are there.
bool Store(const fs::path& channel, const std::string& name, const std::string& delta, bool& wrote) {
  const fs::path path = channel / name;
  std::error_code ec;
  wrote = false;
  if (fs::is_regular_file(fs::symlink_status(path, ec))) {
    const std::string there = ReadAll(path);
    if (there.size() == delta.size() && there == delta) return true;
  }
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  wrote = true;
  return WriteFileDurably(path, delta);
}

}  // namespace

std::vector<std::string> ListedVersions(const std::string& list) {
  std::vector<std::string> versions;
  for (const auto& line : Lines(list)) {
    if (line.empty()) continue;
    if (line.front() == '*') {
      versions.push_back(line.substr(1));
    } else if (line.front() == '>') {
      if (!versions.empty() && !versions.back().empty()) versions.push_back(versions.back().front() + line.substr(1));
    } else {
      versions.push_back(line);
    }
  }
  return versions;
}

std::optional<std::string> PreviousContentVersion(const std::string& channel, const std::string& version) {
  const auto listed = ListedVersions(ReadAll(fs::path(channel) / kPatchListFile));
  // Where the version stands (its first line, as the launcher looks it up),
  // or past the end when it is not listed yet.
  std::size_t at = listed.size();
  for (std::size_t i = 0; i < listed.size(); ++i)
    if (listed[i] == version) {
      at = i;
      break;
    }
  std::error_code ec;
  while (at-- > 0) {
    const std::string& v = listed[at];
    if (v == version || !IsUsableVersion(v)) continue;
    if (fs::is_regular_file(fs::symlink_status(fs::path(channel) / ManifestServerName(v), ec))) return v;
  }
  return std::nullopt;
}

Result<void> WriteDeltaForm(const std::string& gameDir, const std::string& channelDir, const Manifest& manifest,
                            const std::string& previous, const ContentOptions& content, Published& result) {
  const fs::path channel = channelDir;
  const std::string listName = DeltaListServerName(manifest.version);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(channel / listName, ec))) {
    const auto published = ParseDeltaList(ReadAll(channel / listName));
    if (!published || published->version != manifest.version)
      return Fail(ErrorCode::Invalid, listName + " is there and does not read as " + manifest.version +
                                          "'s delta list: remove it to have it written anew");
    result.warnings.push_back(listName + " was already published: kept as it is");
    return {};
  }
  if (previous == manifest.version) return Fail(ErrorCode::Invalid, "a version's deltas cannot start from itself");
  const std::string previousName = ManifestServerName(previous);
  const auto before = ParseManifest(ReadAll(channel / previousName));
  if (!before) {
    // The version publishes whole without deltas: its chunks serve every
    // player. The studio hears why there are none.
    result.warnings.push_back("no deltas: " + previousName + " does not read (" + before.error().message + ")");
    return {};
  }

  DeltaList list;
  list.version = manifest.version;
  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> unchanged;  // SHA-256 of the files still at their path since `previous`
  for (const auto& f : manifest.files) {
    const ManifestFile* old = before->Find(f.path);
    if (old == nullptr || f.rewritten) continue;
    if (old->sha256 == f.sha256) {
      unchanged.insert(f.sha256);
      continue;
    }
    if (old->size > kMaxDeltaFileSize || f.size > kMaxDeltaFileSize) continue;
    auto made = MakeOne(channel, gameDir, *old, f, content.deltaLevel);
    if (!made) {
      if (made.error().code == ErrorCode::Disk || made.error().code == ErrorCode::NoSpace) return tl::unexpected(made.error());
      result.warnings.push_back(f.path + ": no delta from " + previous + " (" + made.error().message + ")");
      continue;
    }
    if (!*made) continue;  // not smaller than the file's chunks
    const std::string& delta = **made;
    const std::string name = DeltaServerName(old->sha256, f.sha256);
    bool wrote = false;
    if (!Store(channel, name, delta, wrote)) return Fail(ErrorCode::Disk, "cannot write " + name);
    if (wrote) {
      ++result.newDeltas;
      result.newDeltaBytes += static_cast<long long>(delta.size());
    }
    if (pairs.emplace(old->sha256, f.sha256).second)
      list.deltas.push_back(Delta{old->sha256, f.sha256, static_cast<long long>(delta.size()), Sha256Hex(delta)});
  }
  // The previous list's deltas that still lead to a file of this version:
  // a player two versions behind holds its FROM.
  const fs::path previousList = channel / DeltaListServerName(previous);
  if (fs::exists(fs::symlink_status(previousList, ec))) {
    const auto inherited = ParseDeltaList(ReadAll(previousList));
    if (!inherited) {
      result.warnings.push_back(DeltaListServerName(previous) + " does not read, so none of its deltas is inherited (" +
                                inherited.error().message + ")");
    } else {
      for (const auto& d : inherited->deltas) {
        if (!unchanged.count(d.to) || !pairs.emplace(d.from, d.to).second) continue;
        const fs::path stored = channel / DeltaServerName(d.from, d.to);
        if (!fs::is_regular_file(fs::symlink_status(stored, ec)) ||
            static_cast<long long>(fs::file_size(stored, ec)) != d.size) {
          result.warnings.push_back(DeltaServerName(d.from, d.to) + " is named by " + DeltaListServerName(previous) +
                                    " but missing or of another size: not inherited");
          continue;
        }
        list.deltas.push_back(d);
      }
    }
  }
  const std::string text = FormatDeltaList(list);
  const auto back = ParseDeltaList(text);
  if (!back || back->deltas.size() != list.deltas.size())
    return Fail(ErrorCode::Invalid, "the delta list would not read back" + (back ? "" : ": " + back.error().message));
  if (!WriteFileDurably(channel / listName, text)) return Fail(ErrorCode::Disk, "cannot write " + listName);
  result.written.push_back(listName);
  return {};
}

}  // namespace kilnar
