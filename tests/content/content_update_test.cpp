// The update by content: the plan on hand-made manifests, and the whole run
// on real published versions served by the dev server, case by case: what
// is fetched (the server's request record), the folder after (byte for byte
// the target version, the player's own files untouched), and what a failure
// or a kill leaves.

#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "content/content_update.h"
#include "content/delta.h"
#include "content/manifest.h"
#include "content/staging.h"
#include "crypto/digest.h"
#include "crypto/signature.h"
#include "publish/publish.h"
#include "support/content_install.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"
#include "update/download_sources.h"
#include "update/server_files.h"
#include "update/snapshot.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// ---- The plan, on hand-made manifests ----

ManifestChunk Chunk(char c, long long length = 10, long long packed = 5) {
  // The hash is 64 copies of one letter, so `Hashes` can name a chunk by its first character.
  // `length` counts toward a file's size. `packed` is what fetching the chunk costs: every case's
  // `bytes` is the sum of the fetched chunks' `packed` values.
  return {std::string(64, c), length, packed};
}

// The positional fields are path, size, file hash, executable, rewritten and chunks. The size is
// derived from the chunks: three default chunks give 30.
ManifestFile File(const std::string& path, char sha, std::vector<ManifestChunk> chunks, bool executable = false,
                  bool rewritten = false) {
  // Summed here so that a case changing one chunk's length can never leave the file's size
  // inconsistent with its chunks.
  long long size = 0;
  for (const auto& c : chunks) size += c.length;
  return {path, size, std::string(64, sha), executable, rewritten, std::move(chunks)};
}

// Only the version and files are set; `rewrites` stays empty unless a case fills it.
Manifest Version(const std::string& version, std::vector<ManifestFile> files) {
  Manifest m;
  m.version = version;
  m.files = std::move(files);
  return m;
}

// The installed version of every plan case.
Manifest Installed() {
  // Chunk letters a to g belong to ordinary files. The 'r' chunk lives only in the rewritten
  // Data/cfg.ini, which lets a case check whether a rewritten file's chunks are used as a copy
  // source. Bin/game is the only executable.
  return Version("1", {File("a.pak", '1', {Chunk('a'), Chunk('b'), Chunk('c')}),
                       File("b.pak", '2', {Chunk('d'), Chunk('e')}),
                       File("Bin/game", '3', {Chunk('f')}, true),
                       File("Data/old.txt", '4', {Chunk('g')}),
                       File("Data/cfg.ini", '5', {Chunk('r')}, false, true)});
}

// `b.file` indexes `target.files`, so the built paths come out in plan order. A delta-built file
// is marked so that one string comparison checks both the choice of file and the choice of way.
std::vector<std::string> Paths(const ContentPlan& plan, const Manifest& target) {
  std::vector<std::string> paths;
  // Each build entry becomes one path, with " (delta)" appended when the entry carries a delta.
  for (const auto& b : plan.build) paths.push_back(target.files[b.file].path + (b.delta ? " (delta)" : ""));
  return paths;
}

// Keeps the fetch order, so "YZ" asserts both which chunks are fetched and in what order.
std::string Hashes(const std::vector<ManifestChunk>& chunks) {
  std::string s;
  for (const auto& c : chunks) s += c.sha256[0];
  return s;
}

// `from` and `to` are repeated letters matching the file hashes `File` builds, so DeltaOf('1',
// '9', n) turns a.pak of the installed version into a.pak with hash '9'. `size` is what the delta
// costs to fetch.
Delta DeltaOf(char from, char to, long long size) {
  return {std::string(64, from), std::string(64, to), size, std::string(64, 'z')};
}

// A case describes the target only as a change to `Installed()`, so each expectation is relative
// to the same five files.
struct PlanCase {
  const char* name;
  bool fresh;
  std::function<void(Manifest&)> change;  // the target, from the installed version
  std::vector<Delta> deltas;
  std::vector<std::string> built;  // paths, " (delta)" when by a delta
  std::string fetched;             // the fetched chunks' first letters, in order
  long long bytes;
  std::vector<std::string> removed;
};

