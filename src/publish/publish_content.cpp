// The studio's side of the content form: a version's manifest and the chunks
// it names, written beside the patch chain.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <map>

#include "content/manifest.h"
#include "crypto/digest.h"
#include "publish/chunk_store.h"
#include "publish/content_form.h"
#include "publish/publish.h"
#include "update/server_files.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// The files of gameDir as a manifest names them, sorted, the launcher's own
// left out. A link or a special file is an error: no launcher could install it.
Result<std::map<std::string, fs::path>> GameFiles(const fs::path& gameDir) {
  std::map<std::string, fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(gameDir, fs::directory_options::none, ec), end;
  if (ec) return Fail(ErrorCode::Disk, "cannot list " + gameDir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(ErrorCode::Disk, "cannot list " + gameDir.string() + ": " + ec.message());
    const std::string rel = fs::relative(it->path(), gameDir).generic_string();
    if (LauncherOwns(rel)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status(ec);
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status))
      return Fail(ErrorCode::Invalid, rel + " is not a regular file (a link?): a launcher cannot install it");
    if (!IsManifestPath(rel)) return Fail(ErrorCode::Invalid, rel + ": a name a manifest cannot carry");
    files.emplace(rel, it->path());
  }
  return files;
}

// The rewrite patterns the next manifest inherits: those of the newest
// version in the patch list, then in the fresh-install list, that has a
// manifest here; when no listed version has one (the first version,
// published before any list names it), those of the manifest written last.
// Nothing when there is no manifest at all.
std::optional<std::vector<std::string>> InheritedRewrites(const fs::path& channel) {
  for (std::string_view list : {kPatchListFile, kFreshListFile}) {
    const auto lines = Lines(ReadAll(channel / list));
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      std::string version = *line;
      if (!version.empty() && (version.front() == '*' || version.front() == '>')) version.erase(0, 1);
      if (!IsUsableVersion(version)) continue;
      const fs::path path = channel / ManifestServerName(version);
      if (!fs::exists(path)) continue;
      if (auto m = ParseManifest(ReadAll(path))) return m->rewrites;
    }
  }
  std::optional<std::vector<std::string>> newest;
  fs::file_time_type newestTime{};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(channel, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(kManifestSuffix) || !entry.is_regular_file(ec)) continue;
    const auto time = entry.last_write_time(ec);
    if (ec || (newest && time <= newestTime)) continue;
    if (auto m = ParseManifest(ReadAll(entry.path()))) {
      newest = m->rewrites;
      newestTime = time;
    }
  }
  return newest;
}

// One file cut into chunks, each handed to the store; its manifest record,
// the chunks' stored sizes still to come.
// `buffer` is the caller's, reused from file to file: a folder of many small
// files would otherwise clear a buffer of two chunks' size for each.
Result<ManifestFile> CutFile(const std::string& rel, const fs::path& path, const ContentOptions& options,
                             ChunkStore& store, std::string& buffer) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(ErrorCode::Disk, "cannot read " + rel);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(ErrorCode::Invalid, rel + " is not a regular file (a link?): a launcher cannot install it");
  }
  ManifestFile f;
  f.path = rel;
  f.executable = (st.st_mode & S_IXUSR) != 0;
  Hasher whole(Hasher::Kind::Sha256);
  // Twice the largest chunk: a cut always sees a whole chunk ahead, and the
  // rest moves to the front once per chunk.
  if (buffer.size() != 2 * options.limits.max) buffer.assign(2 * options.limits.max, '\0');
  std::size_t begin = 0, end = 0;
  bool eof = false;
  std::optional<Error> failed;
  while (!failed) {
    if (!eof && end - begin < options.limits.max) {
      if (begin > 0) {
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
      while (!eof && end < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + end, buffer.size() - end);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = Error{ErrorCode::Disk, "cannot read " + rel};
        if (n <= 0) eof = true;
        else end += static_cast<std::size_t>(n);
      }
      if (failed) break;
    }
    if (begin == end) break;
    const std::size_t n = NextChunkLength(
        std::span(reinterpret_cast<const unsigned char*>(buffer.data() + begin), end - begin), options.limits);
    const std::string_view bytes(buffer.data() + begin, n);
    whole.Update(bytes.data(), bytes.size());
    ManifestChunk c;
    c.sha256 = Sha256Hex(bytes);
    c.length = static_cast<long long>(n);
    store.Put(c.sha256, std::string(bytes));
    f.size += c.length;
    f.chunks.push_back(std::move(c));
    begin += n;
  }
  // The file must not have changed under the cut: a size that differs now
  // means the manifest would describe bytes no one has.
  struct stat after {};
  if (!failed && (::fstat(fd, &after) != 0 || after.st_size != f.size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
                  after.st_mtim.tv_nsec != st.st_mtim.tv_nsec))
    failed = Error{ErrorCode::Invalid, rel + " changed while it was read: publish a folder no one writes"};
  ::close(fd);
  if (failed) return tl::unexpected(*failed);
  f.sha256 = whole.FinalHex();
  return f;
}

