#include "update/version_files.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "net/url.h"
#include "platform/codepage.h"
#include "update/launcher_version.h"
#include "update/server_files.h"

namespace kilnar {
namespace {

// "<web server>/ThaldrisLoader/Beta/".
std::string ChannelUrl(std::string_view webServer) {
  std::string url(webServer);
  url += '/';
  url += kChannelFolder;
  url += '/';
  return url;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A byte a version text may hold in a published list.
bool IsVersionByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // the legacy code page's upper half
  if (u <= 0x20 || u == 0x7F) return false;
  return std::string_view("<>\"{}/\\").find(c) == std::string_view::npos;
}

// What a body that is not a version text looks like, for the message.
std::string Looks(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && IsSpace(text[start])) ++start;
  const std::string_view head = text.substr(start);
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1F && static_cast<unsigned char>(head[1]) == 0x8B)
    return "a gzip stream";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto u = static_cast<unsigned char>(text[i]);
    if (u == 0 || (u < 0x20 && !IsSpace(text[i])) || u == 0x7F) return "binary bytes";
  }
  if (!head.empty() && head.front() == '<') return "an HTML or XML page";
  if (!head.empty() && (head.front() == '{' || head.front() == '[')) return "a JSON text";
  return "text";
}

std::string Hex(char c) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(c));
  return hex;
}

// Checks one line (without its line feed) of a list or a launcher version
// file. `mark`: "*" and ">" may start it. Empty: it passes.
std::string LineProblem(std::string_view line, bool mark) {
  // A carriage return or blanks may end a line; nothing after them.
  std::size_t end = line.size();
  if (end > 0 && line[end - 1] == '\r') --end;
  while (end > 0 && IsBlank(line[end - 1])) --end;
  if (end == 0) return {};  // an empty line, or one of blanks
  std::string_view version = line.substr(0, end);
  if (mark && (version.front() == '*' || version.front() == '>')) version.remove_prefix(1);
  if (version.empty()) return "a mark without a version";
  if (version.size() > kMaxVersionLength) return "longer than a version can be (63 bytes)";
  for (std::size_t i = end - version.size(); i < line.size(); ++i) {
    const char c = line[i];
    if (i < end ? !IsVersionByte(c) : !(IsBlank(c) || (c == '\r' && i + 1 == line.size())))
      return "the byte " + Hex(c) + " at column " + std::to_string(i + 1) + " cannot stand in a version";
  }
  return {};
}

// The body, line by line, against LineProblem; the first problem found.
Result<void> CheckLines(std::string_view text, bool mark, const char* what) {
  std::size_t start = 0;
  for (int number = 1; start <= text.size(); ++number) {
    const auto lf = text.find('\n', start);
    const std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    const std::string problem = LineProblem(line, mark);
    if (!problem.empty())
      return Fail(ErrorCode::NotInForm, std::string(what) + " is " + Looks(text) + ", not one: line " +
                                            std::to_string(number) + ": " + problem);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return {};
}

}  // namespace

std::string LauncherVersionFromFileVersion(std::string_view fileVersion) {
  std::string version = ToLegacy(fileVersion);
  for (auto pos = version.find(", "); pos != std::string::npos; pos = version.find(", "))
    version.replace(pos, 2, ".");
  if (version.size() > kMaxVersionLength) version.resize(kMaxVersionLength);
  return version;
}

std::string ReadLauncherVersion() { return LauncherVersionFromFileVersion(OwnFileVersion()); }

std::string ReadGameVersion(const std::string& gameDir) {
  const std::string path = (gameDir.empty() ? std::string(".") : gameDir) + "/" + std::string(kGameVersionFile);
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::string(kDefaultGameVersion);
  // Only the first word matters; a game.ver is a few bytes, but read no more
  // than a version can be plus its surrounding white space.
  std::string word;
  char c;
  while (file.get(c) && IsSpace(c)) {
  }
  if (!file) return std::string(kDefaultGameVersion);
  do {
    if (IsSpace(c) || c == '\0') break;
    word.push_back(c);
    if (word.size() > kMaxVersionLength) return std::string(kDefaultGameVersion);
  } while (file.get(c));
  return word.empty() ? std::string(kDefaultGameVersion) : word;
}

bool LauncherIsCurrent(std::string_view launcherVersion, std::string_view serverText) {
  return launcherVersion == serverText;
}

