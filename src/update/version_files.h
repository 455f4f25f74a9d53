#pragma once
// Version texts: where the launcher's and the game's versions come from, how a
// version's successor is looked up in a server list, and the names derived
// from versions.
//
// Version texts are kept in the legacy code page, byte for byte as the server
// lists and "Data/game.ver" hold them, because they are compared with those
// bytes. They are converted only where they become a file name (UTF-8) or part
// of a URL (percent-encoded legacy bytes).

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kilnar {

// The fields that hold versions are 64 bytes: at most 63 characters.
inline constexpr std::size_t kMaxVersionLength = 63;
inline constexpr std::string_view kDefaultGameVersion = "0.1.0000";

inline constexpr std::string_view kLauncherExecutable = "Kilnar";
inline constexpr std::string_view kLauncherBackup = "Patch/Kilnar.bak";
inline constexpr std::string_view kGameVersionFile = "Data/game.ver";

// The compiled-in FileVersion text with every ", " turned into "." (so
// "1, 4, 0, 102" reads 1.4.0.102), cut to the field's 63 characters.
std::string ReadLauncherVersion();
// The same rule on any FileVersion text; exposed for the tests.
std::string LauncherVersionFromFileVersion(std::string_view fileVersion);

// The first word of "Data/game.ver" under `gameDir` (leading white space is
// skipped, the word ends at white space), or the default version when the
// file is missing, empty, or its first word is longer than 63 bytes.
std::string ReadGameVersion(const std::string& gameDir);

// True when the whole fetched body of the launcher version file equals the
// launcher's version, byte for byte: a final line end makes it differ.
bool LauncherIsCurrent(std::string_view launcherVersion, std::string_view serverText);

struct VersionStep {
  enum class Kind {
    NotListed,   // the current version does not occur in the list
    EndOfChain,  // nothing follows it
    Jump,        // "*X": go to X without a download
    Next,        // download X
    Refused,     // what follows cannot be a version: too long, or it has a path separator
  };
  Kind kind;
  std::string version;  // for Jump, Next and Refused
};

// The successor of `current` in a version list: the first occurrence of
// `current` anywhere in the list (a plain substring search), then one
// character skipped, then the rest of that line. A "*" starts a jump; a ">"
// stands for the first character of `current`. A carriage return before the
// line feed stays part of the result. The list is read up to its first NUL.
VersionStep LookUpNextVersion(std::string_view list, std::string_view current);

// Whether a fetched version list (patch list or fresh-install list) is one:
// text in the legacy code page, read as the lookup reads it (up to its first
// NUL; a DOS end-of-file mark may close it). The rule:
//   - not a gzip stream, and no control character but tab, line feed,
//     carriage return, vertical tab and form feed (binary bytes);
//   - not an HTML or XML page, nor a JSON text (its first byte after white
//     space is "<", "{" or "[");
//   - empty, or blank, or at least one line is a version line: a version with
//     one "*" or ">" mark in front of it or none, then nothing but blanks and
//     a carriage return before its line feed. A version is 1 to 63 bytes,
//     each printable ASCII other than a blank and < > " { } / \, or a byte of
//     the legacy code page's upper half (0x80 and up, Cyrillic included).
// Other lines (a studio's comment) are let be: the lookup passes over them,
// and the plan judges every version it reads. A body that fails is
// ErrorCode::NotInForm, with a message that says what it looks like; it is
// never "not listed".
Result<void> CheckVersionListForm(std::string_view text);

// Whether a fetched launcher version file is one: a version as above (no
// mark), and after it at most blanks and line ends, which stay part of the
// version as the comparison reads it. An empty body names no version and
// fails, and so does anything CheckVersionListForm refuses, with
// ErrorCode::NotInForm.
Result<void> CheckLauncherVersionForm(std::string_view text);

// True when `version` can name a file and an archive: 1..63 bytes, no "/" or
// "\", no control character and no NUL.
bool IsUsableVersion(std::string_view version);

// Names derived from versions, relative to the game folder; nothing when the
// version is not usable.
struct ServerFiles {
  std::string launcherVersionUrl;  // ".../ThaldrisLoader/Beta/Kilnar.ver"
  std::string patchListUrl;        // ".../Thaldris.ver"
  std::string freshListUrl;        // ".../ThaldrisE.ver"
};
ServerFiles ServerFileUrls(std::string_view webServer);

std::optional<std::string> LauncherArchiveUrl(std::string_view webServer, std::string_view launcherVersion);
std::optional<std::string> LauncherArchivePath(std::string_view launcherVersion);
std::optional<std::string> PatchUrl(std::string_view webServer, std::string_view version);
std::optional<std::string> PatchChecksumUrl(std::string_view webServer, std::string_view version);
std::optional<std::string> PatchPath(std::string_view version);
// "v." + the version, in UTF-8.
std::string VersionLabel(std::string_view version);

}  // namespace kilnar
