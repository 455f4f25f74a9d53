// The launcher session without a window: its play gate, its closing, and the
// progress lines its elevated update reads.

#include "session/launcher_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "account/saved_login.h"
#include "session/elevated_update.h"
#include "session/progress_line.h"
#include "update/rate_limit.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/site.h"
#include "support/temp_dir.h"
#include "crypto/digest.h"
#include "crypto/signature.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// Counts what the session reports, from any thread.
class CountingReporter : public SessionReporter {
 public:
  void OnProgress(const ProgressView&) override { Count(); }
  void OnVersionLabel(const std::string&) override { Count(); }
  void OnPlayEnabled() override { Count(); }
  void OnSignIn(const SignInView&) override { Count(); }
  void OnRefreshPage() override { Count(); }
  void OnShowPage(const std::string&) override { Count(); }
  void OnQuit() override { Count(); }
  void MessageBox(const std::string&, const std::string&, BoxIcon) override { Count(); }
  int calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
  }

 private:
  void Count() {
    std::lock_guard lock(m_mutex);
    ++m_calls;
  }
  mutable std::mutex m_mutex;
  int m_calls = 0;
};

bool WaitUntil(const std::function<bool()>& done, int ms = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir.Write("machine-id", "0123abcd456789ef0123456789abcdef\n");
    setenv("KILNAR_MACHINE_ID_FILE", (m_dir / "machine-id").c_str(), 1);
    m_dir.Write("site/accounts.txt", "account demo " + TextMd5Hex("thaldris") + "\n");
    test::Site site(m_dir / "site");
    site.Write("Kilnar.ver", "1.0.0.1");
    site.Write("Thaldris.ver", "0.1.0053\n");
    m_dir.Write("game/Data/game.ver", "0.1.0053\n");
    m_dir.Write("game/Bin64/thaldris.x64", "#!/bin/sh\necho started >> '" + (m_dir / "starts").string() + "'\n");
    fs::permissions(m_dir / "game/Bin64/thaldris.x64", fs::perms::owner_all);
    m_server = std::make_unique<test::DevServer>((m_dir / "site").string());
    m_deployment.webServer = m_server->Url();
    m_deployment.forumServer = "http://forum.thaldris.example";
    m_deployment.gameServer = "127.0.0.1";
  }
  void TearDown() override { unsetenv("KILNAR_MACHINE_ID_FILE"); }

  std::shared_ptr<LauncherSession> Open(std::shared_ptr<SessionReporter> reporter) {
    SessionOptions options;
    options.gameDir = (m_dir / "game").string();
    return LauncherSession::Create(m_deployment, m_store, options, std::move(reporter));
  }
  std::string ReadStarts() {
    std::ifstream in(m_dir / "starts");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test::TempDir m_dir;
  std::unique_ptr<test::DevServer> m_server;
  Deployment m_deployment;
  std::shared_ptr<SettingsStore> m_store = std::make_shared<SettingsStore>(
      (m_dir / "settings.sqlite3").string(), SettingsStore::IniPathIn((m_dir / "game").string()));
};

// The page's "#play" has one chance a run, used even when it is refused;
// Enter and the CLI do not use it; whatever asks, one run starts one game.
TEST_F(SessionTest, PlayGate) {
  auto session = Open(std::make_shared<CountingReporter>());
  struct Step {
    const char* what;
    PlaySource source;
    bool started;
  };
  EXPECT_FALSE(session->Play(PlaySource::Page)) << "not signed in, not ready";
  ASSERT_EQ(session->RunUpdate(), UpdateOutcome::UpToDate);
  session->SetCredentials("demo", "thaldris", false);
  ASSERT_TRUE(session->SignInNow(false));
  const Step steps[] = {
      {"the page again: its chance is used", PlaySource::Page, false},
      {"Enter", PlaySource::Key, true},
      {"Enter again", PlaySource::Key, false},
      {"the CLI", PlaySource::Cli, false},
  };
  for (const Step& s : steps) EXPECT_EQ(session->Play(s.source), s.started) << s.what;
  EXPECT_TRUE(WaitUntil([&] { return ReadStarts() == "started\n"; }, 5000)) << ReadStarts();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadStarts(), "started\n");
}

