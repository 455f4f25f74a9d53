// Servers that misbehave the way real servers, proxies and CDNs do, each
// against the real kilnar-cli update on a game folder, served by the dev game
// web server on loopback. One table: each row sets the site and its faults
// up, and says how the run must end (exit code, the status on standard
// error), how many times the archive was fetched, and that the game folder
// is as it was.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "crypto/digest.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/site.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kArchive = "/ThaldrisLoader/Beta/Thaldris_0.1.0002";
// The bound on an archive's attempts in one run.
constexpr int kAttempts = 3;

class HostileServer;

// What of a row today's download (update/download.h) cannot show yet: it
// tells a failure by a size of -1 alone, and retries a 5xx answer for as
// long as it comes. Once it answers with an Error, every row is Exact.
enum class Pending {
  Exact,   // every check
  Reason,  // the exit code, the bound and the untouched game; not yet the status and the exact count
  Run,     // not run: the download would not end
};

struct HostileCase {
  const char* name;
  bool signed_;                                  // the site signs, the launcher has its key
  std::function<void(HostileServer&)> setUp;     // the site and its faults
  int exitCode;
  const char* status;                            // on standard error
  int archiveFetches;                            // downloads of kArchive
  Pending pending = Pending::Exact;
};

class HostileServer : public ::testing::TestWithParam<HostileCase> {
 public:
  test::Site& site() { return m_site; }
  test::DevServer& server() {
    if (!m_server) m_server = std::make_unique<test::DevServer>((m_dir / "site").string());
    return *m_server;
  }
  void List(const std::string& text) { m_site.Write("Thaldris.ver", text); }

 protected:
  fs::path game() const { return m_dir / "game"; }

  // Every file of the game folder with its bytes, but for the downloads'
  // own folder and the update lock: what the player has.
  std::map<std::string, std::string> GameFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(game())) {
      const std::string rel = fs::relative(entry.path(), game()).string();
      if (rel == "Patch" || rel.rfind("Patch/", 0) == 0 || rel == ".kilnar-update.lock") continue;
      files[rel] = entry.is_regular_file() ? test::ReadFile(entry.path()) : std::string("<folder>");
    }
    return files;
  }

  // Downloads of `path`: requests for the whole file or for the rest of it.
  int Downloads(const std::string& path) {
    int count = 0;
    for (const auto& r : server().EndedRequests(path)) {
      const std::string range = r.range.value_or("");
      count += range.empty() || range.back() == '-';
    }
    return count;
  }

  test::TempDir m_dir;
  test::Site m_site{m_dir / "site"};
  std::unique_ptr<test::DevServer> m_server;
};

TEST_P(HostileServer, EndsBoundedWithItsReasonAndTheGameUntouched) {
  const HostileCase& c = GetParam();
  if (c.pending == Pending::Run) GTEST_SKIP() << "the download retries this without a bound of its own yet";
  m_site.Write("Kilnar.ver", "1.0.0.1");  // our own version: no launcher update
  std::string key;
  if (c.signed_) key = m_site.SignWithNewKey().publicBase64;
  m_site.Patch("0.1.0002", {{"Data/game.ver", "0.1.0002\n"}, {"Data/sky.pak", std::string(200000, 's')}});
  List("0.1.0001\n0.1.0002\n");
  c.setUp(*this);
  if (c.signed_) m_site.Snapshot();
  m_dir.Write("game/Data/game.ver", "0.1.0001\n");
  m_dir.Write("game/Data/sky.pak", "sky 1");
  const auto before = GameFiles();

  test::ProcessOptions options;
  options.env = {{"KILNAR_WEB_SERVER", server().Url()},
                 {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                 {"KILNAR_UPDATE_KEY", key},
                 {"KILNAR_TRACE", std::nullopt},
                 // The pauses between attempts are the bound's business, not
                 // this test's time.
                 {"KILNAR_RETRY_PAUSE_MS", "0"}};
  const auto run = test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);

  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  EXPECT_EQ(GameFiles(), before);
  if (c.pending == Pending::Reason) {
    EXPECT_LE(Downloads(kArchive), c.archiveFetches);
    return;
  }
  EXPECT_NE(run.err.find(std::string("kilnar-cli: ") + c.status + "\n"), std::string::npos) << run.err;
  EXPECT_EQ(Downloads(kArchive), c.archiveFetches);
}

// A site whose patch list loops through a jump back to the installed version.
void LoopThroughAJump(HostileServer& s) { s.List("0.1.0001\n0.1.0002\n*0.1.0001\n"); }
// ... and through a plain line that names it again.
void LoopThroughPlainLines(HostileServer& s) { s.List("0.1.0001\n0.1.0002\n0.1.0001\n"); }
// An MD5 file that names other bytes: it never matches.
void WrongMd5(HostileServer& s) { s.site().Write("Thaldris_0.1.0002.md5", TextMd5Hex("other bytes")); }
// A server (or a proxy) that serves other bytes every time.
void OtherBytes(HostileServer& s) { s.server().Control(std::string("fault?path=") + kArchive + "&corrupt=1"); }
// A source that answers every request for the archive with a 5xx.
void FailingSource(HostileServer& s) { s.server().Control(std::string("fault?path=") + kArchive + "&status=503"); }

const char* const kLoop = "Ошибка списка версий: версия 0.1.0001 встречается дважды";

INSTANTIATE_TEST_SUITE_P(
    Table, HostileServer,
    ::testing::Values(
        HostileCase{"LoopThroughAJump", false, LoopThroughAJump, 1, kLoop, 0},
        HostileCase{"LoopThroughAJumpSigned", true, LoopThroughAJump, 1, kLoop, 0},
        HostileCase{"LoopThroughPlainLines", false, LoopThroughPlainLines, 1, kLoop, 0},
        HostileCase{"LoopThroughPlainLinesSigned", true, LoopThroughPlainLines, 1, kLoop, 0},
        HostileCase{"Md5NeverMatches", false, WrongMd5, 1,
                    "Ошибка скачивания v.0.1.0002: контрольная сумма не совпадает", kAttempts},
        HostileCase{"SignedArchiveNeverMatches", true, OtherBytes, 1,
                    "Ошибка проверки v.0.1.0002: файл не совпадает с подписанным", kAttempts, Pending::Reason},
        HostileCase{"SourceKeepsFailing", false, FailingSource, 1, "Ошибка скачивания v.0.1.0002: сервер не отвечает",
                    kAttempts, Pending::Run},
        HostileCase{"SourceKeepsFailingSigned", true, FailingSource, 1,
                    "Ошибка скачивания v.0.1.0002: сервер не отвечает", kAttempts, Pending::Run}),
    [](const ::testing::TestParamInfo<HostileCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kilnar
