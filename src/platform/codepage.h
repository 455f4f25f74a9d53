#pragma once
// Conversions between the launcher's UTF-8 texts and the legacy "ANSI" code page
// that the game's Windows peers speak (windows-1251 unless the deployment says
// otherwise). Every text that a peer hashes or compares goes through here: the
// password digest, values put into URLs, version texts.
//
// Characters the target cannot represent become "?", one "?" per character;
// malformed input bytes become "?" one by one. Nothing here ever fails.

#include <cstddef>
#include <string>
#include <string_view>

namespace kilnar {

// Chooses the legacy code page for the whole process. Returns false, and keeps
// the previous choice, when iconv does not know the name. Call it at start-up,
// before any worker thread exists.
bool SetLegacyCodepage(const std::string& name);
const std::string& LegacyCodepage();
// True when iconv can convert between UTF-8 and `name`.
bool IsKnownCodepage(const std::string& name);

std::string ToLegacy(std::string_view utf8);
std::string FromLegacy(std::string_view legacy);

// The legacy form of `utf8` as a fixed-size NUL-terminated field would hold it:
// zero-filled, at most size - 1 bytes, never written past `size`. Returns false
// when the text had to be cut to fit.
bool ToLegacyBuffer(std::string_view utf8, char* buffer, std::size_t size);

// utf8 -> legacy -> utf8: what a text looks like after it went through a field
// of the Windows peers.
std::string ThroughLegacy(std::string_view utf8);

// Length in UTF-16 code units, the unit the Windows peers count characters in.
std::size_t Utf16Length(std::string_view utf8);

}  // namespace kilnar