// For each case, the plan must build exactly the listed files, fetch exactly the listed chunks,
// cost exactly `bytes`, and remove exactly the listed paths.
TEST(PlanContentUpdate, EachChangeBuildsAndFetchesOnlyWhatItNeeds) {
  const std::vector<PlanCase> cases = {
      {"nothing changed", false, [](Manifest&) {}, {}, {}, "", 0, {}},
      {"a file changed in place", false,
       [](Manifest& m) { m.files[0] = File("a.pak", '9', {Chunk('a'), Chunk('X', 10, 7), Chunk('c')}); }, {},
       {"a.pak"}, "X", 7, {}},
      {"bytes inserted", false,
       [](Manifest& m) {
         // d and e are copied from the installed b.pak. Only Y and Z are new, so "YZ" is fetched
         // at 6 + 2 = 8 bytes.
         m.files[1] = File("b.pak", '9', {Chunk('d'), Chunk('Y', 12, 6), Chunk('Z', 3, 2), Chunk('e')});
       },
       {}, {"b.pak"}, "YZ", 8, {}},
      {"a new file of old and new chunks", false,
       [](Manifest& m) {
         // N is named twice but fetched once, for 9 bytes. Chunk 'a' comes from the installed
         // a.pak, so nothing is fetched for it.
         m.files.push_back(File("Data/new.pak", '9', {Chunk('a'), Chunk('N', 10, 9), Chunk('N', 10, 9)}));
       },
       {}, {"Data/new.pak"}, "N", 9, {}},
      {"a file removed, its emptied folder with it", false,
       [](Manifest& m) { m.files.erase(m.files.begin() + 3); }, {}, {}, "", 0, {"Data/old.txt"}},
      {"a file's place becomes a folder", false,
       [](Manifest& m) { m.files[3] = File("Data/old.txt/inner", '9', {Chunk('g')}); }, {}, {"Data/old.txt/inner"}, "",
       0, {"Data/old.txt"}},
      {"a rewritten file is the game's once installed", false,
       [](Manifest& m) { m.files[4] = File("Data/cfg.ini", '9', {Chunk('s')}, false, true); }, {}, {}, "", 0, {}},
      {"a rewritten file the target no longer names stays the player's", false,
       [](Manifest& m) { m.files.erase(m.files.begin() + 4); }, {}, {}, "", 0, {}},
      {"a file the target's rewrite patterns name stays when dropped", false,
       [](Manifest& m) {
         // The pattern matches Data/old.txt, so dropping that file from the target does not put it
         // on the remove list.
         m.rewrites = {"Data/*.txt"};
         m.files.erase(m.files.begin() + 3);
       },
       {}, {}, "", 0, {}},
      {"a rewritten file missing from the installed version is built, and is no source", false,
       [](Manifest& m) {
         // Not installed, so it is built, and its chunk 'u' is fetched.
         m.files.push_back(File("Data/user.ini", '8', {Chunk('u')}, false, true));
         // Needs chunk 'r', which only the rewritten cfg.ini holds. Since that file is not a
         // source, 'r' is fetched too: "ur" costs 5 + 5 = 10.
         m.files.push_back(File("Data/r.pak", '7', {Chunk('r')}));
       },
       {}, {"Data/user.ini", "Data/r.pak"}, "ur", 10, {}},
      {"a chunk moved to another file is copied", false,
       [](Manifest& m) { m.files[1] = File("b.pak", '9', {Chunk('a'), Chunk('f'), Chunk('e')}); }, {}, {"b.pak"}, "", 0,
       {}},
      {"only the executable bit changed", false,
       [](Manifest& m) { m.files[2].executable = false; }, {}, {"Bin/game"}, "", 0, {}},
      {"a delta smaller than the chunks it spares", false,
       [](Manifest& m) { m.files[0] = File("a.pak", '9', {Chunk('X', 10, 7), Chunk('Y', 10, 7), Chunk('c')}); },
       {DeltaOf('1', '9', 13)}, {"a.pak (delta)"}, "", 13, {}},
      {"a delta as large as the chunks it spares", false,
       [](Manifest& m) { m.files[0] = File("a.pak", '9', {Chunk('X', 10, 7), Chunk('Y', 10, 7), Chunk('c')}); },
       {DeltaOf('1', '9', 14)}, {"a.pak"}, "XY", 14, {}},
      {"a delta from another file than the installed one", false,
       [](Manifest& m) { m.files[0] = File("a.pak", '9', {Chunk('X', 10, 7), Chunk('Y', 10, 7), Chunk('c')}); },
       {DeltaOf('2', '9', 1)}, {"a.pak"}, "XY", 14, {}},
      {"a chunk a delta spares is fetched for another file", false,
       [](Manifest& m) {
         // X and Y cost 7 + 7 = 14, and the delta of 5 costs less, so a.pak is built by the delta.
         m.files[0] = File("a.pak", '9', {Chunk('X', 10, 7), Chunk('Y', 10, 7), Chunk('c')});
         // x.pak still needs X. The delta does not supply it, so X is fetched as well: 5 + 7 = 12
         // bytes.
         m.files.push_back(File("x.pak", '8', {Chunk('X', 10, 7)}));
       },
       {DeltaOf('1', '9', 5)}, {"a.pak (delta)", "x.pak"}, "X", 12, {}},
      {"a fresh install fetches every chunk once", true,
       [](Manifest& m) { m.files[1] = File("b.pak", '2', {Chunk('a'), Chunk('e')}); }, {DeltaOf('1', '1', 1)},
       {"a.pak", "b.pak", "Bin/game", "Data/old.txt", "Data/cfg.ini"}, "abcefgr", 35, {}},
  };
  // Every case starts from a fresh copy of the installed version, so one case's change cannot
  // reach the next.
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Manifest installed = Installed();
    // The target begins as the installed files. Each case's lambda then edits only what that
    // version changes.
    Manifest target = installed;
    target.version = "2";
    c.change(target);
    DeltaList deltas;
    deltas.version = "2";
    deltas.deltas = c.deltas;
    // A fresh install passes no installed manifest. The delta then has nothing to apply to, and
    // every distinct chunk is fetched once. In that case, a, b, c, e, f, g and r make 7 × 5 = 35
    // bytes, b.pak's 'a' is shared with a.pak, and 'd' is no longer named.
    const ContentPlan plan = PlanContentUpdate(c.fresh ? nullptr : &installed, target, &deltas);
    // `from` echoes the installed version, and is empty when there is none.
    EXPECT_EQ(plan.from, c.fresh ? "" : "1");
    EXPECT_EQ(plan.to, "2");
    EXPECT_EQ(Paths(plan, target), c.built);
    EXPECT_EQ(Hashes(plan.fetch), c.fetched);
    EXPECT_EQ(plan.bytes, c.bytes);
    EXPECT_EQ(plan.remove, c.removed);
    // `rebuilt` must equal the total target size of the built files, whether they come from chunks
    // or from a delta.
    long long rebuilt = 0;
    for (const auto& b : plan.build) rebuilt += target.files[b.file].size;
    EXPECT_EQ(plan.rebuilt, rebuilt);
  }
}

// The content way wins only when its byte count is strictly below the chain's. A chain cost of -1
// always picks the chain, and equal costs (including 0 against 0) also pick the chain. On a fresh
// install, content up to 105% of the chain still wins: 1050 against 1000 picks content, 1051 picks
// the chain.
TEST(ChooseWay, TheContentWayOnlyWhenItIsKnownToCostLess) {
  struct Case {
    long long content, chain;
    bool fresh;
    UpdateWay way;
  };
  // The kMax cases check the 5% allowance at the top of the range. kMax against kMax - 1 must
  // still pick content, and kMax against 1 must pick the chain.
  constexpr long long kMax = std::numeric_limits<long long>::max();
  for (const Case& c : {Case{10, 20, false, UpdateWay::Content}, Case{20, 20, false, UpdateWay::Chain},
                        Case{30, 20, false, UpdateWay::Chain}, Case{10, -1, false, UpdateWay::Chain},
                        Case{0, 0, false, UpdateWay::Chain}, Case{0, 5, false, UpdateWay::Content},
                        // A fresh install allows the content way 5% more than one solid archive.
                        Case{1050, 1000, true, UpdateWay::Content}, Case{1051, 1000, true, UpdateWay::Chain},
                        Case{1050, 1000, false, UpdateWay::Chain}, Case{10, -1, true, UpdateWay::Chain},
                        Case{kMax, kMax - 1, true, UpdateWay::Content}, Case{kMax, 1, true, UpdateWay::Chain}}) {
    // Both byte counts are passed back unchanged in the choice, alongside the way.
    const WayChoice choice = ChooseWay(c.content, c.chain, c.fresh);
    EXPECT_EQ(choice.way, c.way) << c.content << " against " << c.chain << (c.fresh ? " (fresh)" : "");
    EXPECT_EQ(choice.contentBytes, c.content);
    EXPECT_EQ(choice.chainBytes, c.chain);
  }
}


// ---- The run, on versions published by kilnar-publish's engine ----

