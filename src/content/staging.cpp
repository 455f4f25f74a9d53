// The repair's and the update by content's shared ground (content/staging.h).

#include "content/staging.h"

#include <cerrno>
#include <cstring>

#include "content/chunk_codec.h"
#include "crypto/digest.h"
#include "platform/file_io.h"
#include "platform/folder_tree.h"
#include "update/download_sources.h"
#include "update/entry_writer.h"
#include "update/server_files.h"

namespace kilnar {

Result<Staging> OpenStagingFolder(const std::string& gameDir, std::string_view name) {
  Staging staging;
  staging.root = OpenFolderPath(gameDir);
  if (staging.root.fd < 0)
    return Fail(DiskCode(errno), "cannot open the game folder: " + std::string(std::strerror(errno)));
  const std::string folder(name);
  if (!MakeFolderAt(staging.root.fd, folder, 0700) && !AlreadyThere(errno))
    return Fail(DiskCode(errno), "cannot make the staging folder " + folder + ": " + std::strerror(errno));
  staging.folder = OpenFolderAt(staging.root.fd, folder);
  FileLook look, root;
  if (staging.folder.fd < 0 || !LookAtOpen(staging.folder.fd, look) || !LookAtOpen(staging.root.fd, root))
    return Fail(ErrorCode::Disk, "cannot open the staging folder " + folder + " (a link or a file stands there?): " +
                                     std::strerror(errno));
  if (look.owner != OwnUser()) return Fail(ErrorCode::Disk, "the staging folder " + folder + " is not ours");
  // Ours alone, whoever left it open: nobody else may swap a staged file.
  // What stood in it while it was open may be anyone's: emptied once closed.
  if ((look.mode & 077) != 0) {
    if (!SetFolderMode(staging.folder.fd, 0700))
      return Fail(ErrorCode::Disk, "cannot close the staging folder to others: " + std::string(std::strerror(errno)));
    RemoveFilesIn(staging.folder.fd);
  }
  if (look.stamp.device != root.stamp.device)
    return Fail(ErrorCode::Disk, "the staging folder " + folder + " is on another file system");
  staging.path = PathOfOpenFolder(staging.folder.fd);
  return staging;
}

bool SplitPath(const std::string& path, std::vector<std::string>& parts) {
  parts.clear();
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end == start) return false;
    parts.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return !parts.empty();
}

Fd OpenInFolder(int root, const std::vector<std::string>& parts) {
  Fd dir = SameFolder(root);
  for (std::size_t i = 0; i + 1 < parts.size() && dir.fd >= 0; ++i) dir = OpenFolderAt(dir.fd, parts[i]);
  if (dir.fd < 0) return Fd();
  return OpenRegularFileAt(dir.fd, parts.back());
}

Fd OpenGameFile(int root, const std::string& path) {
  std::vector<std::string> parts;
  return SplitPath(path, parts) ? OpenInFolder(root, parts) : Fd();
}

bool ReadInto(int fd, char* out, long long size, long long offset) {
  long long got = 0;
  while (got < size) {
    const long long n = ReadAt(fd, out + got, static_cast<std::size_t>(size - got), offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

std::optional<std::string> ReadExactly(int fd, long long size, long long offset) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (!ReadInto(fd, bytes.data(), size, offset)) return std::nullopt;
  return bytes;
}

std::optional<std::string> ChunkFromPacked(int fd, const ManifestChunk& chunk) {
  const auto packed = ReadExactly(fd, chunk.packed, 0);
  char more = 0;
  if (!packed || ReadAt(fd, &more, 1, chunk.packed) != 0) return std::nullopt;
  auto bytes = UnpackChunk(*packed, chunk.length);
  if (!bytes || Sha256Hex(*bytes) != chunk.sha256) return std::nullopt;
  return std::move(*bytes);
}

std::vector<std::string> ChannelFileSources(const UpdateContext& ctx, const std::string& serverName) {
  std::string primary = ctx.webServer + "/" + std::string(kChannelFolder) + "/" + serverName;
  std::vector<std::string> bases = ctx.archiveMirrors;
  if (ctx.snapshot) bases.insert(bases.end(), ctx.snapshot->mirrors.begin(), ctx.snapshot->mirrors.end());
  // The mirrors' checked bases, each followed by the file's path as it
  // stands ("chunks/ab/..." keeps its slashes: the name is hex digits).
  std::vector<std::string> urls = MirrorUrls(primary, bases, "");
  for (std::size_t i = 1; i < urls.size(); ++i) urls[i] += serverName;
  return urls;
}

Result<void> PutInPlace(int root, int stagingFd, const std::string& staged, const std::string& path) {
  std::vector<std::string> parts;
  if (!SplitPath(path, parts)) return Fail(ErrorCode::Invalid, "not a path: " + path);
  std::string why;
  // Missing folders are made, never through a link or a file on the way.
  Fd dir = OpenFolders(root, parts, parts.size() - 1, why);
  if (dir.fd < 0) return Fail(ThroughLinkOrFile(errno) ? ErrorCode::Invalid : DiskCode(errno), path + ": " + why);
  FileLook look;
  if (LookAt(dir.fd, parts.back(), look) && look.kind == FileLook::Kind::Folder &&
      !RemoveEmptyFolderAt(dir.fd, parts.back())) {
    // The player's folder, with whatever is in it, is not ours to delete.
    return Fail(ErrorCode::Invalid, path + ": a folder that is not empty stands in the file's place; it was left "
                                           "as it is (move it away and try again)");
  }
  // Over a file, a link (the link itself, never its target) or nothing.
  if (!RenameAt(stagingFd, staged, dir.fd, parts.back()))
    return Fail(DiskCode(errno), "cannot put " + path + " in place: " + std::strerror(errno));
  return {};
}

}  // namespace kilnar
