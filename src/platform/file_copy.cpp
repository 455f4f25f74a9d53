#include "platform/file_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/unique_fd.h"

namespace kilnar {
namespace {

bool Fail(std::string& error, const std::string& what) {
  error = what + ": " + std::strerror(errno);
  return false;
}

bool CopyBytes(int in, int out) {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Removes the temporaries of `name` that a copy which never finished left:
// those whose process is gone. A copy running now keeps its own.
void RemoveLeftovers(int dir, const std::string& name) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (d == nullptr) {
    if (listing >= 0) ::close(listing);
    return;
  }
  const std::string prefix = "." + name + ".new-";
  std::vector<std::string> gone;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    if (!entry.starts_with(prefix) || entry.size() == prefix.size() || entry.size() > prefix.size() + 9) continue;
    const std::string pid = entry.substr(prefix.size());
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) gone.push_back(entry);
  }
  ::closedir(d);
  for (const std::string& entry : gone) ::unlinkat(dir, entry.c_str(), 0);
}

}  // namespace

bool ReplaceWithCopyAt(const std::string& from, int dir, const std::string& name, std::string& error) {
  Fd in{::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return Fail(error, from);
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return Fail(error, from);
  if (!S_ISREG(st.st_mode)) {
    error = from + " is not a regular file";
    return false;
  }
  // Beside its final name, so that the rename stays on one file system; the
  // pid keeps two launchers starting at once apart.
  const std::string temporary = "." + name + ".new-" + std::to_string(::getpid());
  RemoveLeftovers(dir, name);
  ::unlinkat(dir, temporary.c_str(), 0);  // ours from an earlier life of this pid
  Fd out{::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (out.fd < 0) return Fail(error, temporary);
  bool ok = CopyBytes(in.fd, out.fd);
  if (!ok) Fail(error, "copying " + from);
  ok = ok && (::fchmod(out.fd, st.st_mode & 0755) == 0 || Fail(error, temporary));
  ok = ok && (::fsync(out.fd) == 0 || Fail(error, temporary));
  const int closed = ::close(out.fd);
  out.fd = -1;
  ok = ok && (closed == 0 || Fail(error, temporary));
  ok = ok && (::renameat(dir, temporary.c_str(), dir, name.c_str()) == 0 || Fail(error, name));
  if (!ok) {
    ::unlinkat(dir, temporary.c_str(), 0);
    return false;
  }
  // The new name is on disk only once its folder is.
  if (::fsync(dir) != 0) return Fail(error, "flushing the folder of " + name);
  return true;
}

}  // namespace kilnar
