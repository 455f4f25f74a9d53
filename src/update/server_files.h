#pragma once
// The update server's files and their rules, as the launcher reads them and
// kilnar-publish writes and checks them. Every name here is in the legacy
// code page, byte for byte as the server holds it; a URL percent-encodes it.
//
//   <web server>/ThaldrisLoader/Beta/   the channel folder
//     Kilnar.ver          the launcher's version V, with no line end
//     Kilnar_V.7z         the launcher of version V (+ ".sig" when signed)
//     Thaldris.ver        the patch list: one version a line
//     ThaldrisE.ver       the list a fresh install walks first
//     Thaldris_N          the patch to version N, a zip (+ ".md5", + ".sig")

#include <string>
#include <string_view>

namespace kilnar {

inline constexpr std::string_view kChannelFolder = "ThaldrisLoader/Beta";
inline constexpr std::string_view kLauncherVersionFile = "Kilnar.ver";
inline constexpr std::string_view kPatchListFile = "Thaldris.ver";
inline constexpr std::string_view kFreshListFile = "ThaldrisE.ver";
inline constexpr std::string_view kPatchPrefix = "Thaldris_";
inline constexpr std::string_view kLauncherArchivePrefix = "Kilnar_";
inline constexpr std::string_view kLauncherArchiveSuffix = ".7z";
inline constexpr std::string_view kChecksumSuffix = ".md5";
inline constexpr std::string_view kSignatureSuffix = ".sig";

// "Thaldris_N".
std::string PatchServerName(std::string_view version);
// "Kilnar_V.7z".
std::string LauncherServerName(std::string_view version);

// The MD5 file's rule: a text of 32 to 60 bytes whose first 32 are the
// archive's MD5 in lower-case hex, compared byte for byte. Any other length
// means the file is ignored (no check).
bool Md5FileCounts(std::string_view md5FileText);
enum class Md5FileVerdict { Ignored, Matches, Differs };
Md5FileVerdict CheckMd5File(std::string_view md5FileText, std::string_view archiveMd5Hex);

// Whether `signatureText` (the ".sig" file) is the signature by
// `publicKeyBase64` of the archive published as `serverName` for `version`
// with this SHA-256.
bool ArchiveSignatureHolds(const std::string& publicKeyBase64, std::string_view serverName, std::string_view version,
                           std::string_view sha256Hex, std::string_view signatureText);

}  // namespace kilnar
