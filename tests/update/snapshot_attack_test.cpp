// A launcher with a key against a server that an attacker controls: the
// sites are made with kilnar-publish as a studio makes them, served by the dev
// server on loopback, and updated with kilnar-cli as a player's machine does.
// Each case checks the exit code, the game's version and files, and what the
// launcher now trusts (the serial and key kept in the player's store).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "crypto/signature.h"
#include "store/settings_store.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/snapshot_check.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBeta = "ThaldrisLoader/Beta/";

class SnapshotAttackTest : public ::testing::Test {
 protected:
  // The old launcher's site: launcher 1.0.0.0, the full package 0.1.0010
  // and the patch 0.1.0052 (serials 1 to 3). Yesterday's adds launcher
  // 1.0.0.1, ours (serial 4); today's the patch 0.1.0053 (serial 5). A player
  // installed today's: that game folder and store are the reference each
  // case starts from.
  void SetUp() override {
    m_key = Keygen("key.pem");
    m_otherKey = Keygen("other.pem");
    m_dir.Write("v0/.keep", "");
    m_dir.Write("v10/Data/game.ver", "0.1.0010\n");
    m_dir.Write("v10/Data/terrain.pak", test::TestBytes(300000, 1));
    m_dir.Write("v10/Bin64/thaldris.x64", "#!/bin/sh\necho game\n");
    m_dir.Write("v52/Data/game.ver", "0.1.0052\n");
    m_dir.Write("v52/Data/terrain.pak", test::TestBytes(300000, 2));
    m_dir.Write("v52/Bin64/thaldris.x64", "#!/bin/sh\necho game\n");
    m_dir.Write("v53/Data/game.ver", "0.1.0053\n");
    m_dir.Write("v53/Data/terrain.pak", test::TestBytes(300000, 2));
    m_dir.Write("v53/Data/sky.pak", "sky 53");
    m_dir.Write("v53/Bin64/thaldris.x64", "#!/bin/sh\necho game\n");
    for (const char* v : {"1.0.0.0", "1.0.0.1", "1.0.0.2"}) {
      const auto built =
          m_dir.Write(std::string("build-") + v + "/Kilnar", std::string("#!/bin/sh\nexit 0\n# launcher ") + v + "\n");
      fs::permissions(built, fs::perms::owner_exec, fs::perm_options::add);
    }

    m_dir.Write(std::string("today/") + kBeta + "ThaldrisE.ver", "0.1.0000\n0.1.0010\n");
    PublishOk({"launcher", Path("build-1.0.0.0"), "--version", "1.0.0.0", "--site", Path("today"), "--key", Key()});
    PublishOk({"patch", Path("v0"), Path("v10"), "--version", "0.1.0010", "--site", Path("today"), "--key", Key()});
    PublishOk({"patch", Path("v10"), Path("v52"), "--version", "0.1.0052", "--site", Path("today"), "--key", Key()});
    fs::copy(m_dir / "today", m_dir / "old-launcher", fs::copy_options::recursive);
    PublishOk({"launcher", Path("build-1.0.0.1"), "--version", "1.0.0.1", "--site", Path("today"), "--key", Key()});
    fs::copy(m_dir / "today", m_dir / "yesterday", fs::copy_options::recursive);
    PublishOk({"patch", Path("v52"), Path("v53"), "--version", "0.1.0053", "--site", Path("today"), "--key", Key()});
    Serve("today");

    m_dir.Write("game/Kilnar", "the installed launcher");
    const auto run = Update();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_EQ(GameFile("Data/game.ver"), "0.1.0053\n");
    ASSERT_EQ(Trust(), "5");
    fs::copy(m_dir / "game", m_dir / "game-ref", fs::copy_options::recursive);
    fs::copy(m_dir / "config", m_dir / "config-ref", fs::copy_options::recursive);
  }

  std::string Path(const std::string& rel) const { return (m_dir / rel).string(); }
  std::string Key() const { return Path("key.pem"); }
  fs::path Served() const { return m_dir / "served" / kBeta; }

