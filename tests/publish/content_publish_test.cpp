// The studio's side of the content form, run as the studio runs it:
// kilnar-publish on real folders, judged by its exit code and the files it
// leaves in the site.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "content/chunk_codec.h"
#include "content/manifest.h"
#include "crypto/digest.h"
#include "platform/update_lock.h"
#include "publish/chunk_store.h"
#include "publish/publish.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/snapshot.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

std::string Tool() { return (fs::path(test::CliPath()).parent_path() / "kilnar-publish").string(); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ContentPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_public = *WriteNewKeyPair(Key());
    fs::create_directories(Channel());
  }

  std::string Key() const { return (m_dir / "key.pem").string(); }
  std::string Site() const { return (m_dir / "site").string(); }
  fs::path Channel() const { return ChannelDir(Site()); }
  std::string Game(const std::string& name) const { return (m_dir / name).string(); }

  test::ProcessResult Publish(std::vector<std::string> args) const {
    args.insert(args.begin(), Tool());
    return test::RunProcess(args);
  }
  // `content GAME --version V --site SITE` and `extra`.
  test::ProcessResult Content(const std::string& game, const std::string& version,
                              std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"content", Game(game), "--version", version, "--site", Site()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Publish(args);
  }
  test::ProcessResult KeyedPatch(const std::string& from, const std::string& to, const std::string& version,
                                 std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"patch", Game(from), Game(to), "--version", version, "--site", Site(), "--key", Key()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Publish(args);
  }
  test::ProcessResult Check(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"check", Site(), "--key", m_public};
    args.insert(args.end(), extra.begin(), extra.end());
    return Publish(args);
  }

  Manifest ReadManifest(const std::string& version) const {
    const auto m = ParseManifest(test::ReadFile(Channel() / ManifestServerName(version)));
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? *m : Manifest{};
  }
  // Every file under chunks/, relative to the channel.
  std::set<std::string> StoredChunks() const {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Channel() / "chunks", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) names.insert(fs::relative(it->path(), Channel()).generic_string());
    return names;
  }
  // The file put back together from its stored chunks, as a launcher would.
  std::string Rebuilt(const ManifestFile& f) const {
    std::string bytes;
    for (const auto& c : f.chunks) {
      const auto unpacked = UnpackChunk(test::ReadFile(Channel() / ChunkServerName(c.sha256)), c.length);
      EXPECT_TRUE(unpacked) << c.sha256;
      if (unpacked) bytes += *unpacked;
    }
    return bytes;
  }
  long long SnapshotSerial() const {
    const auto parsed = ParseSnapshot(test::ReadFile(Channel() / "Thaldris.snapshot"));
    return parsed.snapshot ? static_cast<long long>(parsed.snapshot->serial) : -1;
  }

  test::TempDir m_dir;
  std::string m_public;
};

// Two files with the same bytes in one version, and again in the next:
// their chunks are stored once, and every file comes back whole from them.
TEST_F(ContentPublishTest, AChunkSharedByFilesAndVersionsIsStoredOnce) {
  const std::string shared = test::TestBytes(5u << 20, 1);
  m_dir.Write("v1/Data/a.pak", shared);
  m_dir.Write("v1/Data/copy/a.pak", shared);
  m_dir.Write("v1/Data/small.txt", "small");
  m_dir.Write("v1/Data/empty", "");
  const auto first = Content("v1", "0.1.0001", {"--key", Key()});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const Manifest m1 = ReadManifest("0.1.0001");
  ASSERT_EQ(m1.files.size(), 4u);
  const ManifestFile* a = m1.Find("Data/a.pak");
  const ManifestFile* copy = m1.Find("Data/copy/a.pak");
  ASSERT_TRUE(a && copy);
  EXPECT_GT(a->chunks.size(), 2u);
  EXPECT_EQ(a->sha256, Sha256Hex(shared));
  std::set<std::string> named;
  for (const auto& f : m1.files)
    for (const auto& c : f.chunks) named.insert(ChunkServerName(c.sha256));
  EXPECT_EQ(StoredChunks(), named);
  EXPECT_TRUE(m1.Find("Data/empty")->chunks.empty());
  for (const auto& f : m1.files) EXPECT_SAME_BYTES(Rebuilt(f), test::ReadFile(m_dir / "v1" / f.path));
  EXPECT_TRUE(Has(first.out, "wrote " + std::to_string(named.size()) + " chunks")) << first.out;

  // The next version keeps the big file and adds one: only the new file's
  // chunks are written.
  m_dir.Write("v2/Data/a.pak", shared);
  m_dir.Write("v2/Data/new.pak", test::TestBytes(2u << 20, 2));
  const auto second = Content("v2", "0.1.0002", {"--key", Key()});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const Manifest m2 = ReadManifest("0.1.0002");
  EXPECT_EQ(m2.Find("Data/a.pak")->chunks.size(), a->chunks.size());
  std::size_t fresh = 0;
  for (const auto& c : m2.Find("Data/new.pak")->chunks) fresh += named.insert(ChunkServerName(c.sha256)).second;
  EXPECT_EQ(StoredChunks(), named);
  EXPECT_TRUE(Has(second.out, "wrote " + std::to_string(fresh) + " chunks")) << second.out;
  EXPECT_SAME_BYTES(Rebuilt(*m2.Find("Data/new.pak")), test::ReadFile(m_dir / "v2/Data/new.pak"));
}

