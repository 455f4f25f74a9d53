#pragma once
// Read-only access to the game's configuration file, "Data/Config/cfg.ini", the
// fallback of the settings store. The file is in the legacy code page, as the
// game writes it. Section and key names match without regard to case; with a
// key given twice, the first one counts, as on Windows.

#include <cstdint>
#include <optional>
#include <string>

namespace kilnar {

// The text of `key` in `section`, converted to UTF-8; nothing when the file,
// the section or the key is missing.
std::optional<std::string> ReadIniText(const std::string& path, const std::string& section,
                                       const std::string& key);

// The value read as a decimal integer the way Windows reads it: optional
// blanks, an optional sign, then the leading digits ("12abc" is 12). 0 when the
// key is missing or holds no number.
std::int32_t ReadIniInt(const std::string& path, const std::string& section, const std::string& key);

// Same rule on a text of our own.
std::int32_t ParseLeadingInt(const std::string& text);

}  // namespace kilnar
