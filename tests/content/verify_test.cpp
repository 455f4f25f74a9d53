// Verify on a real install: a site made by kilnar-publish, served by the dev
// server, installed by kilnar-cli update; the game folder damaged as disks,
// antivirus tools and half-done copies damage it, and checked with
// `kilnar-cli verify` by its exit code, its output and the folder it leaves.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "content/verify.h"
#include "crypto/digest.h"
#include "platform/unique_fd.h"
#include "platform/update_lock.h"
#include "support/content_install.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;
using test::ContentInstall;

class VerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_install = new ContentInstall(); }
  static void TearDownTestSuite() {
    delete s_install;
    s_install = nullptr;
  }
  void SetUp() override {
    s_install->Serve();
    s_install->Reset();
  }

  // kilnar-cli verify as a player who is not root: as root (which reads
  // anything) the run is another user's, with a config folder of its own
  // (LetAnotherUserIn makes it, and the way down to the game folder passable).
  static test::ProcessResult VerifyAsAPlayer() {
    std::vector<std::string> argv = s_install->CliArgv({"verify"});
    const bool root = ::geteuid() == 0;
    if (root) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return test::RunProcess(argv, s_install->CliOptions(true, root ? "config-other" : "config"));
  }
  static void LetAnotherUserIn() {
    if (::geteuid() != 0) return;
    for (fs::path p = s_install->game().parent_path(); p != p.parent_path(); p = p.parent_path()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0)
        fs::permissions(p, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    }
    fs::create_directories(s_install->dir() / "config-other");
    if (::chown((s_install->dir() / "config-other").c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
  }

  static ContentInstall* s_install;
};
ContentInstall* VerifyTest::s_install = nullptr;

// The fixture itself: the update installed what the manifest names, and the
// manifest names the launcher's own files nowhere.
TEST_F(VerifyTest, TheInstallIsWhatTheManifestNames) {
  const Manifest m = s_install->manifest();
  EXPECT_EQ(m.version, ContentInstall::kVersion);
  EXPECT_EQ(m.Find("Kilnar"), nullptr);
  EXPECT_EQ(m.Find("Data/game.ver"), nullptr);
  const ManifestFile* big = m.Find(ContentInstall::kBigFile);
  ASSERT_NE(big, nullptr);
  EXPECT_GE(big->chunks.size(), 3u);
  ASSERT_NE(m.Find(ContentInstall::kRewrittenFile), nullptr);
  EXPECT_TRUE(m.Find(ContentInstall::kRewrittenFile)->rewritten);
  ASSERT_NE(m.Find(ContentInstall::kExecutable), nullptr);
  EXPECT_TRUE(m.Find(ContentInstall::kExecutable)->executable);
  for (const auto& f : m.files) EXPECT_EQ(Sha256Hex(test::ReadFile(s_install->game() / f.path)), f.sha256) << f.path;
}

// Where chunk `k` of the installed file `path` starts.
long long ChunkOffset(const Manifest& m, const std::string& path, std::size_t k) {
  long long offset = 0;
  for (std::size_t i = 0; i < k; ++i) offset += m.Find(path)->chunks.at(i).length;
  return offset;
}

void FlipByte(const fs::path& file, long long offset) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(offset);
  const char c = static_cast<char>(f.get());
  f.seekp(offset);
  f.put(static_cast<char>(c ^ 0x40));
}

