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
