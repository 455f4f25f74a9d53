#pragma once
// A studio's site of five versions of a small generated game, each published
// with its patch and its content form (small chunks, so that a few changes
// in a file of a few MiB cost a few chunks), for the tests of the update's
// content way (the CLI against nginx, the window).
//
// Version 0 holds two data files of 2 MiB, a program, an old file and the
// settings; then 1: 1% of one data file overwritten in 8 places; 2: 64 KiB
// inserted in the middle of the other; 3: the program with small changes
// all through; 4: a new file added (mostly bytes another file holds), the
// old one deleted.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "content/chunker.h"
#include "publish/publish.h"
#include "support/content_install.h"
#include "support/dev_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar::test {

namespace fs = std::filesystem;

inline const std::vector<std::string> kVersions = {"0.1.0010", "0.1.0011", "0.1.0012", "0.1.0013", "0.1.0014"};
inline constexpr const char* kContentOne = "Data/one.pak";          // overwritten in scattered places (version 1)
inline constexpr const char* kContentTwo = "Data/two.pak";          // bytes inserted in its middle (version 2)
inline constexpr const char* kContentProgram = "Bin64/thaldris.x64";  // small changes spread through (version 3)
inline constexpr const char* kContentOld = "Data/old.pak";          // deleted (version 4)
inline constexpr const char* kContentNew = "Data/new.pak";          // added (version 4)
inline constexpr std::size_t kContentDataSize = 2u << 20;

// A game's files as the player has them: path -> content, with "*" after
// the content for an executable. The launcher's own files are left out.
using GameFiles = std::map<std::string, std::string>;

inline GameFiles FilesOf(const fs::path& root) {
  GameFiles files;
  for (const auto& [path, entry] : FolderImage(root)) {
    if (entry.kind != 'f' || path == "Kilnar" || path == "Data/game.ver" || path.rfind("Patch/", 0) == 0 ||
        path.rfind(".kilnar", 0) == 0)
      continue;
    files[path] = entry.content + ((entry.mode & 0100) != 0 ? "*" : "");
  }
  return files;
}

inline std::string Differences(const GameFiles& want, const GameFiles& have) {
  for (const auto& [path, content] : want) {
    const auto it = have.find(path);
    if (it == have.end()) return path + ": missing";
    if (it->second != content) return path + ": " + FirstDifference(content, it->second);
  }
  for (const auto& [path, content] : have)
    if (!want.count(path)) return path + ": not in the version";
  return {};
}

// The generated game, version by version.
class GeneratedGame {
 public:
  explicit GeneratedGame(const TempDir& dir) : m_dir(dir) {
    const std::string one = TestBytes(kContentDataSize, 1);
    std::string two = TestBytes(kContentDataSize, 2);
    std::string program = TestBytes(1u << 20, 4, true);
    const std::string old = TestBytes(512u << 10, 3);
    Version(0, {{kContentOne, one}, {kContentTwo, two}, {kContentProgram, program}, {kContentOld, old}});
    // 1: 1% of one file overwritten, in 8 scattered places.
    std::string one1 = one;
    for (int i = 0; i < 8; ++i) {
      const std::size_t at = kContentDataSize / 8 * static_cast<std::size_t>(i) + 4099u * static_cast<std::size_t>(i + 1);
      const std::string noise = TestBytes(kContentDataSize / 800, 100u + static_cast<unsigned>(i));
      one1.replace(at, noise.size(), noise);
    }
    Version(1, {{kContentOne, one1}, {kContentTwo, two}, {kContentProgram, program}, {kContentOld, old}});
    // 2: 64 KiB inserted in the middle of another.
    std::string two2 = two;
    two2.insert(kContentDataSize / 2 + 777, TestBytes(64u << 10, 20));
    Version(2, {{kContentOne, one1}, {kContentTwo, two2}, {kContentProgram, program}, {kContentOld, old}});
    // 3: the program rebuilt, a few bytes changed all through it.
    std::string program3 = program;
    for (std::size_t at = 1000; at < program3.size(); at += 96u << 10) program3.replace(at, 8, "REBUILT!");
    Version(3, {{kContentOne, one1}, {kContentTwo, two2}, {kContentProgram, program3}, {kContentOld, old}});
    // 4: a new file (mostly what another file holds), an old one deleted.
    const std::string added = two2.substr(0, 384u << 10) + TestBytes(32u << 10, 40);
    Version(4, {{kContentOne, one1}, {kContentTwo, two2}, {kContentProgram, program3}, {kContentNew, added}});
  }

  fs::path Folder(std::size_t version) const { return m_dir / ("v" + std::to_string(version)); }
  GameFiles Files(std::size_t version) const { return FilesOf(Folder(version)); }