std::string RandomBytes(std::size_t size, unsigned seed) {
  // The generator is seeded, so the same seed gives the same bytes. Every version and source
  // folder can therefore be rebuilt identically, and a case can be compared to its source.
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Reads the whole file in binary mode, so the comparisons are byte for byte.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the missing parent folders first. Truncating means an existing file is replaced entirely
// rather than overwritten in part.
void Put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Only the owner's execute bit is checked; the manifest's `executable` flag is compared against
// it.
bool Executable(const fs::path& p) {
  return (fs::status(p).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// The versions of the game, each a change a real game goes through:
//   1  the first: a program, two data files, a settings file the game
//      rewrites, a small text, and an old file in a folder of its own
//   2  one data file overwritten in 8 scattered places
//   3  bytes inserted in the middle of the other data file
//   4  the program rebuilt with small changes spread through it
//   5  a new data file, and the old file (and so its folder) gone
const std::vector<std::string> kVersions = {"0.1.0001", "0.1.0002", "0.1.0003", "0.1.0004", "0.1.0005"};

// Each test gets its own temporary tree. `site` holds the published channel and `game` is the
// player's folder. SetUp publishes all five versions, signed with a fresh key, and then starts a
// dev server on `site`.
class ContentUpdateTest : public ::testing::Test {
 public:
  void SetUp() override {
    ForgetSourceFailures();
    // A fresh key pair per test. The private half signs every publish, and the public half is the
    // update key that `Context` hands to the launcher.
    key = *GenerateKeyPair();
    site = tmp / "site";
    game = tmp / "game";
    fs::create_directories(site / std::string(kChannelFolder));
    // The files of 0.1.0001. Later versions are this map after cumulative edits, so version v
    // carries the changes of every version up to v.
    std::map<std::string, std::string> files = {
        {"Bin64/thaldris.x64", RandomBytes(90000, 1)},
        {"Data/a.pak", RandomBytes(200000, 2)},
        {"Data/b.pak", RandomBytes(150000, 3)},
        {"Data/readme.txt", "Thaldris\n"},
        {"Data/Config/cfg.ini", "[Video]\nWindow=0\n"},
        {"Data/Old/old.txt", "the old version's\n"},
    };
    // Applying the change before publishing means version index v holds all earlier changes as
    // well.
    for (std::size_t v = 0; v < kVersions.size(); ++v) {
      if (v == 1) {
        std::string& a = files["Data/a.pak"];
        // Replaces 100 bytes at offsets 1000, 25000 and so on up to 169000, all within the
        // 200000-byte file.
        for (int i = 0; i < 8; ++i) a.replace(1000 + i * 24000, 100, RandomBytes(100, 10 + i));
      } else if (v == 2) {
        std::string& b = files["Data/b.pak"];
        // Inserts 20000 bytes at offset 75000, which shifts everything after that point.
        b.insert(b.size() / 2, RandomBytes(20000, 20));
      } else if (v == 3) {
        std::string& x = files["Bin64/thaldris.x64"];
        // Flips one byte every 9000 from offset 500 (500, 9500, … 81500), which makes 10 scattered
        // changes.
        for (std::size_t i = 500; i < x.size(); i += 9000) x[i] ^= 0x5a;
      } else if (v == 4) {
        files["Data/new.pak"] = RandomBytes(100000, 30);
        files.erase("Data/Old/old.txt");
      }
      const fs::path dir = Source(kVersions[v]);
      for (const auto& [path, bytes] : files) Put(dir / path, bytes);
      // Added after `Put` has written the file, so the published program is executable in every
      // version.
      fs::permissions(dir / "Bin64/thaldris.x64", fs::perms::owner_exec | fs::perms::group_exec,
                      fs::perm_options::add);
      // The installed-version file that the update reads and rewrites. It differs in every
      // version.
      Put(dir / "Data/game.ver", kVersions[v] + "\n");
      ContentOptions content;
      // Small limits, so even these files span several chunks. With a 64 KiB maximum, the
      // 200000-byte a.pak needs at least 4 chunks.
      content.limits = {4u << 10, 16u << 10, 64u << 10};
      auto published = PublishContent(dir.string(), kVersions[v], site.string(), key.privatePem, {}, content);
      ASSERT_TRUE(published) << published.error().message;
    }
    // Read once, after the last publish, so the snapshot covers all five versions.
    ReadSnapshot();
    // The server is started only after all publishing is done.
    server = std::make_unique<test::DevServer>(site.string());
  }

  // On a parse failure, the ASSERT returns only from this helper; the caller must not assume
  // `snapshot` was updated.
  void ReadSnapshot() {
    auto snap = ParseSnapshot(Slurp(Channel() / std::string(kSnapshotFile)));
    ASSERT_TRUE(snap.snapshot) << snap.error;
    snapshot = *snap.snapshot;
  }

  fs::path Source(const std::string& version) const { return tmp / ("v" + version); }
  fs::path Channel() const { return site / std::string(kChannelFolder); }

  // On a parse failure, the error is recorded and an empty manifest is returned, so a test keeps
  // running and reports further differences.
  Manifest Published(const std::string& version) const {
    auto m = ParseManifest(Slurp(Channel() / ManifestServerName(version)));
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : Manifest{};
  }

  // The game folder at `version` as the player has it: its files, and the
  // player's own beside them (one in a folder the old version also has).
  void Install(const std::string& version) {
    // The old folder is removed first, so no file from a previous install or run survives into
    // this one.
    fs::remove_all(game);
    fs::copy(Source(version), game, fs::copy_options::recursive);
    // These files belong to the player, and no version names them. The update must leave them
    // untouched.
    Put(game / "Screenshots/shot1.png", "the player's own");
    Put(game / "Data/log.txt", "the player's log");
    // Data/Old is also the folder of old.txt, which 0.1.0005 drops. Removing that file must leave
    // the folder and this note in place.
    Put(game / "Data/Old/notes.txt", "the player's notes");
  }

  // Copies the fixture's `snapshot` at the time of the call. A snapshot entry that `PublishDelta`
  // adds before a run is therefore seen by that run.
  UpdateContext Context() {
    UpdateContext ctx;
    ctx.gameDir = game.string();
    ctx.webServer = server->Url("");
    ctx.updateKey = key.publicBase64;
    ctx.snapshot = snapshot;
    ctx.reporter = &reporter;
    return ctx;
  }

  // The result starts as a failure, so a `Run` returned before the update ran can never read as a
  // success.
  struct Run {
    ContentPlan plan;
    Result<ContentUpdated> result = Fail(ErrorCode::Unsupported, "not run");
  };

  // From the version installed (`from`; empty: a fresh install) to `to`.
  Run Update(const std::string& from, const std::string& to, const std::function<void()>& afterPlan = {}) {
    // A fresh context per run, so one run's settings never leak into the next.
    UpdateContext ctx = Context();
    Run run;
    auto target = FetchVersionContent(ctx, to);
    // A failed fetch of the target is passed back as the run's result. No plan is made in that
    // case.
    if (!target) {
      run.result = tl::unexpected(target.error());
      return run;
    }
    // The installed version is taken from the published manifest, not read from the folder. A test
    // can therefore change the folder after planning and see how the run copes.
    const Manifest installed = from.empty() ? Manifest{} : Published(from);
    run.plan = PlanContentUpdate(from.empty() ? nullptr : &installed, target->manifest,
                                 target->deltas ? &*target->deltas : nullptr);
    // The plan is already fixed at this point. Changes made here happen between planning and
    // applying, which is the race these tests exercise.
    if (afterPlan) afterPlan();
    run.result = UpdateByContent(ctx, from.empty() ? nullptr : &installed, *target, run.plan);
    return run;
  }

  // The folder is `version` byte for byte (modes too; the settings the game
  // rewrites as `cfg`), nothing another version had is left, the player's
  // files are as they were, and nothing of the update stays behind.
  void ExpectVersion(const std::string& version, const std::string& cfg = "") const {
    // Collects the names of the target's files. Any path another version names but this one does
    // not must be absent from the folder.
    const Manifest m = Published(version);
    std::set<std::string> named;
    for (const ManifestFile& f : m.files) {
      named.insert(f.path);
      const fs::path p = game / f.path;
      // `symlink_status` is used so that a link in a file's place fails the check rather than
      // being followed.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << f.path;
      // With `cfg` given, a rewritten file must hold the player's settings instead of the source
      // bytes.
      EXPECT_EQ(Slurp(p), f.rewritten && !cfg.empty() ? cfg : Slurp(Source(version) / f.path)) << f.path;
      EXPECT_EQ(Executable(p), f.executable) << f.path;
    }
    // Every other version's paths are checked, so files removed two or more versions back are
    // caught as well.
    for (const std::string& other : kVersions) {
      for (const ManifestFile& f : Published(other).files) {
        if (!named.count(f.path)) {
          EXPECT_FALSE(fs::exists(fs::symlink_status(game / f.path))) << f.path;
        }
      }
    }
    EXPECT_EQ(Slurp(game / "Data/game.ver"), version + "\n");
    EXPECT_EQ(Slurp(game / "Screenshots/shot1.png"), "the player's own");
    EXPECT_EQ(Slurp(game / "Data/log.txt"), "the player's log");
    EXPECT_EQ(Slurp(game / "Data/Old/notes.txt"), "the player's notes");
    // The staging folder must be gone after a successful run.
    EXPECT_FALSE(fs::exists(game / std::string(kContentStagingFolder)));
  }

  // Publishes the delta of `path` from version `from` to `to`, in `to`'s
  // delta list, which the snapshot then lists (as the studio's publisher
  // does: the launcher reads the list only through the snapshot).
  Delta PublishDelta(const std::string& path, const std::string& from, const std::string& to) {
    // The delta runs between the two published source copies of the file, which the delta's hashes
    // match.
    const fs::path oldPath = Source(from) / path, newPath = Source(to) / path;
    const int oldFd = ::open(oldPath.c_str(), O_RDONLY | O_CLOEXEC);
    const int newFd = ::open(newPath.c_str(), O_RDONLY | O_CLOEXEC);
    // The delta is built from two open descriptors, each with the size of its file.
    auto bytes = MakeDelta(oldFd, static_cast<long long>(fs::file_size(oldPath)), newFd,
                           static_cast<long long>(fs::file_size(newPath)), 19);
    ::close(oldFd);
    ::close(newFd);
    // On failure an empty Delta is returned, and the test carries on to report its own
    // expectations.
    EXPECT_TRUE(bytes) << bytes.error().message;
    if (!bytes) return {};
    // `from` and `to` are the hashes of the old and new file. The size and last hash are those of
    // the delta bytes, which lets a run verify what it fetched.
    Delta delta{Sha256Hex(Slurp(oldPath)), Sha256Hex(Slurp(newPath)), static_cast<long long>(bytes->size()),
                Sha256Hex(*bytes)};
    // Stored under the name the launcher will request: the delta from one file hash to the other.
    Put(Channel() / DeltaServerName(delta.from, delta.to), *bytes);
    DeltaList list;
    list.version = to;
    list.deltas = {delta};
    // The list holds only this one delta and replaces any earlier list for `to`.
    const std::string text = FormatDeltaList(list);
    const std::string name = DeltaListServerName(to);
    Put(Channel() / name, text);
    // The entry goes into the in-memory snapshot, whose size and hash cover the list text. A later
    // `Context` copies it, while the snapshot on disk stays as it was.
    snapshot.files.push_back(SnapshotFile{name, static_cast<long long>(text.size()), Sha256Hex(text), {}, 0, -1});
    return delta;
  }

  // Publishes `version`: `from`'s files as `change` leaves them.
  void PublishFrom(const std::string& from, const std::string& version,
                   const std::function<void(const fs::path&)>& change) {
    // Starts from `from`'s source folder, so the new version differs only by `change` and its
    // version file.
    fs::copy(Source(from), Source(version), fs::copy_options::recursive);
    change(Source(version));
    Put(Source(version) / "Data/game.ver", version + "\n");
    ContentOptions content;
    content.limits = {4u << 10, 16u << 10, 64u << 10};
    auto published = PublishContent(Source(version).string(), version, site.string(), key.privatePem, {}, content);
    ASSERT_TRUE(published) << published.error().message;
    // Re-read, so the fixture's snapshot names the newly published version.
    ReadSnapshot();
  }

  // The chunk requests the server answered, by path.
  std::map<std::string, int> ChunkRequests() const {
    // Counts each answered request whose path contains "/chunks/", keyed by path. A second fetch
    // of the same chunk shows up as a count of 2.
    std::map<std::string, int> n;
    for (const auto& r : server->EndedRequests())
      if (r.path.find("/chunks/") != std::string::npos) ++n[r.path];
    return n;
  }
  // The request path for a chunk hash, built the same way as the server's path, so it can be
  // looked up in `ChunkRequests`.
  std::string ChunkPath(const std::string& sha256) const {
    return "/" + std::string(kChannelFolder) + "/" + ChunkServerName(sha256);
  }

  // Everything in the game folder but the update's own (its lock, its staging).
  std::map<std::string, test::FolderEntry> GameImage() const {
    // Drops every entry whose path starts with ".kilnar", which leaves what the player and the
    // game see.
    auto image = test::FolderImage(game);
    for (auto it = image.begin(); it != image.end();)
      it = it->first.rfind(".kilnar", 0) == 0 ? image.erase(it) : std::next(it);
    return image;
  }

  // Declared first, so it is constructed before `site` and `game`, which are paths inside it.
  TempDir tmp;
  KeyPair key;
  fs::path site, game;
  Snapshot snapshot;
  std::unique_ptr<test::DevServer> server;
  test::RecordingReporter reporter;
};

// After every step, the folder must be exactly the target. Each chunk in the plan must be
// requested exactly once, nothing else may be requested, and the result's counts must match the
// plan.
TEST_F(ContentUpdateTest, EachStepAndASkipLeaveTheTargetExactlyFetchingEachMissingChunkOnce) {
  struct Step {
    std::string from, to;
  };
  // Covers four single steps, a skip from the first version to the last, a fresh install, and an
  // update to the version already installed, whose plan fetches nothing.
  const std::vector<Step> steps = {{kVersions[0], kVersions[1]}, {kVersions[1], kVersions[2]},
                                   {kVersions[2], kVersions[3]}, {kVersions[3], kVersions[4]},
                                   {kVersions[0], kVersions[4]}, {"", kVersions[4]},
                                   {kVersions[4], kVersions[4]}};
  for (const Step& step : steps) {
    SCOPED_TRACE((step.from.empty() ? std::string("fresh") : step.from) + " to " + step.to);
    // A fresh install starts from an empty folder that holds only the player's files.
    if (step.from.empty()) {
      fs::remove_all(game);
      fs::create_directories(game);
      Put(game / "Screenshots/shot1.png", "the player's own");
      Put(game / "Data/log.txt", "the player's log");
      Put(game / "Data/Old/notes.txt", "the player's notes");
    } else {
      Install(step.from);
    }
    // Clears the server's request record, so the counts below belong to this step alone.
    server->Control("reset");
    const Run run = Update(step.from, step.to);
    ASSERT_TRUE(run.result) << run.result.error().message;
    ExpectVersion(step.to);
    const auto requests = ChunkRequests();
    // Equal sizes, together with each planned path being present, means no unplanned chunk was
    // requested.
    EXPECT_EQ(requests.size(), run.plan.fetch.size());
    for (const ManifestChunk& chunk : run.plan.fetch) EXPECT_EQ(requests.count(ChunkPath(chunk.sha256)), 1u);
    for (const auto& [path, n] : requests) EXPECT_EQ(n, 1) << path;
    EXPECT_EQ(run.result->chunksFetched, run.plan.fetch.size());
    EXPECT_EQ(run.result->files, run.plan.build.size());
    EXPECT_EQ(run.result->removed, run.plan.remove.size());
  }
}

// The reporter records a transfer as "done/total". One event must show the plan's full byte count
// as both, meaning the download reached its total.
TEST_F(ContentUpdateTest, TheProgressCoversThePlansBytes) {
  Install(kVersions[0]);
  const Run run = Update(kVersions[0], kVersions[4]);
  ASSERT_TRUE(run.result) << run.result.error().message;
  const auto stages = reporter.Of("stage");
  ASSERT_FALSE(stages.empty());
  const auto transfers = reporter.Of("transfer");
  ASSERT_FALSE(transfers.empty());
  EXPECT_NE(std::find(transfers.begin(), transfers.end(),
                      std::to_string(run.plan.bytes) + "/" + std::to_string(run.plan.bytes)),
            transfers.end());
}

// Either way, the run must fail with one of the listed codes and leave the folder exactly as it
// was.
TEST_F(ContentUpdateTest, AChunkThatNeverArrivesRightChangesNoGameFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& chunk)> spoil;
    std::vector<ErrorCode> codes;
  };
  const std::vector<Case> cases = {
      {"served with other bytes of its size",
       [](const fs::path& p) {
         std::string bytes = Slurp(p);
         // Flips a single bit in the middle, keeping the size, so only the digest check can catch
         // it.
         bytes[bytes.size() / 2] ^= 0x01;
         Put(p, bytes);
       },
       {ErrorCode::Digest}},
      {"not on the server", [](const fs::path& p) { fs::remove(p); }, {ErrorCode::Unreachable, ErrorCode::Refused}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(kVersions[0]);
    const auto before = GameImage();
    const Manifest target = Published(kVersions[4]);
    // The same plan the run will make. The last chunk in fetch order is the one spoiled. The
    // temporary manifest lives until the end of this statement, which is long enough for the plan.
    const ContentPlan plan = PlanContentUpdate(&*std::make_unique<Manifest>(Published(kVersions[0])), target, nullptr);
    ASSERT_FALSE(plan.fetch.empty());
    const fs::path chunk = Channel() / ChunkServerName(plan.fetch.back().sha256);
    const std::string good = Slurp(chunk);
    c.spoil(chunk);
    const Run run = Update(kVersions[0], kVersions[4]);
    // The good bytes are restored before any assertion, so a failing case does not spoil the next
    // one.
    Put(chunk, good);
    ASSERT_FALSE(run.result);
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), run.result.error().code), c.codes.end())
        << run.result.error().message;
    // An empty difference means no game file was created, changed or removed.
    EXPECT_EQ(test::ImageDifference(before, GameImage()), "");
    // Kept out of staging under its name: a rerun would not trust it.
    EXPECT_FALSE(fs::exists(game / std::string(kContentStagingFolder) / plan.fetch.back().sha256));
  }
}

