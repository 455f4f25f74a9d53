// A server that an attacker controls, against the metadata files' byte caps
// and the clock floor. The sites are made with kilnar-publish as a studio
// makes them and served by the dev server on loopback. Each endless file is
// fetched by kilnar-cli as a player's machine does: the fetch must end at the
// file's cap, with the reason, exit 1 and nothing installed. The clock rows
// run the update pass in this process with a clock the test sets.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "content/delta.h"
#include "content/manifest.h"
#include "net/http_client.h"
#include "platform/clock.h"
#include "store/settings_store.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"
#include "update/metadata_caps.h"
#include "update/snapshot_check.h"
#include "update/update_thread.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBeta = "ThaldrisLoader/Beta/";
constexpr const char* kPastCap = "длиннее, чем допускает его формат";

class MetadataAttackTest : public ::testing::Test {
 protected:
  // The site: launcher 1.0.0.0, the full package 0.1.0010 (which the player
  // installed) and the patch 0.1.0052 still to come.
  void SetUp() override {
    m_key = Keygen("key.pem");
    Keygen("other.pem");
    m_dir.Write("v0/.keep", "");
    m_dir.Write("v10/Data/game.ver", "0.1.0010\n");
    m_dir.Write("v10/Data/terrain.pak", test::TestBytes(300000, 1));
    m_dir.Write("v52/Data/game.ver", "0.1.0052\n");
    m_dir.Write("v52/Data/terrain.pak", test::TestBytes(300000, 2));
    const auto built = m_dir.Write("build/Kilnar", "#!/bin/sh\nexit 0\n# launcher 1.0.0.0\n");
    fs::permissions(built, fs::perms::owner_exec, fs::perm_options::add);
    m_dir.Write(std::string("site/") + kBeta + "ThaldrisE.ver", "0.1.0000\n0.1.0010\n");
    PublishOk({"launcher", Path("build"), "--version", "1.0.0.0", "--site", Path("site"), "--key", Key()});
    PublishOk({"patch", Path("v0"), Path("v10"), "--version", "0.1.0010", "--site", Path("site"), "--key", Key()});
    m_server = std::make_unique<test::DevServer>(Path("site"));
    m_dir.Write("game/Kilnar", "the installed launcher");
    const auto run = Update(true);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_EQ(GameFile("Data/game.ver"), "0.1.0010\n");
    PublishOk({"patch", Path("v10"), Path("v52"), "--version", "0.1.0052", "--site", Path("site"), "--key", Key()});
    fs::copy(m_dir / "game", m_dir / "game-ref", fs::copy_options::recursive);
    fs::copy(m_dir / "config", m_dir / "config-ref", fs::copy_options::recursive);
    fs::copy(m_dir / "site", m_dir / "site-ref", fs::copy_options::recursive);
  }

  std::string Path(const std::string& rel) const { return (m_dir / rel).string(); }
  std::string Key() const { return Path("key.pem"); }
  fs::path Served() const { return m_dir / "site" / kBeta; }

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
  test::ProcessResult Update(bool keyed, const std::string& way = "chain") {
    test::ProcessOptions options;
    options.env = {{"KILNAR_WEB_SERVER", m_server->Url()},
                   {"XDG_CONFIG_HOME", Path("config")},
                   {"KILNAR_UPDATE_KEY", keyed ? m_key : ""}};
    return test::RunProcess({test::CliPath(), "-C", Path("game"), "update", "--way=" + way}, options);
  }
  std::string GameFile(const std::string& rel) const { return test::ReadFile(m_dir / "game" / rel); }
  // The game, the player's store and the site as they were after SetUp.
  void Restore() {
    for (const char* what : {"game", "config", "site"}) {
      fs::remove_all(m_dir / what);
      fs::copy(m_dir / (std::string(what) + "-ref"), m_dir / what, fs::copy_options::recursive);
    }
    m_server->Control("reset");
  }
  // The update pass in this process, judged by `clock`, with the player's
  // store of SetUp.
  UpdateOutcome UpdateAt(const WallClock& clock, UpdateContext& ctx, test::RecordingReporter& reporter) {
    m_store = std::make_unique<SettingsStore>(Path("config/Dravenholt/Thaldris/settings.sqlite3"), Path("no.ini"));
    ctx.gameDir = Path("game");
    ctx.webServer = m_server->Url();
    ctx.updateKey = m_key;
    ctx.store = m_store.get();
    ctx.launcherVersion = "1.0.0.0";
    ctx.gameVersion = "0.1.0010";
    ctx.reporter = &reporter;
    ctx.clock = &clock;
    ctx.way = WayRule::Chain;
    return UpdateThreadProc(ctx);
  }
  std::string StoredFloor() {
    SettingsStore store(Path("config/Dravenholt/Thaldris/settings.sqlite3"), Path("no.ini"));
    const auto value = store.ReadStored(kTrustSection, FloorStoreKey(m_key));
    return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : std::string();
  }
  long long SignedAt() {
    const auto parsed = ParseSnapshot(test::ReadFile(Served() / "Thaldris.snapshot"));
    return parsed.snapshot && parsed.snapshot->signedAt ? *parsed.snapshot->signedAt : -1;
  }

