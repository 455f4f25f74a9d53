/*
 * Path-based checks and moves; the checks use lstat, so a link at the last name is seen as a link.
 * SecondName tries a hard link put in place by rename, and falls back to ReplaceWithCopyAt in the
 * target's folder when linking is not possible.
 */
#include "platform/folder_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_copy.h"
#include "platform/unique_fd.h"

namespace kilnar {

bool FolderTakesFiles(const std::string& dir) {
  std::string probe = dir + "/.kilnar-write-test-XXXXXX";
  // mkostemp fills in the X's and creates the file exclusively, so no existing name or link is
  // opened; it needs the writable buffer that probe.data() gives.
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

bool MakeFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  struct stat st {};
  // After EEXIST only a folder counts; stat follows a link, so a link to a folder passes too.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<FileId> IdOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

bool Runnable(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

bool SecondName(const std::string& from, const std::string& to, std::string& error) {
  // The link is made under a spare name and renamed into place, so that a
  // crash leaves the old `to` or the new one.
  const std::string spare = to + ".tmp";
  ::unlink(spare.c_str());
  if (::link(from.c_str(), spare.c_str()) == 0) {
    if (std::rename(spare.c_str(), to.c_str()) == 0) return true;
    error = std::string("cannot rename the link into place: ") + std::strerror(errno);
    ::unlink(spare.c_str());
    return false;
  }
  // ENOENT and EEXIST are not about the file system, so no copy is tried; other errors, such as
  // EXDEV, fall through to copying.
  if (errno == ENOENT || errno == EEXIST) {
    error = std::string("cannot link: ") + std::strerror(errno);
    return false;
  }
  // No link here (another file system, or one that has none): a copy, made
  // whole beside `to` and renamed over it.
  const auto slash = to.rfind('/');
  // Splitting at the last slash: "a/b" gives "a" and "b", "/b" gives "/" and "b", and a bare "b"
  // gives "." and "b".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : to.substr(0, slash));
  const std::string name = slash == std::string::npos ? to : to.substr(slash + 1);
  const Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) {
    error = std::string("cannot open the folder: ") + std::strerror(errno);
    return false;
  }
  return ReplaceWithCopyAt(from, folder.fd, name, error);
}

bool RemoveName(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool RenameOver(const std::string& from, const std::string& to, std::string& error) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  error = std::strerror(errno);
  return false;
}

}  // namespace kilnar
