// Repair by the chunk: the plan on hand-made manifests and reports, and the
// rebuild of a real published version served by the dev server, case by case:
// the chunks fetched (the server's request record), the files left (byte for
// byte the published ones) and the player's own files untouched.

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "content/manifest.h"
#include "content/repair.h"
#include "crypto/digest.h"
#include "crypto/signature.h"
#include "publish/publish.h"
#include "support/content_install.h"
#include "support/dev_server.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"
#include "platform/update_lock.h"
#include "update/download_sources.h"
#include "update/server_files.h"
#include "update/snapshot.h"
#include "update/status_texts.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// ---- The plan, on hand-made manifests and reports ----

ManifestChunk Chunk(char c, long long length, long long packed) {
  // The hash is one character repeated, so the same character in two files means the same chunk.
  return {std::string(64, c), length, packed};
}

// Three files. a.pak has chunks a, b, c (packed 5, 6, 7) and b.pak has b, d (6, 8), so "b" is
// shared. The third, cfg.ini, is the rewritten one, with chunk e (9).
Manifest TwoFiles() {
  Manifest m;
  m.version = "1.0";
  m.files.push_back(
      {"a.pak", 30, std::string(64, '1'), false, false, {Chunk('a', 10, 5), Chunk('b', 10, 6), Chunk('c', 10, 7)}});
  m.files.push_back({"b.pak", 20, std::string(64, '2'), false, false, {Chunk('b', 10, 6), Chunk('d', 10, 8)}});
  m.files.push_back({"Data/Config/cfg.ini", 10, std::string(64, '3'), false, true, {Chunk('e', 10, 9)}});
  return m;
}

// Rewritten files get an empty intact vector, as `Check` below also gives them.
VerifyReport AllIntact(const Manifest& m) {
  VerifyReport r;
  for (const auto& f : m.files)
    r.intact.push_back(f.rewritten ? std::vector<bool>{} : std::vector<bool>(f.chunks.size(), true));
  return r;
}

TEST(PlanRepair, NothingDamagedPlansNothing) {
  const Manifest m = TwoFiles();
  const RepairPlan plan = PlanRepair(m, AllIntact(m));
  EXPECT_TRUE(plan.files.empty());
  EXPECT_EQ(plan.chunks, 0u);
  EXPECT_EQ(plan.bytes, 0);
}

TEST(PlanRepair, ADamagedChunkIsFetchedOnce) {
  const Manifest m = TwoFiles();
  VerifyReport r = AllIntact(m);
  r.intact[0][2] = false;
  // Damage record: file 0, kind, chunk 2, at offset 20, with no size.
  r.damage.push_back({0, DamageKind::DamagedChunk, 2, 20, -1});
  const RepairPlan plan = PlanRepair(m, r);
  EXPECT_EQ(plan.files, std::vector<std::size_t>{0});
  EXPECT_EQ(plan.chunks, 1u);
  // Only chunk "c" is fetched, so 7 packed bytes, while the whole 30-byte file is rebuilt.
  EXPECT_EQ(plan.bytes, 7);
  EXPECT_EQ(plan.rebuilt, 30);
}

TEST(PlanRepair, AChunkIntactInAnotherFileIsNotFetched) {
  const Manifest m = TwoFiles();
  VerifyReport r = AllIntact(m);
  r.intact[1] = {false, false};  // b.pak missing: "b" is still whole in a.pak
  r.damage.push_back({1, DamageKind::Missing});
  const RepairPlan plan = PlanRepair(m, r);
  EXPECT_EQ(plan.files, std::vector<std::size_t>{1});
  // Only "d" is fetched, 8 bytes.
  EXPECT_EQ(plan.chunks, 1u);
  EXPECT_EQ(plan.bytes, 8);
}

TEST(PlanRepair, AChunkTwoDamagedFilesNeedIsCountedOnce) {
  const Manifest m = TwoFiles();
  VerifyReport r = AllIntact(m);
  r.intact[0] = {false, false, false};
  r.intact[1] = {false, false};
  r.damage.push_back({0, DamageKind::Missing});
  r.damage.push_back({1, DamageKind::Unreadable});
  const RepairPlan plan = PlanRepair(m, r);
  EXPECT_EQ(plan.files, (std::vector<std::size_t>{0, 1}));
  // a, b, c and d each once, even though both files need "b".
  EXPECT_EQ(plan.chunks, 4u);
  EXPECT_EQ(plan.bytes, 5 + 6 + 7 + 8);
  // Both files are rebuilt: 30 + 20.
  EXPECT_EQ(plan.rebuilt, 50);
}

TEST(PlanRepair, ARewrittenFileIsOnlyPutBackWhenNotThere) {
  const Manifest m = TwoFiles();
  VerifyReport changed = AllIntact(m);
  changed.damage.push_back({2, DamageKind::WrongSize, 0, -1, 3});  // its size is the game's business
  EXPECT_TRUE(PlanRepair(m, changed).files.empty());
  VerifyReport missing = AllIntact(m);
  missing.damage.push_back({2, DamageKind::Missing});
  const RepairPlan plan = PlanRepair(m, missing);
  EXPECT_EQ(plan.files, std::vector<std::size_t>{2});
  // cfg.ini is put back from chunk "e", whose packed size is 9.
  EXPECT_EQ(plan.bytes, 9);
}

