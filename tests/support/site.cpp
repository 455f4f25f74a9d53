#include "support/site.h"

#include <fstream>
#include <stdexcept>

#include "crypto/digest.h"
#include "publish/publish.h"
#include "support/archives.h"
#include "support/temp_dir.h"

namespace kilnar::test {

Site::Site(const std::filesystem::path& root) : m_beta(root / "ThaldrisLoader/Beta") {
  std::filesystem::create_directories(m_beta);
}

void Site::Write(const std::string& name, const std::string& content) const {
  std::ofstream(m_beta / name, std::ios::binary) << content;
}

void Site::Patch(const std::string& version, const Files& files) const {
  const std::string name = "Thaldris_" + version;
  SevenZip((m_beta / name).string(), files, {"-m0=lzma2", "-mf=off"});
  Write(name + ".md5", *FileMd5Hex((m_beta / name).string()));
  if (m_key) SignFile(name, version);
}

void Site::Launcher(const std::string& version, const Files& files) const {
  const std::string name = "Kilnar_" + version + ".7z";
  SevenZip((m_beta / name).string(), files, {"-m0=lzma2", "-mf=off"});
  Write("Kilnar.ver", version);
  if (m_key) SignFile(name, version);
}

const KeyPair& Site::SignWithNewKey() {
  m_key = GenerateKeyPair();
  if (!m_key) throw std::runtime_error("no key");
  return *m_key;
}

void Site::SignFile(const std::string& serverName, const std::string& version) const {
  const std::string sha = Sha256Hex(ReadFile(m_beta / serverName));
  const auto signature = SignStatement(m_key->privatePem, SignatureStatement(serverName, version, sha));
  Write(serverName + ".sig", *signature + "\n");
}

void Site::Snapshot(const std::vector<std::string>& mirrors) const {
  SnapshotOptions options;
  options.mirrors = mirrors;
  options.unpackedSizes = true;
  const auto written = WriteSnapshot(m_beta.parent_path().parent_path().string(), m_key->privatePem, options);
  if (!written) throw std::runtime_error(written.error().message);
}

}  // namespace kilnar::test