// The files the game rewrites: flagged by the studio's patterns, '*' within
// one folder; the next version inherits the patterns.
TEST_F(ContentPublishTest, RewritePatternsFlagFilesAndTheNextVersionInheritsThem) {
  m_dir.Write("site/ThaldrisLoader/Beta/Thaldris.ver", "0.1.0001\n");
  for (const char* name : {"Data/Config/cfg.ini", "Data/Config/keys.ini", "Data/Config/sub/deep.ini",
                           "Data/user.cfg", "Data/other.cfg", "Data/Config/cfg.ini.bak"})
    m_dir.Write(std::string("v1/") + name, name);
  const auto r = Content("v1", "0.1.0001",
                         {"--key", Key(), "--rewrites", "Data/Config/*.ini", "--rewrites", "Data/user.cfg"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::map<std::string, bool> expected{
      {"Data/Config/cfg.ini", true},       {"Data/Config/keys.ini", true}, {"Data/Config/sub/deep.ini", false},
      {"Data/user.cfg", true},             {"Data/other.cfg", false},      {"Data/Config/cfg.ini.bak", false}};
  Manifest m = ReadManifest("0.1.0001");
  for (const auto& [path, rewritten] : expected) {
    ASSERT_TRUE(m.Find(path)) << path;
    EXPECT_EQ(m.Find(path)->rewritten, rewritten) << path;
  }
  // A keyed patch names no patterns: it inherits them.
  fs::copy(m_dir / "v1", m_dir / "v2", fs::copy_options::recursive);
  m_dir.Write("v2/Data/user.cfg", "changed");
  const auto patch = KeyedPatch("v1", "v2", "0.1.0002");
  ASSERT_EQ(patch.exitCode, 0) << patch.err;
  m = ReadManifest("0.1.0002");
  EXPECT_EQ(m.rewrites, (std::vector<std::string>{"Data/Config/*.ini", "Data/user.cfg"}));
  for (const auto& [path, rewritten] : expected) EXPECT_EQ(m.Find(path)->rewritten, rewritten) << path;
}

// The first versions of a studio that publishes content before any list
// names them: the next one inherits the patterns of the one written last.
TEST_F(ContentPublishTest, BeforeAnyListTheLastManifestsPatternsAreInherited) {
  m_dir.Write("v1/Data/saves.dat", "s");
  m_dir.Write("v1/Data/Config/cfg.ini", "c");
  ASSERT_EQ(Content("v1", "0.1.0001", {"--rewrites", "Data/saves.dat"}).exitCode, 0);
  ASSERT_EQ(Content("v1", "0.1.0002").exitCode, 0);
  const Manifest m = ReadManifest("0.1.0002");
  EXPECT_EQ(m.rewrites, std::vector<std::string>{"Data/saves.dat"});
  EXPECT_TRUE(m.Find("Data/saves.dat")->rewritten);
  EXPECT_FALSE(m.Find("Data/Config/cfg.ini")->rewritten);
}

TEST_F(ContentPublishTest, WithoutPatternsTheGameSettingsAreRewrittenAndNoRewritesMeansNone) {
  m_dir.Write("v1/Data/Config/cfg.ini", "[Video]\n");
  ASSERT_EQ(Content("v1", "0.1.0001").exitCode, 0);
  EXPECT_TRUE(ReadManifest("0.1.0001").Find("Data/Config/cfg.ini")->rewritten);
  ASSERT_EQ(Content("v1", "0.1.0002", {"--no-rewrites"}).exitCode, 0);
  EXPECT_TRUE(ReadManifest("0.1.0002").rewrites.empty());
  EXPECT_FALSE(ReadManifest("0.1.0002").Find("Data/Config/cfg.ini")->rewritten);
}

// A pattern that breaks its line would add records of its own to the
// manifest; it is refused, and nothing names it.
TEST_F(ContentPublishTest, APatternThatBreaksItsLineIsRefused) {
  m_dir.Write("v1/Data/a", "a");
  ContentOptions options;
  options.rewrites = std::vector<std::string>{"Data/a\nfile 0 " + std::string(64, '0') + " x evil"};
  const auto r = PublishContent(Game("v1"), "0.1.0001", Site(), "", {}, options);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(Channel() / ManifestServerName("0.1.0001")));
  EXPECT_NE(Content("v1", "0.1.0001", {"--rewrites", "a\nb"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(Channel() / ManifestServerName("0.1.0001")));
}

// A version's content never changes: the same folder again is fine, another
// one is refused and the manifest stays as it was.
TEST_F(ContentPublishTest, AChangedManifestForAPublishedVersionIsRefused) {
  m_dir.Write("v1/Data/a.pak", test::TestBytes(300000, 3));
  ASSERT_EQ(Content("v1", "0.1.0001").exitCode, 0);
  const std::string before = test::ReadFile(Channel() / ManifestServerName("0.1.0001"));
  const auto again = Content("v1", "0.1.0001");
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_TRUE(Has(again.err, "same content")) << again.err;
  m_dir.Write("v1/Data/a.pak", test::TestBytes(300000, 4));
  const auto changed = Content("v1", "0.1.0001", {"--key", Key()});
  EXPECT_EQ(changed.exitCode, 1);
  EXPECT_TRUE(Has(changed.err, "other content")) << changed.err;
  EXPECT_EQ(test::ReadFile(Channel() / ManifestServerName("0.1.0001")), before);
  EXPECT_FALSE(fs::exists(Channel() / "Thaldris.snapshot"));
}

// What the launcher could not install is refused before anything is written.
TEST_F(ContentPublishTest, ALinkInTheGameFolderIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"link to a file outside", [](const fs::path& g) { fs::create_symlink("/etc/passwd", g / "Data/passwd"); }},
      {"link to a file inside", [](const fs::path& g) { fs::create_symlink("a.pak", g / "Data/b.pak"); }},
      {"link to a folder", [](const fs::path& g) { fs::create_directory_symlink("/etc", g / "Data/etc"); }},
      {"dangling link", [](const fs::path& g) { fs::create_symlink("nowhere", g / "Data/gone"); }},
      {"named pipe", [](const fs::path& g) { ::mkfifo((g / "Data/pipe").c_str(), 0644); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir game;
    game.Write("Data/a.pak", test::TestBytes(400000, 5));
    c.plant(game.path());
    const auto r = test::RunProcess({Tool(), "content", game.str(), "--version", "0.1.0001", "--site", Site()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(Has(r.err, "not a regular file")) << r.err;
    EXPECT_FALSE(fs::exists(Channel() / ManifestServerName("0.1.0001")));
    EXPECT_TRUE(StoredChunks().empty());
  }
}

// The launcher's own files and the executable bit.
TEST_F(ContentPublishTest, LauncherFilesAreLeftOutAndTheExecutableBitIsKept) {
  m_dir.Write("v1/Kilnar", "#!/bin/sh\n");
  m_dir.Write("v1/Data/game.ver", "0.1.0001\n");
  m_dir.Write("v1/Patch/Thaldris_0.1.0001.zip", "half a download");
  m_dir.Write("v1/.kilnar-update.lock", "");
  m_dir.Write("v1/Bin64/thaldris.x64", "ELF");
  m_dir.Write("v1/Bin64/readme.txt", "text");
  fs::permissions(m_dir / "v1/Bin64/thaldris.x64", fs::perms(0755));
  fs::permissions(m_dir / "v1/Bin64/readme.txt", fs::perms(0644));
  ASSERT_EQ(Content("v1", "0.1.0001").exitCode, 0);
  const Manifest m = ReadManifest("0.1.0001");
  std::vector<std::string> paths;
  for (const auto& f : m.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Bin64/readme.txt", "Bin64/thaldris.x64"}));
  EXPECT_TRUE(m.Find("Bin64/thaldris.x64")->executable);
  EXPECT_FALSE(m.Find("Bin64/readme.txt")->executable);
}

// Without a key the content is written and the studio is told that nothing
// vouches for it; the command still succeeds, since everything was written.
TEST_F(ContentPublishTest, WithoutAKeyItWarnsThatNoSnapshotVouches) {
  m_dir.Write("v1/Data/a", "a");
  const auto r = Content("v1", "0.1.0001");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "no snapshot vouches")) << r.err;
  EXPECT_FALSE(fs::exists(Channel() / "Thaldris.snapshot"));
  const auto usage = Publish({"content", Game("v1"), "--site", Site()});
  EXPECT_EQ(usage.exitCode, 64);
  const auto nowhere = Content("missing", "0.1.0002");
  EXPECT_EQ(nowhere.exitCode, 1);
}

// A stored chunk that a crash or a disk left with other bytes is not vouched
// for again: the next publish that needs it writes it anew.
TEST_F(ContentPublishTest, ADamagedStoredChunkIsWrittenAnew) {
  const std::string bytes = test::TestBytes(600000, 6);
  m_dir.Write("v1/Data/a.pak", bytes);
  ASSERT_EQ(Content("v1", "0.1.0001").exitCode, 0);
  const Manifest m1 = ReadManifest("0.1.0001");
  const fs::path stored = Channel() / ChunkServerName(m1.files[0].chunks[0].sha256);
  const std::string good = test::ReadFile(stored);
  struct Damage {
    const char* name;
    std::string content;
  };
  const Damage damages[] = {{"cut short", good.substr(0, good.size() / 2)},
                            {"empty", ""},
                            {"one byte flipped", [&] {
                               std::string s = good;
                               s[s.size() / 2] ^= 0x40;
                               return s;
                             }()}};
  int version = 2;
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    { std::ofstream(stored, std::ios::binary | std::ios::trunc) << d.content; }
    const std::string v = "0.1.000" + std::to_string(version++);
    const auto r = Content("v1", v);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "written anew")) << r.err;
    EXPECT_SAME_BYTES(test::ReadFile(stored), good);
    EXPECT_SAME_BYTES(Rebuilt(ReadManifest(v).files[0]), bytes);
  }
}

// The cuts and hashes are made in order and the packing on workers: the
// manifest is the same, byte for byte, with one worker or many.
TEST_F(ContentPublishTest, TheManifestIsTheSameWithOneWorkerOrMany) {
  m_dir.Write("v1/Data/a.pak", test::TestBytes(9u << 20, 7, true));
  m_dir.Write("v1/Data/b.pak", test::TestBytes(3u << 20, 8));
  for (int i = 0; i < 20; ++i) m_dir.Write("v1/Data/small/" + std::to_string(i), std::to_string(i));
  std::string first;
  for (unsigned threads : {1u, 4u, 7u}) {
    test::TempDir site;
    fs::create_directories(ChannelDir(site.str()));
    ContentOptions options;
    options.threads = threads;
    const auto r = PublishContent(Game("v1"), "0.1.0001", site.str(), "", {}, options);
    ASSERT_TRUE(r) << r.error().message;
    const std::string text = test::ReadFile(fs::path(ChannelDir(site.str())) / ManifestServerName("0.1.0001"));
    if (first.empty()) first = text;
    EXPECT_EQ(text, first) << threads << " workers";
  }
}

// A keyed patch writes the version's manifest and chunks beside the patch,
// and signs them in the same snapshot: one serial step. An unkeyed patch
// writes only the patch.
TEST_F(ContentPublishTest, AKeyedPatchWritesTheContentFormInOneSnapshotStep) {
  m_dir.Write("v0/.keep", "");
  m_dir.Write("v1/Data/a.pak", test::TestBytes(2u << 20, 9));
  m_dir.Write("v2/Data/a.pak", test::TestBytes(2u << 20, 9));
  m_dir.Write("v2/Data/b.pak", test::TestBytes(700000, 10));
  const auto first = KeyedPatch("v0", "v1", "0.1.0001");
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const long long serial = SnapshotSerial();
  EXPECT_EQ(serial, 1);
  const auto second = KeyedPatch("v1", "v2", "0.1.0002");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(SnapshotSerial(), serial + 1);
  const auto snapshot = ParseSnapshot(test::ReadFile(Channel() / "Thaldris.snapshot")).snapshot;
  ASSERT_TRUE(snapshot);
  for (const char* version : {"0.1.0001", "0.1.0002"}) {
    const std::string name = ManifestServerName(version);
    const SnapshotFile* listed = snapshot->Find(name);
    ASSERT_TRUE(listed) << name;
    EXPECT_EQ(listed->sha256, Sha256Hex(test::ReadFile(Channel() / name)));
  }
  EXPECT_TRUE(snapshot->Find("Thaldris_0.1.0002"));
  EXPECT_SAME_BYTES(Rebuilt(*ReadManifest("0.1.0002").Find("Data/b.pak")), test::ReadFile(m_dir / "v2/Data/b.pak"));

  m_dir.Write("v3/Data/a.pak", "new");
  const auto unkeyed = Publish({"patch", Game("v2"), Game("v3"), "--version", "0.1.0003", "--site", Site()});
  ASSERT_EQ(unkeyed.exitCode, 0) << unkeyed.err;
  EXPECT_TRUE(fs::exists(Channel() / "Thaldris_0.1.0003"));
  EXPECT_FALSE(fs::exists(Channel() / ManifestServerName("0.1.0003")));
  EXPECT_EQ(SnapshotSerial(), serial + 1);
}

// A keyed patch whose new folder the content form refuses publishes nothing:
// no archive, no list line, no snapshot step.
TEST_F(ContentPublishTest, AKeyedPatchOfAFolderWithALinkPublishesNothing) {
  m_dir.Write("v0/.keep", "");
  m_dir.Write("v1/Data/a.pak", "a");
  fs::create_symlink("/etc/passwd", m_dir / "v1/Data/passwd");
  const auto r = KeyedPatch("v0", "v1", "0.1.0001");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(fs::exists(Channel() / "Thaldris_0.1.0001"));
  EXPECT_FALSE(fs::exists(Channel() / "Thaldris.ver"));
  EXPECT_FALSE(fs::exists(Channel() / "Thaldris.snapshot"));
}

// A site made by keyed patches and a launcher, as a studio makes one; each
// case damages it in one way, and check (with or without --deep) names it.
class ContentCheckTest : public ContentPublishTest {
 protected:
  void SetUp() override {
    ContentPublishTest::SetUp();
    m_dir.Write("v0/.keep", "");
    m_dir.Write("v1/Data/a.pak", test::TestBytes(1500000, 11));
    m_dir.Write("v1/Data/b.txt", "b");
    m_dir.Write("build/Kilnar", "#!/bin/sh\n");
    ASSERT_EQ(KeyedPatch("v0", "v1", "0.1.0001").exitCode, 0);
    ASSERT_EQ(Publish({"launcher", Game("build"), "--version", "1.0.0.2", "--site", Site(), "--key", Key()}).exitCode,
              0);
    m_manifest = ReadManifest("0.1.0001");
    m_chunk = Channel() / ChunkServerName(m_manifest.Find("Data/a.pak")->chunks.back().sha256);
  }
  Manifest m_manifest;
  fs::path m_chunk;
};

TEST_F(ContentCheckTest, ACleanSitePasses) {
  for (const auto& extra : {std::vector<std::string>{}, std::vector<std::string>{"--deep"}}) {
    const auto r = Check(extra);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "no problems\n");
  }
}