TEST(PlanRepair, ARewrittenFileIsNoSourceOfChunks) {
  Manifest m = TwoFiles();
  m.files[2].chunks = {Chunk('a', 10, 5)};  // the same bytes as a.pak's first chunk
  VerifyReport r = AllIntact(m);
  r.intact[0][0] = false;
  r.damage.push_back({0, DamageKind::DamagedChunk, 0, 0, -1});
  // Chunk "a" must still be fetched, since the rewritten file's copy of it is not used.
  EXPECT_EQ(PlanRepair(m, r).chunks, 1u);
}

TEST(PlanRepair, DamageOutsideTheManifestIsIgnored) {
  const Manifest m = TwoFiles();
  VerifyReport r = AllIntact(m);
  // Index 7 is past the manifest's three files.
  r.damage.push_back({7, DamageKind::Missing});
  EXPECT_TRUE(PlanRepair(m, r).files.empty());
}

// ---- The rebuild of a real published version ----

std::string RandomBytes(std::size_t size, unsigned seed) {
  // Random bytes from a fixed seed, so every run publishes the same files.
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What the checker reports, computed here from the files as they stand: the
// rebuild must not depend on how the report was made.
VerifyReport Check(const fs::path& game, const Manifest& m) {
  // Damage is judged in this order: missing, not a regular file, rewritten (only its presence
  // matters), unreadable, then size and each chunk.
  VerifyReport r;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const ManifestFile& f = m.files[i];
    const fs::path p = game / f.path;
    std::vector<bool> intact(f.chunks.size(), false);
    struct stat st {};
    // `lstat`, so a symbolic link is judged as itself and reported as NotAFile, not followed.
    if (::lstat(p.c_str(), &st) != 0) {
      r.damage.push_back({i, DamageKind::Missing});
    } else if (!S_ISREG(st.st_mode)) {
      r.damage.push_back({i, DamageKind::NotAFile});
    } else if (f.rewritten) {
      r.intact.push_back({});
      continue;
    } else if (::access(p.c_str(), R_OK) != 0 || (st.st_mode & 0444) == 0) {
      r.damage.push_back({i, DamageKind::Unreadable});
    } else {
      const std::string bytes = Slurp(p);
      if (static_cast<long long>(bytes.size()) != f.size)
        r.damage.push_back({i, DamageKind::WrongSize, 0, -1, static_cast<long long>(bytes.size())});
      long long offset = 0;
      for (std::size_t c = 0; c < f.chunks.size(); ++c) {
        const auto& chunk = f.chunks[c];
        // A chunk is intact only if it lies wholly inside the file and its hash matches.
        intact[c] = offset + chunk.length <= static_cast<long long>(bytes.size()) &&
                    Sha256Hex(std::string_view(bytes).substr(offset, chunk.length)) == chunk.sha256;
        // Only chunks that start inside the file get a damage record; those past the end are just
        // marked not intact. For a cut to chunk 0's length + 10, chunk 1 is recorded and later
        // chunks are only false.
        if (!intact[c] && offset < static_cast<long long>(bytes.size()))
          r.damage.push_back({i, DamageKind::DamagedChunk, c, offset});
        offset += chunk.length;
      }
      const bool whole = static_cast<long long>(bytes.size()) == f.size &&
                         std::find(intact.begin(), intact.end(), false) == intact.end();
      // The mode is judged only on a file whose bytes are whole, so a changed byte plus a lost bit
      // reports just the chunk.
      if (whole && ((st.st_mode & S_IXUSR) != 0) != f.executable) r.damage.push_back({i, DamageKind::WrongMode});
    }
    // Reached for missing and non-regular files too, so a missing rewritten file still gets an
    // empty vector.
    r.intact.push_back(f.rewritten ? std::vector<bool>{} : intact);
  }
  return r;
}

// A version published by kilnar-publish's engine, installed as its files,
// with a player's own files beside it, served by the dev server.
class RepairTest : public ::testing::Test {
 public:
  void SetUp() override {
    ForgetSourceFailures();
    key = *GenerateKeyPair();
    source = tmp / "source";
    site = tmp / "site";
    game = tmp / "game";
    fs::create_directories(site / std::string(kChannelFolder));
    Put(source / "Thaldris", RandomBytes(200000, 1));
    // The exec bit makes the published manifest mark Thaldris as executable.
    fs::permissions(source / "Thaldris", fs::perms::owner_exec, fs::perm_options::add);
    Put(source / "Data/a.pak", RandomBytes(300000, 2));
    Put(source / "Data/sub/b.pak", RandomBytes(150000, 3));
    Put(source / "Data/small.txt", "small\n");
    Put(source / "Data/Config/cfg.ini", "[game]\nwindowed=0\n");
    // The launcher's own: never in the manifest, but the installed version.
    Put(source / "Data/game.ver", "1.0");
    ContentOptions content;
    // Small chunking limits (4, 16 and 64 KiB), so each of the 150–300 KB files splits into
    // several chunks.
    content.limits = {4u << 10, 16u << 10, 64u << 10};
    // Publishes version 1.0 into `site`, signed with the private key.
    auto published = PublishContent(source.string(), "1.0", site.string(), key.privatePem, {}, content);
    ASSERT_TRUE(published) << published.error().message;
    const fs::path channel = site / std::string(kChannelFolder);
    auto parsed = ParseManifest(Slurp(channel / ManifestServerName("1.0")));
    ASSERT_TRUE(parsed) << parsed.error().message;
    manifest = *parsed;
    // The snapshot vouches for the manifest. Clearing its files makes the repair refuse, as
    // NoKeyOrAManifestNothingVouchesForIsRefused shows.
    auto snap = ParseSnapshot(Slurp(channel / std::string(kSnapshotFile)));
    ASSERT_TRUE(snap.snapshot) << snap.error;
    snapshot = *snap.snapshot;
    // The game starts as a byte-for-byte copy of the source, game.ver "1.0" included, plus two
    // files the manifest does not list.
    fs::copy(source, game, fs::copy_options::recursive);
    Put(game / "Screenshots/shot1.png", "the player's own");
    Put(game / "Data/log.txt", "the player's log");
    server = std::make_unique<test::DevServer>(site.string());
  }

