#pragma once
// A real install of a small game, made the way a player gets one: a studio's
// site built with kilnar-publish (a key, the launcher, a patch chain of two
// versions, and each version's content form: manifest and chunks), served by
// the dev server on loopback, and installed into a game folder by
// `kilnar-cli update`. Verify and repair tests damage that folder and run
// kilnar-cli on it; Reset() brings it back as installed.
//
// The game at kVersion holds:
//   Data/terrain.pak           kBigSize bytes: several chunks (the same in both versions)
//   Data/Config/cfg.ini        a file the game rewrites
//   Bin64/thaldris.x64         an executable
//   Data/Maps/North/field.map  in a nested folder
//   Data/readme.txt            a small file
// plus the launcher's own "Kilnar" and "Data/game.ver", which no manifest names.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "content/manifest.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar::test {

class ContentInstall {
 public:
  static constexpr const char* kVersion = "0.1.0011";     // installed
  static constexpr const char* kOldVersion = "0.1.0010";  // the chain's first
  static constexpr const char* kBigFile = "Data/terrain.pak";
  static constexpr const char* kRewrittenFile = "Data/Config/cfg.ini";
  static constexpr const char* kExecutable = "Bin64/thaldris.x64";
  static constexpr const char* kNestedFile = "Data/Maps/North/field.map";
  static constexpr const char* kSmallFile = "Data/readme.txt";
  static constexpr std::size_t kBigSize = 6u << 20;

  // Builds, publishes, serves and installs; throws std::runtime_error with
  // the failing step's output when any of them fails.
  ContentInstall();
  ~ContentInstall();
  ContentInstall(const ContentInstall&) = delete;
  ContentInstall& operator=(const ContentInstall&) = delete;

  const TempDir& dir() const { return m_dir; }
  // The installed game folder.
  std::filesystem::path game() const { return m_dir / "game"; }
  // The folder the dev server serves, and its channel folder in it.
  std::filesystem::path site() const { return m_dir / "site"; }
  std::filesystem::path channel() const;
  // The studio's private key file, and the public key a deployment holds
  // (KILNAR_UPDATE_KEY).
  std::string keyFile() const { return (m_dir / "key.pem").string(); }
  const std::string& publicKey() const { return m_publicKey; }
  // The published folder of a version (kVersion or kOldVersion), as the studio has it.
  std::filesystem::path published(const std::string& version) const;
  // The installed version's manifest, as published.
  Manifest manifest() const;
  DevServer& server() { return *m_server; }
  // Stops the dev server (the server down); Serve() starts it again.
  void StopServer();
  void Serve();

  // The game folder back as the update left it (files, modes, nothing else).
  void Reset() const;

  // kilnar-cli's command line and environment on the game folder: the dev
  // server as the web server, the key (or none), and the player's config
  // folder `config` (relative to dir(); it keeps the snapshot serial the
  // launcher trusts, so a test that re-signs the site to an older state uses
  // a fresh one), retries without pauses.
  std::vector<std::string> CliArgv(const std::vector<std::string>& args) const;
  ProcessOptions CliOptions(bool keyed = true, const std::string& config = "config") const;
  // Runs `kilnar-cli -C GAME args...`.
  ProcessResult Cli(const std::vector<std::string>& args, bool keyed = true,
                    const std::string& config = "config") const;
  // Runs kilnar-publish with `args`.
  ProcessResult Publish(const std::vector<std::string>& args) const;

 private:
  TempDir m_dir;
  std::string m_publicKey;
  std::unique_ptr<DevServer> m_server;
  int m_port = 0;
};

// Everything in a folder as it stands, for "left as it was" checks: per
// relative path, its kind, mode and content (a link: its target). Follows no
// link.
struct FolderEntry {
  char kind = 'f';  // 'f' file, 'd' folder, 'l' link, '?' other
  unsigned mode = 0;
  std::string content;
  bool operator==(const FolderEntry&) const = default;
};
std::map<std::string, FolderEntry> FolderImage(const std::filesystem::path& root);
// The first difference between two images, empty when none.
std::string ImageDifference(const std::map<std::string, FolderEntry>& a, const std::map<std::string, FolderEntry>& b);

// The name of the chunk of `path` that holds byte `offset`, in `manifest`;
// empty when there is none.
std::string ChunkAt(const Manifest& manifest, const std::string& path, long long offset);

}  // namespace kilnar::test
