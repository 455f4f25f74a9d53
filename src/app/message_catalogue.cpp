#include "app/message_catalogue.h"

#include <cstdint>
#include <cerrno>

#include "platform/file_io.h"

namespace kilnar {
namespace {

constexpr std::uint32_t kMagic = 0x950412de;

// Reads the file's 32-bit words in the byte order its magic says.
class Words {
 public:
  Words(std::string_view bytes, bool swapped) : m_bytes(bytes), m_swapped(swapped) {}

  // The word at byte `at`, or nothing when it does not lie wholly inside.
  std::optional<std::uint32_t> At(std::uint64_t at) const {
    if (at > m_bytes.size() || m_bytes.size() - at < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(m_bytes.data() + at);
    if (m_swapped) return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  }

 private:
  std::string_view m_bytes;
  bool m_swapped;
};

// The string described by the table entry at `entry` (length, offset). The
// format puts a NUL after every string; one that lacks it is out of form.
std::optional<std::string_view> StringAt(std::string_view bytes, const Words& words, std::uint64_t entry) {
  const auto length = words.At(entry);
  const auto offset = words.At(entry + 4);
  if (!length || !offset) return std::nullopt;
  const std::uint64_t end = std::uint64_t{*offset} + *length;
  if (end >= bytes.size() || bytes[end] != '\0') return std::nullopt;
  return bytes.substr(*offset, *length);
}

// Whether the header entry (the translation of "") says the strings are
// UTF-8. A catalogue without a charset is not taken: msgfmt always writes one.
bool HeaderSaysUtf8(std::string_view header) {
  const auto at = header.find("charset=");
  if (at == std::string_view::npos) return false;
  std::string_view charset = header.substr(at + 8);
  charset = charset.substr(0, charset.find_first_of(" ;\n"));
  std::string lower;
  for (const char c : charset) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "utf-8" || lower == "utf8";
}

}  // namespace

std::string PlaceholdersOf(std::string_view text) {
  std::string marks;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    const char next = text[i + 1];
    if (next == '%') {
      ++i;
      continue;
    }
    if ((next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') || (next >= '0' && next <= '9')) {
      marks += '%';
      marks += next;
      ++i;
    }
  }
  return marks;
}

bool IsUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t extra = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
      point = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      point = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
      point = point << 6 | (s[i + k] & 0x3f);
    }
    if ((extra == 2 && point < 0x800) || (extra == 3 && (point < 0x10000 || point > 0x10ffff)) ||
        (point >= 0xd800 && point <= 0xdfff))
      return false;
    i += extra + 1;
  }
  return true;
}

Result<MessageCatalogue> MessageCatalogue::Parse(std::string_view bytes) {
  if (bytes.size() > kMaxCatalogueBytes) return Fail(ErrorCode::Invalid, "catalogue larger than its limit");
  bool swapped = false;
  {
    const auto magic = Words(bytes, false).At(0);
    if (!magic) return Fail(ErrorCode::NotInForm, "not a catalogue: too short");
    if (*magic == 0xde120495) swapped = true;
    else if (*magic != kMagic) return Fail(ErrorCode::NotInForm, "not a catalogue: no .mo magic");
  }
  const Words words(bytes, swapped);
  const auto revision = words.At(4);
  const auto count = words.At(8);
  const auto originals = words.At(12);
  const auto translations = words.At(16);
  if (!revision || !count || !originals || !translations)
    return Fail(ErrorCode::NotInForm, "not a catalogue: header cut short");
  // Major revisions 0 and 1 share the tables read here.
  if ((*revision >> 16) > 1) return Fail(ErrorCode::NotInForm, "catalogue of an unknown revision");
  // Each entry takes 8 bytes in each table: a count the file cannot hold is
  // refused before any loop runs over it.
  if (std::uint64_t{*count} * 8 > bytes.size()) return Fail(ErrorCode::NotInForm, "catalogue count past its end");

  MessageCatalogue catalogue;
  bool utf8 = false;
  // msgfmt writes every string once, so the strings together are never
  // longer than the file. Entries that point into one long string again and
  // again would make the copies below grow far past it: refused.
  std::uint64_t stringBytes = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const auto source = StringAt(bytes, words, *originals + i * 8);
    const auto target = StringAt(bytes, words, *translations + i * 8);
    if (!source || !target) return Fail(ErrorCode::NotInForm, "catalogue string outside the file");
    stringBytes += source->size() + target->size();
    if (stringBytes > bytes.size()) return Fail(ErrorCode::NotInForm, "catalogue strings overlap");
    if (source->empty()) {
      utf8 = HeaderSaysUtf8(*target);
      continue;
    }
    // Plural forms ("one\0many") and contexts ("ctx\4text") are not used.
    if (source->find('\0') != std::string_view::npos || source->find('\4') != std::string_view::npos) continue;
    if (target->empty() || target->find('\0') != std::string_view::npos) continue;
    if (!IsUtf8(*source) || !IsUtf8(*target)) continue;
    if (PlaceholdersOf(*source) != PlaceholdersOf(*target)) continue;
    catalogue.m_texts.insert_or_assign(std::string(*source), std::string(*target));
  }
  if (!utf8) return Fail(ErrorCode::NotInForm, "catalogue not in UTF-8");
  return catalogue;
}

Result<MessageCatalogue> MessageCatalogue::Load(const std::string& path) {
  const Fd file = OpenRegularFile(path);
  if (file.fd < 0) return Fail(ErrorCode::Unreachable, "cannot open the catalogue " + path);
  // One byte past the limit is enough to tell a file too large.
  std::string bytes(kMaxCatalogueBytes + 1, '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const long long n = ReadSome(file.fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrorCode::Unreachable, "cannot read the catalogue " + path);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  return Parse(bytes);
}

std::optional<std::string_view> MessageCatalogue::Find(std::string_view source) const {
  const auto found = m_texts.find(std::string(source));
  if (found == m_texts.end()) return std::nullopt;
  return std::string_view(found->second);
}

}  // namespace kilnar
