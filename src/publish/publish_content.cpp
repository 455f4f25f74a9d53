// The studio's side of the content form: a version's manifest and the chunks
// it names, written beside the patch chain.

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <map>

#include "content/manifest.h"
#include "crypto/digest.h"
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

// The rewrite patterns of the newest version in the patch list that has a
// manifest here; nothing when none has.
std::optional<std::vector<std::string>> InheritedRewrites(const fs::path& channel) {
  const auto lines = Lines(ReadAll(channel / kPatchListFile));
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string version = *line;
    if (!version.empty() && (version.front() == '*' || version.front() == '>')) version.erase(0, 1);
    if (!IsUsableVersion(version)) continue;
    const fs::path path = channel / ManifestServerName(version);
    if (!fs::exists(path)) continue;
    if (auto m = ParseManifest(ReadAll(path))) return m->rewrites;
  }
  return std::nullopt;
}

// One file cut into chunks, each new chunk stored; its manifest record.
Result<ManifestFile> StoreFile(const std::string& rel, const fs::path& path, const fs::path& channel,
                               const ContentOptions& options, std::vector<std::string>& written) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(ErrorCode::Disk, "cannot read " + rel);
  ManifestFile f;
  f.path = rel;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) f.executable = (st.st_mode & S_IXUSR) != 0;
  Hasher whole(Hasher::Kind::Sha256);
  std::string buffer;
  buffer.reserve(options.limits.max);
  bool eof = false;
  for (;;) {
    // Keep at least one maximal chunk ahead, so that each cut sees what it needs.
    if (!eof && buffer.size() < options.limits.max) {
      const std::size_t have = buffer.size();
      buffer.resize(options.limits.max);
      in.read(buffer.data() + have, static_cast<std::streamsize>(options.limits.max - have));
      buffer.resize(have + static_cast<std::size_t>(in.gcount()));
      if (in.bad()) return Fail(ErrorCode::Disk, "cannot read " + rel);
      eof = !in;
    }
    if (buffer.empty()) break;
    const std::size_t n = NextChunkLength(
        std::span(reinterpret_cast<const unsigned char*>(buffer.data()), buffer.size()), options.limits);
    const std::string_view bytes(buffer.data(), n);
    whole.Update(bytes.data(), bytes.size());
    ManifestChunk c;
    c.sha256 = Sha256Hex(bytes);
    c.length = static_cast<long long>(n);
    const fs::path stored = channel / ChunkServerName(c.sha256);
    std::error_code ec;
    if (fs::is_regular_file(stored, ec)) {
      c.packed = static_cast<long long>(fs::file_size(stored, ec));
      if (ec) return Fail(ErrorCode::Disk, "cannot read " + stored.string());
    } else {
      auto packed = PackChunk(bytes, options.level);
      if (!packed) return tl::unexpected(packed.error());
      fs::create_directories(stored.parent_path(), ec);
      if (ec || !WriteAtomically(stored, *packed)) return Fail(ErrorCode::Disk, "cannot write " + stored.string());
      c.packed = static_cast<long long>(packed->size());
      written.push_back(ChunkServerName(c.sha256));
    }
    f.size += c.length;
    f.chunks.push_back(std::move(c));
    buffer.erase(0, n);
  }
  f.sha256 = whole.FinalHex();
  return f;
}

}  // namespace

PublishResult PublishContent(const std::string& gameDir, const std::string& version, const std::string& siteDir,
                             const std::string& privateKeyPem, const SnapshotOptions& snapshot,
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
  for (const auto& [rel, path] : *files) {
    auto f = StoreFile(rel, path, channel, content, result.written);
    if (!f) return tl::unexpected(f.error());
    f->rewritten = std::any_of(m.rewrites.begin(), m.rewrites.end(),
                               [&](const std::string& p) { return MatchesRewrite(p, rel); });
    m.files.push_back(std::move(*f));
  }
  const std::string text = FormatManifest(m);
  const std::string name = ManifestServerName(version);
  const fs::path manifestPath = channel / name;
  if (fs::exists(manifestPath)) {
    if (ReadAll(manifestPath) != text)
      return Fail(ErrorCode::Invalid, name + " already holds other content: a version's content never changes");
    result.warnings.push_back(name + " was already published with the same content");
  } else {
    if (!WriteAtomically(manifestPath, text)) return Fail(ErrorCode::Disk, "cannot write " + name);
    result.written.push_back(name);
  }
  if (LookUpNextVersion(ReadAll(channel / kPatchListFile), version).kind == VersionStep::Kind::NotListed)
    result.warnings.push_back(version + " is not in " + std::string(kPatchListFile) +
                              ": launchers reach its content only once a list names it");
  if (!privateKeyPem.empty()) {
    auto signedResult = WriteSnapshot(siteDir, privateKeyPem, snapshot);
    if (!signedResult) return signedResult;
    for (auto& w : signedResult->written) result.written.push_back(std::move(w));
    for (auto& w : signedResult->warnings) result.warnings.push_back(std::move(w));
  }
  return result;
}

}  // namespace kilnar