TEST_F(ContentCheckTest, FindsEachKindOfDamage) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string expected;  // in check's output
    bool deepOnly;         // a plain check does not see it
  };
  const std::string manifestName = ManifestServerName("0.1.0001");
  const Case cases[] = {
      {"a missing chunk", [&] { fs::remove(m_chunk); }, "missing, named by " + manifestName, false},
      {"a chunk of the wrong size",
       [&] { std::ofstream(m_chunk, std::ios::binary | std::ios::app) << "x"; }, "says", false},
      {"a manifest not in the snapshot",
       [&] { m_dir.Write("site/ThaldrisLoader/Beta/Thaldris_0.1.0009.manifest", test::ReadFile(Channel() / manifestName)); },
       "Thaldris_0.1.0009.manifest: not in the snapshot", false},
      {"a manifest naming another version",
       [&] { m_dir.Write("site/ThaldrisLoader/Beta/Thaldris_0.1.0009.manifest", test::ReadFile(Channel() / manifestName)); },
       "names version 0.1.0001, its file name another", false},
      {"a manifest that does not read",
       [&] { m_dir.Write("site/ThaldrisLoader/Beta/Thaldris_0.1.0008.manifest", "kilnar-manifest 1\nnonsense\n"); },
       "does not read as a manifest", false},
      // Random bytes are stored as they are inside the frame: one flipped
      // there unpacks to other bytes of the same length.
      {"a chunk with other bytes of the same size",
       [&] {
         std::string s = test::ReadFile(m_chunk);
         s[s.size() / 2] ^= 0x01;
         std::ofstream(m_chunk, std::ios::binary | std::ios::trunc) << s;
       },
       ChunkServerName(m_manifest.Find("Data/a.pak")->chunks.back().sha256) + ": unpacks to bytes of another SHA-256",
       true},
      {"a chunk that is no zstd frame",
       [&] {
         const std::string s = test::ReadFile(m_chunk);
         std::ofstream(m_chunk, std::ios::binary | std::ios::trunc) << std::string(s.size(), 'z');
       },
       ChunkServerName(m_manifest.Find("Data/a.pak")->chunks.back().sha256) + ": does not unpack", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chunk = test::ReadFile(m_chunk);
    c.damage();
    const auto plain = Check();
    const auto deep = Check({"--deep"});
    EXPECT_EQ(deep.exitCode, 1);
    EXPECT_TRUE(Has(deep.out, c.expected)) << deep.out;
    if (c.deepOnly) {
      EXPECT_EQ(plain.exitCode, 0) << plain.out;
    } else {
      EXPECT_EQ(plain.exitCode, 1);
      EXPECT_TRUE(Has(plain.out, c.expected)) << plain.out;
    }
    // Undo: the next case starts from the clean site.
    std::ofstream(m_chunk, std::ios::binary | std::ios::trunc) << chunk;
    std::error_code ec;
    fs::remove(Channel() / "Thaldris_0.1.0009.manifest", ec);
    fs::remove(Channel() / "Thaldris_0.1.0008.manifest", ec);
    ASSERT_EQ(Check({"--deep"}).exitCode, 0);
  }
}

