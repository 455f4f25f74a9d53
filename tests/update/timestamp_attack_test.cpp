// A server that an attacker controls, against a launcher that holds a
// timestamp key. The sites are made with kilnar-publish as a studio makes
// them (the snapshot signed with the update key, the timestamp with the
// online timestamp key) and served by the dev server on loopback. Each
// attack runs the update pass in this process with a clock the test sets;
// the endless files are fetched by kilnar-cli with the deployment variables,
// as a player's machine does.

#include <gtest/gtest.h>

#include <functional>

#include "platform/clock.h"
#include "store/settings_store.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"
#include "update/metadata_caps.h"
#include "update/snapshot_check.h"
#include "update/timestamp.h"
#include "update/update_thread.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBeta = "ThaldrisLoader/Beta/";
constexpr const char* kPastCap = "длиннее, чем допускает его формат";

class TimestampAttackTest : public ::testing::Test {
 protected:
  // The site: launcher 1.0.0.0 and the full package 0.1.0010, which the
  // player installed (taking its snapshot and timestamp); then the patch
  // 0.1.0052, with the timestamp renewed for it. "site-old" is the site the
  // player installed from, its timestamp (a day's) and snapshot (30 days'),
  // both genuine.
  void SetUp() override {
    m_key = Keygen("key.pem");
    m_tsKey = Keygen("ts.pem");
    m_dir.Write("v0/.keep", "");
    m_dir.Write("v10/Data/game.ver", "0.1.0010\n");
    m_dir.Write("v10/Data/terrain.pak", test::TestBytes(300000, 1));
    m_dir.Write("v52/Data/game.ver", "0.1.0052\n");
    m_dir.Write("v52/Data/terrain.pak", test::TestBytes(300000, 2));
    const auto built = m_dir.Write("build/Kilnar", "#!/bin/sh\nexit 0\n# launcher 1.0.0.0\n");
    fs::permissions(built, fs::perms::owner_exec, fs::perm_options::add);
    m_dir.Write(std::string("site/") + kBeta + "ThaldrisE.ver", "0.1.0000\n0.1.0010\n");
    PublishOk({"launcher", Path("build"), "--version", "1.0.0.0", "--site", Path("site"), "--key", Key(),
               "--timestamp-key", TsKey()});
    PublishOk({"patch", Path("v0"), Path("v10"), "--version", "0.1.0010", "--site", Path("site"), "--key", Key(),
               "--timestamp-key", TsKey()});
    m_server = std::make_unique<test::DevServer>(Path("site"));
    m_dir.Write("game/Kilnar", "the installed launcher");
    const auto run = Update();
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_EQ(GameFile("Data/game.ver"), "0.1.0010\n");
    ASSERT_EQ(Stored(TimestampStoreKey(m_key)), "2");
    fs::copy(m_dir / "site", m_dir / "site-old", fs::copy_options::recursive);
    PublishOk({"patch", Path("v10"), Path("v52"), "--version", "0.1.0052", "--site", Path("site"), "--key", Key(),
               "--timestamp-key", TsKey()});
    fs::copy(m_dir / "game", m_dir / "game-ref", fs::copy_options::recursive);
    fs::copy(m_dir / "config", m_dir / "config-ref", fs::copy_options::recursive);
    fs::copy(m_dir / "site", m_dir / "site-ref", fs::copy_options::recursive);
  }