  test::ProcessResult Publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(fs::path(test::CliPath()).parent_path() / "kilnar-publish").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProcess(argv);
  }
  void PublishOk(const std::vector<std::string>& args) {
    const auto run = Publish(args);
    ASSERT_EQ(run.exitCode, 0) << args[0] << ": " << run.out << run.err;
  }
  std::string Keygen(const std::string& name) {
    const auto run = Publish({"keygen", Path(name)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  }
  // The dev server's folder holds a copy of `site` from now on.
  void Serve(const std::string& site) {
    fs::remove_all(m_dir / "served");
    fs::copy(m_dir / site, m_dir / "served", fs::copy_options::recursive);
    if (!m_server) m_server = std::make_unique<test::DevServer>(Path("served"));
  }
  // kilnar-cli update on the game folder, with the deployment key, or with
  // none when `keyed` is false. `config`: the player's config folder.
  test::ProcessResult Update(bool keyed = true, const std::string& config = "config") {
    test::ProcessOptions options;
    options.env = {{"KILNAR_WEB_SERVER", m_server->Url()},
                   {"XDG_CONFIG_HOME", Path(config)},
                   {"KILNAR_UPDATE_KEY", keyed ? m_key : ""}};
    // The attacks are on the chain's archives and lists: the site's content
    // form (which the update would otherwise take, as the cheaper) is not
    // what they are about.
    return test::RunProcess({test::CliPath(), "-C", Path("game"), "update", "--way=chain"}, options);
  }
  // The same, by a player who may write the game folder but not the config
  // folder. As root the run is another user's (root writes anywhere), and
  // the game folder is given to that user; otherwise the modes keep it out.
  test::ProcessResult UpdateWithReadOnlyConfig() {
    const bool root = ::geteuid() == 0;
    const auto dirMode = root ? fs::perms(0755) : fs::perms(0555);
    const auto fileMode = root ? fs::perms(0644) : fs::perms(0444);
    fs::create_directories(m_dir / "config");
    fs::permissions(m_dir.path(), fs::perms(0755));
    fs::permissions(m_dir / "config", dirMode);
    for (const auto& e : fs::recursive_directory_iterator(m_dir / "config"))
      fs::permissions(e.path(), e.is_directory() ? dirMode : fileMode);
    std::vector<std::string> argv{test::CliPath(), "-C", Path("game"), "update"};
    if (root) {
      const auto own = [](const fs::path& p) { EXPECT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p; };
      own(m_dir / "game");
      for (const auto& e : fs::recursive_directory_iterator(m_dir / "game")) own(e.path());
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    test::ProcessOptions options;
    options.env = {
        {"KILNAR_WEB_SERVER", m_server->Url()}, {"XDG_CONFIG_HOME", Path("config")}, {"KILNAR_UPDATE_KEY", m_key}};
    const auto run = test::RunProcess(argv, options);
    // Back to what the next case may remove.
    for (const auto& e : fs::recursive_directory_iterator(m_dir / "config"))
      fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
    fs::permissions(m_dir / "config", fs::perms(0755));
    return run;
  }
  std::string GameFile(const std::string& rel) const { return test::ReadFile(m_dir / "game" / rel); }
  // What the player's store keeps for the deployment key: "SERIAL" or
  // "SERIAL SUCCESSOR"; empty when nothing.
  std::string Trust() {
    SettingsStore store(Path("config/Dravenholt/Thaldris/settings.sqlite3"), Path("no.ini"));
    const auto value = store.ReadStored(kTrustSection, TrustStoreKey(m_key));
    return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : std::string();
  }
  void Restore(const std::string& gameVersion, bool withStore) {
    fs::remove_all(m_dir / "game");
    fs::remove_all(m_dir / "config");
    fs::copy(m_dir / "game-ref", m_dir / "game", fs::copy_options::recursive);
    if (withStore) fs::copy(m_dir / "config-ref", m_dir / "config", fs::copy_options::recursive);
    if (gameVersion == "0.1.0052") {
      m_dir.Write("game/Data/game.ver", "0.1.0052\n");
      fs::remove(m_dir / "game/Data/sky.pak");
    }
  }

  test::TempDir m_dir;
  std::string m_key, m_otherKey;
  std::unique_ptr<test::DevServer> m_server;
};

TEST_F(SnapshotAttackTest, AttackTable) {
  const std::string archive53 = std::string("/") + kBeta + "Thaldris_0.1.0053";
  const long long size53 = static_cast<long long>(fs::file_size(m_dir / "today" / kBeta / "Thaldris_0.1.0053"));
  struct Case {
    const char* name;
    std::string gameVersion;  // where the game stands before: 0.1.0053, or 0.1.0052 (0.1.0053 to fetch)
    bool withStore;           // the store of the player who installed today's site; else empty
    std::function<void()> attack;
    std::string fault;  // a dev server fault on the archive 0.1.0053
    int exitCode;
    std::string trustAfter;
    std::string said;  // in kilnar-cli's standard error
  };
  const auto copyFrom = [&](const char* site, const char* name) {
    fs::copy_file(m_dir / site / kBeta / name, Served() / name, fs::copy_options::overwrite_existing);
  };
  const Case cases[] = {
      {"rollback: yesterday's complete signed site", "0.1.0053", true, [&] { Serve("yesterday"); }, "", 1, "5",
       "serial 4 is lower than 5"},
      {"rollback for a player on 0.1.0052: the new patch hidden", "0.1.0052", true, [&] { Serve("yesterday"); }, "", 1,
       "5", "serial 4 is lower than 5"},
      {"freeze: a snapshot past its expiry", "0.1.0052", true,
       [&] {
         PublishOk({"sign", Path("served"), "--key", Key(), "--expires-in", "0s"});
       },
       "", 1, "5", "expired"},
      {"mix: today's snapshot with yesterday's list", "0.1.0052", true, [&] { copyFrom("yesterday", "Thaldris.ver"); },
       "", 1, "5", "Thaldris.ver differs from the snapshot"},
      {"mix: yesterday's snapshot with today's list", "0.1.0052", true,
       [&] {
         copyFrom("yesterday", "Thaldris.snapshot");
         copyFrom("yesterday", "Thaldris.snapshot.sig");
       },
       "", 1, "5", "lower than"},
      {"mix: yesterday's snapshot with today's list, to a new player", "0.1.0052", false,
       [&] {
         copyFrom("yesterday", "Thaldris.snapshot");
         copyFrom("yesterday", "Thaldris.snapshot.sig");
       },
       "", 1, "4", "Thaldris.ver differs from the snapshot"},
      {"a list that steps back to an older signed archive", "0.1.0053", true,
       [&] { m_dir.Write(std::string("served/") + kBeta + "Thaldris.ver", "0.1.0053\n0.1.0010\n"); }, "", 1, "5",
       "Thaldris.ver differs from the snapshot"},
      {"Kilnar.ver naming an older signed launcher", "0.1.0053", true,
       [&] { m_dir.Write(std::string("served/") + kBeta + "Kilnar.ver", "1.0.0.0"); }, "", 1, "5",
       "Kilnar.ver differs from the snapshot"},
      {"endless data without a length", "0.1.0052", true, [] {}, "endless=1", 1, "5", ""},
      {"endless data under a larger length", "0.1.0052", true, [] {}, "endless=1&wrong_length=1000000000", 1, "5", ""},
      {"the signed size with one byte changed", "0.1.0052", true, [] {}, "corrupt=1", 1, "5", ""},
      {"a snapshot signed by another key", "0.1.0052", true,
       [&] {
         PublishOk({"sign", Path("served"), "--key", Path("other.pem")});
       },
       "", 1, "5", "signature does not hold"},
      {"a snapshot by another key with a forged handover to it", "0.1.0052", true,
       [&] {
         PublishOk({"sign", Path("served"), "--key", Path("other.pem")});
         const std::string otherPem = test::ReadFile(m_dir / "other.pem");
         const std::string statement = "kilnar-handover-v1\n" + m_key + " " + m_otherKey + "\n";
         m_dir.Write(std::string("served/") + kBeta + "Thaldris.keys",
                     "handover " + m_key + " " + m_otherKey + " " + *SignStatement(otherPem, statement) + "\n");
       },
       "", 1, "5", "signature does not hold"},
      {"a tampered snapshot: a higher serial", "0.1.0052", true,
       [&] {
         std::string text = test::ReadFile(Served() / "Thaldris.snapshot");
         text.replace(text.find("serial 5"), 8, "serial 9");
         m_dir.Write(std::string("served/") + kBeta + "Thaldris.snapshot", text);
       },
       "", 1, "5", "signature does not hold"},
      {"a missing snapshot", "0.1.0052", true, [&] { fs::remove(Served() / "Thaldris.snapshot"); }, "", 1, "5",
       "no snapshot"},
      {"a missing snapshot signature", "0.1.0052", true, [&] { fs::remove(Served() / "Thaldris.snapshot.sig"); }, "", 1,
       "5", "no signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restore(c.gameVersion, c.withStore);
    Serve("today");
    c.attack();
    m_server->Control("reset");
    if (!c.fault.empty()) m_server->Control("fault?path=" + archive53 + "&" + c.fault);
    const auto run = Update();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    // A refusal reads as a connection failure, with its reason on standard
    // error; a download that went wrong, as a failure of that archive's
    // download or check, naming its version.
    if (!c.said.empty()) {
      EXPECT_NE(run.err.find("the update was refused: "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
      EXPECT_NE(run.out.find("Ошибка соединения..."), std::string::npos) << run.out;
    } else {
      EXPECT_TRUE(run.out.find("Ошибка скачивания v.0.1.0053") != std::string::npos ||
                  run.out.find("Ошибка проверки v.0.1.0053") != std::string::npos)
          << run.out;
    }
    // Nothing of the game moved, and Play was offered for what is there.
    EXPECT_EQ(GameFile("Data/game.ver"), c.gameVersion + "\n");
    EXPECT_EQ(GameFile("Data/terrain.pak"), test::TestBytes(300000, 2));
    EXPECT_EQ(fs::exists(m_dir / "game/Data/sky.pak"), c.gameVersion == "0.1.0053");
    EXPECT_EQ(GameFile("Kilnar"), "the installed launcher");
    EXPECT_EQ(run.out.find("Игра обновлена"), std::string::npos) << run.out;
    // No more than the signed size was ever written.
    const fs::path partial = m_dir / "game/Patch/Thaldris_0.1.0053.zip";
    if (fs::exists(partial)) {
      EXPECT_LE(static_cast<long long>(fs::file_size(partial)), size53);
    }
    EXPECT_EQ(Trust(), c.trustAfter);
    m_server->Control("reset");
  }
}

// A genuine launcher older than the player's, served again by a genuine
// older snapshot (to a player whose store has seen none yet) or by a server
// without a key: it is never installed over the newer one.
TEST_F(SnapshotAttackTest, OlderGenuineLauncherNeverReplacesANewerOne) {
  struct Case {
    const char* name;
    bool keyed;
    std::string trustAfter;
  };
  const Case cases[] = {
      {"the old launcher's signed site, to a fresh player store", true, "3"},
      {"the old launcher's site, without a key", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore("0.1.0052", false);
    Serve("old-launcher");
    m_server->Control("reset");
    const auto run = Update(c.keyed);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(GameFile("Kilnar"), "the installed launcher");
    EXPECT_FALSE(fs::exists(m_dir / "game/Patch/Kilnar_1.0.0.0.zip"));
    EXPECT_FALSE(fs::exists(m_dir / "game/Patch/Kilnar.bak"));
    EXPECT_TRUE(m_server->Requests(std::string("/") + kBeta + "Kilnar_1.0.0.0.7z").empty());
    EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
    EXPECT_EQ(Trust(), c.trustAfter);
  }
}

// A player whose store cannot take the accepted serial would take any older
// snapshot at the next start: the update stops, says why, and changes
// nothing.
TEST_F(SnapshotAttackTest, SerialThatCannotBeStoredStopsTheUpdate) {
  if (::geteuid() == 0 && test::RunProcess({"setpriv", "--version"}).exitCode != 0) GTEST_SKIP() << "no setpriv";
  struct Case {
    const char* name;
    bool withStore;
    std::function<void()> change;
    std::function<test::ProcessResult()> update;
    std::string trustAfter;
  };
  const auto readOnly = [&] { return UpdateWithReadOnlyConfig(); };
  const Case cases[] = {
      {"a config folder the player may not write, no store yet", false, [] {}, readOnly, ""},
      {"a store file the player may not write, and a newer snapshot", true,
       [&] { PublishOk({"sign", Path("served"), "--key", Key()}); }, readOnly, "5"},
      {"the config path is a file", false, [&] { m_dir.Write("config-file", ""); },
       [&] { return Update(true, "config-file"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore("0.1.0052", c.withStore);
    Serve("today");
    c.change();
    m_server->Control("reset");
    const auto run = c.update();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(Trust(), c.trustAfter);
    EXPECT_NE(run.out.find("Обновление не выполнено: не удаётся сохранить настройки загрузчика"), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("the update was refused: cannot store the accepted snapshot's serial"), std::string::npos)
        << run.err;
    EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
    EXPECT_FALSE(fs::exists(m_dir / "game/Data/sky.pak"));
    EXPECT_TRUE(m_server->Requests(std::string("/") + kBeta + "Thaldris_0.1.0053").empty());
  }
}

// A signed unpacked size near the 64-bit limit: the disk check's sum of it
// and the archive's size stops at the limit instead of wrapping to a need of
// nothing, so the player reads that the disk is too small and nothing lands.
TEST_F(SnapshotAttackTest, UnpackedSizeNearTheLimitFailsTheDiskCheck) {
  Restore("0.1.0052", true);
  Serve("today");
  auto parsed = ParseSnapshot(test::ReadFile(Served() / "Thaldris.snapshot"));
  ASSERT_TRUE(parsed.snapshot) << parsed.error;
  for (auto& f : parsed.snapshot->files)
    if (f.name == "Thaldris_0.1.0053") f.unpacked = LLONG_MAX - 10;
  const std::string text = *SerialiseSnapshot(*parsed.snapshot);
  m_dir.Write(std::string("served/") + kBeta + "Thaldris.snapshot", text);
  m_dir.Write(std::string("served/") + kBeta + "Thaldris.snapshot.sig",
              *SignSnapshot(test::ReadFile(m_dir / "key.pem"), text) + "\n");
  m_server->Control("reset");
  const auto run = Update();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Недостаточно места на диске (0.1.0053): нужно ещё"), std::string::npos) << run.out;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
  EXPECT_FALSE(fs::exists(m_dir / "game/Data/sky.pak"));
  EXPECT_EQ(Trust(), "5");
}

// The studio's ordinary days: the fresh install (in SetUp), a patch, the
// re-signing, and a new launcher, all with a key.
TEST_F(SnapshotAttackTest, SignedPublishesKeepUpdating) {
  EXPECT_EQ(GameFile("Data/sky.pak"), "sky 53");
  EXPECT_EQ(GameFile("Data/terrain.pak"), test::TestBytes(300000, 2));

  // The same snapshot fetched again is fine.
  auto run = Update();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Trust(), "5");

  m_dir.Write("v54/Data/game.ver", "0.1.0054\n");
  m_dir.Write("v54/Data/sky.pak", "sky 54");
  PublishOk({"patch", Path("v53"), Path("v54"), "--version", "0.1.0054", "--site", Path("served"), "--key", Key(),
             "--expires-in", "30d"});
  run = Update();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0054\n");
  EXPECT_EQ(GameFile("Data/sky.pak"), "sky 54");
  EXPECT_EQ(Trust(), "6");

  PublishOk({"sign", Path("served"), "--key", Key(), "--expires-in", "1h"});
  run = Update();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Trust(), "7");

  PublishOk({"launcher", Path("build-1.0.0.2"), "--version", "1.0.0.2", "--site", Path("served"), "--key", Key()});
  run = Update();
  EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
  EXPECT_EQ(GameFile("Kilnar"), "#!/bin/sh\nexit 0\n# launcher 1.0.0.2\n");
  EXPECT_EQ(Trust(), "8");
}

// The studio hands over to a new key: the snapshot signed by the old key
// names the new one; from then on only the new key counts, and a snapshot
// by the old key, however new, is refused.
TEST_F(SnapshotAttackTest, KeyRotation) {
  PublishOk({"rotate", Path("served"), "--key", Key(), "--new-key", Path("other.pem")});
  auto run = Update();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(Trust(), "6 " + m_otherKey);

  // The new key signs the next patch; the archives' own signature files of
  // both keys lie side by side, and only the snapshot counts.
  m_dir.Write("v54/Data/game.ver", "0.1.0054\n");
  m_dir.Write("v54/Data/sky.pak", "sky 54");
  PublishOk({"patch", Path("v53"), Path("v54"), "--version", "0.1.0054", "--site", Path("served"), "--key",
             Path("other.pem")});
  run = Update();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0054\n");
  EXPECT_EQ(Trust(), "7 " + m_otherKey);

  // The old key, even with a higher serial, is refused now.
  PublishOk({"sign", Path("served"), "--key", Key()});
  m_dir.Write("game/Data/game.ver", "0.1.0053\n");
  run = Update();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("signature does not hold"), std::string::npos) << run.err;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0053\n");
  EXPECT_EQ(Trust(), "7 " + m_otherKey);

  // A player who never saw the handover follows the chain of handovers the
  // site keeps, from the key the launcher was built with.
  fs::remove_all(m_dir / "config");
  PublishOk({"sign", Path("served"), "--key", Path("other.pem")});
  run = Update();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0054\n");
  EXPECT_EQ(Trust(), "9 " + m_otherKey);

  // Without the chain that player refuses.
  fs::remove_all(m_dir / "config");
  fs::remove(Served() / "Thaldris.keys");
  m_dir.Write("game/Data/game.ver", "0.1.0053\n");
  run = Update();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0053\n");
  EXPECT_EQ(Trust(), "");
}

}  // namespace
}  // namespace kilnar
