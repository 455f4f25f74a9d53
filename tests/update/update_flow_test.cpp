// The update chain with the download working ahead: the next patch downloads
// while the current one unpacks, yet the chain applies patches strictly in
// order, stops at a failed unpack without moving the version, and leaves a
// prefetched archive resumable. And the disk-space check, on a small tmpfs.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "crypto/digest.h"
#include "session/progress_line.h"
#include "support/archives.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/site.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPatch52 = "/ThaldrisLoader/Beta/Thaldris_0.1.0052";

using test::LengthIn;

// Many small files: an archive that takes its time to unpack (the files are
// created one by one), so that the next download is under way meanwhile.
test::Files ManyFiles(const std::string& version, int count) {
  test::Files files{{"Data/game.ver", version + "\n"}};
  for (int i = 0; i < count; ++i) files["Data/Many/f" + std::to_string(i) + ".dat"] = "entry " + std::to_string(i);
  return files;
}

class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game() / "Data");
    m_dir.Write("game/Data/game.ver", "0.1.0050\n");
    m_site.Write("Kilnar.ver", "1.0.0.1");
    m_site.Write("Thaldris.ver", "0.1.0050\n0.1.0051\n0.1.0052\n");
    m_big = test::TestBytes(1000000, 52);
    m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/big.pak", m_big}});
  }

  fs::path game() const { return m_dir / "game"; }
  fs::path Patch(const std::string& name) const { return game() / "Patch" / name; }
  test::DevServer& server() {
    if (!m_server) m_server = std::make_unique<test::DevServer>((m_dir / "site").string());
    return *m_server;
  }
  test::ProcessOptions Options() {
    test::ProcessOptions options;
    options.env = {{"KILNAR_WEB_SERVER", server().Url()},
                   {"XDG_CONFIG_HOME", (m_dir / "config").string()},
                   {"KILNAR_UPDATE_KEY", m_key}};
    return options;
  }
  test::ProcessResult Update() {
    return test::RunProcess({test::CliPath(), "-C", game().string(), "update"}, Options());
  }
  // The Range of every request for patch 52, "-" for none.
  std::vector<std::string> RangesOf52() {
    std::vector<std::string> ranges;
    for (const auto& r : server().Requests(kPatch52)) ranges.push_back(r.range.value_or("-"));
    return ranges;
  }
  // Lines of `text` in order: true when each of `lines` appears, after the one before.
  static bool InOrder(const std::string& text, std::initializer_list<std::string> lines) {
    std::size_t at = 0;
    for (const auto& line : lines) {
      at = text.find(line + "\n", at);
      if (at == std::string::npos) return false;
      at += line.size();
    }
    return true;
  }

  test::TempDir m_dir;
  test::Site m_site{m_dir / "site"};
  std::unique_ptr<test::DevServer> m_server;
  std::string m_big;
  std::string m_key;  // empty: archives checked by MD5 only
};

// The prefetch rules hold for both kinds of archive: checked by MD5 after
// the download, and signed, unpacked while they arrive.
class PrefetchRules : public UpdateFlowTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    UpdateFlowTest::SetUp();
    if (!GetParam()) return;
    m_key = m_site.SignWithNewKey().publicBase64;
    m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/big.pak", m_big}});
  }
  // The site as the studio leaves it after a change: signed again when signed.
  void Published() {
    if (GetParam()) m_site.Snapshot();
  }
};

