/*
 * Opening and creating files by leaf name under a folder descriptor, never following a link at the
 * name.
 */
#include "platform/leaf_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kilnar {

int OpenRegularAt(int dir, const std::string& name, int flags) {
  // O_NONBLOCK keeps a fifo from stalling the open. The fstat then rejects anything but a regular
  // file, closing it first and setting errno to EINVAL.
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

int CreateFreshAt(int dir, const std::string& name, int flags) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return -1;
  return ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool WriteAllAtStart(int fd, const void* data, std::size_t size) {
  return ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
}

}  // namespace kilnar
