#include "store/ini_file.h"

#include <ini.h>
#include <strings.h>

#include <climits>

#include "platform/codepage.h"

namespace kilnar {
namespace {

struct Lookup {
  const std::string& section;
  const std::string& key;
  std::optional<std::string> value;
};

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* lookup = static_cast<Lookup*>(user);
  if (!lookup->value && name != nullptr && strcasecmp(section, lookup->section.c_str()) == 0 &&
      strcasecmp(name, lookup->key.c_str()) == 0)
    lookup->value = value != nullptr ? value : "";
  return 1;  // keep going: a syntax error later in the file must not hide this value
}

}  // namespace

std::optional<std::string> ReadIniText(const std::string& path, const std::string& section,
                                       const std::string& key) {
  Lookup lookup{section, key, std::nullopt};
  // ini_parse returns the first bad line's number, or -1 when the file cannot
  // be opened; values found before or after a bad line still count.
  ini_parse(path.c_str(), OnEntry, &lookup);
  if (!lookup.value) return std::nullopt;
  return FromLegacy(*lookup.value);
}

std::int32_t ParseLeadingInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT32_MAX) + 1) value = static_cast<long long>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<std::int32_t>(value);
}

std::int32_t ReadIniInt(const std::string& path, const std::string& section, const std::string& key) {
  const auto text = ReadIniText(path, section, key);
  return text ? ParseLeadingInt(*text) : 0;
}

}  // namespace kilnar