VersionStep LookUpNextVersion(std::string_view list, std::string_view current) {
  if (const auto nul = list.find('\0'); nul != std::string_view::npos) list = list.substr(0, nul);
  if (current.empty()) return {VersionStep::Kind::NotListed, {}};
  const auto found = list.find(current);
  if (found == std::string_view::npos) return {VersionStep::Kind::NotListed, {}};
  // Skip the version and exactly one character after it, whatever it is.
  const std::size_t start = found + current.size() + 1;
  std::string_view candidate = start < list.size() ? list.substr(start) : std::string_view();
  if (const auto lf = candidate.find('\n'); lf != std::string_view::npos) candidate = candidate.substr(0, lf);
  if (candidate.empty()) return {VersionStep::Kind::EndOfChain, {}};

  VersionStep step{VersionStep::Kind::Next, std::string(candidate)};
  if (candidate.front() == '*') {
    step = {VersionStep::Kind::Jump, std::string(candidate.substr(1))};
  } else if (candidate.front() == '>') {
    step.version.front() = current.front();
  }
  if (!IsUsableVersion(step.version)) step.kind = VersionStep::Kind::Refused;
  return step;
}

Result<void> CheckVersionListForm(std::string_view text) {
  const auto refuse = [](const std::string& what) {
    return Fail(ErrorCode::NotInForm, "the version list is " + what + ", not a list");
  };
  // A compressed stream holds NULs: judged whole, before the cut below.
  if (Looks(text) == "a gzip stream") return refuse("a gzip stream");
  // The lookup reads the list up to its first NUL; so does this check (a
  // list padded with NULs to a block stays a list).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  // A DOS end-of-file mark may close it.
  if (!text.empty() && text.back() == '\x1A') text.remove_suffix(1);
  const std::string looks = Looks(text);
  if (looks != "text") return refuse(looks);
  // Lines that are no version (a studio's comment) are the studio's: the
  // lookup passes over them. But a body in which no line is a version is
  // some other answer (an error text served with 200), unless it is empty.
  bool blank = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto lf = text.find('\n', start);
    const std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
      blank = false;
      if (LineProblem(line, true).empty()) return {};
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (blank) return {};
  return refuse("text in which no line is a version (" + std::string(LineProblem(text.substr(0, text.find('\n')), true)) +
                " on its first line)");
}

Result<void> CheckLauncherVersionForm(std::string_view text) {
  if (text.empty()) return Fail(ErrorCode::NotInForm, "the launcher version file is empty: it names no version");
  // One version; the line ends and blanks after it are its own.
  std::size_t end = text.size();
  while (end > 0 && (IsBlank(text[end - 1]) || text[end - 1] == '\r' || text[end - 1] == '\n')) --end;
  if (end == 0) return Fail(ErrorCode::NotInForm, "the launcher version file holds only blanks and line ends");
  const std::string_view version = text.substr(0, end);
  if (version.find('\n') != std::string_view::npos || version.find('\r') != std::string_view::npos)
    return Fail(ErrorCode::NotInForm, "the launcher version file is " + Looks(text) + " of several lines, not a version");
  for (char c : text.substr(end))
    if (c == '\r' || c == '\n') {
    } else if (!IsBlank(c)) {
      return Fail(ErrorCode::NotInForm, "the launcher version file ends in the byte " + Hex(c));
    }
  return CheckLines(version, false, "the launcher version file");
}

bool IsUsableVersion(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionLength) return false;
  for (char c : version) {
    const auto u = static_cast<unsigned char>(c);
    // A carriage return is let through: a list with Windows line ends yields
    // versions ending in one, which the server then does not know.
    if (c == '/' || c == '\\' || (u < 0x20 && c != '\r') || u == 0x7F) return false;
  }
  return true;
}

ServerFiles ServerFileUrls(std::string_view webServer) {
  const std::string base = ChannelUrl(webServer);
  return {base + std::string(kLauncherVersionFile), base + std::string(kPatchListFile),
          base + std::string(kFreshListFile)};
}

std::optional<std::string> LauncherArchiveUrl(std::string_view webServer, std::string_view launcherVersion) {
  if (!IsUsableVersion(launcherVersion)) return std::nullopt;
  return ChannelUrl(webServer) + PercentEncode(LauncherServerName(launcherVersion));
}

std::optional<std::string> LauncherArchivePath(std::string_view launcherVersion) {
  if (!IsUsableVersion(launcherVersion)) return std::nullopt;
  return "Patch/" + std::string(kLauncherArchivePrefix) + FromLegacy(launcherVersion) + ".zip";
}

std::optional<std::string> PatchUrl(std::string_view webServer, std::string_view version) {
  if (!IsUsableVersion(version)) return std::nullopt;
  return ChannelUrl(webServer) + PercentEncode(PatchServerName(version));
}

std::optional<std::string> PatchChecksumUrl(std::string_view webServer, std::string_view version) {
  auto url = PatchUrl(webServer, version);
  if (url) *url += kChecksumSuffix;
  return url;
}

std::optional<std::string> PatchPath(std::string_view version) {
  if (!IsUsableVersion(version)) return std::nullopt;
  return "Patch/" + std::string(kPatchPrefix) + FromLegacy(version) + ".zip";
}

std::string VersionLabel(std::string_view version) { return "v." + FromLegacy(version); }

}  // namespace kilnar