INSTANTIATE_TEST_SUITE_P(Archives, PrefetchRules, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Signed" : "Md5Only"; });

// Patch 51 unpacks for a while and then fails (its last entry is a link,
// which is refused); patch 52 downloads meanwhile. The chain stops at 51, the
// version stays, and 52 waits beside its marker, resumed by the next run.
TEST_P(PrefetchRules, FailedUnpackLeavesThePrefetchedPatchResumable) {
  std::vector<test::RawEntry> entries;
  for (int i = 0; i < 6000; ++i)
    entries.push_back({"Data/Many/f" + std::to_string(i) + ".dat", test::RawEntry::Type::File, "entry"});
  entries.push_back({"Data/zz-link", test::RawEntry::Type::Symlink, "/tmp"});
  const std::string bad = (m_site.beta() / "Thaldris_0.1.0051").string();
  test::HandMade7z(bad, entries);
  m_site.Write("Thaldris_0.1.0051.md5", TextMd5Hex(test::ReadFile(bad)));
  Published();
  // 52 sends its first bytes at once and then holds back the rest, so that
  // it has begun, whatever the speed of the unpack, and is not complete.
  server().Control(std::string("fault?path=") + kPatch52 + "&stall_after=100000&stall=30");

  const auto failed = Update();
  EXPECT_EQ(failed.exitCode, 1) << failed.out << failed.err;
  EXPECT_TRUE(InOrder(failed.out, {"Обновление версии (0.1.0051)", "Ошибка распаковки v.0.1.0051: архив содержит недопустимый файл"})) << failed.out;
  // The prefetch showed nothing: one status at a time, the chain's.
  EXPECT_EQ(failed.out.find("Загружается обновление (0.1.0052)"), std::string::npos) << failed.out;
  EXPECT_EQ(test::ReadFile(game() / "Data/game.ver"), "0.1.0050\n");
  EXPECT_FALSE(fs::exists(Patch("Thaldris_0.1.0051.zip")));
  // 52 began, and its marker counts what it holds.
  ASSERT_EQ(RangesOf52(), std::vector<std::string>{"-"});
  // The stop keeps every byte that came, not only whole write blocks.
  const long long kept = LengthIn(Patch("Thaldris_0.1.0052.len"));
  EXPECT_EQ(kept, 100000);
  EXPECT_TRUE(fs::exists(Patch("Thaldris_0.1.0052.validator")));
  const std::string archive52 = test::ReadFile(m_site.beta() / "Thaldris_0.1.0052");
  const std::string partial = test::ReadFile(Patch("Thaldris_0.1.0052.zip"));
  ASSERT_GE(partial.size(), static_cast<std::size_t>(kept));
  EXPECT_TRUE(partial.compare(0, static_cast<std::size_t>(kept), archive52, 0, static_cast<std::size_t>(kept)) == 0);

  // The studio mends 51; the next run applies both, resuming 52.
  m_site.Patch("0.1.0051", {{"Data/game.ver", "0.1.0051\n"}, {"Data/sky.pak", "sky 51"}});
  Published();
  server().Control("reset");
  const auto mended = Update();
  ASSERT_EQ(mended.exitCode, 0) << mended.out << mended.err;
  EXPECT_EQ(test::ReadFile(game() / "Data/game.ver"), "0.1.0052\n");
  EXPECT_EQ(test::ReadFile(game() / "Data/big.pak"), m_big);
  EXPECT_EQ(RangesOf52(), std::vector<std::string>{"bytes=" + std::to_string(kept) + "-"});
  EXPECT_TRUE(InOrder(mended.out, {"Обновление версии (0.1.0051)", "Загружается обновление (0.1.0052)",
                                   "Обновление версии (0.1.0052)", "Игра обновлена до последней версии (0.1.0052)"}))
      << mended.out;
  EXPECT_EQ(mended.out.find("Ошибка"), std::string::npos) << mended.out;  // the streamed digest held
  for (const auto& e : fs::directory_iterator(game() / "Patch")) ADD_FAILURE() << "left in Patch: " << e.path();
}

// kill -9 while patch 52 downloads ahead (patch 51 still unpacking): the next
// run resumes 52 where its marker stood, and ends with the right files.
TEST_P(PrefetchRules, KillDuringThePrefetchThenTheNextRunResumes) {
  m_site.Patch("0.1.0051", ManyFiles("0.1.0051", 8000));
  Published();
  server().Control(std::string("fault?path=") + kPatch52 + "&rate=200000");
  const std::string out = (m_dir / "progress.json").string();
  test::BackgroundProcess run({"sh", "-c", "exec \"$0\" \"$@\" >\"$OUT\"", test::CliPath(), "-C", game().string(),
                               "update", "--progress=json"},
                              [&] {
                                auto options = Options();
                                options.env["OUT"] = out;
                                return options;
                              }());
  // Until 52 has a marker, then at once.
  bool marked = false;
  for (int i = 0; i < 1500 && !marked && run.Running(); ++i) {
    marked = fs::exists(Patch("Thaldris_0.1.0052.len"));
    if (!marked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(marked) << test::ReadFile(out);
  run.Stop(SIGKILL);
  // The kill came while the chain showed 51's unpacking: 52 was a prefetch.
  std::string lastStatus;
  std::istringstream lines(test::ReadFile(out));
  for (std::string text; std::getline(lines, text);)
    if (const auto line = ParseProgressLine(text); line && line->status) lastStatus = *line->status;
  EXPECT_EQ(lastStatus, "Обновление версии (0.1.0051)");
  const long long kept = LengthIn(Patch("Thaldris_0.1.0052.len"));
  ASSERT_GT(kept, 0);

  server().Control("reset");
  const auto resumed = Update();
  ASSERT_EQ(resumed.exitCode, 0) << resumed.out << resumed.err;
  EXPECT_EQ(test::ReadFile(game() / "Data/game.ver"), "0.1.0052\n");
  EXPECT_EQ(test::ReadFile(game() / "Data/big.pak"), m_big);
  EXPECT_EQ(test::ReadFile(game() / "Data/Many/f7999.dat"), "entry 7999");
  const auto ranges = RangesOf52();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.front(), "bytes=" + std::to_string(kept) + "-") << "the next run resumed, not restarted";
  EXPECT_EQ(resumed.out.find("Ошибка"), std::string::npos) << resumed.out;
}

// The next archive starts as the current one's last byte arrives, not
// after its checksum: a checksum file whose body holds back for 2 s leaves the
// network busy meanwhile. The chain still applies 51 before it takes 52.
TEST_F(UpdateFlowTest, NextArchiveStartsBeforeTheChecksumAnswers) {
  m_site.Patch("0.1.0051", {{"Data/game.ver", "0.1.0051\n"}, {"Data/sky.pak", "sky 51"}});
  const std::string md5Of51 = "/ThaldrisLoader/Beta/Thaldris_0.1.0051.md5";
  server().Control("fault?path=" + md5Of51 + "&stall=2&times=1");

  const auto done = Update();
  ASSERT_EQ(done.exitCode, 0) << done.out << done.err;
  EXPECT_EQ(test::ReadFile(game() / "Data/game.ver"), "0.1.0052\n");
  EXPECT_EQ(test::ReadFile(game() / "Data/big.pak"), m_big);
  EXPECT_TRUE(InOrder(done.out, {"Обновление версии (0.1.0051)", "Загружается обновление (0.1.0052)",
                                 "Обновление версии (0.1.0052)"}))
      << done.out;
  const auto checksum = server().Requests(md5Of51);
  const auto next = server().Requests(kPatch52);
  ASSERT_EQ(checksum.size(), 1u);
  ASSERT_FALSE(next.empty());
  // Asked for while the checksum held back (with a second to spare
  // for a slow thread start), and never asked for again.
  EXPECT_LT(next.front().time - checksum.front().time, 1.0) << "seconds after the checksum was asked for";
  EXPECT_EQ(RangesOf52(), std::vector<std::string>{"-"});
}

// kilnar-cli update --limit-rate: curl's syntax, anything else refused
// before any request; the cap holds (the download takes at least the time
// the cap allows: load can only make it slower), and the progress carries a
// time left once it means something, never negative.
TEST_F(UpdateFlowTest, LimitRateAndTimeLeft) {
  m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--limit-rate"}, {"--limit-rate", "fast"}, {"--limit-rate=1.5M"}, {"--limit-rate", "-1"},
           {"--limit-rate", "1T"}, {"--limit-rate="}}) {
    std::vector<std::string> argv{test::CliPath(), "-C", game().string(), "update"};
    argv.insert(argv.end(), bad.begin(), bad.end());
    const auto run = test::RunProcess(argv, Options());
    EXPECT_EQ(run.exitCode, 64) << bad.back() << "\n" << run.err;
  }
  EXPECT_TRUE(server().Requests().empty());

  const long long size = static_cast<long long>(fs::file_size(m_site.beta() / "Thaldris_0.1.0052"));
  const auto started = std::chrono::steady_clock::now();
  const auto run = test::RunProcess(
      {test::CliPath(), "-C", game().string(), "update", "--progress=json", "--limit-rate", "256k"}, Options());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_GE(seconds, static_cast<double>(size) / (1.1 * 262144.0));
  std::vector<long long> etas;
  std::istringstream lines(run.out);
  for (std::string text; std::getline(lines, text);) {
    const auto line = ParseProgressLine(text);
    ASSERT_TRUE(line) << text;
    if (line->secondsLeft) etas.push_back(*line->secondsLeft);
  }
  ASSERT_FALSE(etas.empty()) << run.out;
  // A steady 256 KiB/s: about 4 s in all, so never more than that is left.
  for (const long long eta : etas) EXPECT_LE(eta, 5) << run.out;
  EXPECT_EQ(test::ReadFile(game() / "Data/big.pak"), m_big);
}