  test::TempDir m_dir;
  std::string m_key;
  std::unique_ptr<test::DevServer> m_server;
  std::unique_ptr<SettingsStore> m_store;
};

// Each metadata file made endless: the dev server sends its bytes and then
// filler without end (up to 256 MiB). The fetch ends at the file's cap, once,
// with the reason naming the file; nothing is installed.
TEST_F(MetadataAttackTest, EveryMetadataFileMadeEndless) {
  struct Case {
    const char* name;
    std::string file;  // the served file made endless
    MetadataFile kind;
    bool keyed;
    std::string way;
    std::function<void()> before = [] {};
  };
  const Case cases[] = {
      {"the snapshot", "Thaldris.snapshot", MetadataFile::Snapshot, true, "chain"},
      {"its signature", "Thaldris.snapshot.sig", MetadataFile::SnapshotSignature, true, "chain"},
      // The chain of handovers is read when the snapshot's signature does not
      // hold for the trusted key.
      {"the key chain", "Thaldris.keys", MetadataFile::KeyChain, true, "chain",
       [&] {
         m_dir.Write(std::string("site/") + kBeta + "Thaldris.keys", "");
         PublishOk({"sign", Path("site"), "--key", Path("other.pem")});
       }},
      {"Kilnar.ver", "Kilnar.ver", MetadataFile::LauncherVersion, true, "chain"},
      {"the patch list, signed", "Thaldris.ver", MetadataFile::VersionList, true, "chain"},
      {"the patch list, unsigned", "Thaldris.ver", MetadataFile::VersionList, false, "chain"},
      {"Kilnar.ver, unsigned", "Kilnar.ver", MetadataFile::LauncherVersion, false, "chain"},
      {"an archive's MD5 file", "Thaldris_0.1.0052.md5", MetadataFile::Digest, false, "chain"},
      {"the installed version's manifest", ManifestServerName("0.1.0010"), MetadataFile::Manifest, true, "content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restore();
    c.before();
    ASSERT_TRUE(fs::exists(Served() / c.file)) << c.file;
    const std::string path = std::string("/") + kBeta + c.file;
    m_server->Control("fault?path=" + path + "&endless=1");
    const auto run = Update(c.keyed, c.way);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(kPastCap), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.file), std::string::npos) << run.err;
    EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0010\n");
    EXPECT_EQ(GameFile("Data/terrain.pak"), test::ReadFile(m_dir / "game-ref/Data/terrain.pak"));
    // Asked for once, and left at its cap: what the server wrote past it is
    // no more than the sockets' buffers hold, far from the 256 MiB it offers.
    const auto served = m_server->EndedRequests(path);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_TRUE(served[0].cut);
    EXPECT_LT(served[0].sent, static_cast<long long>(MetadataBytes(c.kind)) + (16LL << 20));
    // And the archive is not fetched again for a file past its cap.
    EXPECT_LE(m_server->EndedRequests(std::string("/") + kBeta + "Thaldris_0.1.0052").size(), 1u);
  }
}