TEST_F(ContentUpdateTest, AChunkSpoiledOnTheServerIsTakenFromAMirror) {
  TempDir mirrorSite;
  // The copy is made before the spoil, so the mirror still serves the good chunk.
  fs::copy(site, mirrorSite.path(), fs::copy_options::recursive);
  test::DevServer mirror(mirrorSite.str());
  Install(kVersions[0]);
  const ContentPlan plan = PlanContentUpdate(&*std::make_unique<Manifest>(Published(kVersions[0])),
                                             Published(kVersions[4]), nullptr);
  ASSERT_FALSE(plan.fetch.empty());
  // The first chunk in fetch order is spoiled on the main server only.
  const fs::path chunk = Channel() / ChunkServerName(plan.fetch.front().sha256);
  std::string bytes = Slurp(chunk);
  bytes[bytes.size() / 2] ^= 0x01;
  Put(chunk, bytes);
  UpdateContext ctx = Context();
  // The mirror's URL points at its channel folder, where chunks keep their server names.
  ctx.archiveMirrors = {mirror.Url("/" + std::string(kChannelFolder) + "/")};
  auto target = FetchVersionContent(ctx, kVersions[4]);
  ASSERT_TRUE(target) << target.error().message;
  const Manifest installed = Published(kVersions[0]);
  auto done = UpdateByContent(ctx, &installed, *target, PlanContentUpdate(&installed, target->manifest, nullptr));
  ASSERT_TRUE(done) << done.error().message;
  ExpectVersion(kVersions[4]);
}

