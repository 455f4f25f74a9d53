// The account service from the launcher's side, against the dev server.

#include "account/sign_in.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>

#include "account/ping.h"
#include "account/saved_login.h"
#include "app/exit_codes.h"
#include "crypto/digest.h"
#include "launch/launch_game.h"
#include "store/settings_store.h"
#include "support/dev_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

using test::RecordingAccountReporter;

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir.Write("machine-id", "0123abcd456789ef0123456789abcdef\n");
    setenv("KILNAR_MACHINE_ID_FILE", (m_dir / "machine-id").c_str(), 1);
    m_dir.Write("site/accounts.txt", "account demo " + TextMd5Hex("thaldris") + "\n" +
                                         "account a&b=c%d " + TextMd5Hex("x y") + "\n" +
                                         "portal 42 tok demo thaldris\n" + "portal 43 tok a:b pw\n");
  }
  void TearDown() override { unsetenv("KILNAR_MACHINE_ID_FILE"); }
  test::DevServer& server() {
    if (!m_server) m_server = std::make_unique<test::DevServer>((m_dir / "site").string());
    return *m_server;
  }
  AccountContext Context(const std::string& web = "") {
    return AccountContext{m_state, m_reporter, m_store, web.empty() ? server().Url() : web, "http://forum.example",
                          "10.0.0.1"};
  }
  void Fields(const std::string& login, const std::string& password) {
    m_state.Update([&](AccountFields& f) {
      f.login = login;
      f.password = password;
    });
  }

  test::TempDir m_dir;
  std::unique_ptr<test::DevServer> m_server;
  AccountState m_state;
  RecordingAccountReporter m_reporter;
  SettingsStore m_store{(m_dir / "settings.sqlite3").string(), ""};
};

TEST_F(AccountTest, AcceptedSignInRemembersTheLogin) {
  Fields("demo", "thaldris");
  m_state.Update([](AccountFields& f) {
    f.storePassword = true;
    f.gameReady = true;
  });
  AccountContext ctx = Context();
  EXPECT_TRUE(SignIn(ctx, true));
  const auto f = m_state.Snapshot();
  EXPECT_TRUE(f.loggedIn);
  EXPECT_EQ(f.server, "127.0.0.1");
  EXPECT_EQ(m_reporter.Of("button").back(), "Сменить аккаунт");
  EXPECT_EQ(m_reporter.Of("play").size(), 1u);
  EXPECT_EQ(m_reporter.Of("refresh").size(), 1u);
  EXPECT_TRUE(m_reporter.Of("box").empty());
  EXPECT_FALSE(m_state.SignInBusy());
  const SavedLogin saved = LoadSavedLogin(m_store);
  EXPECT_EQ(saved.login, "demo");
  EXPECT_EQ(saved.password, "thaldris");
}

TEST_F(AccountTest, RefusedSignIn) {
  Fields("demo", "wrong");
  m_state.Update([](AccountFields& f) { f.loggedIn = true; });
  AccountContext ctx = Context();
  EXPECT_FALSE(SignIn(ctx, true));
  EXPECT_FALSE(m_state.Snapshot().loggedIn);  // a refusal also signs out
  EXPECT_EQ(m_reporter.Of("box"), std::vector<std::string>{"Ошибка авторизации: Неверный логин/пароль"});
  EXPECT_EQ(m_reporter.Of("status").back(), "Ошибка авторизации");
  // At start-up (no report) the same refusal shows no box.
  RecordingAccountReporter quiet;
  AccountContext startup{m_state, quiet, m_store, server().Url(), "", "10.0.0.1"};
  EXPECT_FALSE(SignIn(startup, false));
  EXPECT_TRUE(quiet.Of("box").empty());
}

TEST_F(AccountTest, EmptyLoginIsAlwaysRefused) {
  Fields("", "thaldris");
  AccountContext ctx = Context();
  EXPECT_FALSE(SignIn(ctx, false));
  EXPECT_FALSE(m_state.Snapshot().loggedIn);
}

TEST_F(AccountTest, LoginWithUrlCharactersReachesTheServerIntact) {
  Fields("a&b=c%d", "x y");
  AccountContext ctx = Context();
  EXPECT_TRUE(SignIn(ctx, false));
}