// Three keyed versions sharing one file; prune keeps the newest two.
class ContentPruneTest : public ContentPublishTest {
 protected:
  void SetUp() override {
    ContentPublishTest::SetUp();
    m_dir.Write("v0/.keep", "");
    const std::string shared = test::TestBytes(1200000, 20);
    for (int v = 1; v <= 3; ++v) {
      const std::string dir = "v" + std::to_string(v);
      m_dir.Write(dir + "/Data/shared.pak", shared);
      m_dir.Write(dir + "/Data/own.pak", test::TestBytes(500000, 20 + static_cast<unsigned>(v)));
      ASSERT_EQ(KeyedPatch("v" + std::to_string(v - 1), dir, "0.1.000" + std::to_string(v)).exitCode, 0);
    }
    m_dir.Write("build/Kilnar", "#!/bin/sh\n");
    ASSERT_EQ(Publish({"launcher", Game("build"), "--version", "1.0.0.2", "--site", Site(), "--key", Key()}).exitCode,
              0);
  }
  std::set<std::string> ChunksOf(const std::string& version) const {
    std::set<std::string> names;
    for (const auto& f : ReadManifest(version).files)
      for (const auto& c : f.chunks) names.insert(ChunkServerName(c.sha256));
    return names;
  }
  test::ProcessResult Prune(std::vector<std::string> extra) const {
    std::vector<std::string> args{"prune", Site()};
    args.insert(args.end(), extra.begin(), extra.end());
    return Publish(args);
  }
};