  std::string Path(const std::string& rel) const { return (m_dir / rel).string(); }
  std::string Key() const { return Path("key.pem"); }
  std::string TsKey() const { return Path("ts.pem"); }
  fs::path Served() const { return m_dir / "site" / kBeta; }
  fs::path Old() const { return m_dir / "site-old" / kBeta; }
  static std::string Served(const std::string& file) { return std::string("/") + kBeta + file; }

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
  // kilnar-cli update with the deployment's keys, the timestamp key among
  // them unless `timestamped` is false.
  test::ProcessResult Update(bool timestamped = true) {
    test::ProcessOptions options;
    options.env = {{"KILNAR_WEB_SERVER", m_server->Url()},
                   {"XDG_CONFIG_HOME", Path("config")},
                   {"KILNAR_UPDATE_KEY", m_key},
                   {"KILNAR_TIMESTAMP_KEY", timestamped ? m_tsKey : ""}};
    return test::RunProcess({test::CliPath(), "-C", Path("game"), "update", "--way=chain"}, options);
  }
  std::string GameFile(const std::string& rel) const { return test::ReadFile(m_dir / "game" / rel); }
  // The game, the player's store and the site as they were after SetUp.
  void Restore() {
    m_store.reset();
    for (const char* what : {"game", "config", "site"}) {
      fs::remove_all(m_dir / what);
      fs::copy(m_dir / (std::string(what) + "-ref"), m_dir / what, fs::copy_options::recursive);
    }
    m_server->Control("reset");
  }
  // The update pass in this process, judged by `clock`, with the player's
  // store; the timestamp key unless `timestamped` is false.
  UpdateOutcome UpdateAt(long long now, UpdateContext& ctx, bool timestamped = true) {
    m_store = std::make_unique<SettingsStore>(Path("config/Dravenholt/Thaldris/settings.sqlite3"), Path("no.ini"));
    m_clock = std::make_unique<FixedWallClock>(now);
    ctx.gameDir = Path("game");
    ctx.webServer = m_server->Url();
    ctx.updateKey = m_key;
    ctx.timestampKey = timestamped ? m_tsKey : std::string();
    ctx.store = m_store.get();
    ctx.launcherVersion = "1.0.0.0";
    ctx.gameVersion = test::ReadFile(m_dir / "game/Data/game.ver").substr(0, 8);
    ctx.reporter = &m_reporter;
    ctx.clock = m_clock.get();
    ctx.way = WayRule::Chain;
    const UpdateOutcome outcome = UpdateThreadProc(ctx);
    m_store.reset();
    return outcome;
  }
  std::string Stored(const std::string& name) {
    SettingsStore store(Path("config/Dravenholt/Thaldris/settings.sqlite3"), Path("no.ini"));
    const auto value = store.ReadStored(kTrustSection, name);
    return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : std::string();
  }
  void Store(const std::string& name, const std::string& value) {
    SettingsStore store(Path("config/Dravenholt/Thaldris/settings.sqlite3"), Path("no.ini"));
    ASSERT_TRUE(store.WriteSettingText(value, kTrustSection, name).ok);
  }
  void CopyFromOld(const std::string& file) {
    fs::copy_file(Old() / file, Served() / file, fs::copy_options::overwrite_existing);
  }

  test::TempDir m_dir;
  std::string m_key, m_tsKey;
  std::unique_ptr<test::DevServer> m_server;
  std::unique_ptr<SettingsStore> m_store;
  std::unique_ptr<FixedWallClock> m_clock;
  test::RecordingReporter m_reporter;
};

