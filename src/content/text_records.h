#pragma once
// The field rules the content form's text files share (the manifest and the
// delta list): one space between fields, lower-case SHA-256 hex, decimal
// counts without sign or leading zeros, and a version's text.

#include <charconv>
#include <string_view>
#include <system_error>

namespace kilnar::records {

// 64 lower-case hex digits.
inline bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A decimal number without sign or leading zeros, within [min, max].
inline bool ParseCount(std::string_view s, long long min, long long max, long long& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  long long v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < min || v > max) return false;
  out = v;
  return true;
}

// Splits off the next field (up to one space); the rest stays in `line`.
inline std::string_view Field(std::string_view& line) {
  const auto space = line.find(' ');
  const std::string_view field = line.substr(0, space);
  line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  return field;
}

// A version's text: 1..64 bytes, no blank, control character or slash.
inline bool IsVersionText(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (unsigned char c : v)
    if (c <= ' ' || c == 0x7f || c == '/' || c == '\\') return false;
  return true;
}

}  // namespace kilnar::records
