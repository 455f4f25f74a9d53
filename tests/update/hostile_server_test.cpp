// Servers that misbehave the way real servers, proxies and CDNs do, each
// against the real kilnar-cli update on a game folder, served on loopback by
// the dev game web server or by a real nginx set up as a misconfigured site.
// One table: each row sets the site and its faults up, and says how the run
// must end (exit code, the status on standard error), how many times the
// archive was fetched, and whether the game folder is as it was or updated.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "update/download.h"
#include "support/archives.h"
#include "support/dev_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/site.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kArchive = "/ThaldrisLoader/Beta/Thaldris_0.1.0002";
constexpr const char* kLauncherArchives = "/ThaldrisLoader/Beta/Kilnar_";
// The patch the site offers, over the installed 0.1.0001.
const test::Files kPatch = {{"Data/game.ver", "0.1.0002\n"}, {"Data/sky.pak", std::string(200000, 's')}};
// The bound on an archive's attempts in one run.
constexpr int kAttempts = 3;
// A source that keeps failing: each attempt's download asks it once a round
// until kDownloadRoundsWithoutProgress rounds brought nothing.
constexpr int kFailingFetches = kAttempts * kDownloadRoundsWithoutProgress;

class HostileServer;

// Who answers the launcher.
enum class Served {
  DevServer,        // the dev game web server, with the row's faults
  NginxGzip,        // nginx with "gzip on" for every type: chunked, no length
  NginxGzipStatic,  // nginx with "gzip_static always", every file gzipped beside it
};

// What the player's game folder must be after the run.
enum class Game {
  Untouched,  // as it was
  Updated,    // the patch's files
};

struct HostileCase {
  const char* name;
  bool signed_;                                  // the site signs, the launcher has its key
  std::function<void(HostileServer&)> setUp;     // the site and its faults
  int exitCode;
  const char* status;                            // on standard error; nullptr: none there
  int archiveFetches;                            // downloads of kArchive
  Served served = Served::DevServer;
  Game game = Game::Untouched;
};

// A row is named by its name, in gtest's and ctest's lists.
void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

class HostileServer : public ::testing::TestWithParam<HostileCase> {
 public:
  test::Site& site() { return m_site; }
  test::DevServer& server() {
    if (!m_server) m_server = std::make_unique<test::DevServer>((m_dir / "site").string());
    return *m_server;
  }
  void List(const std::string& text) { m_site.Write("Thaldris.ver", text); }
  // The archive of 0.1.0002 replaced by `bytes`, with a ".md5" that matches.
  void Archive(const std::string& bytes) {
    m_site.Write("Thaldris_0.1.0002", bytes);
    m_site.Write("Thaldris_0.1.0002.md5", TextMd5Hex(bytes));
  }
  fs::path scratch() const { return m_dir / "scratch"; }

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

TEST_P(HostileServer, EndsBoundedWithItsReason) {
  const HostileCase& c = GetParam();
  m_site.Write("Kilnar.ver", "1.0.0.1");  // our own version: no launcher update
  std::string key;
  if (c.signed_) key = m_site.SignWithNewKey().publicBase64;
  m_site.Patch("0.1.0002", kPatch);
  List("0.1.0001\n0.1.0002\n");
  c.setUp(*this);
  if (c.signed_) m_site.Snapshot();
  std::unique_ptr<test::Nginx> nginx;
  if (c.served == Served::NginxGzipStatic) {
    // Every file of the site, the snapshot's too, with its gzipped copy.
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(m_dir / "site"))
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    for (const auto& file : files) ASSERT_EQ(test::RunProcess({"gzip", "-k", "-n", file}).exitCode, 0) << file;
  }
  if (c.served != Served::DevServer)
    nginx = test::Nginx::Compressing((m_dir / "site").string(), c.served == Served::NginxGzip
                                                                    ? test::NginxCompression::Gzip
                                                                    : test::NginxCompression::GzipStatic);
  m_dir.Write("game/Data/game.ver", "0.1.0001\n");
  m_dir.Write("game/Data/sky.pak", "sky 1");
  const auto before = GameFiles();

