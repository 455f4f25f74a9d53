/*
 * Runs the built command-line tool as a child process against a per-test game folder and config
 * home, and checks its exit code, standard output and standard error for settings get, set and
 * list, version, usage errors and deployment errors. Every test gets a fresh TempDir, so each one
 * starts with an empty settings database. SetUp must create the game folder before any call,
 * because a -C folder that does not exist is itself a usage error.
 */
#include <gtest/gtest.h>

#include "support/dev_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

class CliTest : public ::testing::Test {
 protected:
  // Takes args and env by value, so prepending the binary and "-C <game>" leaves the caller's
  // lists alone. emplace does not replace an existing key, so an XDG_CONFIG_HOME the caller passed
  // wins over the default config folder. SetFailsWhenTheValueIsNotStored relies on this.
  test::ProcessResult Cli(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), {test::CliPath(), "-C", (m_dir / "game").string()});
    env.emplace("XDG_CONFIG_HOME", (m_dir / "config").string());
    test::ProcessOptions options;
    options.env = env;
    return test::RunProcess(args, options);
  }

  void SetUp() override { std::filesystem::create_directories(m_dir / "game"); }

  test::TempDir m_dir;
};

// Section and key are matched without regard to case: the value set as Video/Window is read back
// as video/WINDOW.
TEST_F(CliTest, SetThenGetIgnoresCase) {
  EXPECT_EQ(Cli({"settings", "set", "Video", "Window", "1"}).exitCode, 0);
  const auto got = Cli({"settings", "get", "video", "WINDOW"});
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.out, "1\n");
}

// A key present only in Data/Config/cfg.ini is read from that file. Once set, the store's value
// wins over the file's.
TEST_F(CliTest, FileValueUntilTheStoreShadowsIt) {
  m_dir.Write("game/Data/Config/cfg.ini", "[Audio]\nMusic=70\n");
  EXPECT_EQ(Cli({"settings", "get", "Audio", "Music"}).out, "70\n");
  EXPECT_EQ(Cli({"settings", "set", "Audio", "Music", "30"}).exitCode, 0);
  EXPECT_EQ(Cli({"settings", "get", "Audio", "Music"}).out, "30\n");
}

// An absent key is not an error: exit 0 and nothing printed.
TEST_F(CliTest, MissingKeyPrintsNothing) {
  const auto got = Cli({"settings", "get", "Audio", "Nothing"});
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.out, "");
}

// The third character of the name comes back as '?', so stored text passes through a character set
// that cannot hold it. The list comes out as Big before Mode, not in the order the keys were set.
TEST_F(CliTest, TextsAndList) {
  EXPECT_EQ(Cli({"settings", "set", "Login", "Name", "Жа中"}).exitCode, 0);
  EXPECT_EQ(Cli({"settings", "set", "--text", "Video", "Mode", "42"}).exitCode, 0);
  EXPECT_EQ(Cli({"settings", "set", "Video", "Big", "99999999999"}).exitCode, 0);  // too big: a text
  EXPECT_EQ(Cli({"settings", "get", "login", "name"}).out, "Жа?\n");
  EXPECT_EQ(Cli({"settings", "list"}).out, "Login/Name=Жа?\nVideo/Big=99999999999\nVideo/Mode=42\n");
}

// A value that was not stored is a failure the caller sees: exit 1 with the
// reason on standard error, and whatever stood in the way left as it was.
TEST_F(CliTest, SetFailsWhenTheValueIsNotStored) {
  struct Case {
    const char* name;
    const char* configHome;  // XDG_CONFIG_HOME, under the test's folder
    const char* inTheWay;    // a folder there, or a file when it has content
    const char* content;
  };
  const Case cases[] = {
      {"the config home is a file", "home-file", "home-file", "not a folder\n"},
      {"the database is a folder", "config", "config/Dravenholt/Thaldris/settings.sqlite3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with content puts a file in the way; an empty one puts a folder there.
    if (*c.content != '\0')
      m_dir.Write(c.inTheWay, c.content);
    else
      std::filesystem::create_directories(m_dir / c.inTheWay);
    const std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", (m_dir / c.configHome).string()}};
    const auto set = Cli({"settings", "set", "Video", "Window", "1"}, env);
    EXPECT_EQ(set.exitCode, 1);
    EXPECT_NE(set.err.find("Video/Window not stored"), std::string::npos) << set.err;
    EXPECT_EQ(Cli({"settings", "set", "--text", "Login", "Name", "demo"}, env).exitCode, 1);
    // A failed set must not leave a readable value behind.
    EXPECT_EQ(Cli({"settings", "get", "Video", "Window"}, env).out, "");
    // An empty list would read as an empty store.
    const auto list = Cli({"settings", "list"}, env);
    EXPECT_EQ(list.exitCode, 1);
    EXPECT_EQ(list.out, "");
    // Whatever stood in the way is left untouched: the file keeps its text, and the folder stays
    // empty.
    if (*c.content != '\0') {
      EXPECT_EQ(test::ReadFile(m_dir / c.inTheWay), c.content);
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(m_dir / c.inTheWay));
    }
  }
}

TEST_F(CliTest, Version) {
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  const auto got = Cli({"version"});
  EXPECT_EQ(got.exitCode, 0);
  EXPECT_EQ(got.out, "launcher: 1.0.0.1\ngame: 0.1.0051\n");
}

// Each bad command line must exit 64 with something on standard error. Each help form must exit 0
// and print "usage" on standard output.
TEST_F(CliTest, UsageErrorsExit64AndHelpExits0) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"nonsense"},
      {"--bogus"},
      {"settings"},
      {"settings", "get", "Video"},
      {"settings", "set", "Video", "Window"},
      {"settings", "frob"},
      {"version", "extra"},
  };
  for (const auto& args : bad) {
    const auto got = Cli(args);
    EXPECT_EQ(got.exitCode, 64) << ::testing::PrintToString(args);
    EXPECT_FALSE(got.err.empty());
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"settings", "--help"}, {"version", "--help"}}) {
    const auto got = Cli(args);
    EXPECT_EQ(got.exitCode, 0);
    EXPECT_NE(got.out.find("usage"), std::string::npos);
  }
  // Calls RunProcess directly, so -C names a folder that was never created.
  const auto noFolder = test::RunProcess({test::CliPath(), "-C", (m_dir / "nowhere").string(), "version"});
  EXPECT_EQ(noFolder.exitCode, 64);
}

// A deployment variable that fails to parse gives exit 78, and the error names the variable.
TEST_F(CliTest, MalformedDeploymentNamesTheVariable) {
  const auto got = Cli({"version"}, {{"KILNAR_WEB_SERVER", "not a url"}});
  EXPECT_EQ(got.exitCode, 78);
  EXPECT_NE(got.err.find("KILNAR_WEB_SERVER"), std::string::npos);
}

// With XDG_CONFIG_HOME given as nullopt and HOME pointed into the test folder, the settings
// database lands under HOME/.config.
TEST_F(CliTest, HomeDecidesWhereStateLivesWithoutXdg) {
  test::ProcessOptions options;
  options.env = {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", (m_dir / "home").string()}};
  EXPECT_EQ(test::RunProcess({test::CliPath(), "settings", "set", "A", "B", "1"}, options).exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(m_dir / "home/.config/Dravenholt/Thaldris/settings.sqlite3"));
}

}  // namespace
}  // namespace kilnar