// A slow-retrieval attacker: the snapshot trickles in far below the text
// fetches' speed floor, with the cap far away. The fetch ends at the time
// limit (TextFetchLimitMs), cut short, never taken for the file.
TEST_F(MetadataAttackTest, SnapshotTrickledBelowTheSpeedFloor) {
  const std::string path = std::string("/") + kBeta + "Thaldris.snapshot";
  constexpr long long kRate = 2000;  // bytes a second: the floor is 64 KiB/s
  m_server->Control("reset");
  m_server->Control("fault?path=" + path + "&endless=1&rate=" + std::to_string(kRate));
  const TextFetch fetched = FetchTextDetailed(m_server->Url(path), MetadataFetchCapacity(MetadataFile::Snapshot));
  EXPECT_EQ(fetched.kind, TextFetch::Kind::Text);
  EXPECT_FALSE(fetched.whole);
  ASSERT_TRUE(fetched.error);
  EXPECT_EQ(fetched.error->code, ErrorCode::Unreachable);
  const auto served = m_server->EndedRequests(path);
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(served[0].cut);
  // What the limit lets through at that rate, and a few seconds' more.
  EXPECT_LT(served[0].sent, kRate * (TextFetchLimitMs(served[0].sent) / 1000 + 5));
}

// The clock set back, run by the pass itself with a clock the test sets.
TEST_F(MetadataAttackTest, ClockSetBack) {
  const long long year = 365LL * 86400;
  const long long now = SystemWallClock().NowSeconds();
  // The player's store holds the signing time of the snapshot it took in
  // SetUp, a moment ago.
  ASSERT_FALSE(StoredFloor().empty());
  const long long floor = std::stoll(StoredFloor());
  EXPECT_LE(floor, now);
  EXPECT_GT(floor, now - 3600);
  EXPECT_GE(SignedAt(), floor);

  struct Case {
    const char* name;
    std::function<void()> attack;
    long long clock;
    UpdateOutcome outcome;
    std::string said;     // in the refusal
    bool floorAtLeastSigned;  // the floor after: the served snapshot's signing time
  };
  const Case cases[] = {
      {"a snapshot void at its signing, the clock set back a year",
       [&] { PublishOk({"sign", Path("site"), "--key", Key(), "--expires-in", "0s"}); }, now - year,
       UpdateOutcome::Refused, "expired", false},
      {"a snapshot that expired before the floor, the clock set back a year",
       [&] {
         // The snapshot a launcher took last, signed before an expiry the
         // floor has passed: the same serial, so no serial rule stops it.
         SettingsStore store(Path("config/Dravenholt/Thaldris/settings.sqlite3"), Path("no.ini"));
         ASSERT_TRUE(store.WriteSettingText(std::to_string(now + 40LL * 86400), kTrustSection, FloorStoreKey(m_key)).ok);
       },
       now - year, UpdateOutcome::Refused, "judged at the clock floor", false},
      {"a genuine snapshot, the clock set back a year: taken, the floor kept", [] {}, now - year,
       UpdateOutcome::UpToDate, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restore();
    c.attack();
    FixedWallClock clock(c.clock);
    test::RecordingReporter reporter;
    UpdateContext ctx;
    EXPECT_EQ(UpdateAt(clock, ctx, reporter), c.outcome) << ctx.refusal;
    m_store.reset();
    if (!c.said.empty()) {
      EXPECT_NE(ctx.refusal.find(c.said), std::string::npos) << ctx.refusal;
    }
    const std::string expectedVersion = c.outcome == UpdateOutcome::UpToDate ? "0.1.0052\n" : "0.1.0010\n";
    EXPECT_EQ(GameFile("Data/game.ver"), expectedVersion);
    if (c.floorAtLeastSigned) {
      EXPECT_GE(std::stoll(StoredFloor()), SignedAt());
    }
  }
}

}  // namespace
}  // namespace kilnar
