// The studio's side of per-file deltas, run as the studio runs it:
// kilnar-publish on real folders, judged by its exit code and the files it
// leaves in the site.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "content/delta.h"
#include "content/manifest.h"
#include "crypto/digest.h"
#include "platform/unique_fd.h"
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

// `bytes` with `places` runs of 2000 bytes overwritten, spread through it.
std::string Touched(std::string bytes, unsigned places, unsigned seed) {
  const std::string noise = test::TestBytes(2000 * places, seed);
  for (unsigned i = 0; i < places; ++i)
    bytes.replace((bytes.size() - 2000) / places * i + 977, 2000, noise, 2000 * i, 2000);
  return bytes;
}

class DeltaPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_public = *WriteNewKeyPair(Key());
    m_dir.Write("v0/.keep", "");
    fs::create_directories(Channel());
    // A whole site, as check reads it: the launcher's files too.
    m_dir.Write("build/Kilnar", "#!/bin/sh\n");
    const auto launcher = Publish({"launcher", Game("build"), "--version", "1.0.0.2", "--site", Site(), "--key", Key()});
    ASSERT_EQ(launcher.exitCode, 0) << launcher.err;
  }

  std::string Key() const { return (m_dir / "key.pem").string(); }
  std::string Site() const { return (m_dir / "site").string(); }
  fs::path Channel() const { return ChannelDir(Site()); }
  std::string Game(const std::string& name) const { return (m_dir / name).string(); }

  test::ProcessResult Publish(std::vector<std::string> args) const {
    args.insert(args.begin(), Tool());
    return test::RunProcess(args);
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

  // The version's delta list; nothing when it has none.
  std::optional<DeltaList> List(const std::string& version) const {
    const fs::path path = Channel() / DeltaListServerName(version);
    if (!fs::exists(path)) return std::nullopt;
    auto list = ParseDeltaList(test::ReadFile(path));
    EXPECT_TRUE(list) << (list ? "" : list.error().message);
    if (list) {
      EXPECT_EQ(list->version, version);
    }
    return list ? std::optional<DeltaList>(*list) : std::nullopt;
  }
  // The pairs a list names, as "FROM-TO".
  static std::set<std::string> Pairs(const DeltaList& list) {
    std::set<std::string> pairs;
    for (const auto& d : list.deltas) pairs.insert(d.from + "-" + d.to);
    return pairs;
  }
  static std::string Pair(const std::string& from, const std::string& to) {
    return Sha256Hex(from) + "-" + Sha256Hex(to);
  }
  // Every file under deltas/, relative to the channel.
  std::set<std::string> StoredDeltas() const {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(Channel() / "deltas", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) names.insert(fs::relative(it->path(), Channel()).generic_string());
    return names;
  }
  // What the stored delta makes of `oldBytes`, as a launcher applies it.
  std::string Applied(const std::string& oldBytes, const Delta& d, long long outSize) {
    const auto o = m_dir.Write("apply/old", oldBytes);
    const fs::path out = m_dir / "apply/out";
    fs::remove(out);
    Fd of(::open(o.c_str(), O_RDONLY | O_CLOEXEC));
    Fd df(::open((Channel() / DeltaServerName(d.from, d.to)).c_str(), O_RDONLY | O_CLOEXEC));
    Fd outf(::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    const auto applied = ApplyDelta(of.fd, static_cast<long long>(oldBytes.size()), df.fd, d.size, outf.fd, outSize);
    EXPECT_TRUE(applied) << (applied ? "" : applied.error().message);
    return test::ReadFile(out);
  }

  // Four versions: v2 changes big.pak a little, rewrites save.dat, adds
  // new.pak and drops gone.pak; v3 changes only same.pak; v4 changes big.pak
  // again.
  void PublishFourVersions() {
    m_big1 = test::TestBytes(1536u << 10, 1);
    m_same1 = test::TestBytes(600000, 2);
    m_save1 = test::TestBytes(600000, 3);
    for (const char* v : {"v1", "v2", "v3", "v4"}) m_dir.Write(std::string(v) + "/Data/save.dat", m_save1);
    m_dir.Write("v1/Data/big.pak", m_big1);
    m_dir.Write("v1/Data/same.pak", m_same1);
    m_dir.Write("v1/Data/gone.pak", test::TestBytes(300000, 4));
    m_big2 = Touched(m_big1, 3, 5);
    m_dir.Write("v2/Data/big.pak", m_big2);
    m_dir.Write("v2/Data/same.pak", m_same1);
    m_dir.Write("v2/Data/new.pak", test::TestBytes(500000, 6));
    m_save2 = Touched(m_save1, 2, 7);
    m_dir.Write("v2/Data/save.dat", m_save2);
    m_same3 = Touched(m_same1, 2, 8);
    m_dir.Write("v3/Data/big.pak", m_big2);
    m_dir.Write("v3/Data/same.pak", m_same3);
    m_dir.Write("v3/Data/new.pak", test::TestBytes(500000, 6));
    m_big4 = Touched(m_big2, 2, 9);
    m_dir.Write("v4/Data/big.pak", m_big4);
    m_dir.Write("v4/Data/same.pak", m_same3);
    m_dir.Write("v4/Data/new.pak", test::TestBytes(500000, 6));
    const auto first = KeyedPatch("v0", "v1", "0.1.0001", {"--rewrites", "Data/save.dat"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    m_second = KeyedPatch("v1", "v2", "0.1.0002");
    ASSERT_EQ(m_second.exitCode, 0) << m_second.err;
    for (const auto& [from, to, version] : {std::tuple{"v2", "v3", "0.1.0003"}, std::tuple{"v3", "v4", "0.1.0004"}}) {
      const auto r = KeyedPatch(from, to, version);
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
  }

  test::TempDir m_dir;
  std::string m_public;
  std::string m_big1, m_big2, m_big4, m_same1, m_same3, m_save1, m_save2;
  test::ProcessResult m_second;
};

TEST_F(DeltaPublishTest, EachChangedFileGetsOneDeltaThatLaterVersionsInheritWhileItStays) {
  ASSERT_NO_FATAL_FAILURE(PublishFourVersions());
  // The first version has nothing to start from.
  EXPECT_FALSE(List("0.1.0001"));
  // v2: big.pak changed; same.pak did not; new.pak is new; gone.pak is
  // gone; save.dat the game rewrites: one delta.
  const auto two = List("0.1.0002");
  ASSERT_TRUE(two);
  EXPECT_EQ(Pairs(*two), std::set<std::string>{Pair(m_big1, m_big2)});
  EXPECT_TRUE(Has(m_second.out, "wrote 1 deltas")) << m_second.out;
  const Delta& d = two->deltas.front();
  const std::string stored = test::ReadFile(Channel() / DeltaServerName(d.from, d.to));
  EXPECT_EQ(static_cast<long long>(stored.size()), d.size);
  EXPECT_EQ(Sha256Hex(stored), d.sha256);
  EXPECT_LT(d.size, 100000) << "three changes of 2000 bytes";
  EXPECT_SAME_BYTES(Applied(m_big1, d, static_cast<long long>(m_big2.size())), m_big2);
  // v3: same.pak's new delta, and big.pak's, which still leads to v3's file.
  const auto three = List("0.1.0003");
  ASSERT_TRUE(three);
  EXPECT_EQ(Pairs(*three), (std::set<std::string>{Pair(m_big1, m_big2), Pair(m_same1, m_same3)}));
  // v4: big.pak changed again, so the delta to its old bytes is no longer
  // listed; same.pak's stays.
  const auto four = List("0.1.0004");
  ASSERT_TRUE(four);
  EXPECT_EQ(Pairs(*four), (std::set<std::string>{Pair(m_big2, m_big4), Pair(m_same1, m_same3)}));
  EXPECT_EQ(StoredDeltas().size(), 3u);

  // The snapshot vouches for every list, and the site checks clean.
  const auto snapshot = ParseSnapshot(test::ReadFile(Channel() / "Thaldris.snapshot")).snapshot;
  ASSERT_TRUE(snapshot);
  for (const char* version : {"0.1.0002", "0.1.0003", "0.1.0004"}) {
    const std::string name = DeltaListServerName(version);
    const SnapshotFile* listed = snapshot->Find(name);
    ASSERT_TRUE(listed) << name;
    EXPECT_EQ(listed->sha256, Sha256Hex(test::ReadFile(Channel() / name)));
  }
  const auto check = Check({"--deep"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_EQ(check.out, "no problems\n");
}

TEST_F(DeltaPublishTest, NoDeltasAndAnUnknownPreviousVersion) {
  m_dir.Write("v1/Data/big.pak", test::TestBytes(2u << 20, 1));
  m_dir.Write("v2/Data/big.pak", Touched(test::TestBytes(2u << 20, 1), 2, 2));
  ASSERT_EQ(KeyedPatch("v0", "v1", "0.1.0001").exitCode, 0);
  // A previous version with no manifest here writes nothing at all.
  const auto unknown = KeyedPatch("v1", "v2", "0.1.0002", {"--delta-from", "0.1.0000"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_TRUE(Has(unknown.err, "0.1.0000")) << unknown.err;
  EXPECT_FALSE(fs::exists(Channel() / ManifestServerName("0.1.0002")));
  EXPECT_FALSE(fs::exists(Channel() / "Thaldris_0.1.0002"));
  const auto none = KeyedPatch("v1", "v2", "0.1.0002", {"--no-deltas"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_FALSE(List("0.1.0002"));
  EXPECT_FALSE(fs::exists(Channel() / "deltas"));
  // A content publish of a later folder named with --delta-from.
  m_dir.Write("v3/Data/big.pak", Touched(test::TestBytes(2u << 20, 1), 3, 3));
  const auto from = Publish({"content", Game("v3"), "--version", "0.1.0003", "--site", Site(), "--key", Key(),
                             "--delta-from", "0.1.0001"});
  ASSERT_EQ(from.exitCode, 0) << from.err;
  const auto three = List("0.1.0003");
  ASSERT_TRUE(three);
  EXPECT_EQ(Pairs(*three), std::set<std::string>{Pair(test::TestBytes(2u << 20, 1),
                                                       Touched(test::TestBytes(2u << 20, 1), 3, 3))});
  // Usage: options that go only with a content form.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"patch", Game("v1"), Game("v2"), "--version", "9", "--site", Site(), "--no-deltas"},
           {"content", Game("v3"), "--version", "9", "--site", Site(), "--no-deltas", "--delta-from", "0.1.0001"},
           {"content", Game("v3"), "--version", "9", "--site", Site(), "--chunk-average", "100000"},
           {"content", Game("v3"), "--version", "9", "--site", Site(), "--chunk-average", "4194304"},
           {"content", Game("v3"), "--version", "9", "--site", Site(), "--chunk-average", "1024"},
       })
    EXPECT_EQ(Publish(bad).exitCode, 64) << bad.back();
}

TEST_F(DeltaPublishTest, ChunkAverageCutsSmallerChunks) {
  m_dir.Write("v1/Data/big.pak", test::TestBytes(2u << 20, 1));
  const auto r = Publish({"content", Game("v1"), "--version", "0.1.0001", "--site", Site(), "--chunk-average", "65536"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto m = ParseManifest(test::ReadFile(Channel() / ManifestServerName("0.1.0001")));
  ASSERT_TRUE(m);
  const auto& chunks = m->Find("Data/big.pak")->chunks;
  EXPECT_GT(chunks.size(), 8u);
  for (const auto& c : chunks) EXPECT_LE(c.length, 4 * 65536);
}

TEST_F(DeltaPublishTest, CheckFindsADamagedOrMissingDeltaAndAListThatDoesNotRead) {
  ASSERT_NO_FATAL_FAILURE(PublishFourVersions());
  const auto four = List("0.1.0004");
  ASSERT_TRUE(four);
  const Delta& d = *four->Find(Sha256Hex(m_big2), Sha256Hex(m_big4));
  const fs::path deltaPath = Channel() / DeltaServerName(d.from, d.to);
  std::string bytes = test::ReadFile(deltaPath);
  // The same size, one byte other: only the deep check sees it.
  bytes[bytes.size() / 2] ^= 0x20;
  m_dir.Write(fs::relative(deltaPath, m_dir.path()).string(), bytes);
  auto plain = Check();
  EXPECT_EQ(plain.exitCode, 0) << plain.out;
  auto deep = Check({"--deep"});
  EXPECT_EQ(deep.exitCode, 1);
  EXPECT_TRUE(Has(deep.out, DeltaServerName(d.from, d.to) + ": has another SHA-256")) << deep.out;
  // Missing: the plain check sees it.
  fs::remove(deltaPath);
  plain = Check();
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_TRUE(Has(plain.out, DeltaServerName(d.from, d.to) + ": missing")) << plain.out;
  // A list that does not read.
  m_dir.Write(fs::relative(Channel() / DeltaListServerName("0.1.0003"), m_dir.path()).string(), "kilnar-deltas 1\n");
  plain = Check();
  EXPECT_TRUE(Has(plain.out, DeltaListServerName("0.1.0003") + ": does not read as a delta list")) << plain.out;
}

TEST_F(DeltaPublishTest, PruneKeepsTheDeltasKeptListsNameAndRemovesTheRest) {
  ASSERT_NO_FATAL_FAILURE(PublishFourVersions());
  const std::string gone = DeltaServerName(Sha256Hex(m_big1), Sha256Hex(m_big2));
  ASSERT_TRUE(fs::exists(Channel() / gone));
  // A delta no list names, left by an interrupted publish.
  m_dir.Write(fs::relative(Channel() / "deltas/ee", m_dir.path()).string() + "/" + std::string(64, 'e') + "-" +
                  std::string(64, 'f'),
              "orphan");
  // And a delta's temporary file left by a killed writer: the next writer
  // removes it before anything else, and says so.
  m_dir.Write("site/ThaldrisLoader/Beta/deltas/zz/.half.123-0-1.tmp", "half");
  const auto r = Publish({"prune", Site(), "--keep", "1", "--key", Key()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "removed " + (Channel() / "deltas/zz/.half.123-0-1.tmp").string())) << r.err;
  for (const char* v : {"0.1.0002", "0.1.0003"}) {
    EXPECT_FALSE(fs::exists(Channel() / DeltaListServerName(v))) << v;
    EXPECT_TRUE(Has(r.out, "removed " + DeltaListServerName(v))) << r.out;
  }
  EXPECT_TRUE(fs::exists(Channel() / DeltaListServerName("0.1.0004")));
  const auto four = List("0.1.0004");
  ASSERT_TRUE(four);
  std::set<std::string> named;
  for (const auto& d : four->deltas) named.insert(DeltaServerName(d.from, d.to));
  EXPECT_EQ(StoredDeltas(), named);
  EXPECT_TRUE(Has(r.out, "removed " + gone)) << r.out;
  EXPECT_FALSE(fs::exists(Channel() / "deltas/ee"));
  // The snapshot no longer names the removed lists, and the site checks clean.
  const auto check = Check({"--deep"});
  EXPECT_EQ(check.exitCode, 0) << check.out;
}

}  // namespace
}  // namespace kilnar