// The Patch folder on a tmpfs of its own, mounted in a mount namespace of the
// run alone (it goes with the run). Too small for patch 52: the player reads
// why, nothing is written there, and the command exits 1. Large enough: the
// update goes through. With a key, what the signed snapshot says the archive
// unpacks to counts as well: a small archive of a large unpacked size is
// refused where it alone would fit; without a key that size is not known.
TEST_F(UpdateFlowTest, DiskSpaceIsCheckedBeforeTheDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  if (test::RunProcess({"unshare", "-m", "true"}).exitCode != 0) GTEST_SKIP() << "no mount namespace here";
  const std::string key = m_site.SignWithNewKey().publicBase64;
  const std::string noise = test::TestBytes(2000000, 9);  // does not compress
  const std::string zeros(8 << 20, '\0');                 // a few KB packed
  fs::create_directories(game() / "Patch");
  struct Case {
    const char* name;
    const char* size;
    bool keyed;
    const std::string& content;
    int exitCode;
    // The tmpfs holds the whole game folder, not Patch/ alone: a signed
    // archive is then unpacked while it arrives (its staging folder must be
    // on the game's file system).
    bool wholeGame = false;
  };
  const Case cases[] = {
      {"the archive does not fit", "1m", false, noise, 1},
      {"the archive fits", "16m", false, noise, 0},
      {"signed: the archive fits, with what it unpacks to not", "4m", true, zeros, 1},
      {"signed: both fit", "16m", true, zeros, 0},
      {"unsigned: what it unpacks to is not known", "4m", false, zeros, 0},
      {"signed, unpacked as it arrives: what it unpacks to does not fit", "4m", true, zeros, 1, true},
      {"signed, unpacked as it arrives: both fit", "16m", true, zeros, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_dir.Write("game/Data/game.ver", "0.1.0051\n");
    m_site.Patch("0.1.0052", {{"Data/game.ver", "0.1.0052\n"}, {"Data/noise.pak", c.content}});
    m_site.Snapshot();
    auto options = Options();
    options.env["KILNAR_UPDATE_KEY"] = c.keyed ? key : "";
    // The folder's content is listed inside the namespace, after the run.
    const std::string mount =
        c.wholeGame ? "mount -t tmpfs -o size=$1 tmpfs \"$0\" || exit 99; mkdir -p \"$0/Data\" \"$0/Patch\"; "
                      "echo 0.1.0051 >\"$0/Data/game.ver\"; "
                    : "mount -t tmpfs -o size=$1 tmpfs \"$0/Patch\" || exit 99; ";
    const auto run = test::RunProcess(
        {"unshare", "-m", "sh", "-c",
         mount + "\"$2\" -C \"$0\" update; rc=$?; echo \"left: $(ls -A \"$0/Patch\")\"; "
                 "echo \"version: $(cat \"$0/Data/game.ver\")\"; exit $rc",
         game().string(), c.size, test::CliPath()},
        options);
    ASSERT_NE(run.exitCode, 99) << run.err;
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    const bool full = c.exitCode != 0;
    EXPECT_EQ(run.out.find("Недостаточно места на диске (0.1.0052): нужно ещё") != std::string::npos, full)
        << run.out;
    EXPECT_NE(run.out.find("left: \n"), std::string::npos) << run.out;  // nothing written, or all cleaned up
    EXPECT_NE(run.out.find(full ? "version: 0.1.0051\n" : "version: 0.1.0052\n"), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace kilnar