  test::ProcessOptions options;
  options.env = {{"KILNAR_WEB_SERVER", nginx ? nginx->Url() : server().Url()},
                 {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                 {"KILNAR_UPDATE_KEY", key},
                 {"KILNAR_TRACE", std::nullopt},
                 // The pauses between attempts are the bound's business, not
                 // this test's time.
                 {"KILNAR_RETRY_PAUSE_MS", "0"}};
  // Every row must end by itself: a run still going after this is killed
  // and fails on its exit code. This is a bound on a hang, not a speed.
  options.timeoutSeconds = 60;
  const auto run = test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, options);

  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  if (c.game == Game::Untouched) {
    EXPECT_EQ(GameFiles(), before);
  } else {
    EXPECT_EQ(test::ReadFile(game() / "Data/game.ver"), kPatch.at("Data/game.ver"));
    EXPECT_TRUE(test::ReadFile(game() / "Data/sky.pak") == kPatch.at("Data/sky.pak"));
  }
  if (c.status) {
    EXPECT_NE(run.err.find(std::string("kilnar-cli: ") + c.status + "\n"), std::string::npos) << run.err;
  } else {
    // Nothing but warnings (an unsigned site warns of its MD5-only check).
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(line.rfind("kilnar-cli: warning: ", 0), 0u) << run.err;
  }
  if (nginx) {
    int archive = 0, launcher = 0;
    for (const auto& request : nginx->StopAndReadRequests()) {
      archive += request.rfind(std::string("GET ") + kArchive + " ", 0) == 0;
      launcher += request.find(kLauncherArchives) != std::string::npos;
    }
    EXPECT_EQ(archive, c.archiveFetches);
    EXPECT_EQ(launcher, 0);
  } else {
    EXPECT_EQ(Downloads(kArchive), c.archiveFetches);
    int launcher = 0;
    for (const auto& r : server().EndedRequests()) launcher += r.path.rfind(kLauncherArchives, 0) == 0;
    EXPECT_EQ(launcher, 0);  // no row updates the launcher
  }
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
// The site as the table sets it up, for a server whose own setup is the fault.
void AsItIs(HostileServer&) {}
// The archive compressed on the fly, without a Content-Length: its size is
// known only from the encoded stream.
void ArchiveGzippedWithoutLength(HostileServer& s) {
  s.server().Control(std::string("fault?path=") + kArchive + "&encode=gzip&encoded_length=0");
}
// The patch list labelled with an encoding no client decodes.
void ListInAnUnknownEncoding(HostileServer& s) {
  s.server().Control("fault?path=/ThaldrisLoader/Beta/Thaldris.ver&encode=x-squash");
}
// The page a web server shows for a missing file, answered with 200.
const char* const kNotFoundPage = "<html><body><h1>404 Not Found</h1></body></html>\n";
void ListIsAPage(HostileServer& s) { s.List(kNotFoundPage); }
void LauncherVersionIsAPage(HostileServer& s) { s.site().Write("Kilnar.ver", kNotFoundPage); }

// 7-Zip's archive of the patch, made with `switches`.
std::string Packed(HostileServer& s, const std::vector<std::string>& switches) {
  fs::create_directories(s.scratch());
  return test::ReadFile(test::SevenZip((s.scratch() / "patch.7z").string(), kPatch, switches));
}
void ArchiveEndsInItsHeader(HostileServer& s) { s.Archive(test::WithoutHeader(Packed(s, {"-m0=lzma2"}))); }
void ArchiveOfNothing(HostileServer& s) {
  fs::create_directories(s.scratch() / "nothing");
  test::ProcessOptions inNothing;
  inNothing.cwd = (s.scratch() / "nothing").string();
  const std::string out = (s.scratch() / "empty.7z").string();
  ASSERT_EQ(test::RunProcess({"7zz", "a", "-t7z", "-bso0", out, "-r", "*"}, inNothing).exitCode, 0);
  s.Archive(test::ReadFile(out));
}
// A coder the reader lacks: 7-Zip's ARM64 filter.
void Arm64Filter(HostileServer& s) { s.Archive(Packed(s, {"-m0=lzma2", "-mf=ARM64"})); }

const char* const kLoop = "Ошибка списка версий: версия 0.1.0001 встречается дважды";
const char* const kArchiveEncoded = "Ошибка скачивания v.0.1.0002: сервер прислал сжатый ответ";
const char* const kNoAnswer = "Ошибка скачивания v.0.1.0002: сервер не отвечает";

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
                    "Ошибка проверки v.0.1.0002: файл не совпадает с подписанным", kAttempts},
        HostileCase{"SourceKeepsFailing", false, FailingSource, 1, kNoAnswer, kFailingFetches},
        HostileCase{"SourceKeepsFailingSigned", true, FailingSource, 1, kNoAnswer, kFailingFetches},
        // gzip with a Content-Length, as "gzip_static always" serves every file.
        HostileCase{"GzipStaticWithLength", false, AsItIs, 1, kArchiveEncoded, 1, Served::NginxGzipStatic},
        HostileCase{"GzipStaticWithLengthSigned", true, AsItIs, 0, nullptr, 1, Served::NginxGzipStatic,
                    Game::Updated},
        // gzip without one: nginx's "gzip on" decodes the lists and leaves
        // an archive asked for as identity alone; the dev server encodes it
        // anyway.
        HostileCase{"GzipOnTheFly", false, AsItIs, 0, nullptr, 1, Served::NginxGzip, Game::Updated},
        HostileCase{"GzipOnTheFlySigned", true, AsItIs, 0, nullptr, 1, Served::NginxGzip, Game::Updated},
        HostileCase{"ArchiveGzippedWithoutLength", false, ArchiveGzippedWithoutLength, 1, kArchiveEncoded, 1},
        HostileCase{"ListInAnUnknownEncoding", false, ListInAnUnknownEncoding, 1,
                    "Ошибка списка версий: сервер прислал сжатый ответ", 0},
        HostileCase{"ListIsAPage", false, ListIsAPage, 1, "Ошибка списка версий: ответ сервера не является списком", 0},
        HostileCase{"LauncherVersionIsAPage", false, LauncherVersionIsAPage, 1,
                    "Ошибка версии загрузчика: ответ сервера не является версией", 0},
        HostileCase{"ArchiveEndsInItsHeader", false, ArchiveEndsInItsHeader, 1,
                    "Ошибка распаковки v.0.1.0002: архив повреждён", 1},
        HostileCase{"ArchiveOfNothing", false, ArchiveOfNothing, 1, "Ошибка распаковки v.0.1.0002: архив пуст", 1},
        HostileCase{"UnsupportedCoder", false, Arm64Filter, 1,
                    "Ошибка распаковки v.0.1.0002: метод сжатия не поддерживается", 1}),
    [](const ::testing::TestParamInfo<HostileCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kilnar
