#pragma once
// A folder that must be the user's own, reached from "/" one name at a time:
// the player's game folder under the data home, where the launcher keeps
// programs it will run. Another local user must not be able to choose what
// lies there, neither by owning a folder on the way nor by planting a link.

#include <sys/stat.h>

#include <string>

namespace kilnar {

struct OwnedFolder {
  int fd = -1;           // the folder, open (O_DIRECTORY); the caller closes it
  std::string realPath;  // the path it was reached by, links resolved
  std::string error;     // why it was refused, when fd is -1
};

// Whether a user other than the owner of `st` may write to it: anyone, or
// its group, unless that group is the owner's private group (named as the
// owner, the owner's primary group, no other member listed), which user
// private groups give every file under a umask of 002. With an access ACL
// (`extendedAcl`, see HasExtendedAcl) the group bits are only the ACL's
// mask: a named user or group may write whenever they allow writing.
bool OthersMayWrite(const struct stat& st, bool extendedAcl);

// Whether the file open as `fd` (any descriptor, O_PATH too), or the entry
// `name` of the folder open as `fd` (not followed), carries an access ACL
// beyond its mode bits. A failure to tell, other than "no such ACL" or "no
// ACLs on this file system", counts as one.
bool HasExtendedAcl(int fd, const char* name = nullptr);

// Opens the absolute `path`, creating the folders that are missing with
// `mode`. Every folder on the way must belong to root or to this user and
// must not be open to other users' writes (unless sticky, as /tmp is; see
// OthersMayWrite for this user's own folders); a
// symbolic link is followed only when root or this user made it, and its
// target is walked by the same rules. The folder itself must be this user's
// and writable by nobody else, its private group included.
OwnedFolder OpenOwnedFolder(const std::string& path, unsigned mode);

}  // namespace kilnar
