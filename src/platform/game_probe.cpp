#include "platform/game_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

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
// there is no private folder to use: then `why` says what stands in its
// place, or is empty when the fallback is simply missing.
int OpenProbeFolder(const GameProbePlace& place, bool create, std::string& why) {
  why.clear();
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
    why = "cannot make " + fallback + ": " + std::strerror(errno);
    Trace("game probe: %s", why.c_str());
    return -1;
  }
  Fd dir(::open(fallback.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    if (errno != ENOENT) {
      why = fallback + (errno == ENOTDIR || errno == ELOOP ? std::string(" is not a folder (a link or a file)")
                                                           : ": " + std::string(std::strerror(errno)));
      Trace("game probe: %s", why.c_str());
    }
    return -1;
  }
  if (!IsPrivate(dir.get(), S_IFDIR)) {
    why = fallback + " is not a private folder of this user (another user may have made it)";
    Trace("game probe: %s; not used", why.c_str());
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

GameProbe ProbeGame(const GameProbePlace& place) {
  GameProbe probe;
  const Fd dir(OpenProbeFolder(place, false, probe.why));
  if (dir.get() < 0) {
    // Missing: the game would have made it.
    if (!probe.why.empty()) probe.state = GameProbe::State::CannotTell;
    return probe;
  }
  // Never follow a link, never wait on a fifo: the file must be this user's
  // own regular file.
  const Fd file(::openat(dir.get(), kGameProbeFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ENOENT) return probe;
    probe.state = GameProbe::State::CannotTell;
    probe.why = std::string("cannot open the probe ") + kGameProbeFileName + ": " + std::strerror(errno);
    Trace("game probe: %s", probe.why.c_str());
    return probe;
  }
  if (!IsPrivate(file.get(), S_IFREG)) {
    probe.state = GameProbe::State::CannotTell;
    probe.why = std::string("the probe ") + kGameProbeFileName + " is not a private file of this user";
    Trace("game probe: %s", probe.why.c_str());
    return probe;
  }
  // Asking leaves the lock alone, so a game that starts this very moment
  // never finds it taken by the launcher.
  struct flock lock = WholeFileWriteLock();
  if (::fcntl(file.get(), F_OFD_GETLK, &lock) != 0) {
    probe.state = GameProbe::State::CannotTell;
    probe.why = std::string("cannot test the lock: ") + std::strerror(errno);
    Trace("game probe: %s", probe.why.c_str());
    return probe;
  }
  if (lock.l_type != F_UNLCK) probe.state = GameProbe::State::Running;
  return probe;
}

int HoldGameProbe(const GameProbePlace& place) {
  std::string why;
  const Fd dir(OpenProbeFolder(place, true, why));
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

}  // namespace kilnar