// A byte the target keeps from the installed a.pak is changed after planning. The chunk the plan
// meant to copy no longer matches, and the run must fetch it once instead.
TEST_F(ContentUpdateTest, AnInstalledFileChangedSinceThePlanHasItsChunkFetchedInstead) {
  Install(kVersions[0]);
  // 0.1.0002 keeps most of a.pak: those chunks are copied from the disk.
  // The player's copy changes where 0.1.0002 did not, after the plan.
  const Run run = Update(kVersions[0], kVersions[1], [this] {
    // Offset 150 lies before the first edit at 1000, so 0.1.0002 keeps this byte and the plan
    // copies its chunk from the disk.
    std::string a = Slurp(game / "Data/a.pak");
    a[150] ^= 0x01;
    Put(game / "Data/a.pak", a);
  });
  ASSERT_TRUE(run.result) << run.result.error().message;
  ExpectVersion(kVersions[1]);
  const Manifest target = Published(kVersions[1]);
  // The target chunk covering offset 150 is the one whose request is counted.
  const std::string changed = test::ChunkAt(target, "Data/a.pak", 150);
  EXPECT_EQ(ChunkRequests().count(ChunkPath(changed)), 1u);
}

TEST_F(ContentUpdateTest, AnUpdateOfAVersionNoLongerInstalledIsRefused) {
  Install(kVersions[0]);
  // After planning, the folder claims version 0.1.0003. The run must refuse the plan made for
  // 0.1.0001, before requesting any chunk.
  const Run run = Update(kVersions[0], kVersions[4], [this] { Put(game / "Data/game.ver", kVersions[2] + "\n"); });
  ASSERT_FALSE(run.result);
  // Not a refusal of the server's, which the chain of archives may mend: the
  // plan itself is stale.
  EXPECT_EQ(run.result.error().code, ErrorCode::Invalid);
  EXPECT_TRUE(ChunkRequests().empty());
  EXPECT_EQ(Slurp(game / "Data/game.ver"), kVersions[2] + "\n");
}

TEST_F(ContentUpdateTest, AFolderInAFilesPlaceFailsThatFileAndKeepsTheVersion) {
  Install(kVersions[3]);
  // A folder of the player's stands where 0.1.0005 places Data/new.pak.
  Put(game / "Data/new.pak/mine.txt", "the player's folder");
  const Run run = Update(kVersions[3], kVersions[4]);
  ASSERT_FALSE(run.result);
  // The run fails with Invalid, keeps the folder and its file, and leaves the version file at
  // 0.1.0004.
  EXPECT_EQ(run.result.error().code, ErrorCode::Invalid) << run.result.error().message;
  EXPECT_EQ(Slurp(game / "Data/new.pak/mine.txt"), "the player's folder");
  EXPECT_EQ(Slurp(game / "Data/game.ver"), kVersions[3] + "\n");
  // Moved away, the rerun completes the update.
  fs::remove_all(game / "Data/new.pak");
  const Run rerun = Update(kVersions[3], kVersions[4]);
  ASSERT_TRUE(rerun.result) << rerun.result.error().message;
  ExpectVersion(kVersions[4]);
}

