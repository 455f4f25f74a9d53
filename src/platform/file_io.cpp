/*
 * Thin wrappers over POSIX descriptor calls. Opening goes through OpenRegularAt, so a link or a
 * non-regular file at the name gives an empty Fd. The other calls pass the system's result through
 * and leave errno as the call set it.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/leaf_files.h"

namespace kilnar {

Fd OpenRegularFile(const std::string& path) { return OpenRegularFileAt(AT_FDCWD, path); }

Fd OpenRegularFileAt(int dir, const std::string& name) { return Fd(OpenRegularAt(dir, name, O_RDONLY)); }

long long ReadSome(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }

long long ReadAt(int fd, void* data, std::size_t size, long long offset) {
  return ::pread(fd, data, size, static_cast<off_t>(offset));
}

long long WriteAt(int fd, const void* data, std::size_t size, long long offset) {
  const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
  // A write that took nothing for a nonzero size counts as an error, so the caller sees -1 with
  // ENOSPC rather than a count of 0.
  if (n == 0 && size > 0) {
    errno = ENOSPC;
    return -1;
  }
  return n;
}

bool SetFileSize(int fd, long long size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

long long FileSizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

long long SizeOfOpen(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void AdviseSequential(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

bool SyncToDisk(int fd) { return ::fsync(fd) == 0; }

bool CloseChecked(Fd& file) {
  // The descriptor is taken out of `file` before closing, so `file` is empty even when close
  // reports an error.
  const int fd = file.fd;
  file.fd = -1;
  return ::close(fd) == 0;
}

bool SetFileMode(int fd, unsigned mode) { return ::fchmod(fd, static_cast<mode_t>(mode)) == 0; }

}  // namespace kilnar