// The lines of a text, without their ends.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Every damage a player's disk can show, each on the installed game, through
// kilnar-cli verify: the exit code, the damage lines exactly (the summary
// line apart), and the folder left byte for byte as it was.
TEST_F(VerifyTest, DamageTable) {
  const Manifest m = s_install->manifest();
  const fs::path game = s_install->game();
  const fs::path outside = s_install->dir() / "outside";
  const std::string big = ContentInstall::kBigFile;
  const long long bigSize = static_cast<long long>(ContentInstall::kBigSize);
  const std::size_t k = 2;
  const long long chunkK = ChunkOffset(m, big, k);
  const long long lastChunk = ChunkOffset(m, big, m.Find(big)->chunks.size() - 1);
  struct Case {
    const char* name;
    std::function<void()> damage;
    int exitCode;
    std::vector<std::string> lines;  // the damage lines, in order
  };
  const Case cases[] = {
      {"intact", [] {}, 0, {}},
      {"a missing file",
       [&] { fs::remove(game / ContentInstall::kSmallFile); },
       1,
       {std::string(ContentInstall::kSmallFile) + ": missing"}},
      {"a missing folder",
       [&] { fs::remove_all(game / "Data/Maps"); },
       1,
       {std::string(ContentInstall::kNestedFile) + ": missing"}},
      {"a file cut short inside its last chunk",
       [&] { fs::resize_file(game / big, static_cast<std::uintmax_t>(bigSize - 1000)); },
       1,
       {big + ": " + std::to_string(bigSize - 1000) + " bytes, not " + std::to_string(bigSize)}},
      {"a file cut short with a damaged chunk before the cut",
       [&] {
         fs::resize_file(game / big, static_cast<std::uintmax_t>(lastChunk));
         FlipByte(game / big, chunkK + 5);
       },
       1,
       {big + ": " + std::to_string(lastChunk) + " bytes, not " + std::to_string(bigSize),
        big + ": chunk " + std::to_string(k) + " at offset " + std::to_string(chunkK) + " damaged"}},
      {"one byte flipped in chunk k",
       [&] { FlipByte(game / big, chunkK + 12345); },
       1,
       {big + ": chunk " + std::to_string(k) + " at offset " + std::to_string(chunkK) + " damaged"}},
      {"the first and the last byte flipped",
       [&] {
         FlipByte(game / big, 0);
         FlipByte(game / big, bigSize - 1);
       },
       1,
       {big + ": chunk 0 at offset 0 damaged", big + ": chunk " + std::to_string(m.Find(big)->chunks.size() - 1) +
                                                   " at offset " + std::to_string(lastChunk) + " damaged"}},
      {"a file grown at the end",
       [&] { std::ofstream(game / big, std::ios::binary | std::ios::app) << "more"; },
       1,
       {big + ": " + std::to_string(bigSize + 4) + " bytes, not " + std::to_string(bigSize)}},
      {"the file the game rewrites changed",
       [&] { s_install->dir().Write("game/Data/Config/cfg.ini", "[Video]\nWindow=0\nWidth=1920\n"); },
       0,
       {}},
      {"the file the game rewrites missing",
       [&] { fs::remove(game / ContentInstall::kRewrittenFile); },
       1,
       {std::string(ContentInstall::kRewrittenFile) + ": missing"}},
      {"a file replaced by a link to the same bytes outside",
       [&] {
         s_install->dir().Write("outside/readme.txt", test::ReadFile(game / ContentInstall::kSmallFile));
         fs::remove(game / ContentInstall::kSmallFile);
         fs::create_symlink(outside / "readme.txt", game / ContentInstall::kSmallFile);
       },
       1,
       {std::string(ContentInstall::kSmallFile) +
        ": not a file (a folder, a link or another kind of file stands in its place)"}},
      {"a folder on the way replaced by a link to a good copy",
       [&] {
         fs::remove_all(outside / "Maps");
         fs::create_directories(outside);
         fs::copy(game / "Data/Maps", outside / "Maps", fs::copy_options::recursive);
         fs::remove_all(game / "Data/Maps");
         fs::create_directory_symlink(outside / "Maps", game / "Data/Maps");
       },
       1,
       {std::string(ContentInstall::kNestedFile) +
        ": not a file (a folder, a link or another kind of file stands in its place)"}},
      {"a file replaced by a folder",
       [&] {
         fs::remove(game / ContentInstall::kSmallFile);
         fs::create_directory(game / ContentInstall::kSmallFile);
       },
       1,
       {std::string(ContentInstall::kSmallFile) +
        ": not a file (a folder, a link or another kind of file stands in its place)"}},
      {"a fifo in a file's place",
       [&] {
         fs::remove(game / ContentInstall::kSmallFile);
         ASSERT_EQ(::mkfifo((game / ContentInstall::kSmallFile).c_str(), 0644), 0);
       },
       1,
       {std::string(ContentInstall::kSmallFile) +
        ": not a file (a folder, a link or another kind of file stands in its place)"}},
      {"an executable that lost its execute bit",
       [&] { fs::permissions(game / ContentInstall::kExecutable, fs::perms(0644)); },
       1,
       {std::string(ContentInstall::kExecutable) + ": not executable"}},
      {"a data file made executable",
       [&] { fs::permissions(game / ContentInstall::kSmallFile, fs::perms(0755)); },
       1,
       {std::string(ContentInstall::kSmallFile) + ": executable, should not be"}},
      {"a data file executable by others only",
       [&] { fs::permissions(game / ContentInstall::kSmallFile, fs::perms(0645)); },
       0,
       {}},
      {"a damaged executable without its bit: the bytes are told",
       [&] {
         fs::permissions(game / ContentInstall::kExecutable, fs::perms(0644));
         FlipByte(game / ContentInstall::kExecutable, 0);
       },
       1,
       {std::string(ContentInstall::kExecutable) + ": chunk 0 at offset 0 damaged"}},
      {"the player's own files beside the game",
       [&] {
         s_install->dir().Write("game/Screenshots/shot-0001.png", "png");
         s_install->dir().Write("game/Data/thaldris.log", "log");
         ASSERT_EQ(::mkfifo((game / "Data/pipe").c_str(), 0644), 0);
         fs::permissions(game / "Data/thaldris.log", fs::perms::none);
       },
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_install->Reset();
    c.damage();
    const auto before = test::FolderImage(game);
    const auto run = s_install->Cli({"verify"});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    auto lines = LinesOf(run.out);
    ASSERT_FALSE(lines.empty()) << run.err;
    const std::string summary = lines.back();
    lines.pop_back();
    // The status lines of the session come first; the damage lines follow.
    std::vector<std::string> damage;
    for (const auto& l : lines)
      if (l.rfind("Data/", 0) == 0 || l.rfind("Bin64/", 0) == 0) damage.push_back(l);
    EXPECT_EQ(damage, c.lines) << run.out;
    EXPECT_EQ(summary.rfind(c.exitCode == 0 ? "intact: " : "damaged: ", 0), 0u) << summary;
    EXPECT_EQ(test::ImageDifference(before, test::FolderImage(game)), "");
  }
}

// A verify that starts while another launcher updates the folder reads no
// file until that update is done: a half-updated file is no damage.
TEST_F(VerifyTest, WaitsForAnUpdateThatRuns) {
  const fs::path game = s_install->game();
  const std::string bigBytes = test::ReadFile(game / ContentInstall::kBigFile);
  std::optional<UpdateLock> update = HoldUpdateLock(game.string(), [] { return false; });
  ASSERT_EQ(update->state, UpdateLock::State::Held);
  fs::resize_file(game / ContentInstall::kBigFile, 1000);  // the update's unpack is half-way through it
  s_install->server().Control("reset");
  test::ProcessResult run;
  std::thread verify([&] { run = s_install->Cli({"verify"}); });
  // Once the manifest is in, the check has come to the folder.
  const std::string manifestPath = std::string("/ThaldrisLoader/Beta/") + ManifestServerName(ContentInstall::kVersion);
  for (int i = 0; i < 3000 && s_install->server().EndedRequests(manifestPath).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(s_install->server().EndedRequests(manifestPath).empty());
  std::ofstream(game / ContentInstall::kBigFile, std::ios::binary | std::ios::trunc) << bigBytes;
  ::close(update->fd);
  update.reset();
  verify.join();
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
}

// An update that starts and ends while verify fetches the manifest: the
// version it read first is gone by the time it holds the lock, so the
// folder is checked by the manifest of the version now installed, not
// called damaged by the other's.
TEST_F(VerifyTest, AnUpdateWhileTheManifestIsFetchedIsNoDamage) {
  const fs::path game = s_install->game();
  const Manifest now = s_install->manifest();
  const Manifest old =
      *ParseManifest(test::ReadFile(s_install->channel() / ManifestServerName(ContentInstall::kOldVersion)));
  const std::string manifestPath = std::string("/ThaldrisLoader/Beta/") + ManifestServerName(ContentInstall::kVersion);
  s_install->server().Control("reset");
  s_install->server().Control("fault?path=" + manifestPath + "&stall=2&times=1");
  test::ProcessResult run;
  std::thread verify([&] { run = s_install->Cli({"verify"}); });
  for (int i = 0; i < 3000 && s_install->server().Requests(manifestPath).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(s_install->server().Requests(manifestPath).empty());
  {
    // The whole update, under its lock, while the manifest's answer stalls:
    // the folder becomes the other version's.
    std::optional<UpdateLock> update = HoldUpdateLock(game.string(), [] { return false; });
    ASSERT_EQ(update->state, UpdateLock::State::Held);
    const fs::path published = s_install->published(ContentInstall::kOldVersion);
    for (const auto& f : old.files) {
      fs::remove(game / f.path);
      fs::create_directories((game / f.path).parent_path());
      fs::copy_file(published / f.path, game / f.path);
    }
    s_install->dir().Write("game/Data/game.ver", std::string(ContentInstall::kOldVersion) + "\n");
    ::close(update->fd);
  }
  verify.join();
  bool differs = false;
  for (const auto& f : old.files)
    if (now.Find(f.path) == nullptr || now.Find(f.path)->sha256 != f.sha256) differs = true;
  EXPECT_TRUE(differs) << "the two versions must differ for this test to tell";
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find(ContentInstall::kOldVersion), std::string::npos) << run.out;
}

// Ctrl-C (or SIGTERM) while verify waits for an update to finish: it ends
// 130 at once, having read nothing.
TEST_F(VerifyTest, AStopEndsItWhileItWaits) {
  const fs::path game = s_install->game();
  UpdateLock update = HoldUpdateLock(game.string(), [] { return false; });
  ASSERT_EQ(update.state, UpdateLock::State::Held);
  const Fd held(update.fd);
  s_install->server().Control("reset");
  test::BackgroundProcess verify(s_install->CliArgv({"verify"}), s_install->CliOptions());
  const std::string manifestPath = std::string("/ThaldrisLoader/Beta/") + ManifestServerName(ContentInstall::kVersion);
  for (int i = 0; i < 3000 && s_install->server().EndedRequests(manifestPath).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(s_install->server().EndedRequests(manifestPath).empty());
  EXPECT_EQ(verify.Stop(SIGTERM), 130);
}

// A file the player's account cannot read is told as such, and the rest is
// still checked. As root (which reads anything) the run is another user's,
// on a folder that user may read.
TEST_F(VerifyTest, AFileThatCannotBeReadIsToldAndTheRestChecked) {
  const fs::path game = s_install->game();
  fs::permissions(game / ContentInstall::kNestedFile, fs::perms::none);
  FlipByte(game / ContentInstall::kBigFile, 7);
  const auto before = test::FolderImage(game);
  LetAnotherUserIn();
  const auto run = VerifyAsAPlayer();
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find(std::string(ContentInstall::kNestedFile) + ": cannot be read\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(std::string(ContentInstall::kBigFile) + ": chunk 0 at offset 0 damaged\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(test::ImageDifference(before, test::FolderImage(game)), "");
}

// A game folder that may be entered but not read is told by exit 4 before
// anything is fetched.
TEST_F(VerifyTest, AFolderThatCannotBeReadEndsFour) {
  const fs::path game = s_install->game();
  const bool root = ::geteuid() == 0;
  LetAnotherUserIn();
  fs::permissions(game, root ? fs::perms(0711) : fs::perms(0100));
  const auto run = VerifyAsAPlayer();
  fs::permissions(game, fs::perms(0755));
  EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
  EXPECT_NE(run.err.find("папка игры недоступна для чтения"), std::string::npos) << run.err;
}

// What verify needs from the server and the folder, and what it answers
// when it cannot have it.
TEST_F(VerifyTest, WhatItCannotCheck) {
  const fs::path game = s_install->game();
  const fs::path manifest = s_install->channel() / ManifestServerName(ContentInstall::kVersion);
  const std::string published = test::ReadFile(manifest);

  // Without a key: the manifest's own hashes, and a warning that nothing
  // vouches for them.
  auto run = s_install->Cli({"verify"}, false);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("nothing vouches for the manifest's hashes"), std::string::npos) << run.err;
  FlipByte(game / ContentInstall::kBigFile, 1);
  run = s_install->Cli({"verify"}, false);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  s_install->Reset();

  // A manifest served with other bytes than the snapshot lists: refused with
  // a key; without one it is all there is, and it is used.
  {
    Manifest other = s_install->manifest();
    other.files.erase(other.files.begin());
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << FormatManifest(other);
    run = s_install->Cli({"verify"});
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("differs from the snapshot"), std::string::npos) << run.err;
    EXPECT_EQ(s_install->Cli({"verify"}, false).exitCode, 0);
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << published;
  }

  // No manifest for the installed version: with a key the snapshot does not
  // vouch for one; without, the server has none.
  s_install->dir().Write("game/Data/game.ver", "0.1.0009\n");
  run = s_install->Cli({"verify"});
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("does not vouch for Thaldris_0.1.0009.manifest"), std::string::npos) << run.err;
  run = s_install->Cli({"verify"}, false);
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("no manifest for this version"), std::string::npos) << run.err;
  s_install->Reset();

  // A manifest of another version served under this version's name.
  {
    const std::string old = test::ReadFile(s_install->channel() / ManifestServerName(ContentInstall::kOldVersion));
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << old;
    run = s_install->Cli({"verify"}, false);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.err.find("is the manifest of 0.1.0010"), std::string::npos) << run.err;
    std::ofstream(manifest, std::ios::binary | std::ios::trunc) << published;
  }

  // The server down.
  s_install->StopServer();
  run = s_install->Cli({"verify"});
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  run = s_install->Cli({"verify"}, false);
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  s_install->Serve();

  // No installed version, and no game folder at all.
  fs::remove(game / "Data/game.ver");
  run = s_install->Cli({"verify"});
  EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
  s_install->Reset();
  const auto missing = test::RunProcess({test::CliPath(), "-C", (s_install->dir() / "no-game").string(), "verify"},
                                        s_install->CliOptions());
  EXPECT_EQ(missing.exitCode, 4) << missing.out << missing.err;

  EXPECT_EQ(s_install->Cli({"verify", "--bogus"}).exitCode, 64);
  const auto help = s_install->Cli({"verify", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("exit codes: 0 intact, 1 damage found, 2"), std::string::npos) << help.out;
}

