#include "update/server_files.h"

#include "crypto/signature.h"

namespace kilnar {

std::string PatchServerName(std::string_view version) {
  std::string name(kPatchPrefix);
  name += version;
  return name;
}

std::string LauncherServerName(std::string_view version) {
  std::string name(kLauncherArchivePrefix);
  name += version;
  name += kLauncherArchiveSuffix;
  return name;
}

bool Md5FileCounts(std::string_view md5FileText) { return md5FileText.size() >= 32 && md5FileText.size() <= 60; }

Md5FileVerdict CheckMd5File(std::string_view md5FileText, std::string_view archiveMd5Hex) {
  if (!Md5FileCounts(md5FileText)) return Md5FileVerdict::Ignored;
  return archiveMd5Hex.substr(0, 32) == md5FileText.substr(0, 32) && archiveMd5Hex.size() >= 32
             ? Md5FileVerdict::Matches
             : Md5FileVerdict::Differs;
}

bool ArchiveSignatureHolds(const std::string& publicKeyBase64, std::string_view serverName, std::string_view version,
                           std::string_view sha256Hex, std::string_view signatureText) {
  return VerifySignature(publicKeyBase64, SignatureStatement(serverName, version, sha256Hex), signatureText);
}

}  // namespace kilnar
