#include "update/download_files.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace kilnar {
namespace {

std::string ReplaceExtension(const std::string& path, const char* extension) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "." + extension;
  return path.substr(0, dot + 1) + extension;
}

// Opens a name that must be a regular file, without following a link and
// without blocking on a fifo planted under it. -1 with errno set otherwise.
int OpenRegular(int dir, const std::string& name, int flags) {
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

// A new file under `name`: whatever stood there is unlinked first (a link
// goes, its target stays untouched), and O_EXCL makes sure the file opened is
// the one just created.
int CreateFresh(int dir, const std::string& name, int flags) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return -1;
  return ::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  return ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size);
}

}  // namespace

std::string LengthFilePath(const std::string& destination) { return ReplaceExtension(destination, "len"); }
std::string ValidatorFilePath(const std::string& destination) { return ReplaceExtension(destination, "validator"); }

bool UsableValidator(const std::string& value) {
  if (value.empty() || value.size() > kMaxValidator) return false;
  for (const char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  if (value.front() == '"') {
    // A strong entity tag: one quoted string, no quote inside.
    return value.size() >= 2 && value.back() == '"' && value.find('"', 1) == value.size() - 1;
  }
  // A weak tag is never sent with If-Range; anything else must be a date.
  return value.rfind("W/", 0) != 0 && curl_getdate(value.c_str(), nullptr) >= 0;
}

DownloadFiles::DownloadFiles(int dir, std::string archive)
    : m_dir(dir),
      m_archive(std::move(archive)),
      m_length(LengthFilePath(m_archive)),
      m_lengthSpare(m_length + ".tmp"),
      m_validator(ValidatorFilePath(m_archive)),
      m_validatorSpare(m_validator + ".tmp") {}

std::optional<DownloadFiles> DownloadFiles::Open(const std::string& destination) {
  const auto slash = destination.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : destination.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? destination : destination.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") return std::nullopt;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  return DownloadFiles(dir, leaf);
}

DownloadFiles::DownloadFiles(DownloadFiles&& other) noexcept
    : m_dir(std::exchange(other.m_dir, -1)),
      m_archive(std::move(other.m_archive)),
      m_length(std::move(other.m_length)),
      m_lengthSpare(std::move(other.m_lengthSpare)),
      m_validator(std::move(other.m_validator)),
      m_validatorSpare(std::move(other.m_validatorSpare)),
      m_liveFd(std::exchange(other.m_liveFd, -1)),
      m_spareFd(std::exchange(other.m_spareFd, -1)),
      m_exchange(other.m_exchange) {}

DownloadFiles::~DownloadFiles() {
  if (m_spareFd >= 0) ::close(m_spareFd);
  if (m_liveFd >= 0) ::close(m_liveFd);
  if (m_dir >= 0) ::close(m_dir);
}

long long DownloadFiles::ReadLength() const {
  const int fd = OpenRegular(m_dir, m_length, O_RDONLY);
  if (fd < 0) return 0;
  unsigned char bytes[4];
  const ssize_t n = ::pread(fd, bytes, 4, 0);
  ::close(fd);
  if (n != 4) return 0;  // a shorter file counts as offset 0
  const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0]) |
                                               static_cast<std::uint32_t>(bytes[1]) << 8 |
                                               static_cast<std::uint32_t>(bytes[2]) << 16 |
                                               static_cast<std::uint32_t>(bytes[3]) << 24);
  return value > 0 ? value : 0;
}

// The new count is written to the spare, which then trades places with the
// length file: one atomic exchange of names, and no file created or freed per
// chunk. Where the file system cannot exchange names, a fresh spare is
// renamed over the length file instead.
bool DownloadFiles::WriteLength(long long value) {
  const auto v = static_cast<std::uint32_t>(value);
  const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  if (m_exchange) {
    // Only a spare we created ourselves is written; one we did not create
    // (left by an earlier run, or planted) is replaced first.
    if (m_spareFd < 0) m_spareFd = CreateFresh(m_dir, m_lengthSpare, O_RDWR);
    if (m_spareFd < 0 || !WriteAll(m_spareFd, bytes, 4)) return false;
    if (::renameat2(m_dir, m_lengthSpare.c_str(), m_dir, m_length.c_str(), RENAME_EXCHANGE) == 0) {
      std::swap(m_liveFd, m_spareFd);  // the old count now lives under the spare's name
      return true;
    }
    if (errno == ENOENT && ::renameat(m_dir, m_lengthSpare.c_str(), m_dir, m_length.c_str()) == 0) {
      // No length file yet: the spare simply becomes it.
      if (m_liveFd >= 0) ::close(m_liveFd);
      m_liveFd = std::exchange(m_spareFd, -1);
      return true;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    m_exchange = false;
    if (m_spareFd >= 0) ::close(m_spareFd);
    if (m_liveFd >= 0) ::close(m_liveFd);
    m_spareFd = m_liveFd = -1;
  }
  const int fd = CreateFresh(m_dir, m_lengthSpare, O_WRONLY);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, bytes, 4);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::renameat(m_dir, m_lengthSpare.c_str(), m_dir, m_length.c_str()) != 0) {
    ::unlinkat(m_dir, m_lengthSpare.c_str(), 0);
    return false;
  }
  return true;
}

void DownloadFiles::RemoveLength() {
  if (m_spareFd >= 0) ::close(m_spareFd);
  if (m_liveFd >= 0) ::close(m_liveFd);
  m_spareFd = m_liveFd = -1;
  ::unlinkat(m_dir, m_length.c_str(), 0);
  ::unlinkat(m_dir, m_lengthSpare.c_str(), 0);
}

DownloadFiles::ValidatorState DownloadFiles::ReadValidator(std::string& value) const {
  value.clear();
  const int fd = OpenRegular(m_dir, m_validator, O_RDONLY);
  if (fd < 0) return errno == ENOENT ? ValidatorState::None : ValidatorState::Unusable;
  char buffer[kMaxValidator + 1];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  ::close(fd);
  if (n <= 0) return ValidatorState::Unusable;
  value.assign(buffer, static_cast<std::size_t>(n));
  if (!UsableValidator(value)) {
    value.clear();
    return ValidatorState::Unusable;
  }
  return ValidatorState::Held;
}

bool DownloadFiles::WriteValidator(const std::string& value) {
  ::unlinkat(m_dir, m_validatorSpare.c_str(), 0);
  if (value.empty()) return ::unlinkat(m_dir, m_validator.c_str(), 0) == 0 || errno == ENOENT;
  const int fd = CreateFresh(m_dir, m_validatorSpare, O_WRONLY);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, value.data(), value.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::renameat(m_dir, m_validatorSpare.c_str(), m_dir, m_validator.c_str()) != 0) {
    ::unlinkat(m_dir, m_validatorSpare.c_str(), 0);
    return false;
  }
  return true;
}

long long DownloadFiles::ResumableArchiveSize() const {
  struct stat st {};
  if (::fstatat(m_dir, m_archive.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return S_ISREG(st.st_mode) && st.st_nlink == 1 ? static_cast<long long>(st.st_size) : -1;
}

int DownloadFiles::CreateArchive() { return CreateFresh(m_dir, m_archive, O_RDWR); }

int DownloadFiles::OpenArchive() {
  const int fd = OpenRegular(m_dir, m_archive, O_RDWR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink != 1) {
    ::close(fd);
    errno = EMLINK;
    return -1;
  }
  return fd;
}

}  // namespace kilnar