  static void Put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // The repair needs the game folder, the server URL, the public key and the snapshot, and it
  // reports through `reporter`.
  UpdateContext Context() {
    UpdateContext ctx;
    ctx.gameDir = game.string();
    ctx.webServer = server->Url("");
    ctx.updateKey = key.publicBase64;
    ctx.snapshot = snapshot;
    ctx.reporter = &reporter;
    return ctx;
  }

  Result<Repaired> RunRepair() {
    UpdateContext ctx = Context();
    // The report is made fresh from the folder just before the repair, as a checker would make it.
    const VerifyReport report = Check(game, manifest);
    return RepairFolder(ctx, manifest, report, PlanRepair(manifest, report));
  }

  // Counts the answered requests whose path contains "/chunks/", since the last
  // `Control("reset")`.
  std::size_t ChunkRequests() const {
    std::size_t n = 0;
    for (const auto& r : server->EndedRequests())
      if (r.path.find("/chunks/") != std::string::npos) ++n;
    return n;
  }

  // Dereferences `Find`, so `path` must be in the manifest.
  const ManifestFile& File(const std::string& path) const { return *manifest.Find(path); }
  std::size_t ChunksOf(const std::string& path) const { return File(path).chunks.size(); }

  // Every file of the manifest as published (the rewritten one as `cfg`),
  // the player's files untouched, nothing of the repair left behind.
  void ExpectPublished(const std::string& cfg = "[game]\nwindowed=0\n") const {
    for (const ManifestFile& f : manifest.files) {
      const fs::path p = game / f.path;
      // `symlink_status`, so a link left in a file's place fails the check.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << f.path;
      EXPECT_EQ(Slurp(p), f.rewritten ? cfg : Slurp(source / f.path)) << f.path;
      const bool exec = (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
      EXPECT_EQ(exec, f.executable) << f.path;
    }
    EXPECT_EQ(Slurp(game / "Screenshots/shot1.png"), "the player's own");
    EXPECT_EQ(Slurp(game / "Data/log.txt"), "the player's log");
    // The repair's staging folder is gone after success.
    EXPECT_FALSE(fs::exists(game / std::string(kRepairFolder)));
  }

  TempDir tmp;
  KeyPair key;
  fs::path source, site, game;
  Manifest manifest;
  Snapshot snapshot;
  std::unique_ptr<test::DevServer> server;
  test::RecordingReporter reporter;
};

// One damage, what the repair must fetch, and what it leaves.
struct DamageCase {
  const char* name;
  std::function<void(RepairTest&)> damage;
  // How many chunks it fetches; -1: every chunk of `file`.
  int fetched;
  const char* file;
  std::string cfg = "[game]\nwindowed=0\n";
};

TEST_F(RepairTest, EachDamageIsPutBackFetchingOnlyWhatIsIntactNowhere) {
  const std::vector<DamageCase> cases = {
      {"a missing file", [](RepairTest& t) { fs::remove(t.game / "Data/a.pak"); }, -1, "Data/a.pak"},
      {"a file cut short after its first chunk",
       [](RepairTest& t) {
         // Chunk 0 stays whole and chunk 1 is cut, so every chunk but the first is fetched (-2).
         fs::resize_file(t.game / "Data/a.pak", t.File("Data/a.pak").chunks[0].length + 10);
       },
       -2, "Data/a.pak"},
      {"one byte flipped in chunk k",
       [](RepairTest& t) {
         const auto& f = t.File("Data/a.pak");
         long long offset = 0;
         // Offset of chunk 3, which needs a.pak to have at least four chunks. Its 300000 bytes and
         // 64 KiB maximum chunks assure that.
         for (std::size_t c = 0; c < 3; ++c) offset += f.chunks[c].length;
         std::fstream io(t.game / "Data/a.pak", std::ios::in | std::ios::out | std::ios::binary);
         io.seekg(offset + 5);
         char b = 0;
         io.read(&b, 1);
         io.seekp(offset + 5);
         // Flips bit 0x40 of byte 5 of chunk 3, damaging just that chunk.
         b = static_cast<char>(b ^ 0x40);
         io.write(&b, 1);
       },
       1, "Data/a.pak"},
      {"a file grown at the end",
       [](RepairTest& t) { std::ofstream(t.game / "Data/sub/b.pak", std::ios::app | std::ios::binary) << "tail"; }, 0,
       "Data/sub/b.pak"},
      {"the rewritten file changed: left alone",
       [](RepairTest& t) { Put(t.game / "Data/Config/cfg.ini", "[game]\nwindowed=1\n"); }, 0, "Data/Config/cfg.ini",
       "[game]\nwindowed=1\n"},
      {"the rewritten file missing: installed", [](RepairTest& t) { fs::remove(t.game / "Data/Config/cfg.ini"); }, -1,
       "Data/Config/cfg.ini"},
      {"a missing folder of files", [](RepairTest& t) { fs::remove_all(t.game / "Data/sub"); }, -1, "Data/sub/b.pak"},
      {"a symbolic link in the file's place",
       [](RepairTest& t) {
         fs::remove(t.game / "Data/a.pak");
         fs::create_symlink(t.tmp / "elsewhere", t.game / "Data/a.pak");
       },
       -1, "Data/a.pak"},
      {"an empty folder in the file's place",
       [](RepairTest& t) {
         fs::remove(t.game / "Data/small.txt");
         fs::create_directory(t.game / "Data/small.txt");
       },
       -1, "Data/small.txt"},
      {"the executable lost only its bit",
       [](RepairTest& t) {
         // Clears every exec bit and leaves the bytes alone, so only the mode is put back and 0
         // chunks are fetched.
         fs::permissions(t.game / "Thaldris", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::remove);
       },
       0, "Thaldris"},
      {"the executable lost its bit and a byte",
       [](RepairTest& t) {
         std::fstream io(t.game / "Thaldris", std::ios::in | std::ios::out | std::ios::binary);
         io.seekp(0);
         // Changes byte 0, in chunk 0, so that chunk is fetched and the mode comes back with the
         // rebuilt file.
         io.write("X", 1);
         io.close();
         fs::permissions(t.game / "Thaldris", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                         fs::perm_options::remove);
       },
       1, "Thaldris"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh install and a fresh record for each case.
    fs::remove_all(game);
    fs::copy(source, game, fs::copy_options::recursive);
    Put(game / "Screenshots/shot1.png", "the player's own");
    Put(game / "Data/log.txt", "the player's log");
    Put(tmp / "elsewhere", "the link's target");
    // Clears the server's request record before this row's repair.
    server->Control("reset");
    c.damage(*this);
    auto repaired = RunRepair();
    ASSERT_TRUE(repaired) << repaired.error().message;
    // -1 gives the file's chunk count, -2 gives that count minus 1, and any other value is taken
    // as it stands.
    const long long expected = c.fetched == -1   ? static_cast<long long>(ChunksOf(c.file))
                               : c.fetched == -2 ? static_cast<long long>(ChunksOf(c.file)) - 1
                                                 : c.fetched;
    EXPECT_EQ(static_cast<long long>(repaired->chunksFetched), expected);
    // The repair's own count must equal the chunk requests the server answered.
    EXPECT_EQ(static_cast<long long>(ChunkRequests()), expected);
    ExpectPublished(c.cfg);
    EXPECT_EQ(Slurp(tmp / "elsewhere"), "the link's target");
    // Checking the folder afresh finds nothing left to repair.
    EXPECT_TRUE(Check(game, manifest).Intact());
  }
}

TEST_F(RepairTest, AChunkWholeInAnotherFileIsCopiedNotFetched) {
  // Two files with the same bytes: one gone, the other still intact.
  fs::copy_file(source / "Data/a.pak", source / "Data/copy.pak");
  fs::copy_file(source / "Data/a.pak", game / "Data/copy.pak");
  ContentOptions content;
  content.limits = {4u << 10, 16u << 10, 64u << 10};
  ASSERT_TRUE(PublishContent(source.string(), "1.1", site.string(), key.privatePem, {}, content));
  const fs::path channel = site / std::string(kChannelFolder);
  manifest = *ParseManifest(Slurp(channel / ManifestServerName("1.1")));
  snapshot = *ParseSnapshot(Slurp(channel / std::string(kSnapshotFile))).snapshot;
  server->Control("reset");
  // game.ver must name the manifest's version, or the repair refuses, as
  // ACheckOfAVersionSinceReplacedRepairsNothing shows.
  Put(game / "Data/game.ver", "1.1");
  // With copy.pak whole, every chunk of a.pak can be read from it, so 0 fetches.
  fs::remove(game / "Data/a.pak");
  auto repaired = RunRepair();
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_EQ(repaired->chunksFetched, 0u);
  EXPECT_EQ(ChunkRequests(), 0u);
  ExpectPublished();
}

TEST_F(RepairTest, AnUnreadableFileIsReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // No permission bits, so `Check` reports Unreadable and every chunk is fetched.
  fs::permissions(game / "Data/a.pak", fs::perms::none);
  auto repaired = RunRepair();
  ASSERT_TRUE(repaired) << repaired.error().message;
  EXPECT_EQ(repaired->chunksFetched, ChunksOf("Data/a.pak"));
  ExpectPublished();
}

TEST_F(RepairTest, AFolderWithFilesInTheFilesPlaceIsLeftAndTheRestRepaired) {
  fs::remove(game / "Data/small.txt");
  // A folder holding a player's file now sits where small.txt belongs.
  Put(game / "Data/small.txt/mine.txt", "the player's");
  fs::remove(game / "Data/a.pak");
  auto repaired = RunRepair();
  ASSERT_FALSE(repaired);
  // The repair fails as Invalid and names the path, but still puts a.pak back, and it leaves the
  // folder and its file alone.
  EXPECT_EQ(repaired.error().code, ErrorCode::Invalid);
  EXPECT_NE(repaired.error().message.find("Data/small.txt"), std::string::npos) << repaired.error().message;
  EXPECT_EQ(Slurp(game / "Data/small.txt/mine.txt"), "the player's");
  EXPECT_EQ(Slurp(game / "Data/a.pak"), Slurp(source / "Data/a.pak"));
  // The status line names the failure cause for the repaired version.
  EXPECT_EQ(reporter.Status(), "Ошибка восстановления файлов v.1.0: на месте файла игры находится папка или ссылка");
}

TEST_F(RepairTest, AChunkServedWithOtherBytesIsNeverUsed) {
  // One chunk of a.pak; the server flips its first byte on every answer.
  const ManifestChunk& chunk = File("Data/a.pak").chunks[1];
  const std::string path = "/" + std::string(kChannelFolder) + "/" + ChunkServerName(chunk.sha256);
  // The dev server's fault control corrupts every answer for this one path.
  server->Control("fault?path=" + path + "&corrupt=1");
  fs::remove(game / "Data/a.pak");
  auto repaired = RunRepair();
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().code, ErrorCode::Digest);
  EXPECT_NE(repaired.error().message.find(chunk.sha256), std::string::npos) << repaired.error().message;
  // `symlink_status`, so not even a link or a partial file stands in a.pak's place.
  EXPECT_FALSE(fs::exists(fs::symlink_status(game / "Data/a.pak")));
  // A chunk that failed its check is not kept in the staging folder.
  EXPECT_FALSE(fs::exists(game / std::string(kRepairFolder) / chunk.sha256));
  // Retries of the bad chunk stop after at most 3 requests.
  EXPECT_LE(server->EndedRequests(path).size(), 3u);
  // The window's status line says why.
  EXPECT_EQ(reporter.Status(), "Ошибка восстановления файлов v.1.0: сервер прислал повреждённые данные");
}

TEST_F(RepairTest, AChunkPlantedWithOtherBytesOnTheSiteIsRefusedAndAMirrorServesIt) {
  // The web server's copy is another frame of the same size; the mirror has the right one.
  TempDir mirrorSite;
  // The mirror's copy is taken before the planting, so it holds the right frame.
  fs::copy(site, mirrorSite.path(), fs::copy_options::recursive);
  test::DevServer mirror(mirrorSite.str());
  const ManifestChunk& chunk = File("Data/a.pak").chunks[0];
  const fs::path planted = site / std::string(kChannelFolder) / ChunkServerName(chunk.sha256);
  std::string bytes = Slurp(planted);
  // Flips one bit mid-frame, keeping the same size, so only the hash can tell.
  bytes[bytes.size() / 2] ^= 0x01;
  Put(planted, bytes);
  fs::remove(game / "Data/a.pak");
  UpdateContext ctx = Context();
  // Mirrors are given as base URLs ending in the channel folder.
  ctx.archiveMirrors = {mirror.Url("/" + std::string(kChannelFolder) + "/")};
  const VerifyReport report = Check(game, manifest);
  auto repaired = RepairFolder(ctx, manifest, report, PlanRepair(manifest, report));
  ASSERT_TRUE(repaired) << repaired.error().message;
  ExpectPublished();
  // The mirror was asked for the chunk exactly once.
  EXPECT_EQ(mirror.EndedRequests("/" + std::string(kChannelFolder) + "/" + ChunkServerName(chunk.sha256)).size(), 1u);
}

TEST_F(RepairTest, NoKeyOrAManifestNothingVouchesForIsRefused) {
  fs::remove(game / "Data/a.pak");
  const VerifyReport report = Check(game, manifest);
  UpdateContext noKey = Context();
  // With no key, the repair is Refused before it fetches anything.
  noKey.updateKey.clear();
  auto refused = RepairFolder(noKey, manifest, report, PlanRepair(manifest, report));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Refused);
  EXPECT_NE(refused.error().message.find("key"), std::string::npos);
  UpdateContext unvouched = Context();
  // The snapshot no longer lists the manifest, so nothing vouches for it.
  unvouched.snapshot->files.clear();
  refused = RepairFolder(unvouched, manifest, report, PlanRepair(manifest, report));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Refused);
  EXPECT_NE(refused.error().message.find("signed manifest"), std::string::npos);
  // Neither refusal fetched a chunk or wrote the file.
  EXPECT_EQ(ChunkRequests(), 0u);
  EXPECT_FALSE(fs::exists(game / "Data/a.pak"));
}