TEST_F(ContentUpdateTest, AManifestNamingAPathOutsideTheFolderIsRefusedAndNothingIsWritten) {
  const Manifest published = Published(kVersions[4]);
  // Three ways out of the game folder: a parent reference, an absolute path, and a path that
  // climbs out after entering Data.
  for (const char* path : {"../outside.txt", "/tmp/outside.txt", "Data/../../outside.txt"}) {
    SCOPED_TRACE(path);
    Install(kVersions[0]);
    const auto before = GameImage();
    // The studio's key signs a manifest that names the path.
    Manifest evil = published;
    // Only the last file's path changes, so everything else in the manifest is valid.
    evil.files.back().path = path;
    Put(Channel() / ManifestServerName(kVersions[4]), FormatManifest(evil));
    // The snapshot is re-signed over the altered manifest, so only the path check can refuse it.
    auto written = WriteSnapshot(site.string(), key.privatePem, {});
    ASSERT_TRUE(written) << written.error().message;
    ReadSnapshot();
    const Run run = Update(kVersions[0], kVersions[4]);
    ASSERT_FALSE(run.result);
    // Refused as NotInForm, with the game folder unchanged and no file written beside it.
    EXPECT_EQ(run.result.error().code, ErrorCode::NotInForm) << run.result.error().message;
    EXPECT_EQ(test::ImageDifference(before, GameImage()), "");
    EXPECT_FALSE(fs::exists(tmp / "outside.txt"));
    EXPECT_FALSE(fs::exists(game.parent_path() / "outside.txt"));
  }
}

TEST_F(ContentUpdateTest, AManifestOtherThanTheSnapshotListsIsRefused) {
  Manifest other = Published(kVersions[4]);
  other.files.pop_back();
  // The snapshot still vouches for the old manifest text, so the fetch is refused with Signature.
  Put(Channel() / ManifestServerName(kVersions[4]), FormatManifest(other));  // not signed again
  UpdateContext ctx = Context();
  auto target = FetchVersionContent(ctx, kVersions[4]);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().code, ErrorCode::Signature);
  // Without a snapshot there is nothing to check the manifest against, and the fetch is refused.
  ctx.snapshot.reset();
  target = FetchVersionContent(ctx, kVersions[4]);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().code, ErrorCode::Refused);
}

// A run in a child process, to be killed: everything it needs is fetched
// and planned before the fork, so that the child only updates.
class ChildUpdate {
 public:
  // The target is fetched and the plan made in the parent. If the fetch fails, no child is forked
  // and `m_pid` stays -1.
  ChildUpdate(ContentUpdateTest& t, const std::string& from, const std::string& to, long long cap) {
    UpdateContext ctx = t.Context();
    // The child reports nothing, so no reporter shared with the parent is used from the forked
    // process.
    ctx.reporter = nullptr;
    // A byte-per-second cap slows the child so the parent can kill it mid-fetch.
    ctx.maxBytesPerSecond = cap;
    auto target = FetchVersionContent(ctx, to);
    EXPECT_TRUE(target) << target.error().message;
    if (!target) return;
    const Manifest installed = t.Published(from);
    const ContentPlan plan = PlanContentUpdate(&installed, target->manifest, nullptr);
    // After the fork, the child runs only the update and ends with `_exit`. Its exit code is 0 on
    // success and 1 on failure, and no test-framework teardown runs in the child.
    m_pid = ::fork();
    if (m_pid == 0) {
      const auto done = UpdateByContent(ctx, &installed, *target, plan);
      ::_exit(done ? 0 : 1);
    }
  }
  // The destructor kills the child, so an assertion that leaves the scope cannot leave it running.
  ~ChildUpdate() { Kill(); }
  // With WNOHANG, waitpid returns 0 while the child is alive. Once it has ended, this call reaps
  // it.
  bool Running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }
  // Kills the child (when it still runs) and waits for it; true when it was killed.
  bool Kill() {
    // Returns false when no child was forked, or when it was already waited for.
    if (m_pid <= 0) return false;
    ::kill(m_pid, SIGKILL);
    // If the child was already reaped by `Running`, waitpid leaves `status` at 0. WIFSIGNALED then
    // reads false, and Kill reports that the child ended before the kill.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return WIFSIGNALED(status);
  }

 private:
  // -1 means no child to kill or wait for.
  pid_t m_pid = -1;
};

// The chunks a run left verified under their names in staging.
std::set<std::string> StagedChunks(const fs::path& game) {
  // Only names of 64 lowercase hex characters count as chunks, which leaves out markers such as
  // "renaming". The error_code overload makes a missing staging folder an empty set rather than a
  // throw.
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(game / std::string(kContentStagingFolder), ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string::npos) names.insert(name);
  }
  return names;
}

// A run killed after some chunks were verified in staging leaves the game files unchanged. The
// rerun must not request any of those chunks again.
TEST_F(ContentUpdateTest, AKillDuringTheFetchThenARerunFetchesNoVerifiedChunkAgain) {
  Install(kVersions[0]);
  const auto before = GameImage();
  std::set<std::string> kept;
  {
    // 64 KiB per second keeps the fetch slow enough for the parent to see chunks arrive before the
    // run ends.
    ChildUpdate child(*this, kVersions[0], kVersions[4], 64 << 10);
    // Killed once some chunks stand verified in staging.
    while (child.Running() && StagedChunks(game).size() < 3) ::usleep(1000);
    ASSERT_TRUE(child.Kill()) << "the update ended before it could be killed";
  }
  // Read after the kill, so this set is exactly what the rerun finds in staging.
  kept = StagedChunks(game);
  ASSERT_FALSE(kept.empty());
  // Every game file as it was: nothing is renamed before every file is built.
  EXPECT_EQ(test::ImageDifference(before, GameImage()), "");
  // Only the rerun's requests are counted.
  server->Control("reset");
  const Run rerun = Update(kVersions[0], kVersions[4]);
  ASSERT_TRUE(rerun.result) << rerun.result.error().message;
  ExpectVersion(kVersions[4]);
  const auto requests = ChunkRequests();
  for (const std::string& name : kept) EXPECT_EQ(requests.count(ChunkPath(name)), 0u) << name;
}

// The run is killed once the "renaming" marker appears in staging. Every file must then be whole,
// either the old or the new one, and a rerun from whatever version the folder now claims must
// complete.
TEST_F(ContentUpdateTest, AKillDuringTheRenamesLeavesEveryFileWholeAndARerunCompletes) {
  Install(kVersions[0]);
  // This marker appears in staging before renaming begins. Its presence is the signal to kill.
  const fs::path marker = game / std::string(kContentStagingFolder) / "renaming";
  bool killed = false;
  {
    // A cap of 0 is passed, so nothing slows the child down here.
    ChildUpdate child(*this, kVersions[0], kVersions[4], 0);
    // Busy-waits without sleeping, to kill as close as possible to the marker's appearance.
    while (child.Running() && !fs::exists(marker)) {
    }
    // `killed` may be false when the run ended first. The trace then reports "ended", and the same
    // checks still hold.
    killed = child.Kill();
  }
  // Each file of either version is whole: the old one's or the new one's.
  const Manifest old = Published(kVersions[0]), target = Published(kVersions[4]);
  // Rewritten files are skipped, since their content is the game's to change.
  for (const ManifestFile& f : target.files) {
    if (f.rewritten) continue;
    const fs::path p = game / f.path;
    // A missing file is acceptable only when the old version did not have it either.
    if (!fs::exists(p)) {
      EXPECT_EQ(old.Find(f.path), nullptr) << f.path;
      continue;
    }
    const std::string bytes = Slurp(p);
    // Each file must equal the new version's bytes, or the old version's bytes when the old
    // version named it.
    EXPECT_TRUE(bytes == Slurp(Source(kVersions[4]) / f.path) ||
                (old.Find(f.path) != nullptr && bytes == Slurp(Source(kVersions[0]) / f.path)))
        << f.path;
  }
  // The rerun starts from the version the folder now claims, which is either version depending on
  // when the kill landed.
  const std::string installed = ReadGameVersion(game.string());
  SCOPED_TRACE(std::string(killed ? "killed" : "ended") + " at " + installed);
  const Run rerun = Update(installed, kVersions[4]);
  ASSERT_TRUE(rerun.result) << rerun.result.error().message;
  ExpectVersion(kVersions[4]);
}