 private:
  void Version(std::size_t n, const std::map<std::string, std::string>& files) const {
    const std::string folder = "v" + std::to_string(n) + "/";
    m_dir.Write(folder + "Data/game.ver", kVersions[n] + "\n");
    m_dir.Write(folder + "Data/Config/cfg.ini", "[Video]\nWindow=1\n");
    for (const auto& [path, content] : files) {
      const fs::path written = m_dir.Write(folder + path, content);
      if (path == kContentProgram) fs::permissions(written, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add);
    }
  }

  const TempDir& m_dir;
};

// The studio's site: the launcher, and the versions published one after
// another (patch and content form, signed), served by nginx.
class StudioSite {
 public:
  explicit StudioSite(const TempDir& dir) : m_dir(dir), m_game(dir) {
    auto key = WriteNewKeyPair((m_dir / "key.pem").string());
    if (!key) throw std::runtime_error("keygen: " + key.error().message);
    m_publicKey = *key;
    m_privateKey = ReadFile(m_dir / "key.pem");
    m_dir.Write("empty/.keep", "");
    fs::remove(m_dir / "empty/.keep");
    const auto launcher = m_dir.Write("build/Kilnar", "#!/bin/sh\nexit 0\n# launcher 1.0.0.0\n");
    fs::permissions(launcher, fs::perms::owner_exec, fs::perm_options::add);
    m_dir.Write("site/ThaldrisLoader/Beta/ThaldrisE.ver", "0.1.0000\n" + kVersions[0] + "\n");
    Require(PublishLauncher((m_dir / "build").string(), "1.0.0.0", site(), m_privateKey), "the launcher");
  }

  // Publishes version `n` (after every version before it).
  void Publish(std::size_t n) {
    ContentOptions content;
    content.limits = ChunkLimits{16u << 10, 64u << 10, 256u << 10};
    content.threads = 2;
    const std::string from = n == 0 ? (m_dir / "empty").string() : m_game.Folder(n - 1).string();
    Require(PublishPatch(from, m_game.Folder(n).string(), kVersions[n], site(), m_privateKey, {}, content),
            "version " + kVersions[n]);
  }
  // Signs the channel folder as it stands now (a manifest changed or gone).
  void Sign() { Require(WriteSnapshot(site(), m_privateKey, {}), "the snapshot"); }

  const GeneratedGame& game() const { return m_game; }
  // The public key a deployment holds (KILNAR_UPDATE_KEY).
  const std::string& publicKey() const { return m_publicKey; }
  std::string site() const { return (m_dir / "site").string(); }
  fs::path channel() const { return m_dir / "site/ThaldrisLoader/Beta"; }
  // The size of a file of the channel, by its path in a request.
  long long SizeOf(const std::string& requestPath) const {
    std::error_code ec;
    const auto size = fs::file_size(m_dir / ("site" + requestPath), ec);
    return ec ? -1 : static_cast<long long>(size);
  }

  // A game folder at version `n`, as the chain or the content way leaves it:
  // the version's files, the launcher, and its version file.
  fs::path InstallAt(const std::string& name, std::size_t n) const {
    const fs::path folder = m_dir / name;
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder.parent_path());
    fs::copy(m_game.Folder(n), folder, fs::copy_options::recursive);
    m_dir.Write(name + "/Kilnar", "the installed launcher");
    return folder;
  }

  // `kilnar-cli -C folder update args...` against `web`, with the studio's
  // key (or none), the player's config in `config`.
  ProcessOptions Options(const Nginx& web, bool keyed = true, const std::string& config = "config") const {
    ProcessOptions options;
    options.env = {{"KILNAR_WEB_SERVER", web.Url()},
                   {"XDG_CONFIG_HOME", (m_dir / config).string()},
                   {"KILNAR_UPDATE_KEY", keyed ? m_publicKey : ""},
                   {"KILNAR_RETRY_PAUSE_MS", "10"}};
    return options;
  }
  static std::vector<std::string> Argv(const fs::path& folder, std::vector<std::string> args) {
    std::vector<std::string> argv{CliPath(), "-C", folder.string(), "update"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  ProcessResult Update(const Nginx& web, const fs::path& folder, std::vector<std::string> args = {},
                             bool keyed = true) const {
    return RunProcess(Argv(folder, std::move(args)), Options(web, keyed));
  }

 private:
  static void Require(const PublishResult& published, const std::string& what) {
    if (!published) throw std::runtime_error("publishing " + what + ": " + published.error().message);
  }

  const TempDir& m_dir;
  GeneratedGame m_game;
  std::string m_publicKey;
  std::string m_privateKey;
};

}  // namespace kilnar::test