TEST_F(ContentPruneTest, KeepsWhatKeptManifestsNameAndRemovesTheRest) {
  const auto one = ChunksOf("0.1.0001"), two = ChunksOf("0.1.0002"), three = ChunksOf("0.1.0003");
  std::set<std::string> kept = two;
  kept.insert(three.begin(), three.end());
  long long freed = static_cast<long long>(fs::file_size(Channel() / ManifestServerName("0.1.0001")));
  std::size_t gone = 0;
  for (const auto& c : one)
    if (!kept.count(c)) {
      freed += static_cast<long long>(fs::file_size(Channel() / c));
      ++gone;
    }
  ASSERT_GT(gone, 0u);
  // Leftovers of an interrupted publish go too; a manifest of a version no
  // list names yet stays, with its chunks.
  m_dir.Write("v9/Data/next.pak", test::TestBytes(400000, 29));
  ASSERT_EQ(Content("v9", "0.1.0009", {"--key", Key()}).exitCode, 0);
  // (a writing command removes those before anything else, and says so)
  m_dir.Write("site/ThaldrisLoader/Beta/chunks/zz/.half.123-0-1.tmp", "half");
  const auto staged = ChunksOf("0.1.0009");
  kept.insert(staged.begin(), staged.end());
  const long long serial = SnapshotSerial();

  const auto r = Prune({"--keep", "2", "--key", Key()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(Channel() / ManifestServerName("0.1.0001")));
  for (const char* v : {"0.1.0002", "0.1.0003", "0.1.0009"}) EXPECT_TRUE(fs::exists(Channel() / ManifestServerName(v)));
  EXPECT_EQ(StoredChunks(), kept);
  EXPECT_TRUE(Has(r.out, "removed " + ManifestServerName("0.1.0001"))) << r.out;
  EXPECT_TRUE(Has(r.out, "freed " + std::to_string(freed) + " bytes")) << r.out;
  EXPECT_TRUE(Has(r.err, "0.1.0009")) << r.err;
  EXPECT_TRUE(Has(r.err, "removed " + (Channel() / "chunks/zz/.half.123-0-1.tmp").string())) << r.err;
  EXPECT_EQ(SnapshotSerial(), serial + 1);
  // No empty folder is left under chunks/.
  for (const auto& e : fs::recursive_directory_iterator(Channel() / "chunks")) {
    if (e.is_directory()) {
      EXPECT_FALSE(fs::is_empty(e.path())) << e.path();
    }
  }
  const auto check = Check({"--deep"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
}

// A manifest under a name of no version (a studio's backup copy) is still
// listed, so still vouched for, by the snapshot: prune keeps it and every
// chunk it names, and says so.
TEST_F(ContentPruneTest, AManifestNamedForNoVersionIsKeptWithItsChunks) {
  const fs::path backup = Channel() / "backup-of-0.1.0001.manifest";
  fs::copy_file(Channel() / ManifestServerName("0.1.0001"), backup);
  const auto one = ChunksOf("0.1.0001");
  const auto r = Prune({"--keep", "1", "--key", Key()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(Channel() / ManifestServerName("0.1.0001")));
  EXPECT_TRUE(fs::exists(backup));
  const auto stored = StoredChunks();
  for (const auto& c : one) EXPECT_TRUE(stored.count(c)) << c;
  EXPECT_TRUE(Has(r.out, "kept backup-of-0.1.0001.manifest")) << r.out;
  EXPECT_TRUE(Has(r.err, "backup-of-0.1.0001.manifest: not named for a version")) << r.err;
  // check still tells the name that is no version's, but no chunk is missing.
  const auto check = Check({"--deep"});
  EXPECT_FALSE(Has(check.out, "missing")) << check.out;
}

// A writer killed before its renames leaves temporary files; none is named
// so that a web server serves it (each starts with '.'), and the next
// writing command removes them, its own pattern only, in every folder it
// writes.
TEST_F(ContentPruneTest, TemporaryFilesAreHiddenAndTheNextWriterRemovesThem) {
  EXPECT_TRUE(IsTemporaryName(fs::path(TemporaryName(Channel() / "chunks/ab/abcdef")).filename().string()));
  EXPECT_EQ(fs::path(TemporaryName(Channel() / "chunks/ab/abcdef")).parent_path(), Channel() / "chunks/ab");
  EXPECT_EQ(fs::path(TemporaryName(Channel() / "Thaldris.snapshot")).filename().string().front(), '.');
  struct Case {
    const char* name;
    std::string rel;  // under the site
    bool removed;
  };
  const Case cases[] = {
      {"a chunk's", "ThaldrisLoader/Beta/chunks/ab/.abcdef.4242-0-77.tmp", true},
      {"a manifest's", "ThaldrisLoader/Beta/.Thaldris_0.1.0004.manifest.4242-1-5.tmp", true},
      {"the snapshot's", "ThaldrisLoader/Beta/.Thaldris.snapshot.99-3-123456.tmp", true},
      {"the site's own", ".list.1-2-3.tmp", true},
      {"the studio's file that only ends in .tmp", "ThaldrisLoader/Beta/notes.tmp", false},
      {"a dot file of another form", "ThaldrisLoader/Beta/.draft.tmp", false},
      {"a dot file with letters in the tag", "ThaldrisLoader/Beta/.x.12-ab-3.tmp", false},
  };
  for (const auto& c : cases) m_dir.Write("site/" + c.rel, "left over");
  const auto r = Publish({"sign", Site(), "--key", Key()});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(fs::path(Site()) / c.rel), !c.removed);
    EXPECT_EQ(Has(r.err, "removed " + (fs::path(Site()) / c.rel).string()), c.removed) << r.err;
  }
  // And a publish itself leaves none behind, nor any other file whose name
  // is not the server's.
  m_dir.Write("v4/Data/own.pak", test::TestBytes(300000, 44));
  ASSERT_EQ(Content("v4", "0.1.0004", {"--key", Key()}).exitCode, 0);
  for (const auto& e : fs::recursive_directory_iterator(Site()))
    EXPECT_FALSE(e.path().extension() == ".tmp" && e.path().filename() != "notes.tmp" &&
                 e.path().filename() != ".draft.tmp" && e.path().filename() != ".x.12-ab-3.tmp")
        << e.path();
}

// With a snapshot and no key, or a kept manifest that does not read, prune
// refuses before it removes anything.
TEST_F(ContentPruneTest, RefusesBeforeRemovingAnything) {
  const auto chunks = StoredChunks();
  const auto noKey = Prune({"--keep", "1"});
  EXPECT_EQ(noKey.exitCode, 1);
  EXPECT_TRUE(Has(noKey.err, "needs --key")) << noKey.err;
  m_dir.Write("site/ThaldrisLoader/Beta/Thaldris_0.1.0003.manifest", "kilnar-manifest 1\ngarbage\n");
  const auto unreadable = Prune({"--keep", "1", "--key", Key()});
  EXPECT_EQ(unreadable.exitCode, 1);
  EXPECT_TRUE(Has(unreadable.err, "nothing was removed")) << unreadable.err;
  EXPECT_EQ(StoredChunks(), chunks);
  EXPECT_TRUE(fs::exists(Channel() / ManifestServerName("0.1.0001")));
  EXPECT_EQ(Prune({"--keep", "0", "--key", Key()}).exitCode, 64);
}

// When the snapshot cannot be signed anew, the old one still names the
// manifests prune removed: no chunk of theirs goes until a snapshot stops
// naming them.
TEST_F(ContentPruneTest, NoChunkGoesBeforeTheSnapshotStopsNamingItsManifest) {
  const auto chunks = StoredChunks();
  m_dir.Write("site/ThaldrisLoader/Beta/Thaldris.snapshot", "not a snapshot\n");
  const auto r = Prune({"--keep", "1", "--key", Key()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(StoredChunks(), chunks);
}

// Two writers of one site: the second waits for the first, so a prune never
// removes the chunks a publish has written and not yet named.
TEST_F(ContentPruneTest, ASecondWriterWaitsForTheFirst) {
  UpdateLock held = HoldUpdateLock(Site(), [] { return false; });
  ASSERT_EQ(held.state, UpdateLock::State::Held) << held.why;
  const fs::path err = m_dir / "prune.err";
  test::BackgroundProcess prune(
      {"sh", "-c", "exec \"$0\" prune \"$1\" --keep 1 --key \"$2\" 2>\"$3\"", Tool(), Site(), Key(), err.string()});
  // It says that it waits, and waits: the oldest manifest is still there.
  bool waiting = false;
  for (int i = 0; i < 600 && !waiting && prune.Running(); ++i) {
    waiting = Has(test::ReadFile(err), "waiting for another kilnar-publish");
    if (!waiting) ::usleep(20000);
  }
  ASSERT_TRUE(waiting) << test::ReadFile(err);
  EXPECT_TRUE(prune.Running());
  EXPECT_TRUE(fs::exists(Channel() / ManifestServerName("0.1.0001")));
  ::close(held.fd);
  for (int i = 0; i < 1500 && prune.Running(); ++i) ::usleep(20000);
  EXPECT_EQ(prune.Stop(), 0) << test::ReadFile(err);
  EXPECT_FALSE(fs::exists(Channel() / ManifestServerName("0.1.0001")));
}

}  // namespace
}  // namespace kilnar