// A manifest the studio has not (yet) signed: the site re-signed while the
// manifest was away, so the snapshot lists none for the version.
TEST_F(VerifyTest, AManifestTheSnapshotDoesNotListIsRefused) {
  const fs::path manifest = s_install->channel() / ManifestServerName(ContentInstall::kVersion);
  const fs::path aside = s_install->dir() / "manifest-aside";
  const fs::path channelCopy = s_install->dir() / "channel-copy";
  fs::remove_all(channelCopy);
  fs::copy(s_install->channel(), channelCopy, fs::copy_options::recursive);
  fs::rename(manifest, aside);
  const auto signedRun = s_install->Publish({"sign", s_install->site().string(), "--key", s_install->keyFile()});
  ASSERT_EQ(signedRun.exitCode, 0) << signedRun.out << signedRun.err;
  fs::rename(aside, manifest);
  const auto run = s_install->Cli({"verify"}, true, "config-unlisted");
  // The site as it was, for the other tests; this test's trust stays in its
  // own config folder.
  fs::remove_all(s_install->channel());
  fs::copy(channelCopy, s_install->channel(), fs::copy_options::recursive);
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("does not vouch for Thaldris_0.1.0011.manifest"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Ошибка проверки файлов v.0.1.0011: список файлов не совпадает с подписанным"),
            std::string::npos)
      << run.err;
}

