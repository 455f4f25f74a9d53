#include "update/launcher_version.h"

#include <cerrno>
#include <vector>

#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

// Kept by the linker even though only its text after the tag is read here:
// other launchers read the whole record from the file.
[[gnu::used]] constexpr char kRecord[] = "\001KILNAR-FILE-VERSION\002" KILNAR_FILE_VERSION;
static_assert(std::string_view(kRecord).starts_with(kLauncherVersionTag));

constexpr std::size_t kMaxText = 255;
constexpr long long kMaxScanned = 256LL << 20;

bool EndsText(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The version text after a tag that starts at `at`: the text, or nothing
// when it is not one; `more` when the buffer ends before the text does.
std::optional<std::string> TextAt(const std::string& buffer, std::size_t at, bool atEnd, bool& more) {
  more = false;
  const std::size_t start = at + kLauncherVersionTag.size();
  std::size_t end = start;
  while (end < buffer.size() && end - start <= kMaxText && !EndsText(static_cast<unsigned char>(buffer[end]))) ++end;
  if (end - start > kMaxText || end == start) return std::nullopt;
  if (end == buffer.size()) {
    more = !atEnd;
    return std::nullopt;
  }
  return buffer.substr(start, end - start);
}

// "007" and "7" are the same number.
std::string_view Number(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  return digits;
}

}  // namespace

std::string_view OwnFileVersion() { return std::string_view(kRecord).substr(kLauncherVersionTag.size()); }

std::optional<std::string> ReadLauncherVersionOf(int dir, const std::string& name) {
  Fd file = OpenRegularFileAt(dir, name);
  if (file.fd < 0) return std::nullopt;
  std::string buffer;
  std::vector<char> chunk(1 << 16);
  long long scanned = 0;
  bool atEnd = false;
  while (!atEnd) {
    const long long n = ReadSome(file.fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    atEnd = n == 0 || (scanned += n) >= kMaxScanned;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    // What is kept for the next round: a tag whose text has not ended yet,
    // or the bytes a tag cut by the chunk's end may begin with.
    std::size_t keep = buffer.size() >= kLauncherVersionTag.size() ? buffer.size() - kLauncherVersionTag.size() + 1 : 0;
    for (std::size_t at = buffer.find(kLauncherVersionTag); at != std::string::npos;
         at = buffer.find(kLauncherVersionTag, at + 1)) {
      bool more = false;
      if (auto text = TextAt(buffer, at, atEnd, more)) return LauncherVersionFromFileVersion(*text);
      if (more) {
        keep = at;
        break;
      }
    }
    buffer.erase(0, keep);
  }
  return std::nullopt;
}

std::optional<int> CompareLauncherVersions(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view v) -> std::optional<std::vector<std::string_view>> {
    std::vector<std::string_view> parts;
    if (v.empty() || v.size() > kMaxVersionLength) return std::nullopt;
    for (;;) {
      const auto dot = v.find('.');
      const std::string_view part = v.substr(0, dot);
      if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
      parts.push_back(Number(part));
      if (dot == std::string_view::npos) return parts;
      v.remove_prefix(dot + 1);
    }
  };
  const auto x = numbers(a);
  const auto y = numbers(b);
  if (!x || !y) return std::nullopt;
  for (std::size_t i = 0; i < std::max(x->size(), y->size()); ++i) {
    const std::string_view p = i < x->size() ? (*x)[i] : "0";
    const std::string_view q = i < y->size() ? (*y)[i] : "0";
    if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

bool LauncherMayReplace(std::string_view offered, std::string_view own, std::string_view floor) {
  const auto newer = CompareLauncherVersions(offered, own);
  if (!newer || *newer <= 0) return false;
  if (floor.empty()) return true;
  const auto aboveFloor = CompareLauncherVersions(offered, floor);
  return aboveFloor && *aboveFloor >= 0;
}

}  // namespace kilnar