TEST_F(AccountTest, PortalSignIn) {
  struct Case {
    const char* id;
    const char* login;
    const char* password;
  };
  for (const Case c : {Case{"42", "demo", "thaldris"}, Case{"43", "a:b", "pw"}}) {
    AccountState state;
    state.Update([&](AccountFields& f) {
      f.portalPersonId = c.id;
      f.portalToken = "tok";
    });
    AccountContext ctx{state, m_reporter, m_store, server().Url(), "", "10.0.0.1"};
    EXPECT_TRUE(SignIn(ctx, false)) << c.id;
    const auto f = state.Snapshot();
    EXPECT_EQ(f.login, c.login);
    EXPECT_EQ(f.password, c.password);
    EXPECT_EQ(f.server, "10.0.0.1");  // always the main game server
  }
  EXPECT_TRUE(m_store.ListStored().empty());  // a portal sign-in remembers nothing
}

TEST_F(AccountTest, ServerDownAtFirstThenUp) {
  const int port = test::FreePort();
  Fields("demo", "thaldris");
  AccountContext ctx = Context("http://127.0.0.1:" + std::to_string(port));
  ctx.retryPauseMs = 200;
  bool accepted = false;
  std::thread signIn([&] { accepted = SignIn(ctx, false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(m_state.SignInBusy());
  EXPECT_TRUE(m_reporter.Of("refresh").empty());  // no refresh until an answer came
  test::DevServer late((m_dir / "site").string(), "", port);
  signIn.join();
  EXPECT_TRUE(accepted);
  EXPECT_NE(m_reporter.Of("status").front(), "");
  EXPECT_EQ(m_reporter.Of("status").front(), "Ошибка соединения...");
}

// The start-up sign-in is slow to answer; the player signs in on the page
// meanwhile with other values. The answer that arrives last decides.
TEST_F(AccountTest, TwoSignInsTheLastAnswerDecides) {
  server().Control("fault?path=/account/login.php&stall=1&times=1");
  Fields("demo", "thaldris");
  AccountContext ctx = Context();
  bool first = false;
  std::thread slow([&] { first = SignIn(ctx, false); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Fields("demo", "wrong");
  EXPECT_FALSE(SignIn(ctx, false));  // answered at once: refused
  EXPECT_TRUE(m_state.SignInBusy());  // the slow one still runs
  slow.join();
  EXPECT_TRUE(first);
  const auto f = m_state.Snapshot();
  EXPECT_TRUE(f.loggedIn);
  EXPECT_EQ(f.password, "thaldris");  // the accepted answer's own account
  EXPECT_FALSE(m_state.SignInBusy());
}

TEST_F(AccountTest, UnreachableSignInGivesUpWhenClosing) {
  Fields("demo", "thaldris");
  AccountContext ctx = Context("http://127.0.0.1:" + std::to_string(test::FreePort()));
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_reporter.m_closing = true;
  });
  EXPECT_FALSE(SignIn(ctx, false));
  closer.join();
  EXPECT_FALSE(m_state.SignInBusy());
}

TEST_F(AccountTest, CreateAccount) {
  AccountContext ctx = Context();
  Fields("new@thaldris.example", "");
  EXPECT_TRUE(CreateAccount(ctx));
  EXPECT_FALSE(m_state.Snapshot().password.empty());
  EXPECT_TRUE(SignIn(ctx, true));

  Fields("demo", "");
  EXPECT_FALSE(CreateAccount(ctx));
  Fields("not-an-address", "");
  EXPECT_FALSE(CreateAccount(ctx));
  EXPECT_EQ(m_reporter.Of("box"), (std::vector<std::string>{"Kilnar: Этот адрес электронной почты уже используется...",
                                                             "Kilnar: Ошибка при создании аккаунта."}));
  AccountContext down = Context("http://127.0.0.1:" + std::to_string(test::FreePort()));
  EXPECT_FALSE(CreateAccount(down));
  EXPECT_EQ(m_reporter.Of("box").back(), "Kilnar: Ошибка соединения...");
}

TEST_F(AccountTest, PasswordRequestOutcomes) {
  AccountContext ctx = Context();
  EXPECT_EQ(RequestPassword(ctx, "demo"), PasswordRequestResult::Sent);
  EXPECT_EQ(RequestPassword(ctx, "ghost@thaldris.example"), PasswordRequestResult::NoSuchAccount);
  EXPECT_EQ(RequestPassword(ctx, ""), PasswordRequestResult::Refused);
  AccountContext down = Context("http://127.0.0.1:" + std::to_string(test::FreePort()));
  EXPECT_EQ(RequestPassword(down, "demo"), PasswordRequestResult::NoConnection);
}

TEST_F(AccountTest, RememberedLoginAcrossProcessesAndMachines) {
  test::ProcessOptions options;
  options.env = {{"KILNAR_WEB_SERVER", server().Url()},
                 {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                 {"KILNAR_MACHINE_ID_FILE", (m_dir / "machine-id").string()}};
  options.stdinText = "Пароль с пробелом & знаками!\n";
  // The server does not know that password: remembering happens only after an
  // accepted sign-in, so register it first.
  m_dir.Write("site/accounts.txt", "account demo " + TextMd5Hex("\xCF\xE0\xF0\xEE\xEB\xFC \xF1 \xEF\xF0\xEE\xE1\xE5\xEB\xEE\xEC & \xE7\xED\xE0\xEA\xE0\xEC\xE8!") + "\n");
  m_server.reset();
  options.env["KILNAR_WEB_SERVER"] = server().Url();
  const auto signedIn =
      test::RunProcess({test::CliPath(), "-C", m_dir.str(), "sign-in", "--login", "demo", "--remember"}, options);
  ASSERT_EQ(signedIn.exitCode, 0) << signedIn.out << signedIn.err;
  EXPECT_EQ(signedIn.out, "127.0.0.1\n");

  SettingsStore store((m_dir / "config/Dravenholt/Thaldris/settings.sqlite3").string(), "");
  EXPECT_EQ(LoadSavedLogin(store).password, "Пароль с пробелом & знаками!");
  m_dir.Write("machine-id", "ffffabcd456789ef0123456789abcdef\n");
  EXPECT_EQ(LoadSavedLogin(store).password, "");

  options.stdinText = "wrong\n";
  const auto refused = test::RunProcess({test::CliPath(), "-C", m_dir.str(), "sign-in", "--login", "demo"}, options);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "Неверный логин/пароль\n");
}

// kilnar-cli tells the player in the language the environment asks for,
// whatever locales the machine has generated, and exits as it always did.
TEST_F(AccountTest, RefusedSignInInThePlayersLanguage) {
  const std::optional<std::string> unset;
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> env;
    const char* out;
  } cases[] = {
      {"nothing asks: Russian", {}, "Неверный логин/пароль\n"},
      {"KILNAR_LANG=en", {{"KILNAR_LANG", "en"}}, "Wrong login/password\n"},
      {"LANG=en_US.UTF-8, not generated here", {{"LANG", "en_US.UTF-8"}}, "Wrong login/password\n"},
      {"LANGUAGE under the C locale", {{"LANGUAGE", "en_GB:ru"}, {"LC_ALL", "C"}}, "Wrong login/password\n"},
      {"KILNAR_LANG=ru over an English locale", {{"KILNAR_LANG", "ru"}, {"LANG", "en_US.UTF-8"}},
       "Неверный логин/пароль\n"},
      {"LC_ALL Russian over LANG English", {{"LC_ALL", "ru_RU.UTF-8"}, {"LANG", "en_US.UTF-8"}},
       "Неверный логин/пароль\n"},
  };
  for (const auto& c : cases) {
    test::ProcessOptions options;
    options.env = {{"KILNAR_WEB_SERVER", server().Url()},
                   {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                   {"KILNAR_MACHINE_ID_FILE", (m_dir / "machine-id").string()},
                   {"KILNAR_LANG", unset},
                   {"LANGUAGE", unset},
                   {"LC_ALL", unset},
                   {"LC_MESSAGES", unset},
                   {"LANG", unset}};
    for (const auto& [name, value] : c.env) options.env[name] = value;
    options.stdinText = "wrong\n";
    const auto refused = test::RunProcess({test::CliPath(), "-C", m_dir.str(), "sign-in", "--login", "demo"}, options);
    EXPECT_EQ(refused.exitCode, 1) << c.name << ": " << refused.err;
    EXPECT_EQ(refused.out, c.out) << c.name;
  }
  // By the command line, as the elevated update is told (pkexec clears the
  // environment); a language it does not have is a usage error.
  test::ProcessOptions options;
  options.env = {{"KILNAR_WEB_SERVER", server().Url()}, {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                 {"KILNAR_MACHINE_ID_FILE", (m_dir / "machine-id").string()}, {"KILNAR_LANG", "ru"}};
  options.stdinText = "wrong\n";
  const auto english =
      test::RunProcess({test::CliPath(), "--lang=en", "-C", m_dir.str(), "sign-in", "--login", "demo"}, options);
  EXPECT_EQ(english.exitCode, 1) << english.err;
  EXPECT_EQ(english.out, "Wrong login/password\n");
  const auto unknown =
      test::RunProcess({test::CliPath(), "--lang", "fr", "-C", m_dir.str(), "sign-in", "--login", "demo"}, options);
  EXPECT_EQ(unknown.exitCode, kExitUsage) << unknown.err;
  EXPECT_EQ(unknown.out, "");
}

TEST(Ping, Loopback) {
  const int ms = PingGameServer("127.0.0.1");
  if (::geteuid() == 0) EXPECT_GE(ms, 0);
  else EXPECT_GE(ms, -1);
  EXPECT_LE(ms, 100);
  EXPECT_EQ(PingGameServer("no-such-host.invalid"), ::geteuid() == 0 ? 0 : ms < 0 ? -1 : 0);
}

TEST(Launch, CommandLineTable) {
  AccountFields f;
  f.login = "demo";
  f.password = "pw";
  f.server = "10.0.0.1";
  test::TempDir dir;
  std::filesystem::create_directories(dir / "Bin64");
  auto x64 = BuildGameCommand(dir.str(), f, "x86_64");
  EXPECT_EQ(x64.workingDir, dir.str() + "/Bin64");
  EXPECT_EQ(x64.executable, dir.str() + "/Bin64/thaldris.x64");
  EXPECT_EQ(x64.args, (std::vector<std::string>{"-u:demo", "-p:pw", "-server:10.0.0.1"}));
  f.admin = f.op = true;
  EXPECT_EQ(BuildGameCommand(dir.str(), f, "x86_64").args.back(), "-operator");
  EXPECT_EQ(BuildGameCommand(dir.str(), f, "x86_64").args.size(), 5u);
  f.admin = false;
  EXPECT_EQ(BuildGameCommand(dir.str(), f, "x86_64").args[3], "-operator");
  const auto arm = BuildGameCommand(dir.str(), f, "aarch64");
  EXPECT_EQ(arm.executable, dir.str() + "/thaldris.x32");
  EXPECT_EQ(arm.workingDir, dir.str());
  std::filesystem::remove(dir / "Bin64");
  EXPECT_EQ(BuildGameCommand(dir.str(), f, "x86_64").executable, dir.str() + "/thaldris.x64");
  f.login = "Ж";
  EXPECT_EQ(BuildGameCommand(dir.str(), f, "x86_64").args[0], "-u:\xC6");  // the peers' code page
}

TEST(Launch, StartsTheStubGameOnlyWhenSignedInAndReady) {
  test::TempDir dir;
  const std::string record = (dir / "record").string();
  const std::string bin = MachineArchitecture() == "x86_64" ? "Bin64/thaldris.x64" : "thaldris.x32";
  dir.Write(bin, "#!/bin/sh\npwd > '" + record + "'\nfor a in \"$@\"; do echo \"$a\" >> '" + record + "'; done\n");
  std::filesystem::permissions(dir / bin, std::filesystem::perms::owner_all);
  AccountFields f;
  f.login = "demo";
  f.password = "p w";
  f.server = "10.0.0.1";
  f.op = true;
  EXPECT_FALSE(LaunchGame(dir.str(), f));  // neither signed in nor ready
  f.loggedIn = true;
  EXPECT_FALSE(LaunchGame(dir.str(), f));  // not ready
  f.gameReady = true;
  bool started = false;
  EXPECT_TRUE(LaunchGame(dir.str(), f, &started));
  EXPECT_TRUE(started);
  for (int i = 0; i < 100 && test::ReadFile(record).find("-operator") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string where = MachineArchitecture() == "x86_64" ? (dir / "Bin64").string() : dir.str();
  EXPECT_EQ(test::ReadFile(record), where + "\n-u:demo\n-p:p w\n-server:10.0.0.1\n-operator\n");
  // Deleted game: nothing starts, and the launcher still quits.
  std::filesystem::remove(dir / bin);
  EXPECT_TRUE(LaunchGame(dir.str(), f, &started));
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace kilnar