// The machine-readable form: the progress lines, one object per damage, a
// summary, and the exit code last.
TEST_F(VerifyTest, JsonLines) {
  const Manifest m = s_install->manifest();
  const fs::path game = s_install->game();
  fs::remove(game / ContentInstall::kSmallFile);
  FlipByte(game / ContentInstall::kBigFile, ChunkOffset(m, ContentInstall::kBigFile, 1));
  const auto run = s_install->Cli({"verify", "--progress=json"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const auto lines = LinesOf(run.out);
  ASSERT_GE(lines.size(), 4u) << run.out;
  const std::string chunkLine = "\"damage\":\"damaged-chunk\",\"path\":\"Data/terrain.pak\",\"chunk\":1,\"offset\":" +
                                std::to_string(ChunkOffset(m, ContentInstall::kBigFile, 1)) + "}";
  const std::string missingLine = "\"damage\":\"missing\",\"path\":\"Data/readme.txt\"}";
  std::vector<std::string> found;
  for (const auto& l : lines)
    if (l.find("\"damage\"") != std::string::npos) found.push_back(l.substr(l.find("\"damage\"")));
  EXPECT_EQ(found, (std::vector<std::string>{missingLine, chunkLine}));
  EXPECT_NE(lines[lines.size() - 2].find("\"files\":" + std::to_string(m.files.size()) + ",\"damaged\":2,"),
            std::string::npos)
      << lines[lines.size() - 2];
  EXPECT_NE(lines[lines.size() - 2].find("\"vouched\":true"), std::string::npos);
  EXPECT_NE(lines.back().find("\"result\":1"), std::string::npos) << lines.back();
  EXPECT_NE(run.out.find("\"stage\":\"verifying\""), std::string::npos) << run.out;
  // The status the window is left with.
  EXPECT_NE(run.out.find("\"status\":\"Найдены повреждённые файлы игры: 2 (v.0.1.0011)\""), std::string::npos)
      << run.out;
  // The bar ends full, the missing file's bytes counted as done.
  long long total = 0;
  for (const auto& f : m.files)
    if (!f.rewritten) total += f.size;
  const std::string full = "\"done\":" + std::to_string(total) + ",\"total\":" + std::to_string(total);
  EXPECT_NE(run.out.find(full), std::string::npos) << run.out;
}

// An executable bit that is not the published one, in the machine-readable form.
TEST_F(VerifyTest, JsonTellsAWrongMode) {
  fs::permissions(s_install->game() / ContentInstall::kExecutable, fs::perms(0644));
  const auto run = s_install->Cli({"verify", "--progress=json"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("\"damage\":\"wrong-mode\",\"path\":\"" + std::string(ContentInstall::kExecutable) + "\""),
            std::string::npos)
      << run.out;
}

// A manifest record of `bytes` cut at `lengths` (which add up to its size).
ManifestFile RecordOf(const std::string& path, const std::string& bytes, const std::vector<long long>& lengths) {
  ManifestFile f;
  f.path = path;
  f.size = static_cast<long long>(bytes.size());
  f.sha256 = Sha256Hex(bytes);
  long long offset = 0;
  for (long long n : lengths) {
    f.chunks.push_back(
        {Sha256Hex(std::string_view(bytes).substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n))), n,
         1});
    offset += n;
  }
  return f;
}

// The readers on their own: a folder and a manifest made here, checked with
// one reader and with more than there are files, with chunks that fill the
// buffer exactly and chunks of one byte beside them.
TEST(VerifyFolderTest, SameVerdictForAnyNumberOfReaders) {
  test::TempDir dir;
  const long long longest = 300000;
  Manifest m;
  m.version = "0.1.0001";
  const std::string a = test::TestBytes(static_cast<std::size_t>(2 * longest + 1), 1);
  const std::string b = test::TestBytes(5, 2);
  const std::string c = test::TestBytes(static_cast<std::size_t>(longest), 3);
  dir.Write("game/a.pak", a);
  dir.Write("game/d/b.pak", b);
  dir.Write("game/d/e/c.pak", c);
  dir.Write("game/empty", "");
  m.files.push_back(RecordOf("a.pak", a, {longest, 1, longest}));
  m.files.push_back(RecordOf("d/b.pak", b, {5}));
  m.files.push_back(RecordOf("d/e/c.pak", c, {longest}));
  m.files.push_back(RecordOf("empty", "", {}));
  m.files.push_back(RecordOf("gone.pak", test::TestBytes(10, 4), {10}));
  // The one-byte chunk between two full ones, and the last byte of the last.
  FlipByte(dir / "game/a.pak", longest);
  FlipByte(dir / "game/d/e/c.pak", longest - 1);
  for (unsigned readers : {1u, 2u, 8u}) {
    SCOPED_TRACE(readers);
    long long lastDone = -1, lastTotal = -1;
    VerifyOptions options;
    options.readers = readers;
    options.onProgress = [&](long long done, long long total) {
      EXPECT_GE(done, lastDone);
      lastDone = done;
      lastTotal = total;
    };
    const auto report = VerifyFolder((dir / "game").string(), m, options);
    ASSERT_TRUE(report.has_value()) << report.error().message;
    ASSERT_EQ(report->damage.size(), 3u);
    EXPECT_EQ(DescribeDamage(m, report->damage[0]), "a.pak: chunk 1 at offset 300000 damaged");
    EXPECT_EQ(DescribeDamage(m, report->damage[1]), "d/e/c.pak: chunk 0 at offset 0 damaged");
    EXPECT_EQ(DescribeDamage(m, report->damage[2]), "gone.pak: missing");
    EXPECT_EQ(report->intact, (std::vector<std::vector<bool>>{{true, false, true}, {true}, {false}, {}, {false}}));
    EXPECT_EQ(report->bytesRead, 3 * longest + 6);
    EXPECT_EQ(report->filesRead, 4u);
    // The progress ends at its total, the missing file's bytes counted as done.
    EXPECT_EQ(lastDone, 3 * longest + 16);
    EXPECT_EQ(lastTotal, 3 * longest + 16);
  }
}

// A stop asked for ends the check Stopped, not with a verdict on what was
// read so far; a folder that is not there ends it Disk.
TEST(VerifyFolderTest, StopsAndTellsAFolderItCannotOpen) {
  test::TempDir dir;
  const std::string a = test::TestBytes(100000, 1);
  dir.Write("game/a.pak", a);
  Manifest m;
  m.version = "0.1.0001";
  m.files.push_back(RecordOf("a.pak", a, {50000, 50000}));
  const std::atomic<bool> stop{true};
  VerifyOptions options;
  options.stop = &stop;
  const auto stopped = VerifyFolder((dir / "game").string(), m, options);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, ErrorCode::Stopped);
  const auto none = VerifyFolder((dir / "nothing").string(), m);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, ErrorCode::Disk);
}

}  // namespace
}  // namespace kilnar
