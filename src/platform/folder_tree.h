#pragma once
// Files and folders reached through a descriptor of the folder they stand
// in, by one name at a time, never through a symbolic link: what the
// unpacker needs to write a tree of files below a folder a local user may
// have planted links in. POSIX here; another system gets its own file.
//
// Every call that can fail leaves the system's error in errno, and the
// questions below (NoRoomLeft, ...) say what it means, so that callers
// decide without system headers.

#include <string>

#include "platform/unique_fd.h"

namespace kilnar {

// Which file a name stood for, and when it last changed: equal stamps are
// the same file, not touched since.
struct FileStamp {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long changedSeconds = 0;
  long long changedNanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

// What a name stands for, looked at without following a link.
struct FileLook {
  enum class Kind { File, Folder, Other };  // Other: a link, a device, a fifo, a socket
  Kind kind = Kind::Other;
  unsigned mode = 0;  // the permission bits (07777)
  unsigned owner = 0;
  FileStamp stamp;
};

// The folder `path` names (a link on the way is followed, as the caller
// chose the path). An empty Fd, errno set, when it cannot be opened.
Fd OpenFolderPath(const std::string& path);
// The same, but `path` itself must not be a symbolic link.
Fd OpenFolderPathNoLink(const std::string& path);
// Whether `path` names a folder (links followed).
bool IsFolderPath(const std::string& path);
// Makes the folder `path` with `mode` (under the umask). True when made or
// already there (errno then says EEXIST; see AlreadyThere).
bool MakeFolderPath(const std::string& path, unsigned mode);
// Removes the folder `path` when it is empty; nothing otherwise.
void RemoveEmptyFolderPath(const std::string& path);

// A second descriptor of the same folder.
Fd SameFolder(int dir);
// A path that names the open folder `dir` itself, whatever has become of the
// name it was opened by (Linux: "/proc/self/fd/N"), for calls that take a
// path. Valid while `dir` stays open.
std::string PathOfOpenFolder(int dir);
// The folder `name` in `dir`, when it is a folder and not a link.
Fd OpenFolderAt(int dir, const std::string& name);
// Makes the folder `name` in `dir` with `mode` under the umask. False,
// errno set, when it was not made (AlreadyThere: something had the name).
bool MakeFolderAt(int dir, const std::string& name, unsigned mode);
// A new regular file `name` in `dir`, open for writing, created with `mode`
// under the umask by this very call (nothing that stood there is opened).
Fd CreateFileAt(int dir, const std::string& name, unsigned mode);
// What `name` in `dir` is, a link not followed. False when nothing can be
// seen there (errno set).
bool LookAt(int dir, const std::string& name, FileLook& look);
// What the open file `fd` is.
bool LookAtOpen(int fd, FileLook& look);
// Renames `from` in `fromDir` over `to` in `toDir`, in one step.
bool RenameAt(int fromDir, const std::string& from, int toDir, const std::string& to);
// Removes the file (or link) `name` in `dir`.
bool RemoveFileAt(int dir, const std::string& name);
// Removes the folder `name` in `dir` when it is empty (never through a
// link). False, errno set, when it was not removed.
bool RemoveEmptyFolderAt(int dir, const std::string& name);
// Removes every file of the folder `dir` (not its subfolders, which stay).
void RemoveFilesIn(int dir);
// The bytes this user may still write on the file system that holds the
// folder `dir`; -1 when the system cannot tell.
long long FreeBytesAt(int dir);
// Gives the folder `dir` the permission bits `mode`.
bool SetFolderMode(int dir, unsigned mode);
// The user this process acts as, in the numbers FileLook::owner uses.
unsigned OwnUser();

// What errno says after a failed call above.
bool NoRoomLeft(int err);       // the disk or the user's quota is full
bool NotAllowed(int err);       // the folder or file system takes nothing from us
bool ThroughLinkOrFile(int err);  // a name on the way is a link or not a folder
bool AlreadyThere(int err);     // the name was taken
bool NothingThere(int err);     // no such name

}  // namespace kilnar
