#include "platform/game_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/trace.h"

namespace kilnar {
namespace {

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

// True when `fd` is of the kind asked for, belongs to this user and no one
// else may write to it.
bool IsPrivate(int fd, mode_t kind) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == kind && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the folder of the probe, making the fallback when `create`. -1 when
// there is no private folder to use.
int OpenProbeFolder(const GameProbePlace& place, bool create) {
  // The runtime folder is the user's own choice, so it may be reached through
  // links; what counts is the folder it turns out to be.
  if (!place.runtimeDir.empty() && place.runtimeDir.front() == '/') {
    Fd dir(::open(place.runtimeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0 && IsPrivate(dir.get(), S_IFDIR)) return dir.release();
    Trace("game probe: %s is not a private folder of this user; using the fallback", place.runtimeDir.c_str());
  }
  // The fallback sits in a folder that everyone may write to: anyone may have
  // made that name first, as a folder or as a link.
  const std::string fallback = place.fallbackParent + "/thaldris-" + std::to_string(::geteuid());
  if (create && ::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
    Trace("game probe: cannot make %s: %s", fallback.c_str(), std::strerror(errno));
    return -1;
  }
  Fd dir(::open(fallback.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno != ENOENT) Trace("game probe: cannot open %s: %s", fallback.c_str(), std::strerror(errno));
    return -1;
  }
  if (!IsPrivate(dir.get(), S_IFDIR)) {
    Trace("game probe: %s is not a private folder of this user; not used", fallback.c_str());
    return -1;
  }
  return dir.release();
}

// The lock that marks the running game: a write lock over the whole file.
struct flock WholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

GameProbePlace GameProbePlaceFromEnvironment() {
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  return {runtimeDir != nullptr ? runtimeDir : "", "/tmp"};
}

bool GameIsRunning(const GameProbePlace& place) {
  const Fd dir(OpenProbeFolder(place, false));
  if (dir.get() < 0) return false;
  // Never follow a link, never wait on a fifo: the file must be this user's
  // own regular file.
  const Fd file(::openat(dir.get(), kGameProbeFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno != ENOENT) Trace("game probe: cannot open the probe: %s", std::strerror(errno));
    return false;
  }
  if (!IsPrivate(file.get(), S_IFREG)) {
    Trace("game probe: the probe is not a private file of this user; not used");
    return false;
  }
  // Asking leaves the lock alone, so a game that starts this very moment
  // never finds it taken by the launcher.
  struct flock lock = WholeFileWriteLock();
  if (::fcntl(file.get(), F_OFD_GETLK, &lock) != 0) {
    Trace("game probe: cannot test the lock: %s", std::strerror(errno));
    return false;
  }
  return lock.l_type != F_UNLCK;
}

int HoldGameProbe(const GameProbePlace& place) {
  const Fd dir(OpenProbeFolder(place, true));
  if (dir.get() < 0) return -1;
  Fd file(::openat(dir.get(), kGameProbeFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (file.get() < 0 || !IsPrivate(file.get(), S_IFREG)) {
    Trace("game probe: cannot hold the probe: %s", file.get() < 0 ? std::strerror(errno) : "not a private file");
    return -1;
  }
  // An open-file-description lock: it belongs to this descriptor, so closing
  // some other descriptor of the file does not drop it, and it goes when the
  // last descriptor does (at the latest when the process ends).
  struct flock lock = WholeFileWriteLock();
  if (::fcntl(file.get(), F_OFD_SETLK, &lock) != 0) return -1;
  return file.release();
}

UpdateLock HoldUpdateLock(const GameProbePlace& place, const std::string& gameDir, const std::function<bool()>& stop) {
  UpdateLock held;
  struct stat game {};
  if (::stat(gameDir.c_str(), &game) != 0) return held;
  const Fd dir(OpenProbeFolder(place, true));
  if (dir.get() < 0) return held;
  const std::string name = "Thaldris_UPDATE_" + std::to_string(static_cast<unsigned long long>(game.st_dev)) + "_" +
                           std::to_string(static_cast<unsigned long long>(game.st_ino));
  Fd file(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (file.get() < 0 || !IsPrivate(file.get(), S_IFREG)) {
    Trace("update lock: cannot hold it: %s", file.get() < 0 ? std::strerror(errno) : "not a private file");
    return held;
  }
  for (;;) {
    struct flock lock = WholeFileWriteLock();
    if (::fcntl(file.get(), F_OFD_SETLK, &lock) == 0) {
      held.fd = file.release();
      return held;
    }
    if (errno != EAGAIN && errno != EACCES) {
      Trace("update lock: %s", std::strerror(errno));
      return held;
    }
    if (!held.waited) Trace("update lock: another launcher updates %s; waiting", gameDir.c_str());
    held.waited = true;
    if (stop && stop()) {
      held.stopped = true;
      return held;
    }
    ::usleep(100000);
  }
}

}  // namespace kilnar