TEST_F(RepairTest, AStopKeepsEveryFileWholeAndTheRerunFetchesNoVerifiedChunkAgain) {
  fs::remove(game / "Data/a.pak");
  // Stops (as Ctrl-C does) once the second chunk's bytes are in.
  class StopAfter : public test::RecordingReporter {
   public:
    void OnTransfer(const TransferEvent& t) override {
      RecordingReporter::OnTransfer(t);
      // `total > 0` skips events with no known total. The stop comes once the bytes done reach
      // `m_stopAt`.
      if (t.total > 0 && t.done >= m_stopAt) RequestStop();
    }
    long long m_stopAt = 0;
  } stopping;
  const auto& chunks = File("Data/a.pak").chunks;
  // The stop point is the packed sizes of chunks 0 and 1, together.
  stopping.m_stopAt = chunks[0].packed + chunks[1].packed;
  UpdateContext ctx = Context();
  ctx.reporter = &stopping;
  VerifyReport report = Check(game, manifest);
  auto stopped = RepairFolder(ctx, manifest, report, PlanRepair(manifest, report));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ErrorCode::Stopped);
  EXPECT_FALSE(fs::exists(game / "Data/a.pak"));
  // Chunk 0 was verified before the stop and stays in staging under its hash, while the file
  // itself is never left half-built.
  EXPECT_TRUE(fs::exists(game / std::string(kRepairFolder) / chunks[0].sha256));
  server->Control("reset");
  auto repaired = RunRepair();
  ASSERT_TRUE(repaired) << repaired.error().message;
  for (const auto& r : server->EndedRequests())
    EXPECT_EQ(r.path.find(chunks[0].sha256), std::string::npos) << "fetched again: " << r.path;
  ExpectPublished();
}