// A launcher with a key and a server without a snapshot: the update is
// refused with its reason, and the installed game can be played.
// A login or password whose legacy form does not fit its 128-byte field is
// taken as empty, whichever door it comes through (the page's "#login", the
// social sign-in, "#create", the command line): the rule sits in the setter.
TEST_F(SessionTest, EveryDoorGetsTheLengthRule) {
  auto session = Open(std::make_shared<CountingReporter>());
  std::string letters;  // 100 letters: 200 bytes of UTF-8, 100 legacy bytes
  for (int i = 0; i < 100; ++i) letters += "\xD0\x91";  // "Б"
  struct Case {
    const char* name;
    std::string login, password;
    bool fits;
    std::string storedLogin, storedPassword;
  };
  const Case cases[] = {
      {"127 bytes", std::string(127, 'l'), std::string(127, 'p'), true, std::string(127, 'l'), std::string(127, 'p')},
      {"a login of 128 bytes", std::string(128, 'l'), "p", false, "", "p"},
      {"a password of 128 bytes", "l", std::string(128, 'p'), false, "l", ""},
      {"Cyrillic, counted in legacy bytes", letters, "p", true, letters, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session->SetCredentials("before", "before", false);
    EXPECT_EQ(session->SetCredentials(c.login, c.password, std::nullopt), c.fits);
    EXPECT_EQ(session->Account().login, c.storedLogin);
    EXPECT_EQ(session->Account().password, c.storedPassword);
  }
  // The command line says why, and exits as for any wrong usage.
  test::ProcessOptions options;
  options.env = {{"KILNAR_WEB_SERVER", m_server->Url()},
                 {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                 {"KILNAR_MACHINE_ID_FILE", (m_dir / "machine-id").string()}};
  options.stdinText = "thaldris\n";
  const auto cli = test::RunProcess(
      {test::CliPath(), "-C", (m_dir / "game").string(), "sign-in", "--login", std::string(128, 'l')}, options);
  EXPECT_EQ(cli.exitCode, 64) << cli.err;
  EXPECT_NE(cli.err.find("127 bytes"), std::string::npos) << cli.err;
}

TEST_F(SessionTest, RefusedUpdateLeavesTheInstalledGamePlayable) {
  m_deployment.updateKey = GenerateKeyPair()->publicBase64;
  auto session = Open(std::make_shared<CountingReporter>());
  ASSERT_EQ(session->RunUpdate(), UpdateOutcome::Refused);
  EXPECT_NE(session->UpdateRefusal().find("no snapshot"), std::string::npos) << session->UpdateRefusal();
  EXPECT_TRUE(session->Account().gameReady);
  session->SetCredentials("demo", "thaldris", false);
  ASSERT_TRUE(session->SignInNow(false));
  EXPECT_TRUE(session->Play(PlaySource::Key));
  EXPECT_TRUE(WaitUntil([&] { return ReadStarts() == "started\n"; }, 5000)) << ReadStarts();
}

// What the session reports of an update, in order, from any thread.
class UpdateLog : public CountingReporter {
 public:
  void OnProgress(const ProgressView& progress) override {
    std::lock_guard lock(m_mutex);
    if (!progress.stageText.empty() && (m_statuses.empty() || m_statuses.back() != progress.stageText))
      m_statuses.push_back(progress.stageText);
    m_lowestSecondsLeft = std::min(m_lowestSecondsLeft, progress.secondsLeft);
  }
  std::vector<std::string> statuses() const {
    std::lock_guard lock(m_mutex);
    return m_statuses;
  }
  long long lowestSecondsLeft() const {
    std::lock_guard lock(m_mutex);
    return m_lowestSecondsLeft;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_statuses;
  long long m_lowestSecondsLeft = -1;
};

// A chain of three patches in the session's own threads: each next patch
// downloads while the one before unpacks, under the player's stored cap,
// and the front end sees one status at a time, in the chain's order.
TEST_F(SessionTest, ChainDownloadsAheadUnderTheStoredCap) {
  test::Site site(m_dir / "site");
  site.Write("Thaldris.ver", "0.1.0053\n0.1.0054\n0.1.0055\n0.1.0056\n");
  for (int v = 54; v <= 56; ++v) {
    const std::string version = "0.1.00" + std::to_string(v);
    site.Patch(version, {{"Data/game.ver", version + "\n"}, {"Data/p" + version + ".pak", test::TestBytes(100000, v)}});
  }
  ASSERT_TRUE(m_store->WriteSettingText("200K", "Download", "LimitRate").ok);
  auto log = std::make_shared<UpdateLog>();
  auto session = Open(log);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(session->RunUpdate(), UpdateOutcome::UpToDate);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(test::ReadFile(m_dir / "game/Data/game.ver"), "0.1.0056\n");
  long long bytes = 0;
  for (int v = 54; v <= 56; ++v) bytes += static_cast<long long>(fs::file_size(site.beta() / ("Thaldris_0.1.00" + std::to_string(v))));
  EXPECT_GE(seconds, static_cast<double>(bytes) / (1.1 * 204800.0)) << "the stored cap held";
  EXPECT_GE(log->lowestSecondsLeft(), -1);

  // The chain's own statuses, a download's sizes and speed left out.
  std::vector<std::string> chain = log->statuses();
  const std::vector<std::string> expected = {
      "Проверка обновления...",          "Загружается обновление (0.1.0054)", "Проверка версии v.0.1.0054",
      "Обновление версии (0.1.0054)",    "Загружается обновление (0.1.0055)", "Проверка версии v.0.1.0055",
      "Обновление версии (0.1.0055)",    "Загружается обновление (0.1.0056)", "Проверка версии v.0.1.0056",
      "Обновление версии (0.1.0056)",    "Игра обновлена до последней версии (0.1.0056)"};
  EXPECT_EQ(chain, expected);
  for (const auto& e : fs::directory_iterator(m_dir / "game/Patch")) ADD_FAILURE() << "left in Patch: " << e.path();
}

// Closing waits a bounded time, once; a worker that outlives it (a sign-in
// against a server that never answers) keeps the session alive and reports
// nothing more, and ends at the stop.
TEST_F(SessionTest, CloseIsBoundedAndCutsTheReporter) {
  m_server->Control("fault?path=/account/login.php&silent=1");
  auto reporter = std::make_shared<CountingReporter>();
  auto session = Open(reporter);
  session->SetCredentials("demo", "thaldris", false);
  session->StartSignIn(false);
  ASSERT_TRUE(WaitUntil([&] { return session->WorkersRunning() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  session->Close(std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  const int calls = reporter->calls();
  std::weak_ptr<LauncherSession> weak = session;
  session.reset();
  // The stop ends the sign-in; its session goes with it.
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }, 10000));
  EXPECT_EQ(reporter->calls(), calls);
}

// Remembers the update's views and its end, in the order they came.
class UpdateEndReporter : public CountingReporter {
 public:
  void OnProgress(const ProgressView& view) override {
    std::lock_guard lock(m_mutex);
    m_events.push_back("view " + view.status);
  }
  void OnUpdateEnded(UpdateOutcome outcome, const std::string& status) override {
    std::lock_guard lock(m_mutex);
    m_events.push_back("end " + std::to_string(static_cast<int>(outcome)) + " " + status);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_events;
};

// The window's update pass tells its end once, how it ended and with the
// status line its last view showed, after that view.
TEST_F(SessionTest, TheUpdatePassTellsItsEndOnceAfterItsLastView) {
  const struct {
    const char* name;
    bool damaged;  // the patch arrives damaged
    UpdateOutcome outcome;
  } rows[] = {
      {"up to date", false, UpdateOutcome::UpToDate},
      {"failed", true, UpdateOutcome::Failed},
  };
  test::Site site(m_dir / "site");
  site.Write("Thaldris.ver", "0.1.0053\n0.1.0054\n");
  site.Patch("0.1.0054", {{"Data/game.ver", "0.1.0054\n"}, {"Data/p.pak", test::TestBytes(100000, 54)}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_dir.Write("game/Data/game.ver", "0.1.0053\n");
    if (row.damaged) m_server->Control("fault?path=/ThaldrisLoader/Beta/Thaldris_0.1.0054&corrupt=1&times=100");
    auto reporter = std::make_shared<UpdateEndReporter>();
    auto session = Open(reporter);
    session->Start();
    ASSERT_TRUE(WaitUntil([&] {
      const auto e = reporter->events();
      return !e.empty() && e.back().rfind("end ", 0) == 0;
    }, 60000));
    session->Close();
    const std::vector<std::string> events = reporter->events();
    ASSERT_GE(events.size(), 2u);
    const std::string& lastView = events[events.size() - 2];
    ASSERT_EQ(lastView.rfind("view ", 0), 0u) << lastView;
    EXPECT_EQ(events.back(), "end " + std::to_string(static_cast<int>(row.outcome)) + " " + lastView.substr(5));
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const std::string& e) { return e.rfind("end ", 0) == 0; }),
              1);
  }
}

TEST(ProgressLines, FormatAndRead) {
  ProgressLine line;
  line.status = "Загружается обновление (0.1.0051) \"x\"\n";
  line.shown = true;
  line.position = 3;
  line.range = 100;
  line.done = 5000000000LL;
  line.total = 6000000000LL;
  const std::string text = FormatProgressLine(line);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto back = ParseProgressLine(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, line.status);
  EXPECT_EQ(back->shown, true);
  EXPECT_EQ(back->position, 3);
  EXPECT_EQ(back->done, 5000000000LL);
  EXPECT_FALSE(back->result);

  // Bytes that are no UTF-8 never break the line.
  ProgressLine broken;
  broken.status = std::string("a\xff" "b");
  EXPECT_TRUE(ParseProgressLine(FormatProgressLine(broken)));

  struct Case {
    const char* text;
    bool read;
  };
  for (const Case c : {Case{R"({"result": 0})", true},
                       Case{R"({"status": "x", "future": [1, 2]})", true},  // unknown keys are left alone
                       Case{R"({})", true},
                       Case{R"([1, 2])", false},
                       Case{R"("status")", false},
                       Case{R"({"status": 5})", false},
                       Case{R"({"position": -1})", false},
                       Case{R"({"position": 1e3})", false},
                       Case{R"({"range": 99999999999})", false},
                       Case{R"({"shown": "yes"})", false},
                       Case{R"({"status": "x")", false},
                       Case{"", false}})
    EXPECT_EQ(ParseProgressLine(c.text).has_value(), c.read) << c.text;
}

// The command line the elevator is given: the cap only when there is one,
// as bytes a second, which kilnar-cli update --limit-rate takes back.
TEST(ElevatedUpdate, CommandLine) {
  struct Case {
    long long cap;
    std::vector<std::string> args;
  };
  const std::vector<std::string> base{"/usr/bin/kilnar-cli", "-C", "/games/Thaldris", "update", "--progress=json"};
  const auto with = [&](std::initializer_list<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more);
    return args;
  };
  const Case cases[] = {
      {0, base},
      {-1, base},
      {1, with({"--limit-rate", "1"})},
      {262144, with({"--limit-rate", "262144"})},
      {1LL << 53, with({"--limit-rate", "9007199254740992"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    const auto args = ElevatedArguments({"/usr/bin/pkexec", "/usr/bin/kilnar-cli", "game", c.cap}, "/games/Thaldris");
    EXPECT_EQ(args, c.args);
    if (c.cap > 0) {
      EXPECT_EQ(ParseRate(args.back()), c.cap);  // what the elevated run reads back
    }
  }
}

// pkexec clears the environment: the player's language goes on the command
// line, before the game folder; Russian adds nothing.
TEST(ElevatedUpdate, ArgumentsCarryTheLanguage) {
  ElevatedUpdate job{"/usr/bin/pkexec", "/usr/bin/kilnar-cli", "game", 0, Language::English};
  EXPECT_EQ(ElevatedArguments(job, "/games/Thaldris"),
            (std::vector<std::string>{"/usr/bin/kilnar-cli", "--lang=en", "-C", "/games/Thaldris", "update",
                                      "--progress=json"}));
  job.language = Language::Russian;
  EXPECT_EQ(ElevatedArguments(job, "/games/Thaldris"),
            (std::vector<std::string>{"/usr/bin/kilnar-cli", "-C", "/games/Thaldris", "update", "--progress=json"}));
}

// The elevated update's plumbing with stand-ins: what it runs, that it reads
// every line, and that a stop ends it without waiting for the child.
TEST(ElevatedUpdate, RunsTheCliAndReadsItsLines) {
  test::TempDir dir;
  const std::string asked = (dir / "asked").string();
  dir.Write("elevator", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + asked + "'\nexec \"$@\"\n");
  dir.Write("cli", "#!/bin/sh\necho '{\"status\": \"one\"}'\necho 'noise'\necho '{\"position\": 7, \"range\": 100}'\n"
                   "echo '{\"result\": 1}'\nexit 1\n");
  dir.Write("slow-cli", "#!/bin/sh\nwhile :; do echo '{\"status\": \"busy\"}'; sleep 0.1; done\n");
  for (const char* f : {"elevator", "cli", "slow-cli"}) fs::permissions(dir / f, fs::perms::owner_all);
  fs::create_directories(dir / "game");

  std::vector<ProgressLine> lines;
  ElevatedResult result = RunElevatedUpdate({(dir / "elevator").string(), (dir / "cli").string(), (dir / "game").string()},
                                            [&](const ProgressLine& l) { lines.push_back(l); }, {});
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 1);
  ASSERT_EQ(lines.size(), 3u);  // the noise is dropped
  EXPECT_EQ(lines[0].status, "one");
  EXPECT_EQ(lines[1].position, 7);
  EXPECT_EQ(lines[2].result, 1);
  EXPECT_EQ(test::ReadFile(asked), (dir / "cli").string() + "\n-C\n" + fs::canonical(dir / "game").string() +
                                       "\nupdate\n--progress=json\n");

  // The player's cap goes with it: the elevated run reads no store of theirs.
  ElevatedUpdate capped{(dir / "elevator").string(), (dir / "cli").string(), (dir / "game").string(), 262144};
  result = RunElevatedUpdate(capped, [](const ProgressLine&) {}, {});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(test::ReadFile(asked), (dir / "cli").string() + "\n-C\n" + fs::canonical(dir / "game").string() +
                                       "\nupdate\n--progress=json\n--limit-rate\n262144\n");

  // Relative paths are refused before anything runs.
  EXPECT_FALSE(RunElevatedUpdate({"pkexec", (dir / "cli").string(), (dir / "game").string()}, [](auto&) {}, {}).started);

  int seen = 0;
  const auto before = std::chrono::steady_clock::now();
  result = RunElevatedUpdate({(dir / "elevator").string(), (dir / "slow-cli").string(), (dir / "game").string()},
                             [&](const ProgressLine&) { ++seen; }, [&] { return seen >= 3; });
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_NE(result.exitCode, 0);  // ended by the closed pipe
}

}  // namespace
}  // namespace kilnar