// The plan builds one file, by a delta, and fetches that delta exactly once. When the installed
// program still matches, no chunk is fetched; when it has changed since the plan, the delta fails
// and the program's chunks are fetched instead.
TEST_F(ContentUpdateTest, AProgramRebuiltWithSmallChangesComesAsItsDelta) {
  struct Case {
    const char* name;
    std::function<void(ContentUpdateTest&)> spoil;  // after the plan
    bool deltaUsed;                                  // the result came from the delta
  };
  const std::vector<Case> cases = {
      {"the installed program as the delta's from", [](ContentUpdateTest&) {}, true},
      {"the installed program changed since the plan: built from chunks",
       [](ContentUpdateTest& t) {
         std::string x = Slurp(t.game / "Bin64/thaldris.x64");
         x[7] ^= 0x01;
         Put(t.game / "Bin64/thaldris.x64", x);
         // Restores owner execute on the altered program, so only its bytes differ from what the
         // plan expected.
         fs::permissions(t.game / "Bin64/thaldris.x64", fs::perms::owner_exec, fs::perm_options::add);
       },
       false},
  };
  // The delta is published from 0.1.0003's program to 0.1.0004's, and the snapshot is made to list
  // it.
  const Delta delta = PublishDelta("Bin64/thaldris.x64", kVersions[2], kVersions[3]);
  const std::string deltaPath = "/" + std::string(kChannelFolder) + "/" + DeltaServerName(delta.from, delta.to);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(kVersions[2]);
    server->Control("reset");
    // The spoil runs after planning, so both cases plan the delta.
    const Run run = Update(kVersions[2], kVersions[3], [&] { c.spoil(*this); });
    ASSERT_TRUE(run.result) << run.result.error().message;
    ExpectVersion(kVersions[3]);
    ASSERT_EQ(run.plan.build.size(), 1u);
    EXPECT_TRUE(run.plan.build[0].delta.has_value());
    EXPECT_EQ(run.result->deltasFetched, 1u);
    // Exactly one request for the delta's server path.
    EXPECT_EQ(server->EndedRequests(deltaPath).size(), 1u);
    // The delta spared every chunk of the program; a failed delta fetched them.
    EXPECT_EQ(ChunkRequests().empty(), c.deltaUsed);
  }
}

TEST_F(ContentUpdateTest, ADeltaServedWithOtherBytesIsNeverApplied) {
  const Delta delta = PublishDelta("Bin64/thaldris.x64", kVersions[2], kVersions[3]);
  const fs::path stored = Channel() / DeltaServerName(delta.from, delta.to);
  std::string bytes = Slurp(stored);
  // Flips a bit in the stored delta after its hash has been listed. The run must fail with Digest
  // and leave the folder unchanged.
  bytes[bytes.size() / 2] ^= 0x01;
  Put(stored, bytes);
  Install(kVersions[2]);
  const auto before = GameImage();
  const Run run = Update(kVersions[2], kVersions[3]);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().code, ErrorCode::Digest) << run.result.error().message;
  EXPECT_EQ(test::ImageDifference(before, GameImage()), "");
}

TEST_F(ContentUpdateTest, ADeltaListOtherThanTheSnapshotListsIsDroppedAndTheChunksServe) {
  PublishDelta("Bin64/thaldris.x64", kVersions[2], kVersions[3]);
  // Overwrites the list with one that names no delta. Its text no longer matches what the snapshot
  // lists, so the launcher drops it.
  Put(Channel() / DeltaListServerName(kVersions[3]), "kilnar-deltas 1\nversion " + kVersions[3] + "\n");
  Install(kVersions[2]);
  const Run run = Update(kVersions[2], kVersions[3]);
  ASSERT_TRUE(run.result) << run.result.error().message;
  ExpectVersion(kVersions[3]);
  // The program is built from chunks, and no delta is fetched.
  EXPECT_FALSE(run.plan.build.at(0).delta.has_value());
  EXPECT_EQ(run.result->deltasFetched, 0u);
}

// Each step updates from the previous result: 0.1.0005 to 0.1.0006 turns a file into a folder, and
// 0.1.0006 to 0.1.0007 turns it back. The folder must hold every target file's bytes after each
// step.
TEST_F(ContentUpdateTest, AnOldFileMakesWayForTheNewVersionsFolderOfTheSameName) {
  // 0.1.0006 turns the text into a folder of texts; 0.1.0007 turns it back.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> versions = {
      {"0.1.0006",
       [](const fs::path& dir) {
         fs::remove(dir / "Data/readme.txt");
         Put(dir / "Data/readme.txt/en.txt", "Thaldris\n");
         Put(dir / "Data/readme.txt/ru.txt", "Талдрис\n");
       }},
      {"0.1.0007",
       [](const fs::path& dir) {
         fs::remove_all(dir / "Data/readme.txt");
         Put(dir / "Data/readme.txt", "Thaldris 7\n");
       }},
  };
  // Starts from the last fixture version and moves forward one published version per step.
  std::string from = kVersions[4];
  for (const auto& [version, change] : versions) {
    SCOPED_TRACE(version);
    fs::copy(Source(from), Source(version), fs::copy_options::recursive);
    change(Source(version));
    Put(Source(version) / "Data/game.ver", version + "\n");
    ContentOptions content;
    content.limits = {4u << 10, 16u << 10, 64u << 10};
    auto published = PublishContent(Source(version).string(), version, site.string(), key.privatePem, {}, content);
    ASSERT_TRUE(published) << published.error().message;
    ReadSnapshot();
    // Installed only at the first step. Later steps update the folder the previous run left.
    if (from == kVersions[4]) Install(from);
    const Run run = Update(from, version);
    ASSERT_TRUE(run.result) << run.result.error().message;
    const Manifest m = Published(version);
    // Only the target's files are compared. The other version's paths are not checked here.
    for (const ManifestFile& f : m.files) EXPECT_EQ(Slurp(game / f.path), Slurp(Source(version) / f.path)) << f.path;
    EXPECT_EQ(Slurp(game / "Data/game.ver"), version + "\n");
    EXPECT_FALSE(fs::exists(game / std::string(kContentStagingFolder)));
    from = version;
  }
  // After the round trip, the path must be a regular file again.
  EXPECT_TRUE(fs::is_regular_file(game / "Data/readme.txt"));
}

// Stops once some bytes of the plan have come.
class StopOnBytes : public test::RecordingReporter {
 public:
  // Requests a stop on the first transfer event with some but not all bytes done, so the stop
  // lands mid-download.
  void Transferred(const TransferEvent& t) override {
    if (t.done > 0 && t.total > 0 && t.done < t.total) RequestStop();
  }
};

