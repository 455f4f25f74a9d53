#pragma once
// A small game web server folder built for one test: version lists, 7z
// patches made by 7-Zip with their ".md5" files, optionally signed.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crypto/signature.h"

namespace kilnar::test {

using Files = std::map<std::string, std::string>;

class Site {
 public:
  explicit Site(const std::filesystem::path& root);

  std::filesystem::path beta() const { return m_beta; }
  void Write(const std::string& name, const std::string& content) const;
  // "Thaldris_<version>" from `files`, its ".md5", and a ".sig" when signing.
  void Patch(const std::string& version, const Files& files) const;
  // "Kilnar_<version>.7z" and "Kilnar.ver".
  void Launcher(const std::string& version, const Files& files) const;
  // From now on every archive is signed with a fresh key.
  const KeyPair& SignWithNewKey();
  void SignFile(const std::string& serverName, const std::string& version) const;
  // The folder's signed snapshot as it stands now, as kilnar-publish writes it.
  // The signed snapshot of the folder as it stands, naming `mirrors`.
  void Snapshot(const std::vector<std::string>& mirrors = {}) const;

 private:
  std::filesystem::path m_beta;
  std::optional<KeyPair> m_key;
};

}  // namespace kilnar::test