// Whether two manifests describe the same version: the same files with the
// same bytes and flags, and the same rewrites. How the files were cut and
// packed may differ (another zstd) without the content being other.
bool SameContent(const Manifest& a, const Manifest& b) {
  if (a.version != b.version || a.rewrites != b.rewrites || a.files.size() != b.files.size()) return false;
  for (std::size_t i = 0; i < a.files.size(); ++i) {
    const ManifestFile &x = a.files[i], &y = b.files[i];
    if (x.path != y.path || x.size != y.size || x.sha256 != y.sha256 || x.executable != y.executable ||
        x.rewritten != y.rewritten)
      return false;
  }
  return true;
}

}  // namespace

PublishResult WriteContentForm(const std::string& gameDir, const std::string& version, const std::string& siteDir,
                               const ContentOptions& content) {
  if (!IsUsableVersion(version)) return Fail(ErrorCode::Invalid, "'" + version + "' cannot be a version");
  if (content.limits.min == 0 || content.limits.min > content.limits.average ||
      content.limits.average > content.limits.max || !std::has_single_bit(content.limits.average) ||
      static_cast<long long>(content.limits.max) > kMaxChunkLength)
    return Fail(ErrorCode::Invalid, "chunk limits out of order");
  const fs::path channel = ChannelDir(siteDir);
  if (!fs::is_directory(channel)) return Fail(ErrorCode::Invalid, "no channel folder " + channel.string());
  if (!fs::is_directory(gameDir)) return Fail(ErrorCode::Invalid, "no game folder " + gameDir);
  auto files = GameFiles(gameDir);
  if (!files) return tl::unexpected(files.error());
  // The version the deltas start from, checked before anything is written.
  std::optional<std::string> previous;
  if (content.deltas && content.deltaFrom) {
    std::error_code fromEc;
    if (*content.deltaFrom == version || !IsUsableVersion(*content.deltaFrom) ||
        !fs::is_regular_file(fs::symlink_status(channel / ManifestServerName(*content.deltaFrom), fromEc)))
      return Fail(ErrorCode::Invalid, "deltas from " + *content.deltaFrom + ": no such manifest here (" +
                                          ManifestServerName(*content.deltaFrom) + ")");
    previous = content.deltaFrom;
  } else if (content.deltas) {
    previous = PreviousContentVersion(channel.string(), version);
  }

  if (content.rewrites)
    for (const auto& pattern : *content.rewrites)
      if (pattern.empty() || pattern.size() > 4096 ||
          std::any_of(pattern.begin(), pattern.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
        return Fail(ErrorCode::Invalid, "a rewrites pattern is one line of 1 to 4096 bytes, no control character");
  Published result;
  Manifest m;
  m.version = version;
  if (content.rewrites) {
    m.rewrites = *content.rewrites;
  } else if (auto inherited = InheritedRewrites(channel)) {
    m.rewrites = *inherited;
  } else {
    m.rewrites = kDefaultRewrites;
  }
  {
    // The cuts and hashes here, the packing and writing on the store's
    // workers; the manifest keeps the folder's order whatever finishes first.
    ChunkStore store(channel, content.level, content.threads);
    std::string buffer;
    for (const auto& [rel, path] : *files) {
      auto f = CutFile(rel, path, content, store, buffer);
      if (!f) return tl::unexpected(f.error());
      f->rewritten = std::any_of(m.rewrites.begin(), m.rewrites.end(),
                                 [&](const std::string& p) { return MatchesRewrite(p, rel); });
      m.files.push_back(std::move(*f));
    }
    auto stored = store.Finish();
    if (!stored) return tl::unexpected(stored.error());
    for (auto& f : m.files)
      for (auto& c : f.chunks) c.packed = stored->packed.at(c.sha256);
    result.newChunks = stored->written.size();
    result.newChunkBytes = stored->writtenBytes;
    for (const auto& name : stored->replaced)
      result.warnings.push_back(name + " was there with other bytes (damaged, or cut short): written anew");
  }
  const std::string text = FormatManifest(m);
  // What launchers will read back, and nothing else: a manifest past the cap,
  // or a pattern that would break its line and add records of its own, is
  // refused here rather than by every player.
  const auto back = ParseManifest(text);
  if (!back) return Fail(ErrorCode::Invalid, "the manifest would not read back: " + back.error().message);
  if (back->rewrites != m.rewrites || back->files.size() != m.files.size())
    return Fail(ErrorCode::Invalid, "a rewrites pattern would not read back as itself");
  const std::string name = ManifestServerName(version);
  const fs::path manifestPath = channel / name;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(manifestPath, ec))) {
    const auto published = ParseManifest(ReadAll(manifestPath));
    if (!published || !SameContent(*published, m))
      return Fail(ErrorCode::Invalid, name + " already holds other content: a version's content never changes");
    result.warnings.push_back(name + " was already published with the same content: kept as it is");
  } else {
    if (!WriteAtomically(manifestPath, text)) return Fail(ErrorCode::Disk, "cannot write " + name);
    result.written.push_back(name);
  }
  // The deltas after the manifest: a list never names a version whose
  // content is not there, and a rerun after a kill finds the manifest kept
  // and writes the list then.
  if (previous) {
    if (auto deltas = WriteDeltaForm(gameDir, channel.string(), m, *previous, content, result); !deltas) {
      std::string written;
      for (const auto& w : result.written) written += (written.empty() ? "" : ", ") + w;
      return Fail(deltas.error().code, "deltas: " + deltas.error().message +
                                           (written.empty() ? "" : " (written before it: " + written + ")"));
    }
  }
  return result;
}