TEST_F(ContentUpdateTest, AStopChangesNoGameFileAndTheRerunCompletes) {
  Install(kVersions[0]);
  const auto before = GameImage();
  StopOnBytes stopping;
  UpdateContext ctx = Context();
  ctx.reporter = &stopping;
  // The cap gives a partial-progress event time to arrive before the download completes.
  ctx.maxBytesPerSecond = 64 << 10;
  auto target = FetchVersionContent(ctx, kVersions[4]);
  ASSERT_TRUE(target) << target.error().message;
  const Manifest installed = Published(kVersions[0]);
  auto stopped = UpdateByContent(ctx, &installed, *target, PlanContentUpdate(&installed, target->manifest, nullptr));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ErrorCode::Stopped) << stopped.error().message;
  // The stopped run must fail with Stopped and leave the folder exactly as it was.
  EXPECT_EQ(test::ImageDifference(before, GameImage()), "");
  // The same update run again must complete.
  const Run rerun = Update(kVersions[0], kVersions[4]);
  ASSERT_TRUE(rerun.result) << rerun.result.error().message;
  ExpectVersion(kVersions[4]);
}

// Stopped half way through its renames (a folder of the player's in the
// place of the last file to rename fails that file after the others went in
// place), then run again once the folder is gone: to the same target, or to
// another whose files the plan takes as the installed version's although the
// stopped run replaced one of them. Either way the folder ends exactly the
// target, and the progress's total covers what was fetched.
TEST_F(ContentUpdateTest, AnUpdateStoppedHalfWayThroughItsRenamesIsCompletedByTheNextRunToAnyTarget) {
  // Version 0's files with a new readme: its a.pak is version 0's again.
  PublishFrom(kVersions[0], "0.1.0006", [](const fs::path& dir) { Put(dir / "Data/readme.txt", "Thaldris 6\n"); });
  // While this marker remains, the stopped run's renaming is unfinished.
  const fs::path marker = game / std::string(kContentStagingFolder) / "renaming";
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {
      {"the same target", kVersions[2]},
      {"another target", "0.1.0006"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install(kVersions[0]);
    // A folder in b.pak's place makes the rename of b.pak fail. Other files, including a.pak, are
    // already in place by then.
    fs::remove(game / "Data/b.pak");
    Put(game / "Data/b.pak/mine.txt", "the player's folder");
    const Run first = Update(kVersions[0], kVersions[2]);
    ASSERT_FALSE(first.result);
    ASSERT_EQ(first.result.error().code, ErrorCode::Invalid) << first.result.error().message;
    // a.pak already has the target's bytes, while the version file still says 0.1.0001.
    ASSERT_EQ(Slurp(game / "Data/a.pak"), Slurp(Source(kVersions[2]) / "Data/a.pak"));
    ASSERT_TRUE(fs::exists(marker));
    ASSERT_EQ(ReadGameVersion(game.string()), kVersions[0]);
    // The old b.pak is put back, so the rerun starts from version 0 files plus the already renamed
    // a.pak.
    fs::remove_all(game / "Data/b.pak");
    fs::copy_file(Source(kVersions[0]) / "Data/b.pak", game / "Data/b.pak");

    // Transfer events recorded before this point belong to the first run and are skipped.
    const std::size_t seen = reporter.Of("transfer").size();
    // The rerun plans as if 0.1.0001 were installed. For 0.1.0006, that plan takes a.pak as
    // already right, although the stopped run replaced it.
    const Run rerun = Update(kVersions[0], c.target);
    ASSERT_TRUE(rerun.result) << rerun.result.error().message;
    ExpectVersion(c.target);
    long long total = -1;
    const auto transfers = reporter.Of("transfer");
    for (std::size_t i = seen; i < transfers.size(); ++i) {
      const std::string& t = transfers[i];
      // Splits "done/total". Done may never exceed total.
      const long long done = std::stoll(t.substr(0, t.find('/'))), of = std::stoll(t.substr(t.find('/') + 1));
      EXPECT_LE(done, of) << t;
      // Only the first event's total is kept; it is the total for the rerun's download.
      if (total < 0) total = of;  // the first is the download's
    }
    // That total must cover every byte the rerun fetched, including any the plan did not foresee.
    EXPECT_GE(total, rerun.result->bytesFetched);
  }
}

// What the game rewrites stays the player's when a new version no longer
// names it: the settings the player changed are neither deleted nor reset.
TEST_F(ContentUpdateTest, APlayersSettingsFileSurvivesAVersionThatDropsIt) {
  // 0.1.0006 is 0.1.0005 without the rewritten settings file.
  PublishFrom(kVersions[4], "0.1.0006", [](const fs::path& dir) { fs::remove(dir / "Data/Config/cfg.ini"); });
  Install(kVersions[4]);
  // The player's own settings differ from what any version published.
  Put(game / "Data/Config/cfg.ini", "[Video]\nWindow=1\n");
  const Run run = Update(kVersions[4], "0.1.0006");
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(Slurp(game / "Data/Config/cfg.ini"), "[Video]\nWindow=1\n");
  EXPECT_EQ(Slurp(game / "Data/game.ver"), "0.1.0006\n");
  // Nothing is counted as removed, and the player's settings keep their text.
  EXPECT_EQ(run.result->removed, 0u);
}

// An old file that cannot be removed (its folder made immutable) does not
// fail the update: the new version is whole and named, and the file is
// counted as left behind.
TEST_F(ContentUpdateTest, AnOldFileThatCannotBeRemovedIsCountedAndTheUpdateEnds) {
  Install(kVersions[3]);
  const fs::path folder = game / "Data/Old";
  // The test is skipped where the immutable flag cannot be set.
  if (test::RunProcess({"chattr", "+i", folder.string()}).exitCode != 0)
    GTEST_SKIP() << "chattr +i is not available on this file system";
  // The destructor clears the flag even when an assertion ends the test early, so the temporary
  // folder can still be deleted.
  struct Unfreeze {
    fs::path folder;
    ~Unfreeze() { test::RunProcess({"chattr", "-i", folder.string()}); }
  } unfreeze{folder};
  const Run run = Update(kVersions[3], kVersions[4]);
  ASSERT_TRUE(run.result) << run.result.error().message;
  // The one file that cannot be removed is counted as not removed. The update still succeeds and
  // names the new version.
  EXPECT_EQ(run.result->notRemoved, 1u);
  EXPECT_EQ(run.result->removed, 0u);
  EXPECT_TRUE(fs::exists(game / "Data/Old/old.txt"));
  EXPECT_EQ(Slurp(game / "Data/game.ver"), kVersions[4] + "\n");
  EXPECT_EQ(Slurp(game / "Data/new.pak"), Slurp(Source(kVersions[4]) / "Data/new.pak"));
}

// A staging folder found open to others is closed, and what stood in it is
// gone: anyone could have put it there. One that was ours alone keeps it.
TEST(OpenStagingFolder, AFolderOpenToOthersIsClosedAndEmptied) {
  // `kept` is true only for a folder with owner-only access. In every case, the folder's mode must
  // end up owner-only.
  struct Case {
    const char* name;
    fs::perms mode;
    bool kept;
  };
  const Case cases[] = {
      {"ours alone", fs::perms::owner_all, true},
      {"open to others", fs::perms::all, false},
      {"readable by the group", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = tmp.path() / ".kilnar-content";
    fs::create_directories(folder);
    // A file placed in the folder before it is opened. It must survive only when no one else could
    // have written it.
    Put(folder / "planted", "someone's bytes");
    // Set after the file is written, so each case's mode is what OpenStagingFolder finds.
    fs::permissions(folder, c.mode);
    auto staging = OpenStagingFolder(tmp.path().string(), ".kilnar-content");
    ASSERT_TRUE(staging) << staging.error().message;
    EXPECT_EQ(fs::exists(folder / "planted"), c.kept);
    // Masked with `all`, so only the permission bits are compared.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace kilnar
