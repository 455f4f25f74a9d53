/*
 * Thin wrappers over the *at calls and stat that return an Fd or a bool and leave errno for the
 * questions at the end. Fill turns a stat result into the FileLook that both LookAt and LookAtOpen
 * give.
 */
#include "platform/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace kilnar {
namespace {

void Fill(const struct stat& st, FileLook& look) {
  look.kind = S_ISREG(st.st_mode) ? FileLook::Kind::File
              : S_ISDIR(st.st_mode) ? FileLook::Kind::Folder
                                    : FileLook::Kind::Other;
  // 07777 keeps the permission, set-id and sticky bits and drops the file-type bits.
  look.mode = st.st_mode & 07777;
  look.owner = st.st_uid;
  // Change time, not modification time: a user can set the latter back, and the former moves on
  // any write or change of mode or owner.
  look.stamp = {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)};
}

}  // namespace

Fd OpenFolderPath(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

Fd OpenFolderPathNoLink(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool IsFolderPath(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeFolderPath(const std::string& path, unsigned mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST;
}

void RemoveEmptyFolderPath(const std::string& path) { ::rmdir(path.c_str()); }

Fd SameFolder(int dir) { return Fd(::dup(dir)); }

Fd OpenFolderAt(int dir, const std::string& name) {
  return Fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool MakeFolderAt(int dir, const std::string& name, unsigned mode) {
  return ::mkdirat(dir, name.c_str(), static_cast<mode_t>(mode)) == 0;
}

Fd CreateFileAt(int dir, const std::string& name, unsigned mode) {
  return Fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     static_cast<mode_t>(mode)));
}

bool LookAt(int dir, const std::string& name, FileLook& look) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  Fill(st, look);
  return true;
}

bool LookAtOpen(int fd, FileLook& look) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  Fill(st, look);
  return true;
}

bool RenameAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
}

bool RemoveFileAt(int dir, const std::string& name) { return ::unlinkat(dir, name.c_str(), 0) == 0; }

void RemoveFilesIn(int dir) {
  // closedir closes the descriptor fdopendir was given, so a duplicate is passed and `dir` stays
  // open; a failed dup gives -1, which fdopendir rejects.
  DIR* listing = ::fdopendir(::dup(dir));
  if (listing == nullptr) return;
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    // unlinkat without AT_REMOVEDIR fails on a subfolder, which is how subfolders stay; failures
    // are ignored.
    if (name != "." && name != "..") ::unlinkat(dir, name.c_str(), 0);
  }
  ::closedir(listing);
}

bool RemoveEmptyFolderAt(int dir, const std::string& name) {
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
}

long long FreeBytesAt(int dir) {
  struct statvfs vfs {};
  if (::fstatvfs(dir, &vfs) != 0) return -1;
  // f_bavail counts blocks free to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
}

bool SetFolderMode(int dir, unsigned mode) { return ::fchmod(dir, static_cast<mode_t>(mode)) == 0; }

unsigned OwnUser() { return ::geteuid(); }

bool NoRoomLeft(int err) { return err == ENOSPC || err == EDQUOT; }
bool NotAllowed(int err) { return err == EACCES || err == EPERM || err == EROFS; }
// O_NOFOLLOW on a link gives ELOOP, and a non-folder on the way gives ENOTDIR.
bool ThroughLinkOrFile(int err) { return err == ELOOP || err == ENOTDIR; }
bool AlreadyThere(int err) { return err == EEXIST; }
bool NothingThere(int err) { return err == ENOENT; }

// Each entry under /proc/self/fd is a link to the open file, so the path reaches the folder even
// after a rename.
std::string PathOfOpenFolder(int dir) { return "/proc/self/fd/" + std::to_string(dir); }

}  // namespace kilnar
