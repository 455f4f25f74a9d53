#include "net/resume_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "net/http_answer.h"
#include "platform/leaf_files.h"

namespace kilnar {
namespace {

std::string ReplaceExtension(const std::string& path, const char* extension) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "." + extension;
  return path.substr(0, dot + 1) + extension;
}

}  // namespace

std::string LengthFilePath(const std::string& destination) { return ReplaceExtension(destination, "len"); }
std::string ValidatorFilePath(const std::string& destination) { return ReplaceExtension(destination, "validator"); }

ResumeMarker::ResumeMarker(int dir, const std::string& archiveName)
    : m_dir(dir),
      m_length(LengthFilePath(archiveName)),
      m_lengthSpare(m_length + ".tmp"),
      m_validator(ValidatorFilePath(archiveName)),
      m_validatorSpare(m_validator + ".tmp") {}

std::optional<ResumeMarker> ResumeMarker::Open(int folder, const std::string& archiveName) {
  const int dir = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return std::nullopt;
  return ResumeMarker(dir, archiveName);
}

ResumeMarker::ResumeMarker(ResumeMarker&& other) noexcept
    : m_dir(std::exchange(other.m_dir, -1)),
      m_length(std::move(other.m_length)),
      m_lengthSpare(std::move(other.m_lengthSpare)),
      m_validator(std::move(other.m_validator)),
      m_validatorSpare(std::move(other.m_validatorSpare)),
      m_liveFd(std::exchange(other.m_liveFd, -1)),
      m_spareFd(std::exchange(other.m_spareFd, -1)),
      m_exchange(other.m_exchange) {}

ResumeMarker::~ResumeMarker() {
  if (m_spareFd >= 0) ::close(m_spareFd);
  if (m_liveFd >= 0) ::close(m_liveFd);
  if (m_dir >= 0) ::close(m_dir);
}

long long ResumeMarker::ReadLength() const {
  const int fd = OpenRegularAt(m_dir, m_length, O_RDONLY);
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
bool ResumeMarker::WriteLength(long long value) {
  const auto v = static_cast<std::uint32_t>(value);
  const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                  static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  if (m_exchange) {
    // Only a spare we created ourselves is written; one we did not create
    // (left by an earlier run, or planted) is replaced first.
    if (m_spareFd < 0) m_spareFd = CreateFreshAt(m_dir, m_lengthSpare, O_RDWR);
    if (m_spareFd < 0 || !WriteAllAtStart(m_spareFd, bytes, 4)) return false;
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
  const int fd = CreateFreshAt(m_dir, m_lengthSpare, O_WRONLY);
  if (fd < 0) return false;
  const bool written = WriteAllAtStart(fd, bytes, 4);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::renameat(m_dir, m_lengthSpare.c_str(), m_dir, m_length.c_str()) != 0) {
    ::unlinkat(m_dir, m_lengthSpare.c_str(), 0);
    return false;
  }
  return true;
}

void ResumeMarker::RemoveLength() {
  if (m_spareFd >= 0) ::close(m_spareFd);
  if (m_liveFd >= 0) ::close(m_liveFd);
  m_spareFd = m_liveFd = -1;
  ::unlinkat(m_dir, m_length.c_str(), 0);
  ::unlinkat(m_dir, m_lengthSpare.c_str(), 0);
}

ResumeMarker::ValidatorState ResumeMarker::ReadValidator(std::string& value) const {
  value.clear();
  const int fd = OpenRegularAt(m_dir, m_validator, O_RDONLY);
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

bool ResumeMarker::WriteValidator(const std::string& value) {
  ::unlinkat(m_dir, m_validatorSpare.c_str(), 0);
  if (value.empty()) return ::unlinkat(m_dir, m_validator.c_str(), 0) == 0 || errno == ENOENT;
  const int fd = CreateFreshAt(m_dir, m_validatorSpare, O_WRONLY);
  if (fd < 0) return false;
  const bool written = WriteAllAtStart(fd, value.data(), value.size());
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::renameat(m_dir, m_validatorSpare.c_str(), m_dir, m_validator.c_str()) != 0) {
    ::unlinkat(m_dir, m_validatorSpare.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace kilnar