PublishResult PublishContent(const std::string& gameDir, const std::string& version, const std::string& siteDir,
                             const std::string& privateKeyPem, const SnapshotOptions& snapshot,
                             const ContentOptions& content) {
  auto form = WriteContentForm(gameDir, version, siteDir, content);
  if (!form) return form;
  Published result = std::move(*form);
  const std::string name = ManifestServerName(version);
  const fs::path channel = ChannelDir(siteDir);
  if (LookUpNextVersion(ReadAll(channel / kPatchListFile), version).kind == VersionStep::Kind::NotListed)
    result.warnings.push_back(version + " is not in " + std::string(kPatchListFile) +
                              ": launchers reach its content only once a list names it");
  if (privateKeyPem.empty()) {
    result.warnings.push_back("no key: no snapshot vouches for " + name +
                              ", so launchers with a key cannot verify or repair by it until the next signed write");
    return result;
  }
  auto signedResult = WriteSnapshot(siteDir, privateKeyPem, snapshot);
  if (!signedResult) {
    std::string written;
    for (const auto& w : result.written) written += (written.empty() ? "" : ", ") + w;
    if (result.newChunks > 0) written += (written.empty() ? "" : ", ") + std::to_string(result.newChunks) + " chunks";
    return Fail(signedResult.error().code,
                signedResult.error().message + (written.empty() ? "" : " (written before it: " + written + ")"));
  }
  for (auto& w : signedResult->written) result.written.push_back(std::move(w));
  for (auto& w : signedResult->warnings) result.warnings.push_back(std::move(w));
  return result;
}

}  // namespace kilnar