// An update (or a second launcher's repair) holds the game folder's lock:
// the repair waits for it, fetching and changing nothing meanwhile.
TEST_F(RepairTest, ARepairWaitsForTheUpdateLock) {
  fs::remove(game / "Data/a.pak");
  UpdateLock held = HoldUpdateLock(game.string(), [] { return false; });
  // The test itself holds the lock before the repair starts.
  ASSERT_EQ(held.state, UpdateLock::State::Held);
  // A failing placeholder, so a thread that never set the result fails the test.
  Result<Repaired> repaired = Fail(ErrorCode::Invalid, "not run");
  std::thread repair([&] { repaired = RunRepair(); });
  // The lock is asked for every 100 ms: a few rounds of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // While the lock is held, nothing was fetched or written.
  EXPECT_EQ(ChunkRequests(), 0u);
  EXPECT_FALSE(fs::exists(game / "Data/a.pak"));
  ::close(held.fd);
  repair.join();
  ASSERT_TRUE(repaired) << repaired.error().message;
  ExpectPublished();
}

// An update ran between the check and the repair: the check is of the old
// version, and repairing by it would put old bytes into the new version's
// folder. Nothing is fetched or written; the player is asked to check again.
TEST_F(RepairTest, ACheckOfAVersionSinceReplacedRepairsNothing) {
  const std::string before = Slurp(game / "Data/a.pak");
  fs::remove(game / "Data/sub/b.pak");
  const VerifyReport report = Check(game, manifest);
  // game.ver now names another version than the manifest the check was made by.
  Put(game / "Data/game.ver", "1.1");
  UpdateContext ctx = Context();
  auto repaired = RepairFolder(ctx, manifest, report, PlanRepair(manifest, report));
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().code, ErrorCode::Refused);
  EXPECT_EQ(ChunkRequests(), 0u);
  // b.pak stays missing, and no staging folder was made.
  EXPECT_FALSE(fs::exists(game / "Data/sub/b.pak"));
  EXPECT_FALSE(fs::exists(game / std::string(kRepairFolder)));
}

