// Hostile input, one table per source: archives, server answers, page URLs.
// Each case: a clear failure or a bounded result, no crash, nothing written
// where it should not be.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "account/account_answers.h"
#include "account/sign_in.h"
#include "app/deployment.h"
#include "net/http_client.h"
#include "page/page_commands.h"
#include "store/settings_store.h"
#include "support/archives.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"
#include "update/extract.h"
#include "platform/update_lock.h"
#include "update/update_thread.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// A small archive that unpacks to far more than the folder can take.
TEST(HostileArchives, BombOnASmallFilesystem) {
  test::TempDir dir;
  fs::create_directories(dir / "small");
  if (::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=2m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  const auto archive = test::SevenZip((dir / "bomb.7z").string(), {{"Data/zeros.bin", std::string(64 << 20, '\0')}},
                                      {"-m0=lzma2", "-mx=9"});
  EXPECT_LT(fs::file_size(archive), 64u * 1024);
  fs::create_directories(dir / "small/game");
  const auto result = ExtractArchive(archive, (dir / "small/game").string());
  EXPECT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("cannot write"), std::string::npos) << result.error().message;
  // No partial file under the entry's name, no temporary left.
  EXPECT_FALSE(fs::exists(dir / "small/game/Data/zeros.bin"));
  for (const auto& e : fs::recursive_directory_iterator(dir / "small/game"))
    EXPECT_TRUE(e.is_directory()) << e.path();
  ::umount((dir / "small").c_str());
}

TEST(HostileArchives, DeclaredSizesThatLie) {
  test::TempDir dir;
  fs::create_directories(dir / "game");
  const auto archive = test::SevenZip((dir / "a.7z").string(), {{"a.bin", std::string(100000, 'x')}}, {"-m0=copy"});
  std::string bytes = test::ReadFile(archive);
  // Cut the data short of what the headers declare.
  std::ofstream((dir / "short.7z"), std::ios::binary) << bytes.substr(0, 32) + bytes.substr(32 + 50000);
  const auto result = ExtractArchive((dir / "short.7z").string(), (dir / "game").string());
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(fs::exists(dir / "game/a.bin"));
}

// Found by the fuzzer: headers that declare sizes of terabytes or gigabytes.
// libarchive asks for the memory, cannot have it or finds the archive short,
// and the archive fails cleanly.
TEST(HostileArchives, HugeDeclaredSizes) {
  for (const char* fixture : {"huge-declared-size.7z", "huge-calloc.7z"}) {
    SCOPED_TRACE(fixture);
    test::TempDir dir;
    fs::create_directories(dir / "game");
    const auto result =
        ExtractArchive(test::SourceDir() + "/tests/hostile/fixtures/" + fixture, (dir / "game").string());
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message.empty());
    EXPECT_TRUE(fs::is_empty(dir / "game"));
  }
}

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir.Write("site/accounts.txt", "");
    m_server = std::make_unique<test::DevServer>((m_dir / "site").string());
  }
  void Answer(const std::string& path, const std::string& bytes) {
    m_server->Control("fault?path=" + path + "&answer_hex=" + Hex(bytes));
  }
  test::TempDir m_dir;
  std::unique_ptr<test::DevServer> m_server;
};

