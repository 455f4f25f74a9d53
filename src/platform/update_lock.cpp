#include "platform/update_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/trace.h"
#include "platform/unique_fd.h"

namespace kilnar {
namespace {

// The name may be given to a new file between our open and our lock (the
// player removed the old one); the lock is taken again on the new file, a
// few times at most.
constexpr int kMaxReopens = 5;
constexpr useconds_t kWaitStepUs = 100000;

// Why the file open as `fd` cannot be the lock of the folder `folder`; empty
// when it can.
std::string Unfit(int fd, const struct stat& folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // A second name elsewhere would let whoever owns that name replace it.
  if (st.st_nlink != 1) return "has more than one name";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "may be changed by other users";
  const uid_t me = ::geteuid();
  // Root updating a folder of the player's (an administrator's own run)
  // shares the lock with the player's launchers.
  if (st.st_uid != me && !(me == 0 && st.st_uid == folder.st_uid)) return "belongs to another user";
  return {};
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

UpdateLock HoldUpdateLock(const std::string& gameDir, const std::function<bool()>& stop) {
  UpdateLock held;
  const std::string shown = gameDir + "/" + kUpdateLockFileName;
  const Fd dir(::open(gameDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat folder {};
  if (dir.fd < 0 || ::fstat(dir.fd, &folder) != 0) {
    held.why = "cannot open the game folder " + gameDir + ": " + std::strerror(errno);
    return held;
  }
  for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
    // Never through a link, never blocked on a fifo someone put there.
    const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool made = true;
    Fd file(::openat(dir.fd, kUpdateLockFileName, flags | O_CREAT | O_EXCL, 0600));
    if (file.fd < 0 && errno == EEXIST) {
      made = false;
      file = Fd(::openat(dir.fd, kUpdateLockFileName, flags));
      if (file.fd < 0 && errno == ENOENT) continue;  // gone between the two opens
    }
    if (file.fd < 0) {
      const int error = errno;
      if ((error == EACCES || error == EPERM || error == EROFS) &&
          ::faccessat(dir.fd, ".", W_OK, AT_EACCESS) != 0) {
        held.state = UpdateLock::State::ReadOnly;
        held.why = gameDir + " takes no new files from this user";
        return held;
      }
      held.why = shown + (error == ELOOP ? std::string(" is a symbolic link")
                                         : ": " + std::string(std::strerror(error)));
      Trace("update lock: %s", held.why.c_str());
      return held;
    }
    if (made && ::geteuid() == 0 && folder.st_uid != 0 && ::fchown(file.fd, folder.st_uid, folder.st_gid) != 0)
      Trace("update lock: cannot give %s to the folder's owner: %s", shown.c_str(), std::strerror(errno));
    if (const std::string why = Unfit(file.fd, folder); !why.empty()) {
      held.why = shown + " " + why;
      Trace("update lock: %s", held.why.c_str());
      return held;
    }

    for (;;) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (::fcntl(file.fd, F_OFD_SETLK, &lock) == 0) break;
      if (errno != EAGAIN && errno != EACCES) {
        held.why = shown + ": " + std::strerror(errno);
        Trace("update lock: %s", held.why.c_str());
        return held;
      }
      if (!held.waited) Trace("update lock: another launcher updates %s; waiting", gameDir.c_str());
      held.waited = true;
      if (stop && stop()) {
        held.state = UpdateLock::State::Stopped;
        return held;
      }
      ::usleep(kWaitStepUs);
    }

    // A lock on a file that no longer has the name locks nobody out.
    struct stat locked {}, named {};
    if (::fstat(file.fd, &locked) == 0 &&
        ::fstatat(dir.fd, kUpdateLockFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(locked, named)) {
      held.state = UpdateLock::State::Held;
      held.fd = file.fd;
      file.fd = -1;
      return held;
    }
  }
  held.why = shown + " keeps being replaced";
  Trace("update lock: %s", held.why.c_str());
  return held;
}

}  // namespace kilnar
