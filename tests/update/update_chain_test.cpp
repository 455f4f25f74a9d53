// The whole update pass, run the way a player's machine runs it: kilnar-cli
// update in a game folder, against the dev game web server on loopback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "net/retry_policy.h"
#include "session/progress_line.h"
#include "store/settings_store.h"
#include "update/download.h"
#include "update/extract.h"
#include "update/pass_steps.h"
#include "update/launcher_version.h"
#include "update/update_thread.h"
#include "support/archives.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/recording_reporter.h"
#include "support/site.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;
using test::Files;

std::string Noise(std::size_t size, unsigned seed) { return test::TestBytes(size, seed); }

class UpdateChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game());
    m_site.Write("Kilnar.ver", "1.0.0.1");  // our own version: no launcher update
    m_site.Write("ThaldrisE.ver", "0.1.0000\n0.1.0010\n*0.1.0050\n");
    m_site.Write("Thaldris.ver", "0.1.0050\n0.1.0051\n0.1.0052\n");
    m_site.Patch("0.1.0010", m_full);
    m_site.Patch("0.1.0051", {{"Data/game.ver", "0.1.0051\n"}, {"Data/sky.pak", "sky 51"}});
    m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/Maps/North/map.dat", "map 52"}});
  }

  fs::path game() const { return m_dir / "game"; }
  test::DevServer& server() {
    if (!m_server) m_server = std::make_unique<test::DevServer>((m_dir / "site").string());
    return *m_server;
  }
  std::map<std::string, std::optional<std::string>> Env() {
    return {{"KILNAR_WEB_SERVER", server().Url()},
            {"XDG_CONFIG_HOME", (m_dir / "config").string()},
            {"KILNAR_UPDATE_KEY", m_key}};
  }
  test::ProcessResult Update() {
    test::ProcessOptions options;
    options.env = Env();
    return test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);
  }
  std::string GameFile(const std::string& rel) const { return test::ReadFile(game() / rel); }
  test::ProcessOptions CliOptions() {
    test::ProcessOptions options;
    options.env = Env();
    return options;
  }
  // Sends `signal` and gives the process `seconds` to end; killed after that.
  static int SignalAndWait(test::BackgroundProcess& run, int signal, int seconds) {
    ::kill(run.pid(), signal);
    for (int i = 0; i < seconds * 50 && run.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return run.Stop(SIGKILL);
  }
  // A game folder whose launcher, "Kilnar", is the old one (and runnable);
  // returns its content.
  std::string InstallOldLauncher() {
    fs::remove_all(game() / "Patch");
    fs::remove(game() / "Kilnar");
    const std::string old = "#!/bin/sh\nexit 0\n# the old launcher\n";
    m_dir.Write("game/Kilnar", old);
    fs::permissions(game() / "Kilnar", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
    m_dir.Write("game/Data/game.ver", "0.1.0052\n");
    return old;
  }
  // Publishes launcher 1.0.0.2 as 7-Zip packs it with `switches`; returns the
  // new launcher's content: a script that ends at once, padded to `size`
  // (big enough, where a test needs it, for its unpacking to take a while).
  std::string PublishLauncher(const std::vector<std::string>& switches, std::size_t size = 1000) {
    const std::string fresh = "#!/bin/sh\nexit 0\n# the new launcher\n" + Noise(size, 5);
    test::SevenZip((m_site.beta() / "Kilnar_1.0.0.2.7z").string(), {{"Kilnar", fresh}}, switches);
    m_site.Write("Kilnar.ver", "1.0.0.2");
    return fresh;
  }
  // The launcher as the desktop entry finds it: a regular file it can start.
  bool LauncherRunnable() const {
    struct stat st {};
    const std::string path = (game() / "Kilnar").string();
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  }
  // Waits (up to 10 s) until the server has seen `count` requests for `path`.
  bool AwaitRequests(const std::string& path, std::size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (server().Requests(path).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Requests for `path` that asked for the whole file, or for all of it from
  // some offset on: each one a download, not a closed range fetched ahead.
  int OpenEndedDownloads(const std::string& path) {
    int count = 0;
    for (const auto& r : server().Requests(path)) {
      const std::string range = r.range.value_or("");
      count += range.empty() || range.back() == '-';
    }
    return count;
  }

  test::TempDir m_dir;
  test::Site m_site{m_dir / "site"};
  std::unique_ptr<test::DevServer> m_server;
  std::string m_key;  // empty: no signatures
  const Files m_full = {{"Data/game.ver", "0.1.0050\n"},
                        {"Data/sky.pak", "sky 50"},
                        {"Data/terrain.pak", Noise(300000, 1)},
                        {"Bin64/thaldris.x64", "#!/bin/sh\necho game\n"}};
};

TEST_F(UpdateChainTest, FreshInstallFollowsTheJumpThenThePatchList) {
  const auto run = Update();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
  EXPECT_EQ(GameFile("Data/sky.pak"), "sky 51");
  EXPECT_EQ(GameFile("Data/Maps/North/map.dat"), "map 52");
  EXPECT_EQ(GameFile("Data/terrain.pak"), m_full.at("Data/terrain.pak"));
  for (const char* line : {"Проверка обновления...", "Загружается обновление (0.1.0010)", "Проверка версии v.0.1.0010",
                           "Обновление версии (0.1.0010)", "Загружается обновление (0.1.0051)",
                           "Игра обновлена до последней версии (0.1.0052)"})
    EXPECT_NE(run.out.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << run.out;
  // The jump to 0.1.0050 downloads nothing.
  EXPECT_EQ(run.out.find("(0.1.0050)\n"), std::string::npos);
  for (const auto& e : fs::directory_iterator(game() / "Patch")) ADD_FAILURE() << "left in Patch: " << e.path();

  // Again: up to date at once.
  const auto again = Update();
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_NE(again.out.find("Игра обновлена до последней версии (0.1.0052)"), std::string::npos);
  EXPECT_EQ(again.out.find("Загружается"), std::string::npos);
}

// A fresh install the fresh-install list does not name is done at once: the
// patch list is not read, so its absence changes nothing.
TEST_F(UpdateChainTest, FreshInstallNotListedNeedsNoPatchList) {
  m_dir.Write("game/Data/game.ver", "0.1.0000\n");
  m_site.Write("ThaldrisE.ver", "0.1.0001\n0.1.0010\n");
  fs::remove(m_site.beta() / "Thaldris.ver");
  const auto run = Update();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Игра обновлена до последней версии (0.1.0000)"), std::string::npos) << run.out;
  EXPECT_TRUE(server().Requests("/ThaldrisLoader/Beta/Thaldris.ver").empty());
}

TEST_F(UpdateChainTest, MissingPatchStopsWithoutAdvancing) {
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  fs::remove(m_site.beta() / "Thaldris_0.1.0052");
  const auto run = Update();
  EXPECT_EQ(run.exitCode, 1) << run.out;
  // The status names the version and the step, and stderr says why.
  EXPECT_NE(run.out.find("Ошибка скачивания v.0.1.0052: сервер отказал в файле\n"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("kilnar-cli: Ошибка скачивания v.0.1.0052"), std::string::npos) << run.err;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");
  EXPECT_FALSE(fs::exists(game() / "Patch/Thaldris_0.1.0052.zip"));
  EXPECT_FALSE(fs::exists(game() / "Patch/Thaldris_0.1.0052.len"));
}

// A version list that does not arrive cannot say the game is up to date:
// the pass ends as a connection failure, and nothing changes.
TEST_F(UpdateChainTest, VersionListThatDoesNotArriveIsNoUpToDate) {
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  const char* faults[] = {"status=500", "status=404", "reset=1"};
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    server().Control("reset");
    server().Control(std::string("fault?path=/ThaldrisLoader/Beta/Thaldris.ver&") + fault);
    const auto run = Update();
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_NE(run.out.find("Ошибка соединения..."), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Игра обновлена"), std::string::npos) << run.out;
    EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");
  }
  server().Control("reset");
  EXPECT_EQ(Update().exitCode, 0);
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
}

TEST_F(UpdateChainTest, DigestMismatchDownloadsAgain) {
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  server().Control("fault?path=/ThaldrisLoader/Beta/Thaldris_0.1.0052&corrupt=1&times=1");
  const auto run = Update();
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_NE(run.out.find("Ошибка скачивания v.0.1.0052\n"), std::string::npos) << run.out;
  EXPECT_EQ(GameFile("Data/Maps/North/map.dat"), "map 52");
}

TEST_F(UpdateChainTest, UnpackFailureStopsTheChain) {
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  // A ZIP file under the patch's name, with a matching digest.
  test::TempDir zipSrc;
  zipSrc.Write("Data/game.ver", "0.1.0052\n");
  test::ProcessOptions options;
  options.cwd = zipSrc.str();
  ASSERT_EQ(test::RunProcess({"7zz", "a", "-tzip", "-bso0", (m_dir / "p.zip").string(), "Data"}, options).exitCode, 0);
  fs::copy_file(m_dir / "p.zip", m_site.beta() / "Thaldris_0.1.0052", fs::copy_options::overwrite_existing);
  m_site.Write("Thaldris_0.1.0052.md5", "");  // no digest: applied unchecked
  const auto run = Update();
  EXPECT_EQ(run.exitCode, 1) << run.out;
  // An unpack failure is told as one, with its version: the download was fine.
  EXPECT_NE(run.out.find("Ошибка распаковки v.0.1.0052"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Игра обновлена"), std::string::npos);
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");
}

TEST_F(UpdateChainTest, SignedChain) {
  m_key = m_site.SignWithNewKey().publicBase64;
  m_site.Patch("0.1.0010", m_full);
  m_site.Patch("0.1.0051", {{"Data/game.ver", "0.1.0051\n"}, {"Data/sky.pak", "sky 51"}});
  m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/Maps/North/map.dat", "map 52"}});
  m_site.Snapshot();
  const auto run = Update();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
  EXPECT_EQ(run.err.find("warning"), std::string::npos);
}

// What each download is told of the bytes still to come after it, which its
// time left counts: with a key, the signed sizes of the archives the list
// names next (the one downloaded ahead included); without one, not known,
// except after the last archive of the plan: nothing.
TEST_F(UpdateChainTest, EachDownloadKnowsTheBytesStillToCome) {
  m_site.Write("Thaldris.ver", "0.1.0050\n0.1.0051\n0.1.0052\n0.1.0053\n");
  const Files patch53 = {{"Data/game.ver", "0.1.0053\n"}, {"Data/sea.pak", Noise(200000, 53)}};
  m_site.Patch("0.1.0053", patch53);
  for (const bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "signed" : "unsigned");
    if (keyed) {
      m_key = m_site.SignWithNewKey().publicBase64;
      m_site.Patch("0.1.0051", {{"Data/game.ver", "0.1.0051\n"}, {"Data/sky.pak", "sky 51"}});
      m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/Maps/North/map.dat", "map 52"}});
      m_site.Patch("0.1.0053", patch53);
      m_site.Snapshot();
    }
    fs::remove_all(game());
    m_dir.Write("game/Data/game.ver", "0.1.0050\n");
    test::RecordingReporter reporter;
    // Where a launcher with a key keeps the serial it accepted.
    SettingsStore store((m_dir / (keyed ? "signed" : "unsigned") / "settings.sqlite3").string(),
                        (m_dir / "no.ini").string());
    UpdateContext ctx;
    ctx.gameDir = game().string();
    ctx.webServer = server().Url();
    ctx.updateKey = m_key;
    ctx.store = &store;
    ctx.launcherVersion = "1.0.0.1";
    ctx.gameVersion = "0.1.0050";
    ctx.reporter = &reporter;
    ASSERT_EQ(UpdateThreadProc(ctx), UpdateOutcome::UpToDate) << ctx.refusal;
    EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0053\n");
    const auto size = [&](const char* version) {
      return static_cast<long long>(fs::file_size(m_site.beta() / (std::string("Thaldris_") + version)));
    };
    const std::vector<std::string> expected =
        keyed ? std::vector<std::string>{std::to_string(size("0.1.0052") + size("0.1.0053")),
                                         std::to_string(size("0.1.0053")), "0"}
              : std::vector<std::string>{"-1", "0"};  // the last archive has nothing after it
    EXPECT_EQ(reporter.Of("after"), expected);
  }
}

// The machine-readable progress another program reads: nothing but JSON
// objects, the download's bytes among them, the exit code on the last line.
TEST_F(UpdateChainTest, ProgressAsJsonLines) {
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/sky.pak", std::string(300000, 's')}});
  test::ProcessOptions options;
  options.env = Env();
  const auto run = test::RunProcess({test::CliPath(), "-C", game().string(), "update", "--progress=json"}, options);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::vector<ProgressLine> lines;
  std::istringstream out(run.out);
  for (std::string text; std::getline(out, text);) {
    const auto line = ParseProgressLine(text);
    ASSERT_TRUE(line) << text;
    lines.push_back(*line);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().result, 0);
  bool sawStatus = false, sawBytes = false, sawShown = false, sawSize = false;
  // Every line carries its time since the command started, in order, and
  // the stages come with their versions, as another program draws them.
  long long ms = 0;
  std::vector<std::string> stages;
  for (const auto& line : lines) {
    ASSERT_TRUE(line.ms) << run.out;
    EXPECT_GE(*line.ms, ms);
    ms = *line.ms;
    if (line.stage) stages.push_back(std::string(StageName(*line.stage)) + " " + line.version.value_or(""));
    sawStatus = sawStatus || (line.status && line.status->find("0.1.0052") != std::string::npos);
    // The status line the window shows: the engine's text and the size part.
    sawSize = sawSize || (line.status && line.status->rfind("Загружается обновление (0.1.0052), ", 0) == 0 &&
                          line.status->find(" Kb") != std::string::npos);
    sawBytes = sawBytes || (line.done && line.total && *line.total > 0);
    sawShown = sawShown || line.shown.value_or(false);
  }
  EXPECT_TRUE(sawStatus && sawBytes && sawShown && sawSize) << run.out;
  EXPECT_EQ(stages, (std::vector<std::string>{"launcher ", "checking ", "downloading 0.1.0052", "verifying 0.1.0052",
                                              "unpacking 0.1.0052", "up-to-date 0.1.0052"}))
      << run.out;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
}

// With a key, the snapshot decides which bytes an archive may hold; the
// archive's own signature file is no longer needed, and a signature file
// cannot vouch for other bytes.
TEST_F(UpdateChainTest, ArchiveThatDiffersFromTheSnapshotIsNeverUnpacked) {
  m_key = m_site.SignWithNewKey().publicBase64;
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool installs;
  };
  const Case cases[] = {
      {"no signature file: the snapshot vouches for it", [&] { fs::remove(m_site.beta() / "Thaldris_0.1.0052.sig"); },
       true},
      {"a wrong MD5 file: the snapshot stands above it",
       [&] { m_site.Write("Thaldris_0.1.0052.md5", std::string(32, '0')); }, true},
      {"other bytes with a signature file of their own",
       [&] {
         // Same archive name and version, different content, digest and
         // signature file updated: only the snapshot stays as it was.
         m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/evil.dat", "x"}});
       },
       false},
      {"other bytes with the old signature file",
       [&] {
         const std::string sig = test::ReadFile(m_site.beta() / "Thaldris_0.1.0052.sig");
         m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/evil.dat", "x"}});
         m_site.Write("Thaldris_0.1.0052.sig", sig);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_dir.Write("game/Data/game.ver", "0.1.0051\n");
    fs::remove_all(game() / "Data/Maps");
    m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/Maps/North/map.dat", "map 52"}});
    m_site.Snapshot();
    c.spoil();
    const auto run = Update();
    if (c.installs) {
      EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      EXPECT_EQ(GameFile("Data/Maps/North/map.dat"), "map 52");
      continue;
    }
    // Another size ends the download at its first answer; the same size
    // with other bytes ends it at the digest.
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(run.out.find("Ошибка проверки v.0.1.0052: файл не совпадает с подписанным"), std::string::npos)
        << run.out;
    EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");
    EXPECT_FALSE(fs::exists(game() / "Data/evil.dat"));
    EXPECT_FALSE(fs::exists(game() / "Patch/Thaldris_0.1.0052.zip"));  // fetched again next time
  }
}

// Ctrl-C while the launcher version file is asked from a server that accepts
// and never answers: the pass ends at once as stopped, not after ten tries of
// 30 s each.
TEST_F(UpdateChainTest, InterruptAgainstASilentServer) {
  server().Control("fault?path=/ThaldrisLoader/Beta/Kilnar.ver&silent=120");
  test::BackgroundProcess run({test::CliPath(), "-C", game().string(), "update"}, CliOptions());
  ASSERT_TRUE(AwaitRequests("/ThaldrisLoader/Beta/Kilnar.ver", 1));
  EXPECT_EQ(SignalAndWait(run, SIGINT, 5), 130);
}

// The snapshot's signature that does not arrive is asked for again, as the
// launcher version file would be; a definite answer (404, 403) refuses the
// update and leaves the game as it is, playable.
TEST_F(UpdateChainTest, SnapshotSignatureFetchRetriesPassingFailures) {
  m_key = m_site.SignWithNewKey().publicBase64;
  m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/Maps/North/map.dat", "map 52"}});
  m_site.Snapshot();
  const std::string sig = "/ThaldrisLoader/Beta/Thaldris.snapshot.sig";
  struct Case {
    const char* name;
    const char* fault;
    int exitCode;
    std::size_t sigRequests;
  };
  const Case cases[] = {
      {"503", "status=503&times=1", 0, 2},
      {"connection reset", "reset=1&times=1", 0, 2},
      {"cut short once", "drop_after=20&times=1", 0, 2},
      {"404", "status=404", 1, 1},
      {"403", "status=403", 1, 1},
      {"503 every time", "status=503", 2, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_dir.Write("game/Data/game.ver", "0.1.0051\n");
    fs::remove_all(game() / "Patch");
    fs::remove_all(game() / "Data/Maps");
    server().Control("reset");
    server().Control("fault?path=" + sig + "&" + c.fault);
    // Short pauses: ten tries with the growing pause would take minutes.
    test::ProcessOptions options = CliOptions();
    options.env["KILNAR_RETRY_PAUSE_MS"] = "10";
    const auto run = test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(server().Requests(sig).size(), c.sigRequests);
    if (c.exitCode == 0) {
      EXPECT_EQ(GameFile("Data/Maps/North/map.dat"), "map 52");
    } else {
      EXPECT_TRUE(server().Requests("/ThaldrisLoader/Beta/Thaldris.ver").empty());
      EXPECT_FALSE(fs::exists(game() / "Data/Maps"));
      EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");
    }
    if (c.exitCode == 1) {
      EXPECT_NE(run.err.find("the update was refused: "), std::string::npos) << run.err;
    }
  }
}

// Links planted under the names the update writes, in the game folder and in
// Patch, all pointing at a file outside: the update goes through and the file
// outside is untouched.
TEST_F(UpdateChainTest, PlantedLinksAreNeverWrittenThrough) {
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  test::TempDir outside;
  const std::string text = "another user's file\n";
  const fs::path target = outside.Write("target", text);
  fs::create_directories(game() / "Patch");
  for (const char* name : {"Patch/Thaldris_0.1.0052.zip", "Patch/Thaldris_0.1.0052.len.tmp",
                           "Patch/Thaldris_0.1.0052.validator", "Patch/Thaldris_0.1.0052.validator.tmp",
                           ".kilnar-write-test", "Patch/.kilnar-write-test"})
    fs::create_symlink(target, game() / name);
  const auto run = Update();
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(GameFile("Data/Maps/North/map.dat"), "map 52");
  EXPECT_EQ(test::ReadFile(target), text);
}

TEST_F(UpdateChainTest, UnreachableServer) {
  test::ProcessOptions options;
  // Ten tries with short pauses: the growing pause would take a minute or two.
  options.env = {{"KILNAR_WEB_SERVER", "http://127.0.0.1:9"},
                 {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                 {"KILNAR_RETRY_PAUSE_MS", "10"}};
  const auto run = test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.out.find("Ошибка соединения..."), std::string::npos);
}

// A server that answers the start-up files with 503 and "Retry-After: 600"
// (believed, on its own, up to 10 minutes a try, and each file is tried 10
// times): the pass gives up within its bound (2 minutes in all for these
// files) instead of keeping Play off for an hour and a half. Asked for more
// than the bound leaves, it gives up at once, without a try before the
// server's time; a Retry-After that fits is still waited for.
TEST_F(UpdateChainTest, RetryAfterOfTheStartUpFilesIsBounded) {
  m_dir.Write("game/Data/game.ver", "0.1.0052\n");
  struct Case {
    const char* name;
    bool keyed;
    std::string path;
    std::string fault;
    int exitCode;
    std::size_t requests;
  };
  const std::string beta = "/ThaldrisLoader/Beta/";
  const Case cases[] = {
      {"Kilnar.ver, 10 minutes", false, beta + "Kilnar.ver", "status=503&retry_after=600", 2, 1},
      {"the snapshot, 10 minutes", true, beta + "Thaldris.snapshot", "status=503&retry_after=600", 2, 1},
      {"its signature, 10 minutes", true, beta + "Thaldris.snapshot.sig", "status=503&retry_after=600", 2, 1},
      {"Kilnar.ver, a date decades ahead", false, beta + "Kilnar.ver",
       "status=503&retry_after=Fri,%2016%20Dec%202095%2012:00:00%20GMT", 2, 1},
      {"Kilnar.ver, 1 s once: waited, then up to date", false, beta + "Kilnar.ver",
       "status=503&retry_after=1&times=1", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_key = c.keyed ? m_site.SignWithNewKey().publicBase64 : "";
    if (c.keyed) m_site.Snapshot();
    server().Control("reset");
    server().Control("fault?path=" + c.path + "&" + c.fault);
    test::ProcessOptions options = CliOptions();
    options.timeoutSeconds = 150;  // the bound, and time to end
    const auto run = test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(server().Requests(c.path).size(), c.requests);
    if (c.exitCode == 2) {
      EXPECT_NE(run.out.find("Ошибка соединения..."), std::string::npos) << run.out;
    }
  }
}

// After the bounded tries for "Kilnar.ver" the installed version may be
// played: a server that keeps asking for more time, or never answers, ends
// the pass as a connection failure, with Play on, not with Play off for good.
TEST_F(UpdateChainTest, LauncherVersionThatNeverArrivesLeavesTheGamePlayable) {
  m_dir.Write("game/Data/game.ver", "0.1.0052\n");
  const std::string path = "/ThaldrisLoader/Beta/Kilnar.ver";
  struct Case {
    const char* name;
    std::string fault;
    std::optional<long long> fixedPauseMs;  // short pauses in place of the growing ones
    std::size_t requests;
  };
  const Case cases[] = {
      {"Retry-After past the bound", "status=503&retry_after=600", std::nullopt, 1},
      {"a failure every try", "status=500", 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseFixedRetryPause(c.fixedPauseMs);
    server().Control("reset");
    server().Control("fault?path=" + path + "&" + c.fault);
    test::RecordingReporter reporter;
    UpdateContext ctx;
    ctx.gameDir = game().string();
    ctx.webServer = server().Url();
    ctx.launcherVersion = "1.0.0.1";
    ctx.gameVersion = "0.1.0052";
    ctx.reporter = &reporter;
    EXPECT_EQ(UpdateThreadProc(ctx), UpdateOutcome::Unreachable);
    EXPECT_EQ(reporter.Of("play").size(), 1u);
    EXPECT_TRUE(ctx.gameReady);
    const auto statuses = reporter.Of("status");
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "Ошибка соединения...");
    EXPECT_EQ(server().Requests(path).size(), c.requests);
    EXPECT_EQ(server().Requests("/ThaldrisLoader/Beta/Thaldris.ver").size(), 0u);
  }
  UseFixedRetryPause(std::nullopt);
}

// "Kilnar.ver" cut short is a failed try, never the server's version: the
// body, then a close before the length it announced, is tried again, and
// when it never arrives whole the pass ends as a connection failure without
// asking for a launcher archive named by a part of a version.
TEST_F(UpdateChainTest, LauncherVersionCutShortIsAFailedTry) {
  const std::string path = "/ThaldrisLoader/Beta/Kilnar.ver";
  const std::string archive = "/ThaldrisLoader/Beta/Kilnar_1.0.0.2";
  m_site.Launcher("1.0.0.2", {{"Kilnar", "#!/bin/sh\nexit 0\n"}});
  struct Case {
    const char* name;
    std::string fault;
    int exitCode;
    std::size_t requests;
  };
  const Case cases[] = {
      {"the whole text, then the announced rest never comes", "wrong_length=1000", 2, 10},
      {"cut inside the version (\"1.0.0\")", "close_after=5", 2, 10},
      {"cut once, whole at the next try", "wrong_length=1000&times=1", 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_dir.Write("game/Kilnar", "old launcher");
    fs::permissions(game() / "Kilnar", fs::perms::owner_all);
    fs::remove_all(game() / "Patch");
    m_dir.Write("game/Data/game.ver", "0.1.0052\n");
    server().Control("reset");
    server().Control("fault?path=" + path + "&" + c.fault);
    test::ProcessOptions options = CliOptions();
    options.env["KILNAR_RETRY_PAUSE_MS"] = "10";
    const auto run = test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(server().Requests(path).size(), c.requests);
    if (c.exitCode == 2) {
      EXPECT_NE(run.out.find("Ошибка соединения..."), std::string::npos) << run.out;
      EXPECT_EQ(OpenEndedDownloads(archive + ".zip") + OpenEndedDownloads(archive + ".7z"), 0);
      EXPECT_EQ(test::ReadFile(game() / "Kilnar"), "old launcher");
    }
  }
}

// A server that announces a long "Kilnar.ver" and then drips it, a byte at a
// time, never ends a try by the stall check: the try ends at the text's time
// limit, and that time counts toward the start-up bound. Its next answer, a
// 503 asking for more time than the bound then leaves, ends the pass at once
// as a connection failure, rather than after a wait that starts only then.
TEST_F(UpdateChainTest, LauncherVersionThatDripsEndsWithinTheBound) {
  m_dir.Write("game/Data/game.ver", "0.1.0052\n");
  const std::string path = "/ThaldrisLoader/Beta/Kilnar.ver";
  server().Control("fault?path=" + path + "&endless=1&wrong_length=100000&rate=10&times=1");
  test::ProcessResult run;
  std::thread cli([&] {
    test::ProcessOptions options = CliOptions();
    options.timeoutSeconds = 100;  // the drip alone would last hours
    run = test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);
  });
  // Once the drip has begun, every later answer asks for 100 s: more than
  // the 90 s the first try leaves of the 2 minutes, less than all of them.
  bool dripping = false;
  for (int i = 0; i < 500 && !dripping; ++i) {
    const auto seen = server().Requests(path);
    dripping = !seen.empty() && seen.front().sent > 0;
    if (!dripping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server().Control("fault?path=" + path + "&status=503&retry_after=100");
  cli.join();
  ASSERT_TRUE(dripping);
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("Ошибка соединения..."), std::string::npos) << run.out;
  const auto seen = server().EndedRequests(path);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].cut);                         // the client ended the drip
  EXPECT_LT(seen[0].sent, 1000);                    // long before the announced length
  EXPECT_LT(seen[1].time - seen[0].time, 60.0);     // the next try came after the limit, not after the drip
  EXPECT_EQ(server().Requests("/ThaldrisLoader/Beta/Thaldris.ver").size(), 0u);
}

// The patch's MD5 file answered with 503 and "Retry-After: 600": the pass
// does not wait for it without end (nor apply the patch unchecked); it gives
// up within the same bound, keeps the complete archive, and the next run
// checks it without downloading it again.
TEST_F(UpdateChainTest, RetryAfterOfTheChecksumFileIsBounded) {
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  const std::string archive = "/ThaldrisLoader/Beta/Thaldris_0.1.0052";
  const std::string checksum = archive + ".md5";
  server().Control("fault?path=" + checksum + "&status=503&retry_after=600");
  test::ProcessOptions options = CliOptions();
  options.timeoutSeconds = 150;  // the bound, and time to end
  const auto run = test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(server().Requests(checksum).size(), 1u);
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");
  EXPECT_TRUE(fs::exists(game() / "Patch/Thaldris_0.1.0052.zip"));

  server().Control("reset");
  const auto next = Update();
  ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
  EXPECT_EQ(GameFile("Data/Maps/North/map.dat"), "map 52");
  for (const auto& r : server().EndedRequests(archive)) EXPECT_LE(r.sent, 0) << r.range.value_or("no range");
}

// What the web server sees of a whole update: the small files are asked for
// with no-cache, the archive without it, so that a cache in between keeps it.
TEST_F(UpdateChainTest, OnlyArchivesMayComeFromACache) {
  m_key = m_site.SignWithNewKey().publicBase64;
  m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/Maps/North/map.dat", "map 52"}});
  m_site.Snapshot();
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  const auto run = Update();
  ASSERT_EQ(run.exitCode, 0) << run.out;
  struct Case {
    const char* file;
    bool noCache;
  };
  const Case cases[] = {
      {"Kilnar.ver", true},       {"Thaldris.ver", true},          {"Thaldris_0.1.0052", false},
      {"Thaldris.snapshot", true}, {"Thaldris.snapshot.sig", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto seen = server().Requests("/ThaldrisLoader/Beta/" + std::string(c.file));
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) {
      EXPECT_EQ(r.cacheControl.has_value(), c.noCache);
      EXPECT_EQ(r.pragma.has_value(), c.noCache);
    }
  }
}

// Mirrors serve the archives only, and a web server that cannot serve an
// archive just now leaves it to them; the lists, checksums and signatures
// still come from the web server.
TEST_F(UpdateChainTest, ArchivesFromAMirror) {
  m_key = m_site.SignWithNewKey().publicBase64;
  m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/Maps/North/map.dat", "map 52"}});
  m_site.Snapshot();
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  test::DevServer mirror((m_dir / "site").string());
  const std::string archive = "/ThaldrisLoader/Beta/Thaldris_0.1.0052";
  server().Control("fault?path=" + archive + "&status=503");
  test::ProcessOptions options = CliOptions();
  const auto run = test::RunProcess(
      {test::CliPath(), "-C", game().string(), "update", "--mirror=" + mirror.Url("/ThaldrisLoader/Beta/")}, options);
  ASSERT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(GameFile("Data/Maps/North/map.dat"), "map 52");
  EXPECT_EQ(server().Requests(archive).size(), 1u);
  const auto atMirror = mirror.Requests();
  ASSERT_EQ(atMirror.size(), 1u);
  EXPECT_EQ(atMirror[0].path, archive);
}

// The signed snapshot names the mirrors. With the web server failing the
// archive, a mirror that refuses it, one that resets and one that serves
// other bytes are each passed over for the good one, and only the signed
// bytes are unpacked.
TEST_F(UpdateChainTest, MirrorsNamedByTheSnapshot) {
  m_key = m_site.SignWithNewKey().publicBase64;
  m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/Maps/North/map.dat", "map 52"}});
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  const std::string site = (m_dir / "site").string();
  const std::string archive = "/ThaldrisLoader/Beta/Thaldris_0.1.0052";
  struct Mirror {
    const char* name;
    const char* fault;  // nullptr: serves the file as it is
  };
  const Mirror mirrors[] = {{"refusing", "status=503"}, {"resetting", "reset=1"}, {"other bytes", "corrupt=1"},
                            {"good", nullptr}};
  std::vector<std::unique_ptr<test::DevServer>> servers;
  std::vector<std::string> bases;
  for (const auto& m : mirrors) {
    servers.push_back(std::make_unique<test::DevServer>(site));
    if (m.fault != nullptr) servers.back()->Control("fault?path=" + archive + "&" + m.fault);
    bases.push_back(servers.back()->Url("/ThaldrisLoader/Beta/"));
  }
  m_site.Snapshot(bases);
  server().Control("fault?path=" + archive + "&status=503");
  const auto run = Update();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(GameFile("Data/Maps/North/map.dat"), "map 52");
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
  for (std::size_t i = 0; i < servers.size(); ++i) {
    SCOPED_TRACE(mirrors[i].name);
    EXPECT_FALSE(servers[i]->Requests(archive).empty());
    // A mirror serves archives only: the lists and the snapshot come from the web server.
    EXPECT_TRUE(servers[i]->Requests("/ThaldrisLoader/Beta/Thaldris.ver").empty());
    EXPECT_TRUE(servers[i]->Requests("/ThaldrisLoader/Beta/Thaldris.snapshot").empty());
  }
}

TEST_F(UpdateChainTest, SelfUpdateInstallsAndStartsTheNewLauncher) {
  m_dir.Write("game/Kilnar", "old launcher");
  const std::string marker = (m_dir / "started").string();
  m_site.Launcher("1.0.0.2", {{"Kilnar", "#!/bin/sh\necho \"$# $(pwd)\" > '" + marker + "'\n"}});
  fs::permissions(game() / "Kilnar", fs::perms::owner_all);
  const auto run = Update();
  EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
  for (const char* line : {"Загрузка новой версии загрузчика...", "Обновление загрузчика", "Перезапуск загрузчика"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  EXPECT_EQ(test::ReadFile(game() / "Patch/Kilnar.bak"), "old launcher");
  EXPECT_TRUE(fs::exists(game() / "Patch/Kilnar_1.0.0.2.zip"));  // kept, as it always was
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Started with no arguments, in the game folder.
  EXPECT_EQ(test::ReadFile(marker), "0 " + fs::canonical(game()).string() + "\n");
}

// Raised to root from a player's session (sudo), the update installs the new
// launcher but never starts a window as root: the player starts it.
TEST_F(UpdateChainTest, SelfUpdateRaisedFromAPlayerStartsNoWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  m_dir.Write("game/Kilnar", "old launcher");
  const std::string marker = (m_dir / "started").string();
  m_site.Launcher("1.0.0.2", {{"Kilnar", "#!/bin/sh\necho started > '" + marker + "'\n"}});
  test::ProcessOptions options;
  options.env = Env();
  options.env["SUDO_UID"] = "1000";
  const auto run = test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);
  EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
  EXPECT_NE(test::ReadFile(game() / "Kilnar").find("echo started"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateChainTest, BrokenLauncherArchivePutsTheOldOneBackAndGoesOn) {
  m_dir.Write("game/Kilnar", "old launcher");
  m_dir.Write("game/Data/game.ver", "0.1.0052\n");
  m_site.Write("Kilnar.ver", "1.0.0.2");
  m_site.Write("Kilnar_1.0.0.2.7z", "this is no archive");
  const auto run = Update();
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_NE(run.out.find("Ошибка архива"), std::string::npos);
  EXPECT_EQ(GameFile("Kilnar"), "old launcher");

  // An archive that unpacks but holds no launcher counts as broken too.
  m_site.Launcher("1.0.0.3", {{"Data/readme.txt", "no launcher here"}});
  const auto second = Update();
  EXPECT_EQ(second.exitCode, 1) << second.out;
  EXPECT_EQ(GameFile("Kilnar"), "old launcher");
}

// A watcher polling "Kilnar" through a whole self-update never finds it
// missing or not executable.
TEST_F(UpdateChainTest, SelfUpdateKeepsARunnableLauncherAtEveryInstant) {
  const std::string old = InstallOldLauncher();
  const std::string fresh = PublishLauncher({"-mx=0"}, 16 << 20);
  const std::string path = (game() / "Kilnar").string();
  std::atomic<bool> done{false};
  long polls = 0, missing = 0;
  std::thread watcher([&] {
    while (!done) {
      ++polls;
      if (::access(path.c_str(), X_OK) != 0) ++missing;
    }
  });
  const auto run = Update();
  done = true;
  watcher.join();
  EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
  EXPECT_EQ(missing, 0) << "of " << polls << " polls";
  RecordProperty("polls", std::to_string(polls));
  EXPECT_SAME_BYTES(GameFile("Kilnar"), fresh);
  EXPECT_TRUE(LauncherRunnable());
  EXPECT_EQ(test::ReadFile(game() / "Patch/Kilnar.bak"), old);
}

// kill -9 at each moment of a self-update leaves a whole, runnable launcher,
// the old one or the new, without waiting for the next start to repair it.
TEST_F(UpdateChainTest, SelfUpdateKilledAtAnyMomentLeavesARunnableLauncher) {
  const std::string fresh = PublishLauncher({"-mx=0"}, 16 << 20);
  const fs::path kilnar = game() / "Kilnar";
  ino_t oldInode = 0;
  auto unpacking = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(game(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.rfind(".kilnar-", 0) == 0 && it->path().extension() == ".tmp") return true;
    }
    return false;
  };
  struct Moment {
    const char* name;
    std::function<bool()> reached;
    bool slowDownload;
  };
  const Moment moments[] = {
      {"downloading", [&] { return fs::exists(game() / "Patch/Kilnar_1.0.0.2.len"); }, true},
      {"backed up", [&] { return fs::exists(game() / "Patch/Kilnar.bak"); }, false},
      {"unpacking", unpacking, false},
      {"replaced",
       [&] {
         struct stat st {};
         return ::lstat(kilnar.c_str(), &st) == 0 && st.st_ino != oldInode;
       },
       false},
  };
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    // A clean folder: a kill during unpacking leaves the unpacker's temporary file.
    fs::remove_all(game());
    fs::create_directories(game());
    const std::string old = InstallOldLauncher();
    struct stat st {};
    ASSERT_EQ(::lstat(kilnar.c_str(), &st), 0);
    oldInode = st.st_ino;
    server().Control("reset");
    if (m.slowDownload) server().Control("fault?path=/ThaldrisLoader/Beta/Kilnar_1.0.0.2.7z&rate=8000000");
    test::BackgroundProcess run({test::CliPath(), "-C", game().string(), "update"}, CliOptions());
    bool reached = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reached && run.Running() && std::chrono::steady_clock::now() < deadline) reached = m.reached();
    run.Stop(SIGKILL);
    EXPECT_TRUE(reached);
    EXPECT_TRUE(LauncherRunnable());
    const std::string now = GameFile("Kilnar");
    EXPECT_TRUE(now == old || now == fresh) << now.size() << " bytes";
  }
}

// The new launcher is installed only once it is one the desktop entry can
// start; otherwise the old one is put back ("Ошибка архива") and the game
// update goes on.
TEST_F(UpdateChainTest, SelfUpdateInstallsOnlyARunnableLauncher) {
  struct Case {
    const char* name;
    std::function<std::string()> publish;  // returns the new launcher's content
    bool installed;
  };
  const std::string script = "#!/bin/sh\nexit 0\n# the new launcher\n";
  const Case cases[] = {
      {"modes stored, as 7-Zip on Linux packs", [&] { return PublishLauncher({}); }, true},
      {"a mode without execute bits",
       [&] {
         test::HandMade7z((m_site.beta() / "Kilnar_1.0.0.2.7z").string(),
                          {{"Kilnar", test::RawEntry::Type::File, script, 0644}});
         m_site.Write("Kilnar.ver", "1.0.0.2");
         return script;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = InstallOldLauncher();
    const std::string fresh = c.publish();
    const auto run = Update();
    EXPECT_TRUE(LauncherRunnable());
    if (c.installed) {
      EXPECT_EQ(run.exitCode, 3) << run.out;
      EXPECT_SAME_BYTES(GameFile("Kilnar"), fresh);
      EXPECT_EQ(test::ReadFile(game() / "Patch/Kilnar.bak"), old);
    } else {
      EXPECT_EQ(run.exitCode, 1) << run.out;
      EXPECT_NE(run.out.find("Ошибка архива"), std::string::npos) << run.out;
      EXPECT_EQ(GameFile("Kilnar"), old);
      EXPECT_FALSE(fs::exists(game() / "Patch/Kilnar.bak"));
    }
  }
}

// A launcher archive packed as 7-Zip on Windows packs, without POSIX modes:
// the new launcher keeps the permission bits of the one it replaces, and so
// stays executable.
TEST_F(UpdateChainTest, SelfUpdateFromAnArchiveWithoutModes) {
  const std::string old = InstallOldLauncher();
  const std::string fresh = PublishLauncher({"-mtr=off"});
  const auto run = Update();
  EXPECT_EQ(run.exitCode, 3) << run.out;
  EXPECT_SAME_BYTES(GameFile("Kilnar"), fresh);
  EXPECT_TRUE(LauncherRunnable());
  EXPECT_EQ(test::ReadFile(game() / "Patch/Kilnar.bak"), old);
}

// A player who may not write the game folder: told so, nothing changes.
TEST_F(UpdateChainTest, FolderThatIsNotWritable) {
  if (test::RunProcess({"setpriv", "--version"}).exitCode != 0) GTEST_SKIP() << "no setpriv";
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  m_dir.Write("game/Kilnar", "launcher");
  fs::create_directories(game() / "Patch");
  // Readable by everyone, writable by its owner (root) only.
  for (const auto& p : {m_dir.path(), game(), game() / "Data", game() / "Patch"})
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  test::ProcessOptions options;
  options.env = Env();
  options.env["XDG_CONFIG_HOME"] = "/nonexistent";
  const auto run = test::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", test::CliPath(),
                                     "-C", game().string(), "update"},
                                    options);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
  EXPECT_NE(run.err.find("must be writable"), std::string::npos) << run.err;
  EXPECT_EQ(GameFile("Kilnar"), "launcher");
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");
}

TEST_F(UpdateChainTest, MissingLauncherComesBackFromItsBackup) {
  m_dir.Write("game/Patch/Kilnar.bak", "the launcher");
  m_dir.Write("game/Data/game.ver", "0.1.0052\n");
  EXPECT_EQ(Update().exitCode, 0);
  EXPECT_EQ(GameFile("Kilnar"), "the launcher");
  EXPECT_FALSE(fs::exists(game() / "Patch/Kilnar.bak"));
}

// kill -9 at random moments of a slow download; every later run resumes, and
// the last one ends with the right files.
TEST_F(UpdateChainTest, KilledAtRandomMomentsThenResumed) {
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  const std::string big = Noise(3000000, 7);
  m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/big.pak", big}});
  server().Control("fault?path=/ThaldrisLoader/Beta/Thaldris_0.1.0052&rate=2000000");
  std::mt19937 rng(1234);
  const std::string archive = "/ThaldrisLoader/Beta/Thaldris_0.1.0052";
  for (std::size_t i = 0; i < 4; ++i) {
    test::ProcessOptions options;
    options.env = Env();
    test::BackgroundProcess run({test::CliPath(), "-C", game().string(), "update"}, options);
    // Killed at a random moment of its download: how long the start takes
    // (a sanitizer build, a loaded machine) does not decide where it dies.
    ASSERT_TRUE(AwaitRequests(archive, i + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
    run.Stop(SIGKILL);
  }
  EXPECT_TRUE(fs::exists(game() / "Patch/Thaldris_0.1.0052.len"));
  server().Control("reset");
  const auto last = Update();
  ASSERT_EQ(last.exitCode, 0) << last.out;
  EXPECT_SAME_BYTES(GameFile("Data/big.pak"), big);
  const std::string log = server().Control("requests");
  EXPECT_NE(log.find("\"range\": \"bytes="), std::string::npos);  // the last run resumed
}

TEST_F(UpdateChainTest, InterruptKeepsTheResumeFiles) {
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/big.pak", Noise(2000000, 3)}});
  server().Control("fault?path=/ThaldrisLoader/Beta/Thaldris_0.1.0052&rate=1000000");
  test::ProcessOptions options;
  options.env = Env();
  test::BackgroundProcess run({test::CliPath(), "-C", game().string(), "update"}, options);
  ASSERT_TRUE(AwaitRequests("/ThaldrisLoader/Beta/Thaldris_0.1.0052", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(run.Stop(SIGINT), 130);
  EXPECT_TRUE(fs::exists(game() / "Patch/Thaldris_0.1.0052.len"));
  server().Control("reset");
  EXPECT_EQ(Update().exitCode, 0);
}

// A signed patch is unpacked while its archive arrives: the end of the
// archive (where 7z keeps its header) is asked for on its own, the entries
// wait aside, and the game folder changes only once the whole archive is
// verified. Killed then, the next run resumes the archive and unpacks again.
TEST_F(UpdateChainTest, SignedPatchUnpacksWhileItArrives) {
  m_key = m_site.SignWithNewKey().publicBase64;
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  const std::string big = Noise(4000000, 9);
  m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/big.pak", big}});
  m_site.Snapshot();
  const std::string archive = "/ThaldrisLoader/Beta/Thaldris_0.1.0052";
  server().Control("fault?path=" + archive + "&rate=1000000");
  test::BackgroundProcess run({test::CliPath(), "-C", game().string(), "update"}, CliOptions());
  const fs::path staging = game() / "Patch/Staged";
  auto stagedBytes = [&] {
    std::error_code ec;
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(staging, ec)) total += e.is_regular_file() ? e.file_size() : 0;
    return total;
  };
  bool unpacking = false;
  for (int i = 0; i < 1000 && !unpacking && run.Running(); ++i) {
    unpacking = stagedBytes() > 100000;
    if (!unpacking) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(unpacking);
  const auto requests = server().Requests(archive);
  ASSERT_FALSE(requests.empty());
  EXPECT_FALSE(requests.front().ended);  // the download goes on
  bool tailAlone = false;
  for (const auto& r : requests) {
    const std::string range = r.range.value_or("");
    tailAlone = tailAlone || (range.size() > 7 && range.back() != '-');
  }
  EXPECT_TRUE(tailAlone);
  EXPECT_FALSE(fs::exists(game() / "Data/big.pak"));
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");

  run.Stop(SIGKILL);
  EXPECT_FALSE(fs::exists(game() / "Data/big.pak"));
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");
  EXPECT_TRUE(fs::exists(game() / "Patch/Thaldris_0.1.0052.len"));
  EXPECT_GT(stagedBytes(), 0u);

  server().Control("reset");
  const auto last = Update();
  ASSERT_EQ(last.exitCode, 0) << last.out << last.err;
  EXPECT_SAME_BYTES(GameFile("Data/big.pak"), big);
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(game() / "Patch/Thaldris_0.1.0052"));
  bool resumed = false;
  for (const auto& r : server().Requests(archive)) {
    const std::string range = r.range.value_or("");
    resumed = resumed || (range.size() > 8 && range.back() == '-' && r.ifRange.has_value());
  }
  EXPECT_TRUE(resumed);
}

// kill -9 at each step of the unpack of a downloaded patch (before each
// entry is put in place, and after the last), signed (staged while it
// arrived, then committed) and unsigned (unpacked in place): the archive is
// complete and verified by then, so the next run downloads none of it (a
// signed one is not even asked for; an unsigned one only by a range past its
// end, to learn it is complete), unpacks it again from the disk, and the
// game folder ends whole, with Data/game.ver advanced only at the very end.
// The kill comes from inside the pass (a forked run whose unpack observer
// kills it), so it lands at each step exactly, not by timing.
TEST_F(UpdateChainTest, KilledWhileAPatchIsPutInPlaceResumesFromTheVerifiedArchive) {
  const Files patch = {{"Data/game.ver", "0.1.0052\n"},
                       {"Data/big.pak", Noise(2500000, 21)},
                       {"Data/sea.pak", "sea 52"},
                       {"Data/Maps/North/map.dat", "map 52"}};
  const std::string archive = "/ThaldrisLoader/Beta/Thaldris_0.1.0052";
  server();  // started here: a forked run must not start its own
  for (const bool keyed : {true, false}) {
    SCOPED_TRACE(keyed ? "signed, staged" : "unsigned, in place");
    m_key = keyed ? m_site.SignWithNewKey().publicBase64 : "";
    m_site.Patch("0.1.0052", patch);
    if (keyed) m_site.Snapshot();
    const long long size = static_cast<long long>(fs::file_size(m_site.beta() / "Thaldris_0.1.0052"));
    // Runs the pass in a child that kills itself at step `killAt` (-1:
    // never); its wait status. A run that ends tells the last step.
    const auto runKilledAt = [&](int killAt) {
      fs::remove_all(game());
      m_dir.Write("game/Data/game.ver", "0.1.0051\n");
      m_dir.Write("game/Data/sea.pak", "sea 51");
      const pid_t child = ::fork();
      if (child == 0) {
        int steps = -1;
        SetCommitObserver([&](int step) {
          steps = std::max(steps, step);
          if (step == killAt) ::raise(SIGKILL);
        });
        test::RecordingReporter reporter;
        // Where a launcher with a key keeps the serial it accepted.
        SettingsStore store((m_dir / "killed-config" / "settings.sqlite3").string(), (m_dir / "no.ini").string());
        UpdateContext ctx;
        ctx.gameDir = game().string();
        ctx.webServer = server().Url();
        ctx.updateKey = m_key;
        ctx.store = &store;
        ctx.launcherVersion = "1.0.0.1";
        ctx.gameVersion = "0.1.0051";
        ctx.reporter = &reporter;
        const UpdateOutcome outcome = UpdateThreadProc(ctx);
        ::_exit(outcome == UpdateOutcome::UpToDate && steps >= 0 ? 100 + std::min(steps, 99) : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      return status;
    };
    const int whole = runKilledAt(-1);
    ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) >= 100) << whole;
    const int last = WEXITSTATUS(whole) - 100;  // the step after the last entry
    ASSERT_GE(last, 4);
    for (int killAt = 0; killAt <= last; ++killAt) {
      SCOPED_TRACE("killed at step " + std::to_string(killAt) + " of " + std::to_string(last));
      const int status = runKilledAt(killAt);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      if (killAt < last) {
        EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");
      }

      server().Control("reset");
      const auto next = Update();
      ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
      for (const auto& [name, content] : patch) EXPECT_SAME_BYTES(GameFile(name), content) << name;
      const auto requests = server().EndedRequests(archive);
      if (keyed) {
        EXPECT_TRUE(requests.empty()) << requests.size() << " requests";
      }
      for (const auto& r : requests) {
        EXPECT_EQ(r.range.value_or("none"), "bytes=" + std::to_string(size) + "-");
        EXPECT_LE(r.sent, 0);
      }
      // Nothing is left behind, also after a kill past the last entry.
      EXPECT_FALSE(fs::exists(game() / "Patch/Staged"));
      EXPECT_FALSE(fs::exists(game() / "Patch/Thaldris_0.1.0052.zip"));
      EXPECT_FALSE(fs::exists(game() / "Patch/Thaldris_0.1.0052.len"));
      EXPECT_FALSE(fs::exists(game() / "Patch/Thaldris_0.1.0052.validator"));
    }
  }
}

// Two launchers started on one game folder at the same moment: the second
// waits for the first one's pass, then finds the game up to date. The
// archive is downloaded once, and neither unpacks over the other.
TEST_F(UpdateChainTest, SecondLauncherWaitsForTheFirstOnesUpdate) {
  m_key = m_site.SignWithNewKey().publicBase64;
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  const std::string big = Noise(3000000, 11);
  m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/big.pak", big}});
  m_site.Snapshot();
  const std::string archive = "/ThaldrisLoader/Beta/Thaldris_0.1.0052";
  server().Control("fault?path=" + archive + "&rate=2000000");
  test::BackgroundProcess first({test::CliPath(), "-C", game().string(), "update"}, CliOptions());
  ASSERT_TRUE(AwaitRequests(archive, 1));
  const auto second = Update();
  EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(first.Stop(0), 0);  // long over by now
  EXPECT_SAME_BYTES(GameFile("Data/big.pak"), big);
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
  EXPECT_EQ(OpenEndedDownloads(archive), 1);
}

// Two launchers on one folder whose environments lead the old lock astray:
// the lock is the game folder's own, so they still take turns. Each case
// starts a first launcher, waits for its download to begin, then runs a
// second to the end: the archive comes once, and both end right.
TEST_F(UpdateChainTest, TwoLaunchersTakeTurnsWhateverTheirEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user and to hide /tmp";
  // What another user made first where the old lock lived.
  const fs::path theirs = m_dir / "theirs";
  fs::create_directories(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
  // Seen by the launchers alone, in a mount namespace of their own: over
  // this user's fallback folder, as if they had been first.
  const std::string fallback = "/tmp/thaldris-" + std::to_string(::geteuid());
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) GTEST_SKIP() << "no " << fallback;
  if (test::RunProcess({"unshare", "--mount", "--propagation", "private", "true"}).exitCode != 0)
    GTEST_SKIP() << "no mount namespace";
  const std::vector<std::string> afterThem = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                              "mount --bind \"$0\" " + fallback + " && exec \"$@\"", theirs.string()};
  test::TempDir runtime;  // a private runtime folder of this user's

  struct Launcher {
    std::vector<std::string> wrapper;
    bool runtimeDir;  // started with XDG_RUNTIME_DIR, else without it
    std::string cwd;
  };
  struct Case {
    const char* name;
    Launcher first, second;
  };
  const Case cases[] = {
      {"both after another user made the fallback folder", {afterThem, false, ""}, {afterThem, false, ""}},
      // pkexec clears the environment and starts in root's home; the path
      // of the folder is absolute.
      {"the player's launcher and the elevated run", {{}, true, ""}, {{}, false, "/"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string version = "0.1.005" + std::to_string(2 + round);
    const std::string before = "0.1.005" + std::to_string(1 + round);
    ++round;
    m_dir.Write("game/Data/game.ver", before + "\n");
    const std::string big = Noise(3000000, 11 + round);
    m_site.Patch(version, {{"Data/game.ver", version + "\n"}, {"Data/big.pak", big}});
    const std::string archive = "/ThaldrisLoader/Beta/Thaldris_" + version;
    m_site.Write("Thaldris.ver", "0.1.0050\n" + before + "\n" + version + "\n");
    server().Control("fault?path=" + archive + "&rate=2000000");
    const auto options = [&](const Launcher& l) {
      test::ProcessOptions o = CliOptions();
      o.env["XDG_RUNTIME_DIR"] = l.runtimeDir ? std::optional<std::string>(runtime.str()) : std::nullopt;
      o.cwd = l.cwd;
      return o;
    };
    const auto argv = [&](const Launcher& l) {
      std::vector<std::string> a = l.wrapper;
      for (const std::string& s : {test::CliPath(), std::string("-C"), game().string(), std::string("update")})
        a.push_back(s);
      return a;
    };
    test::BackgroundProcess first(argv(c.first), options(c.first));
    ASSERT_TRUE(AwaitRequests(archive, 1));
    const auto second = test::RunProcess(argv(c.second), options(c.second));
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_EQ(first.Stop(0), 0);
    EXPECT_SAME_BYTES(GameFile("Data/big.pak"), big);
    EXPECT_EQ(GameFile("Data/game.ver"), version + "\n");
    EXPECT_EQ(OpenEndedDownloads(archive), 1);
  }
}

// Whatever stands at the lock's place when it is not a private file of
// ours, the update does not run: a status that says why, exit 1, and the
// game as it was.
TEST_F(UpdateChainTest, UpdateRefusedWithoutItsLock) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock, const fs::path& elsewhere)> plant;
    const char* why;
    bool needsRoot;
  };
  const Case cases[] = {
      {"a link to a file elsewhere",
       [](const fs::path& lock, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "theirs";
         fs::create_symlink(elsewhere, lock);
       },
       "is a symbolic link", false},
      {"a file others may write",
       [](const fs::path& lock, const fs::path&) {
         std::ofstream(lock) << "";
         fs::permissions(lock, fs::perms::all);
       },
       "may be changed by other users", false},
      {"another user's file",
       [](const fs::path& lock, const fs::path&) {
         std::ofstream(lock) << "";
         fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
       },
       "belongs to another user", true},
      {"a second name of a file elsewhere",
       [](const fs::path& lock, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "";
         fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
         fs::create_hard_link(elsewhere, lock);
       },
       "has more than one name", false},
      {"a fifo",
       [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "is not a regular file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // another user's file takes root to make
    const fs::path lock = game() / ".kilnar-update.lock";
    fs::remove(lock);
    fs::remove(m_dir / "elsewhere");
    c.plant(lock, m_dir / "elsewhere");
    m_dir.Write("game/Data/game.ver", "0.1.0051\n");
    const auto run = Update();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("файл блокировки"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
    EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");
    EXPECT_FALSE(fs::exists(game() / "Data/sky.pak"));
    EXPECT_TRUE(server().Requests("/ThaldrisLoader/Beta/Thaldris_0.1.0052").empty());
  }
}

// A server that answers every resume of an archive from byte 0 (a 200 that
// ignores Range) and then closes after the same 100000 bytes writes bytes on
// every try but never brings the archive nearer: the download is bounded
// like any failing server, the pass ends as one the server did not serve,
// and the installed version stays.
TEST_F(UpdateChainTest, ArchiveRestartedFromZeroEveryTimeIsBounded) {
  m_dir.Write("game/Data/game.ver", "0.1.0050\n");
  m_site.Patch("0.1.0051", {{"Data/game.ver", "0.1.0051\n"}, {"Data/big.pak", Noise(400000, 7)}});
  const std::string archive = "/ThaldrisLoader/Beta/Thaldris_0.1.0051";
  server().Control("fault?path=" + archive + "&ignore_range=1&close_after=100000");
  test::ProcessOptions options = CliOptions();
  options.env["KILNAR_RETRY_PAUSE_MS"] = "10";
  options.timeoutSeconds = 60;  // without a bound the pass never ends
  const auto run = test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("Ошибка скачивания v.0.1.0051: сервер не отвечает\n"), std::string::npos) << run.out;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0050\n");
  // One try that moves the archive on, then the rounds without progress, for
  // each of the pass's tries of the archive at most.
  EXPECT_LE(server().Requests(archive).size(),
            static_cast<std::size_t>(kArchiveAttempts * (kDownloadRoundsWithoutProgress + 1)));
}

// Only a server that says there is no MD5 file (404, 410) lets an archive
// be unpacked without one. An MD5 file in an encoding that does not decode,
// or one refused (403, a redirect not followed), fails the archive's step at
// once, asked for once, and the installed version stays.
TEST_F(UpdateChainTest, ChecksumFileEncodedOrRefusedIsNoMissingFile) {
  struct Case {
    const char* name;
    const char* fault;
    int exitCode;
    const char* line;  // the status line that ends the pass
  };
  const Case cases[] = {
      {"an encoding that does not decode", "encode=x-squash", 1,
       "Ошибка скачивания v.0.1.0052: сервер прислал сжатый ответ"},
      {"403", "status=403", 1, "Ошибка скачивания v.0.1.0052: сервер отказал в файле"},
      {"a redirect not followed", "redirect=ftp://127.0.0.1/Thaldris_0.1.0052.md5", 1,
       "Ошибка скачивания v.0.1.0052: сервер отказал в файле"},
      {"404: no MD5 file", "status=404", 0, "Игра обновлена до последней версии (0.1.0052)"},
      {"410: no MD5 file", "status=410", 0, "Игра обновлена до последней версии (0.1.0052)"},
  };
  const std::string checksum = "/ThaldrisLoader/Beta/Thaldris_0.1.0052.md5";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game() / "Patch");
    m_dir.Write("game/Data/game.ver", "0.1.0051\n");
    server().Control("reset");
    server().Control("fault?path=" + checksum + "&" + c.fault);
    const auto run = Update();
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_NE(run.out.find(std::string(c.line) + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(server().Requests(checksum).size(), 1u);
    EXPECT_EQ(GameFile("Data/game.ver"), c.exitCode == 0 ? "0.1.0052\n" : "0.1.0051\n");
  }
}

// An unsigned patch list longer than the short texts' 2 KiB is read whole:
// with the installed version at byte 3573 of 3600, the patches after it are
// applied, never "up to date" from the list's first part.
TEST_F(UpdateChainTest, LongPatchListIsReadWhole) {
  std::string list;
  for (int i = 1; i <= 400; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, "0.1.%04d\n", i);
    list += line;
  }
  ASSERT_EQ(list.size(), 3600u);
  m_site.Write("Thaldris.ver", list);
  m_site.Patch("0.1.0399", {{"Data/game.ver", "0.1.0399\n"}, {"Data/sky.pak", "sky 399"}});
  m_site.Patch("0.1.0400", {{"Data/game.ver", "0.1.0400\n"}, {"Data/Maps/North/map.dat", "map 400"}});
  m_dir.Write("game/Data/game.ver", "0.1.0398\n");
  const auto run = Update();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0400\n");
  EXPECT_EQ(GameFile("Data/sky.pak"), "sky 399");
  EXPECT_EQ(GameFile("Data/Maps/North/map.dat"), "map 400");
  EXPECT_NE(run.out.find("Игра обновлена до последней версии (0.1.0400)\n"), std::string::npos) << run.out;
}

// A patch list past 1 MiB is no list this launcher reads, and never its
// first part: here the first 2047 bytes end with the installed version on a
// line of its own, so a list read only that far would say "up to date".
TEST_F(UpdateChainTest, PatchListPastItsCapIsNoList) {
  std::string list;
  for (int i = 1; i <= 227; ++i) {
    char line[16];
    std::snprintf(line, sizeof line, i <= 4 ? "0.1.%05d\n" : "0.1.%04d\n", i);
    list += line;
  }
  ASSERT_EQ(list.size(), 2047u);
  for (int i = 0; list.size() <= (1u << 20); ++i) {
    char line[40];
    std::snprintf(line, sizeof line, "0.2.%06d.0000000000000000\n", i);
    list += line;
  }
  m_site.Write("Thaldris.ver", list);
  m_dir.Write("game/Data/game.ver", "0.1.0227\n");
  const auto run = Update();
  EXPECT_NE(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Ошибка списка версий: ответ сервера не является списком\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Игра обновлена"), std::string::npos) << run.out;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0227\n");
}

// A self-update that fails does not end as success: the game's chain still
// runs, so the player gets the game's patches, and the pass then ends
// failed, with the launcher's reason as its last status and on stderr.
TEST_F(UpdateChainTest, FailedSelfUpdateEndsThePassFailed) {
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string status;
  };
  const Case cases[] = {
      {"the launcher archive is missing", [&] { m_site.Write("Kilnar.ver", "9.9.9.9"); },
       "Ошибка обновления загрузчика v.9.9.9.9: сервер отказал в файле"},
      {"random bytes as the launcher archive",
       [&] {
         m_site.Write("Kilnar.ver", "1.0.0.2");
         m_site.Write("Kilnar_1.0.0.2.7z", Noise(5000, 3));
       },
       "Ошибка архива"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    m_dir.Write("game/Kilnar", "old launcher");
    m_dir.Write("game/Data/game.ver", "0.1.0051\n");
    c.publish();
    const auto run = Update();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("Игра обновлена"), std::string::npos) << run.out;
    EXPECT_NE(run.out.rfind(c.status + "\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("kilnar-cli: " + c.status), std::string::npos) << run.err;
    EXPECT_EQ(GameFile("Kilnar"), "old launcher");
    EXPECT_FALSE(fs::exists(game() / "Patch/Kilnar.bak"));
    // The game's chain ran all the same.
    EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
  }
}

// A folder without the game whose lists lead to no archive has nothing to
// play: the pass fails on the lists, not "up to date" at 0.1.0000.
TEST_F(UpdateChainTest, FreshInstallWithNothingToInstallIsNoUpToDate) {
  for (const char* fresh : {"", "0.1.0001\n0.1.0010\n"}) {
    SCOPED_TRACE(fresh);
    fs::remove_all(game());
    fs::create_directories(game());
    m_site.Write("ThaldrisE.ver", fresh);
    const auto run = Update();
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find("Игра обновлена"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Ошибка списка версий: в списке нет версии для установки игры"), std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(game() / "Data"));
  }
}

// A folder the player may not write: the pass says so in the player's words,
// at the step that needed it, and still ends NotWritable (exit 4), which a
// session answers by running the update with the rights it lacks.
TEST_F(UpdateChainTest, FolderThatIsNotWritableIsToldToThePlayer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  if (test::RunProcess({"setpriv", "--version"}).exitCode != 0) GTEST_SKIP() << "no setpriv";
  struct Case {
    const char* name;
    std::string serverLauncher;
    std::string status;
  };
  const Case cases[] = {
      {"at a game patch", "1.0.0.1", "Ошибка записи v.0.1.0052: папка игры недоступна для записи"},
      {"at the launcher's update", "1.0.0.2", "Ошибка обновления загрузчика v.1.0.0.2: папка игры недоступна для записи"},
  };
  PublishLauncher({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    m_dir.Write("game/Data/game.ver", "0.1.0051\n");
    // Its version, as the launcher reads it from the file.
    const std::string launcher = std::string(kLauncherVersionTag) + "1.0.0.1" + std::string(1, '\0');
    m_dir.Write("game/Kilnar", launcher);
    m_site.Write("Kilnar.ver", c.serverLauncher);
    fs::create_directories(game() / "Patch");
    for (const auto& p : {m_dir.path(), game(), game() / "Data", game() / "Patch"})
      fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    test::ProcessOptions options;
    options.env = Env();
    options.env["XDG_CONFIG_HOME"] = "/nonexistent";
    const auto run = test::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                       test::CliPath(), "-C", game().string(), "update"},
                                      options);
    EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
    EXPECT_NE(run.out.find(c.status), std::string::npos) << run.out;
    EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0051\n");
    EXPECT_SAME_BYTES(GameFile("Kilnar"), launcher);
  }
}

// The versions a caller read before the pass held the update lock are read
// again once it does, waited or not: another launcher (an earlier release
// takes no lock) may have updated the game or the launcher in between.
TEST_F(UpdateChainTest, VersionsAreReadAgainOnceTheLockIsHeld) {
  m_dir.Write("game/Data/game.ver", "0.1.0052\n");
  m_dir.Write("game/Kilnar", std::string(kLauncherVersionTag) + "1.0.0.2" + std::string(1, '\0'));
  m_site.Write("Kilnar.ver", "1.0.0.2");  // no archive: a self-update would fail
  test::RecordingReporter reporter;
  UpdateContext ctx;
  ctx.gameDir = game().string();
  ctx.webServer = server().Url();
  ctx.launcherVersion = "1.0.0.1";  // read before another launcher replaced it
  ctx.launcherVersionOnDisk = true;
  ctx.gameVersion = "0.1.0051";     // read before another launcher applied 0.1.0052
  ctx.reporter = &reporter;
  EXPECT_EQ(UpdateThreadProc(ctx), UpdateOutcome::UpToDate) << (ctx.error ? ctx.error->message : "");
  EXPECT_TRUE(server().Requests("/ThaldrisLoader/Beta/Thaldris_0.1.0052").empty());
  EXPECT_TRUE(server().Requests("/ThaldrisLoader/Beta/Kilnar_1.0.0.2.7z").empty());
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
}

}  // namespace
}  // namespace kilnar