// Each attack on a launcher that holds the timestamp key: refused for its
// reason, nothing installed, the trust kept as it was. The last rows are the
// site as the studio left it: taken.
TEST_F(TimestampAttackTest, Attacks) {
  const long long now = SystemWallClock().NowSeconds();
  const long long day = 86400;
  struct Case {
    const char* name;
    std::function<void()> attack;
    long long clock;
    UpdateOutcome outcome;
    std::string said;      // in the refusal
    std::string version;   // the game's afterwards
  };
  const Case cases[] = {
      // A freeze: the server keeps showing the state the player installed
      // from, genuine, its snapshot valid for 30 days; its timestamp ran out
      // after one.
      {"a freeze past the timestamp's expiry",
       [&] {
         fs::remove_all(m_dir / "site");
         fs::copy(m_dir / "site-old", m_dir / "site", fs::copy_options::recursive);
       },
       now + 2 * day, UpdateOutcome::Refused, "the timestamp expired", "0.1.0010\n"},
      // The player took a renewed timestamp; the server then shows the one
      // before it again.
      {"a timestamp rolled back",
       [&] {
         fs::copy_file(Served() / "Thaldris.timestamp", m_dir / "ts-before", fs::copy_options::overwrite_existing);
         fs::copy_file(Served() / "Thaldris.timestamp.sig", m_dir / "ts-before.sig",
                       fs::copy_options::overwrite_existing);
         PublishOk({"timestamp", Path("site"), "--key", TsKey()});
         UpdateContext first;
         ASSERT_EQ(UpdateAt(now, first), UpdateOutcome::UpToDate) << first.refusal;
         ASSERT_EQ(Stored(TimestampStoreKey(m_key)), "4");
         fs::remove_all(m_dir / "game");
         fs::copy(m_dir / "game-ref", m_dir / "game", fs::copy_options::recursive);
         fs::copy_file(m_dir / "ts-before", Served() / "Thaldris.timestamp", fs::copy_options::overwrite_existing);
         fs::copy_file(m_dir / "ts-before.sig", Served() / "Thaldris.timestamp.sig",
                       fs::copy_options::overwrite_existing);
       },
       now, UpdateOutcome::Refused, "the timestamp's serial 3 is lower than 4", "0.1.0010\n"},
      // The older genuine snapshot (the one the player holds, so no serial
      // rule stops it) served with the current timestamp.
      {"an older snapshot with the current timestamp",
       [&] {
         CopyFromOld("Thaldris.snapshot");
         CopyFromOld("Thaldris.snapshot.sig");
       },
       now, UpdateOutcome::Refused, "not the one the timestamp names", "0.1.0010\n"},
      // The current snapshot with the timestamp that named the one before:
      // a mix of two states.
      {"the current snapshot with an older timestamp",
       [&] {
         CopyFromOld("Thaldris.timestamp");
         CopyFromOld("Thaldris.timestamp.sig");
       },
       now, UpdateOutcome::Refused, kPastCap, "0.1.0010\n"},
      // The clock set back a year, below a floor a later timestamp raised
      // past the expiry of the one served.
      {"the clock set back before the floor",
       [&] {
         PublishOk({"timestamp", Path("site"), "--key", TsKey(), "--expires-in", "2h"});
         Store(FloorStoreKey(m_key), std::to_string(now + 3 * 3600));
       },
       now - 365 * day, UpdateOutcome::Refused, "judged at the clock floor", "0.1.0010\n"},
      // The timestamp key alone (online, so the easier to steal) signs a
      // fresh timestamp naming an older genuine snapshot, after the player
      // took the current one: the snapshot's own serial rule still holds.
      {"a fresh timestamp naming an older snapshot",
       [&] {
         const std::string current = test::ReadFile(Served() / "Thaldris.snapshot");
         const std::size_t at = current.find("\nserial ") + 8;
         Store(TrustStoreKey(m_key), current.substr(at, current.find('\n', at) - at));
         CopyFromOld("Thaldris.snapshot");
         CopyFromOld("Thaldris.snapshot.sig");
         PublishOk({"timestamp", Path("site"), "--key", TsKey()});
       },
       now, UpdateOutcome::Refused, "is lower than", "0.1.0010\n"},
      {"a site without a timestamp",
       [&] {
         fs::remove(Served() / "Thaldris.timestamp");
         fs::remove(Served() / "Thaldris.timestamp.sig");
       },
       now, UpdateOutcome::Refused, "the server has no timestamp", "0.1.0010\n"},
      {"a timestamp without its signature", [&] { fs::remove(Served() / "Thaldris.timestamp.sig"); }, now,
       UpdateOutcome::Refused, "the timestamp has no signature", "0.1.0010\n"},
      {"a timestamp signed by the update key",
       [&] {
         const std::string text = test::ReadFile(Served() / "Thaldris.timestamp");
         m_dir.Write(std::string("site/") + kBeta + "Thaldris.timestamp.sig",
                     *SignTimestamp(test::ReadFile(m_dir / "key.pem"), text) + "\n");
       },
       now, UpdateOutcome::Refused, "the timestamp's signature does not hold", "0.1.0010\n"},
      {"the studio's site", [] {}, now, UpdateOutcome::UpToDate, "", "0.1.0052\n"},
      {"the studio's site, a day less a minute on", [] {}, now + day - 60, UpdateOutcome::UpToDate, "",
       "0.1.0052\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restore();
    c.attack();
    if (HasFatalFailure()) return;
    const std::string trustBefore = Stored(TrustStoreKey(m_key));
    const std::string tsBefore = Stored(TimestampStoreKey(m_key));
    UpdateContext ctx;
    EXPECT_EQ(UpdateAt(c.clock, ctx), c.outcome) << ctx.refusal;
    EXPECT_NE(ctx.refusal.find(c.said), std::string::npos) << ctx.refusal;
    EXPECT_EQ(GameFile("Data/game.ver"), c.version);
    if (c.outcome != UpdateOutcome::UpToDate) {
      EXPECT_EQ(Stored(TrustStoreKey(m_key)), trustBefore);
      EXPECT_EQ(Stored(TimestampStoreKey(m_key)), tsBefore);
    }
  }
}

// A snapshot that runs on past the size the timestamp signed: the fetch
// ends one byte past that size, not at the snapshot's 32 MiB cap, and the
// reason names the signed size.
TEST_F(TimestampAttackTest, SnapshotLongerThanTheTimestampSays) {
  const long long size = static_cast<long long>(fs::file_size(Served() / "Thaldris.snapshot"));
  const std::string path = Served("Thaldris.snapshot");
  Restore();
  m_server->Control("fault?path=" + path + "&endless=1");
  UpdateContext ctx;
  EXPECT_EQ(UpdateAt(SystemWallClock().NowSeconds(), ctx), UpdateOutcome::Refused);
  EXPECT_NE(ctx.refusal.find(kPastCap), std::string::npos) << ctx.refusal;
  EXPECT_NE(ctx.refusal.find(std::to_string(size)), std::string::npos) << ctx.refusal;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0010\n");
  const auto served = m_server->EndedRequests(path);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(served[0].cut);
  // What the socket buffers take past the size, far below the snapshot's cap.
  EXPECT_LT(served[0].sent, size + (16LL << 20));
  EXPECT_LT(served[0].sent, static_cast<long long>(MetadataBytes(MetadataFile::Snapshot)));
}

// The timestamp and its signature made endless, fetched by kilnar-cli: each
// ends at its cap, once, with the reason naming it.
TEST_F(TimestampAttackTest, TimestampFilesMadeEndless) {
  struct Case {
    std::string file;
    MetadataFile kind;
  };
  const Case cases[] = {{"Thaldris.timestamp", MetadataFile::Timestamp},
                        {"Thaldris.timestamp.sig", MetadataFile::TimestampSignature}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Restore();
    m_server->Control("fault?path=" + Served(c.file) + "&endless=1");
    const auto run = Update();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(kPastCap), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.file), std::string::npos) << run.err;
    EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0010\n");
    const auto served = m_server->EndedRequests(Served(c.file));
    ASSERT_EQ(served.size(), 1u);
    EXPECT_TRUE(served[0].cut);
    EXPECT_LT(served[0].sent, static_cast<long long>(MetadataBytes(c.kind)) + (16LL << 20));
    EXPECT_TRUE(m_server->EndedRequests(Served("Thaldris_0.1.0052")).empty());
  }
}

// A launcher without a timestamp key (every earlier release, and this one
// deployed without it) against a site with a timestamp: it updates as
// before and never asks for the timestamp, even one expired long ago.
TEST_F(TimestampAttackTest, LauncherWithoutTimestampKeyNeverFetchesIt) {
  struct Case {
    const char* name;
    bool inProcess;
    long long clock;
  };
  const long long now = SystemWallClock().NowSeconds();
  const Case cases[] = {{"kilnar-cli", false, now}, {"the pass, the timestamp expired", true, now + 3 * 86400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restore();
    if (c.inProcess) {
      UpdateContext ctx;
      EXPECT_EQ(UpdateAt(c.clock, ctx, false), UpdateOutcome::UpToDate) << ctx.refusal;
    } else {
      const auto run = Update(false);
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    }
    EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
    EXPECT_TRUE(m_server->EndedRequests(Served("Thaldris.timestamp")).empty());
    EXPECT_TRUE(m_server->EndedRequests(Served("Thaldris.timestamp.sig")).empty());
    EXPECT_FALSE(m_server->EndedRequests(Served("Thaldris.snapshot")).empty());
  }
}

}  // namespace
}  // namespace kilnar
