/*
 * Keeps a download's archive as a folder descriptor plus a leaf name, so every stat, open and
 * unlink goes through an *at call on that descriptor. Open splits the path and opens the folder.
 * Begin opens or creates the file and resets the hashers, Write stores bytes and feeds the
 * hashers, and Sync or StartWriteback push data to disk. MD5 is always computed; SHA-256 only when
 * requested. A moved-from sink holds -1 for both descriptors, so its destructor closes nothing.
 */
#include "net/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/leaf_files.h"

namespace kilnar {

FileSink::FileSink(int dir, std::string archive, bool sha256)
    : m_dir(dir), m_archive(std::move(archive)), m_md5(std::make_unique<Hasher>(Hasher::Kind::Md5)) {
  if (sha256) m_sha = std::make_unique<Hasher>(Hasher::Kind::Sha256);
}

std::optional<FileSink> FileSink::Open(const std::string& destination, bool sha256) {
  const auto slash = destination.rfind('/');
  // For example, "Patch/a.zip" gives folder "Patch" and leaf "a.zip", "a.zip" gives "." and
  // "a.zip", and "/a.zip" gives "/" and "a.zip".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : destination.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? destination : destination.substr(slash + 1);
  // A trailing slash leaves the leaf empty, and "." or ".." would name a folder rather than a
  // file.
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  return FileSink(dir, leaf, sha256);
}

FileSink::FileSink(FileSink&& other) noexcept
    : m_dir(std::exchange(other.m_dir, -1)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_archive(std::move(other.m_archive)),
      m_sha(std::move(other.m_sha)),
      m_md5(std::move(other.m_md5)) {}

FileSink::~FileSink() {
  End();
  if (m_dir >= 0) ::close(m_dir);
}

long long FileSink::ResumableSize() const {
  struct stat st {};
  if (::fstatat(m_dir, m_archive.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // A file with a second hard link is not resumed, because writing into it would also change the
  // other name.
  return S_ISREG(st.st_mode) && st.st_nlink == 1 ? static_cast<long long>(st.st_size) : -1;
}

long long FileSink::AllocatedBytes() const {
  struct stat st {};
  if (::fstatat(m_dir, m_archive.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  // st_blocks is counted in 512-byte units, so 8 blocks report 4096 bytes.
  return static_cast<long long>(st.st_blocks) * 512;
}

long long FileSink::FreeBytes() const {
  struct statvfs vfs {};
  if (::fstatvfs(m_dir, &vfs) != 0) return -1;
  return static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
}

bool FileSink::Begin(long long offset, long long size) {
  End();
  if (m_sha) m_sha->Reset();
  m_md5->Reset();
  if (offset == 0) {
    m_fd = CreateFreshAt(m_dir, m_archive, O_RDWR);
    if (m_fd < 0) return false;
    const int rc = posix_fallocate(m_fd, 0, size);
    // posix_fallocate returns its error instead of setting errno, hence the copy into errno.
    // EOPNOTSUPP or EINVAL means the file system cannot preallocate, so ftruncate sets the length
    // without reserving blocks.
    if (rc != 0 && (rc != EOPNOTSUPP && rc != EINVAL)) {
      errno = rc;
      return false;
    }
    return rc == 0 || ftruncate(m_fd, size) == 0;
  }
  m_fd = OpenRegularAt(m_dir, m_archive, O_RDWR);
  if (m_fd < 0) return false;
  struct stat st {};
  if (::fstat(m_fd, &st) != 0 || st.st_nlink != 1) {
    End();
    errno = EMLINK;
    return false;
  }
  if (ftruncate(m_fd, size) != 0) return false;
  posix_fadvise(m_fd, 0, offset, POSIX_FADV_SEQUENTIAL);
  std::vector<unsigned char> buffer(1 << 20);
  // Re-reads the kept prefix in chunks of at most 1 MiB, so both digests cover bytes [0, offset)
  // before Write continues at offset. A read that hits end of file or fails ends the attempt.
  for (long long at = 0; at < offset;) {
    const ssize_t n =
        ::pread(m_fd, buffer.data(), static_cast<std::size_t>(std::min<long long>(buffer.size(), offset - at)), at);
    if (n <= 0) return false;
    if (m_sha) m_sha->Update(buffer.data(), static_cast<std::size_t>(n));
    m_md5->Update(buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

bool FileSink::Write(const unsigned char* data, std::size_t size, long long at) {
  if (::pwrite(m_fd, data, size, at) != static_cast<ssize_t>(size)) return false;
  if (m_sha) m_sha->Update(data, size);
  m_md5->Update(data, size);
  return true;
}

bool FileSink::Remove() { return ::unlinkat(m_dir, m_archive.c_str(), 0) == 0 || errno == ENOENT; }

bool FileSink::Sync() { return m_fd >= 0 && ::fdatasync(m_fd) == 0; }

void FileSink::StartWriteback(long long from, long long to) {
  if (m_fd >= 0 && to > from) ::sync_file_range(m_fd, from, to - from, SYNC_FILE_RANGE_WRITE);
}

void FileSink::End() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

std::string FileSink::Sha256Hex() { return m_sha ? m_sha->FinalHex() : std::string(); }
std::string FileSink::Md5Hex() { return m_md5->FinalHex(); }

}  // namespace kilnar