TEST_F(HostileServerTest, AccountAnswers) {
  const std::string junk = std::string("\x01\xff\x00\x80junk", 8) + std::string(300, '\x9c');
  struct Case {
    const char* name;
    std::string path;
    std::string answer;
    bool portal;
    bool accepted;
  };
  const Case cases[] = {
      {"over-long plain answer", "/account/login.php", "success:" + std::string(10000, 'a'), false, true},
      {"binary plain answer", "/account/login.php", junk, false, true},
      {"portal answer without colons", "/account/loginMailru.php", "no colons here", true, false},
      {"over-long portal answer", "/account/loginMailru.php", "ok:" + std::string(5000, 'l') + ":pw", true, false},
      {"binary portal answer", "/account/loginMailru.php", junk, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.path, c.answer);
    AccountState state;
    state.Update([&](AccountFields& f) {
      f.login = "demo";
      f.password = "pw";
      if (c.portal) {
        f.portalPersonId = "1";
        f.portalToken = "t";
      }
    });
    test::RecordingAccountReporter reporter;
    SettingsStore store((m_dir / "settings.sqlite3").string(), "");
    AccountContext ctx{state, reporter, store, m_server->Url(), "", "10.0.0.1"};
    EXPECT_EQ(SignIn(ctx, false), c.accepted);
    const AccountFields f = state.Snapshot();
    EXPECT_TRUE(FitsAccountField(f.server));
    EXPECT_TRUE(FitsAccountField(f.login));
    EXPECT_TRUE(FitsAccountField(f.password));
    if (c.accepted && c.answer.size() > 135) {
      EXPECT_EQ(f.server, "10.0.0.1");  // no address that fits: the main server
    }
  }
  Answer("/account/createaccount.php", "created" + std::string(10000, 'p'));
  EXPECT_EQ(ReadCreateAccountAnswer("created" + std::string(10000, 'p')).kind, CreateAnswer::Kind::Failed);
  Answer("/account/getpassword.php", junk);
  AccountState state;
  test::RecordingAccountReporter reporter;
  SettingsStore store((m_dir / "settings.sqlite3").string(), "");
  AccountContext ctx{state, reporter, store, m_server->Url(), "", "10.0.0.1"};
  EXPECT_EQ(RequestPassword(ctx, "a@b.c"), PasswordRequestResult::Sent);
}

TEST_F(HostileServerTest, HugeVersionFiles) {
  // A 1 MB "Kilnar.ver" and a 10 MB version list: read up to the buffer only.
  m_dir.Write("site/ThaldrisLoader/Beta/Kilnar.ver", std::string(1 << 20, '9'));
  std::string list = "0.1.0050\n0.1.0051\n";
  list += std::string(10 << 20, 'x');
  m_dir.Write("site/ThaldrisLoader/Beta/Thaldris.ver", list);
  const auto launcher = FetchText(m_server->Url("/ThaldrisLoader/Beta/Kilnar.ver"), kTextCapacity);
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->size(), kTextCapacity - 1);
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  test::RecordingReporter reporter;
  UpdateContext ctx;
  ctx.gameDir = (m_dir / "game").string();
  ctx.webServer = m_server->Url();
  ctx.launcherVersion = "1.0.0.1";
  ctx.gameVersion = "0.1.0051";
  ctx.reporter = &reporter;
  // The over-long launcher version names no archive: the old launcher stays;
  // the list's candidate after 0.1.0051 is cut at the buffer and refused.
  const UpdateOutcome outcome = UpdateThreadProc(ctx);
  EXPECT_EQ(outcome, UpdateOutcome::Failed);
  EXPECT_FALSE(fs::exists(m_dir / "game/Patch/Kilnar.bak"));
  // Nothing but the update lock, which stays for the next pass.
  for (const auto& e : fs::recursive_directory_iterator(m_dir / "game"))
    EXPECT_TRUE(e.is_directory() || e.path().filename() == "game.ver" ||
                e.path().filename() == kUpdateLockFileName)
        << e.path();
}

TEST(HostilePageUrls, Table) {
  Deployment d;
  d.webServer = "http://127.0.0.1:8080";
  d.vkWidgetPrefix = "https://vk.com/widget";
  const std::string own = d.webServer + "/ThaldrisLoader/index2.html";
  const std::string big(10240, 'v');
  struct Case {
    std::string url;
    PageCommand command;
  };
  const Case cases[] = {
      // The own page is judged by the parsed origin and path: the same text
      // inside a foreign URL is no own page, and its "#play" no command.
      {"http://evil.example/?next=" + own + "#play", PageCommand::Foreign},
      {"http://evil.example/page?u=#login?newaccount=a&newpassword=b&store=1", PageCommand::Foreign},
      {"javascript:location.href='#play'", PageCommand::Foreign},
      {"file:///home/player/.config#play", PageCommand::Foreign},
      {own + "#login?newaccount=" + big + "&newpassword=" + big + "&", PageCommand::Login},
  };
  for (const auto& c : cases) {
    const PageAction a = ClassifyNavigation(c.url, d);
    EXPECT_EQ(a.command, c.command) << c.url.substr(0, 80);
    // A 10 KB value comes whole, never cut; the session takes one that does
    // not fit as empty (SessionTest.EveryDoorGetsTheLengthRule).
    if (a.login) {
      EXPECT_EQ(*a.login, big);
    }
    if (a.password) {
      EXPECT_EQ(*a.password, big);
    }
  }
}

}  // namespace
}  // namespace kilnar