// The folder changes between the check and the repair: a chunk the check
// found intact is damaged since. It is read again before use, found
// changed, and fetched; the file put in place is the published one.
TEST_F(RepairTest, AChunkDamagedAfterTheCheckIsFetchedNotCopied) {
  // Flips bit 0x10 of byte 1 of chunk k in a.pak, k ≥ 0.
  const auto flip = [&](std::size_t k) {
    const auto& f = File("Data/a.pak");
    long long offset = 0;
    for (std::size_t c = 0; c < k; ++c) offset += f.chunks[c].length;
    std::fstream io(game / "Data/a.pak", std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(offset + 1);
    const char b = static_cast<char>(io.get());
    io.seekp(offset + 1);
    io.put(static_cast<char>(b ^ 0x10));
  };
  flip(0);
  const VerifyReport report = Check(game, manifest);
  const RepairPlan plan = PlanRepair(manifest, report);
  // When the check ran, only chunk 0 was damaged.
  EXPECT_EQ(plan.chunks, 1u);
  // Chunk 2 is damaged after the plan, so the repair must find this when it reads the chunk again.
  flip(2);
  UpdateContext ctx = Context();
  auto repaired = RepairFolder(ctx, manifest, report, plan);
  ASSERT_TRUE(repaired) << repaired.error().message;
  // Chunk 0 from the plan plus chunk 2, which was found changed when read again.
  EXPECT_EQ(repaired->chunksFetched, 2u);
  EXPECT_EQ(ChunkRequests(), 2u);
  ExpectPublished();
}

TEST_F(RepairTest, ProgressTellsTheFetchThenTheRebuild) {
  fs::remove(game / "Data/a.pak");
  const RepairPlan plan = PlanRepair(manifest, Check(game, manifest));
  ASSERT_TRUE(RunRepair());
  // The fetch's bytes over the whole plan, to its end.
  const auto transfers = reporter.Of("transfer");
  // Transfer events are recorded as "done/total". The fetch must reach `plan.bytes` of
  // `plan.bytes`.
  const std::string fetched = std::to_string(plan.bytes) + "/" + std::to_string(plan.bytes);
  EXPECT_NE(std::find(transfers.begin(), transfers.end(), fetched), transfers.end()) << fetched;
  EXPECT_EQ(reporter.Status(), "Файлы игры восстановлены (v.1.0)");
  const auto stages = reporter.Of("stage");
  ASSERT_GE(stages.size(), 2u);
  // Stage events are recorded as the stage's number and the version, Downloading first.
  EXPECT_EQ(stages[0], std::to_string(static_cast<int>(UpdateStage::Downloading)) + " 1.0");
  EXPECT_EQ(stages[1], std::to_string(static_cast<int>(UpdateStage::Unpacking)) + " 1.0");
  // The rebuild's bytes over the rebuilt files' sizes, to the end.
  ASSERT_FALSE(transfers.empty());
  // The last event is the rebuild, at a.pak's full size over its size.
  EXPECT_EQ(transfers.back(), std::to_string(File("Data/a.pak").size) + "/" + std::to_string(File("Data/a.pak").size));
}

// ---- kilnar-cli repair on a real install (kilnar-publish, kilnar-cli update) ----

class RepairCliTest : public ::testing::Test {
 public:
  // One install is built for the whole suite, and each test resets it.
  static void SetUpTestSuite() { s_install = new test::ContentInstall(); }
  static void TearDownTestSuite() {
    delete s_install;
    s_install = nullptr;
  }
  void SetUp() override {
    // Serves the install's site and resets the game folder for each test.
    s_install->Serve();
    s_install->Reset();
    Put(Game() / "Screenshots/shot1.png", "the player's own");
    Put(Game() / "Data/log.txt", "the player's log");
    s_install->server().Control("reset");
  }

  static fs::path Game() { return s_install->game(); }
  static const Manifest& TheManifest() {
    // The manifest is read once and then kept for every later call.
    static const Manifest m = s_install->manifest();
    return m;
  }
  static const ManifestFile& File(const std::string& path) { return *TheManifest().Find(path); }
  // The offset of chunk k is the sum of the lengths before it. `at` throws for a k beyond the
  // chunk list.
  static long long ChunkOffset(const std::string& path, std::size_t k) {
    long long offset = 0;
    for (std::size_t i = 0; i < k; ++i) offset += File(path).chunks.at(i).length;
    return offset;
  }
  static void Put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // The chunk requests the server answered, by chunk name.
  static std::vector<std::string> ChunksServed() {
    std::vector<std::string> names;
    for (const auto& r : s_install->server().EndedRequests())
      if (r.path.find("/chunks/") != std::string::npos) names.push_back(r.path.substr(r.path.rfind('/') + 1));
    return names;
  }
  // Every file of the manifest byte for byte as published (the rewritten one
  // as `cfg` when given), the player's files as they were, no staging left.
  static void ExpectPublished(const std::optional<std::string>& cfg = std::nullopt) {
    const fs::path published = s_install->published(test::ContentInstall::kVersion);
    for (const ManifestFile& f : TheManifest().files) {
      const fs::path p = Game() / f.path;
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << f.path;
      // `cfg` replaces the expected bytes only for the rewritten file, and only when given.
      const std::string want = f.rewritten && cfg ? *cfg : test::ReadFile(published / f.path);
      EXPECT_EQ(test::ReadFile(p), want) << f.path;
      const bool exec = (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
      EXPECT_EQ(exec, f.executable) << f.path;
    }
    EXPECT_EQ(test::ReadFile(Game() / "Screenshots/shot1.png"), "the player's own");
    EXPECT_EQ(test::ReadFile(Game() / "Data/log.txt"), "the player's log");
    EXPECT_FALSE(fs::exists(Game() / std::string(kRepairFolder)));
  }

  static test::ContentInstall* s_install;
};
test::ContentInstall* RepairCliTest::s_install = nullptr;

struct CliCase {
  const char* name;
  std::function<void()> damage;
  std::size_t fetched;  // chunks the server is asked for
  std::optional<std::string> cfg;  // the rewritten file as left
  bool rootReadsIt = false;  // the damage is none for root: the row is passed over
};

TEST_F(RepairCliTest, EachDamageIsRepairedByTheCommand) {
  using I = test::ContentInstall;
  const std::string big = I::kBigFile;
  const std::vector<CliCase> cases = {
      {"a missing file", [] { fs::remove(Game() / I::kSmallFile); }, File(I::kSmallFile).chunks.size(), {}},
      {"a file cut short in its last chunk",
       [big] { fs::resize_file(Game() / big, ChunkOffset(big, File(big).chunks.size() - 1) + 7); }, 1, {}},
      {"one byte flipped in chunk 1",
       [big] {
         std::fstream f(Game() / big, std::ios::in | std::ios::out | std::ios::binary);
         const long long at = ChunkOffset(big, 1) + 3;
         f.seekg(at);
         const char b = static_cast<char>(f.get());
         f.seekp(at);
         f.put(static_cast<char>(b ^ 0x40));
       },
       1, {}},
      {"a file grown at the end", [big] { std::ofstream(Game() / big, std::ios::app | std::ios::binary) << "more"; }, 0,
       {}},
      {"the rewritten file changed: left alone", [] { Put(Game() / I::kRewrittenFile, "windowed=1\n"); }, 0,
       std::string("windowed=1\n")},
      {"the rewritten file missing: installed", [] { fs::remove(Game() / I::kRewrittenFile); },
       File(I::kRewrittenFile).chunks.size(), {}},
      {"a symbolic link in a file's place",
       [] {
         fs::remove(Game() / I::kExecutable);
         fs::create_symlink(Game().parent_path() / "target.txt", Game() / I::kExecutable);
       },
       File(I::kExecutable).chunks.size(), {}},
      {"an empty folder in a file's place",
       [] {
         fs::remove(Game() / I::kNestedFile);
         fs::create_directory(Game() / I::kNestedFile);
       },
       File(I::kNestedFile).chunks.size(), {}},
      {"an unreadable file", [] { fs::permissions(Game() / I::kSmallFile, fs::perms::none); },
       File(I::kSmallFile).chunks.size(), {}, true},
  };
  for (const CliCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipped for root, for whom the unreadable file's mode is no damage.
    if (c.rootReadsIt && ::geteuid() == 0) continue;
    s_install->Reset();
    Put(Game() / "Screenshots/shot1.png", "the player's own");
    Put(Game() / "Data/log.txt", "the player's log");
    Put(Game().parent_path() / "target.txt", "the link's target");
    c.damage();
    // Reset after the damage, so only the repair's requests are counted.
    s_install->server().Control("reset");
    const auto run = s_install->Cli({"repair"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(ChunksServed().size(), c.fetched) << run.out;
    ExpectPublished(c.cfg);
    // Said on success, whether something was put back or nothing needed it.
    EXPECT_NE(run.out.find("intact"), std::string::npos) << run.out;
    EXPECT_EQ(test::ReadFile(Game().parent_path() / "target.txt"), "the link's target");
    // The plan is printed before the fetch.
    if (c.fetched > 0) {
      // The plan's chunk count is printed before fetching, on rows that fetch anything.
      EXPECT_NE(run.out.find("to fetch: " + std::to_string(c.fetched) + " chunks"), std::string::npos) << run.out;
    }
  }
}

TEST_F(RepairCliTest, AnIntactGameHasNothingToRepair) {
  const auto run = s_install->Cli({"repair"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // With nothing damaged the command says so and fetches no chunk.
  EXPECT_NE(run.out.find("Nothing to repair"), std::string::npos) << run.out;
  EXPECT_TRUE(ChunksServed().empty());
}

TEST_F(RepairCliTest, AChunkServedWithOtherBytesIsRefusedAndNeverWritten) {
  const std::string big = test::ContentInstall::kBigFile;
  const ManifestChunk& chunk = File(big).chunks[2];
  // Every answer for chunk 2 of the big file comes back corrupted.
  s_install->server().Control("fault?path=/" + std::string(kChannelFolder) + "/" + ChunkServerName(chunk.sha256) +
                              "&corrupt=1");
  fs::remove(Game() / big);
  const auto run = s_install->Cli({"repair"});
  // Exit code 1, with the chunk's hash on stderr, and neither the file nor the chunk is left
  // behind.
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find(chunk.sha256), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(Game() / big)));
  EXPECT_FALSE(fs::exists(Game() / std::string(kRepairFolder) / chunk.sha256));
}

TEST_F(RepairCliTest, AFolderWithFilesInAFilesPlaceFailsThatFileOnly) {
  const std::string nested = test::ContentInstall::kNestedFile;
  fs::remove(Game() / nested);
  Put(Game() / nested / "mine.txt", "the player's");
  fs::remove(Game() / test::ContentInstall::kSmallFile);
  const auto run = s_install->Cli({"repair"});
  // The command fails and names the folder's path, and the folder's own file stays as it was.
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find(nested), std::string::npos) << run.err;
  EXPECT_EQ(test::ReadFile(Game() / nested / "mine.txt"), "the player's");
  const fs::path published = s_install->published(test::ContentInstall::kVersion);
  // The small file is still put back despite the other file's failure.
  EXPECT_EQ(test::ReadFile(Game() / test::ContentInstall::kSmallFile),
            test::ReadFile(published / test::ContentInstall::kSmallFile));
}

TEST_F(RepairCliTest, WithoutAKeyRepairIsRefused) {
  fs::remove(Game() / test::ContentInstall::kSmallFile);
  // The second argument `false` gives a run that fails with "repair needs an update key". It must
  // fetch and write nothing.
  const auto run = s_install->Cli({"repair"}, false);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("repair needs an update key"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(Game() / test::ContentInstall::kSmallFile));
  EXPECT_TRUE(ChunksServed().empty());
}

// Killed while it fetches (a speed cap keeps it fetching): every file is
// whole, old or missing as before, and the rerun finishes without fetching a
// chunk that was verified before the kill.
TEST_F(RepairCliTest, AKillDuringTheRepairThenARerunCompletes) {
  const std::string big = test::ContentInstall::kBigFile;
  fs::remove(Game() / big);
  const fs::path staging = Game() / std::string(kRepairFolder);
  std::vector<std::string> kept;
  {
    // The rate cap keeps the fetch going long enough to kill the process mid-repair.
    test::BackgroundProcess cli(s_install->CliArgv({"repair", "--limit-rate", "256K"}), s_install->CliOptions());
    // Until a chunk has been verified and kept under its name.
    for (int i = 0; i < 3000 && kept.empty(); ++i) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(staging, ec))
        if (e.path().filename().string().size() == 64) kept.push_back(e.path().filename().string());
      if (kept.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(kept.empty()) << "no chunk was kept";
    // SIGKILL gives the process no chance to clean up. The block's end then ends the background
    // process.
    cli.Stop(SIGKILL);
  }
  // The big file is still missing rather than partial, and every other file still has its
  // published hash.
  EXPECT_FALSE(fs::exists(Game() / big));
  for (const ManifestFile& f : TheManifest().files)
    if (f.path != big) {
      EXPECT_EQ(Sha256Hex(test::ReadFile(Game() / f.path)), f.sha256) << f.path;
    }
  s_install->server().Control("reset");
  const auto run = s_install->Cli({"repair"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // No chunk seen in staging before the kill is asked for again.
  for (const std::string& name : ChunksServed())
    for (const std::string& verified : kept) EXPECT_NE(name, verified) << "fetched again";
  ExpectPublished();
}

}  // namespace
}  // namespace kilnar
