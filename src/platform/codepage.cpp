#include "platform/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace kilnar {
namespace {

std::string g_codepage = "windows-1251";

// Length of the UTF-8 sequence that starts with `lead`, or 1 for a stray byte.
std::size_t Utf8SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Converts with iconv; every input unit that cannot be converted (invalid or
// not representable) is replaced by one "?" and skipped. `unitLength` says how
// many bytes to skip for a bad unit starting at a given byte.
template <typename UnitLength>
std::string Convert(const char* to, const char* from, std::string_view in, UnitLength unitLength) {
  std::string out;
  if (in.empty()) return out;
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // Unknown code page: keep ASCII, mark the rest. Cannot happen after
    // SetLegacyCodepage accepted the name.
    for (char c : in) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : '?');
    return out;
  }
  out.resize(in.size() * 4 + 16);
  char* src = const_cast<char*>(in.data());
  std::size_t srcLeft = in.size();
  std::size_t used = 0;
  while (srcLeft > 0) {
    char* dst = out.data() + used;
    std::size_t dstLeft = out.size() - used;
    std::size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    used = out.size() - dstLeft;
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ (cannot convert) or EINVAL (truncated sequence at the end).
    std::size_t skip = std::min(unitLength(static_cast<unsigned char>(*src)), srcLeft);
    // A UTF-8 lead byte followed by something that is not a continuation byte
    // is a single bad byte, not a whole sequence.
    for (std::size_t i = 1; i < skip; ++i) {
      if ((static_cast<unsigned char>(src[i]) & 0xC0) != 0x80) {
        skip = i;
        break;
      }
    }
    src += skip;
    srcLeft -= skip;
    if (out.size() - used < 1) out.resize(out.size() * 2);
    out[used++] = '?';
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(used);
  iconv_close(cd);
  return out;
}

}  // namespace

bool IsKnownCodepage(const std::string& name) {
  if (name.empty()) return false;
  iconv_t a = iconv_open(name.c_str(), "UTF-8");
  if (a == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(a);
  iconv_t b = iconv_open("UTF-8", name.c_str());
  if (b == reinterpret_cast<iconv_t>(-1)) return false;
  iconv_close(b);
  return true;
}

bool SetLegacyCodepage(const std::string& name) {
  if (!IsKnownCodepage(name)) return false;
  g_codepage = name;
  return true;
}

const std::string& LegacyCodepage() { return g_codepage; }

std::string ToLegacy(std::string_view utf8) {
  return Convert(g_codepage.c_str(), "UTF-8", utf8, Utf8SequenceLength);
}

std::string FromLegacy(std::string_view legacy) {
  // The legacy code pages in use are single-byte: a bad unit is one byte.
  return Convert("UTF-8", g_codepage.c_str(), legacy, [](unsigned char) { return std::size_t{1}; });
}

bool ToLegacyBuffer(std::string_view utf8, char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return utf8.empty();
  std::memset(buffer, 0, size);
  const std::string legacy = ToLegacy(utf8);
  const std::size_t n = std::min(legacy.size(), size - 1);
  std::memcpy(buffer, legacy.data(), n);
  return n == legacy.size();
}

std::string ThroughLegacy(std::string_view utf8) { return FromLegacy(ToLegacy(utf8)); }

std::size_t Utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t len = Utf8SequenceLength(static_cast<unsigned char>(utf8[i]));
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

}  // namespace kilnar
