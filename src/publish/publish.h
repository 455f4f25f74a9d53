#pragma once
// The studio's side of updates: building patch and launcher archives, the
// signing key, and a check of a whole server folder read as the launcher
// reads it.

#include <optional>
#include <string>
#include <vector>

namespace kilnar {

struct PublishResult {
  bool ok = false;
  std::string error;
  std::vector<std::string> warnings;
  std::vector<std::string> written;  // files written into the site
};

// The channel folder of a site: SITE/ThaldrisLoader/Beta.
std::string ChannelDir(const std::string& siteDir);

// A 7z patch (LZMA2, no executable filter: a coder set the launcher reads) of
// every file of newDir that oldDir lacks or holds with other bytes, as
// "Thaldris_<version>" with its ".md5" (and ".sig" with a key), and the
// version appended to the patch list. Refuses a version the list already
// holds, or one that occurs inside a listed text: the launcher finds versions
// by a plain substring search. Files deleted since oldDir are warnings: an
// archive cannot delete them.
PublishResult PublishPatch(const std::string& oldDir, const std::string& newDir, const std::string& version,
                           const std::string& siteDir, const std::string& privateKeyPem);

// "Kilnar_<version>.7z" holding buildDir's "Kilnar", and "Kilnar.ver" with no
// line end.
PublishResult PublishLauncher(const std::string& buildDir, const std::string& version, const std::string& siteDir,
                              const std::string& privateKeyPem);

// A new key pair: the private key written with mode 0600 (never over an
// existing file), the public key's base64 returned.
std::optional<std::string> WriteNewKeyPair(const std::string& privatePath, std::string& error);

struct SiteProblem {
  std::string file;  // relative to the channel folder
  int line = 0;      // 0: the whole file
  std::string message;
};

// Everything in a server folder that would make the launcher go wrong.
std::vector<SiteProblem> CheckSite(const std::string& siteDir, const std::string& publicKeyBase64);

}  // namespace kilnar
