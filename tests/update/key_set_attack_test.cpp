// A launcher whose deployment trusts a set of keys, k of n (KILNAR_UPDATE_KEY
// "2:A,B,C"), against a server an attacker controls or a studio that rotates
// its keys: the sites are made with kilnar-publish as a studio makes them
// (each key signing on its own, `sign --add`, `keyset`), served by the dev
// server on loopback and updated with kilnar-cli as a player's machine does.
// Each case checks the exit code, the game's version and what the player's
// store now trusts.

#include <gtest/gtest.h>

#include <functional>

#include "crypto/signature.h"
#include "store/settings_store.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/key_set.h"
#include "update/snapshot_check.h"
#include "../unit/released_snapshot_reader.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBeta = "ThaldrisLoader/Beta/";

class KeySetAttackTest : public ::testing::Test {
 protected:
  // The studio's keys A, B, C (the deployment's set, 2 of 3), D and E (the
  // set it may move to), and X (nobody's). The player installed 0.1.0010
  // from a snapshot signed by A and B (serial 2); "site52" adds the patch
  // 0.1.0052, signed by A alone so far (serial 3).
  void SetUp() override {
    for (const char* k : {"a", "b", "c", "d", "e", "x"}) m_pub[k] = Keygen(std::string(k) + ".pem");
    m_spec = "2:" + m_pub["a"] + "," + m_pub["b"] + "," + m_pub["c"];
    m_dir.Write("v0/.keep", "");
    m_dir.Write("v10/Data/game.ver", "0.1.0010\n");
    m_dir.Write("v10/Data/terrain.pak", test::TestBytes(100000, 1));
    m_dir.Write("v52/Data/game.ver", "0.1.0052\n");
    m_dir.Write("v52/Data/terrain.pak", test::TestBytes(100000, 2));
    const auto built = m_dir.Write("build/Kilnar", "#!/bin/sh\nexit 0\n# launcher 1.0.0.0\n");
    fs::permissions(built, fs::perms::owner_exec, fs::perm_options::add);
    m_dir.Write(std::string("site/") + kBeta + "ThaldrisE.ver", "0.1.0000\n0.1.0010\n");
    PublishOk({"launcher", Path("build"), "--version", "1.0.0.0", "--site", Path("site"), "--key", Key("a")});
    PublishOk({"patch", Path("v0"), Path("v10"), "--version", "0.1.0010", "--site", Path("site"), "--key", Key("a")});
    PublishOk({"sign", Path("site"), "--add", "--key", Key("b")});
    Serve("site");
    m_dir.Write("game/Kilnar", "the installed launcher");
    const auto run = Update(m_spec);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    ASSERT_EQ(GameFile("Data/game.ver"), "0.1.0010\n");
    ASSERT_EQ(Trust(m_spec), "2");
    fs::copy(m_dir / "game", m_dir / "game-ref", fs::copy_options::recursive);
    fs::copy(m_dir / "config", m_dir / "config-ref", fs::copy_options::recursive);
    PublishOk({"patch", Path("v10"), Path("v52"), "--version", "0.1.0052", "--site", Path("site"), "--key", Key("a")});
    // A new snapshot takes no other key's signature of the one before along.
    ASSERT_FALSE(fs::exists(m_dir / "site" / kBeta / "Thaldris.snapshot.sigs"));
    fs::copy(m_dir / "site", m_dir / "site52", fs::copy_options::recursive);
  }

  std::string Path(const std::string& rel) const { return (m_dir / rel).string(); }
  std::string Key(const std::string& k) const { return Path(k + ".pem"); }
  fs::path Served() const { return m_dir / "served" / kBeta; }
  std::string Set(const std::string& k, std::initializer_list<const char*> keys) {
    std::string spec = k + ":";
    for (const char* key : keys) spec += (spec.back() == ':' ? "" : ",") + m_pub[key];
    return spec;
  }

  test::ProcessResult Publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(fs::path(test::CliPath()).parent_path() / "kilnar-publish").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProcess(argv);
  }
  void PublishOk(const std::vector<std::string>& args) {
    const auto run = Publish(args);
    ASSERT_EQ(run.exitCode, 0) << args[0] << ": " << run.out << run.err;
  }
  std::string Keygen(const std::string& name) {
    const auto run = Publish({"keygen", Path(name)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  }
  void Serve(const std::string& site) {
    fs::remove_all(m_dir / "served");
    fs::copy(m_dir / site, m_dir / "served", fs::copy_options::recursive);
    if (!m_server) m_server = std::make_unique<test::DevServer>(Path("served"));
  }
  test::ProcessResult Update(const std::string& updateKey) {
    test::ProcessOptions options;
    options.env = {{"KILNAR_WEB_SERVER", m_server->Url()},
                   {"XDG_CONFIG_HOME", Path("config")},
                   {"KILNAR_UPDATE_KEY", updateKey}};
    return test::RunProcess({test::CliPath(), "-C", Path("game"), "update", "--way=chain"}, options);
  }
  std::string GameFile(const std::string& rel) const { return test::ReadFile(m_dir / "game" / rel); }
  SettingsStore Store() {
    return SettingsStore(Path("config/Dravenholt/Thaldris/settings.sqlite3"), Path("no.ini"));
  }
  std::string Stored(const std::string& name) {
    const auto value = Store().ReadStored(kTrustSection, name);
    return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : std::string();
  }
  std::string Trust(const std::string& updateKey) { return Stored(TrustStoreKey(updateKey)); }
  std::string StoredSet(const std::string& updateKey) { return Stored(SetStoreKey(updateKey)); }
  void Restore() {
    fs::remove_all(m_dir / "game");
    fs::remove_all(m_dir / "config");
    fs::copy(m_dir / "game-ref", m_dir / "game", fs::copy_options::recursive);
    fs::copy(m_dir / "config-ref", m_dir / "config", fs::copy_options::recursive);
  }
  // A signatures file written by hand: a publisher would not write it so.
  void WriteSigs(const std::vector<std::pair<std::string, std::string>>& keyAndPem) {
    const std::string text = test::ReadFile(Served() / "Thaldris.snapshot");
    std::vector<KeySignature> sigs;
    for (const auto& [key, pem] : keyAndPem) sigs.push_back({m_pub[key], *SignSnapshot(test::ReadFile(Path(pem)), text)});
    std::string out(kSignaturesHeader);
    out += "\n";
    for (const auto& s : sigs) out += "sig " + s.key + " " + s.signature + "\n";
    m_dir.Write(std::string("served/") + kBeta + "Thaldris.snapshot.sigs", out);
  }
  // The move from the deployment's set to 2:D,E signed by `signers`.
  void Rotate(std::initializer_list<const char*> signers) {
    for (const char* k : signers)
      PublishOk({"keyset", Path("served"), "--key", Key(k), "--from", m_spec, "--to", Set("2", {"d", "e"})});
  }

  test::TempDir m_dir;
  std::map<std::string, std::string> m_pub;
  std::string m_spec;
  std::unique_ptr<test::DevServer> m_server;
};

TEST_F(KeySetAttackTest, AttackTable) {
  struct Case {
    const char* name;
    std::function<void()> attack;
    bool taken;             // 0.1.0052 installed
    std::string trustAfter;  // H
    std::string setAfter;    // H.set
    std::string said;        // in kilnar-cli's standard error when refused
  };
  const std::string moved = Set("2", {"d", "e"}) + " -";
  const Case cases[] = {
      {"k-1: A alone", [] {}, false, "2", "", "1 signature(s)"},
      {"k by one key: A in .sig and in .sigs", [&] { PublishOk({"sign", Path("served"), "--add", "--key", Key("a")}); },
       false, "2", "", "1 signature(s)"},
      {"k by one key: A twice in .sigs", [&] { WriteSigs({{"a", "a.pem"}, {"a", "a.pem"}}); }, false, "2", "",
       "a key signs twice"},
      {"A's name over X's signature", [&] { WriteSigs({{"b", "x.pem"}}); }, false, "2", "", "1 signature(s)"},
      {"keys outside the set", [&] {
         PublishOk({"sign", Path("served"), "--add", "--key", Key("x")});
         PublishOk({"sign", Path("served"), "--add", "--key", Key("d")});
       },
       false, "2", "", "1 signature(s)"},
      {".sigs made endless", [&] {
         PublishOk({"sign", Path("served"), "--add", "--key", Key("b")});
         m_server->Control(std::string("fault?path=/") + kBeta + "Thaldris.snapshot.sigs&endless=1"); },
       false, "2", "", "Thaldris.snapshot.sigs"},
      {".sigs malformed", [&] { m_dir.Write(std::string("served/") + kBeta + "Thaldris.snapshot.sigs", "kilnar-signatures 1\nsig x\n"); },
       false, "2", "", "Thaldris.snapshot.sigs is malformed"},
      {"k: A, then B adds", [&] { PublishOk({"sign", Path("served"), "--add", "--key", Key("b")}); }, true, "3", "", ""},
      {"k without the .sig's key: B and C add", [&] {
         PublishOk({"sign", Path("served"), "--add", "--key", Key("b")});
         PublishOk({"sign", Path("served"), "--add", "--key", Key("c")});
       },
       true, "3", "", ""},
      {"rotation signed by k-1 old keys (and both new)", [&] {
         Rotate({"a", "d", "e"});
         PublishOk({"sign", Path("served"), "--key", Key("d")});
         PublishOk({"sign", Path("served"), "--add", "--key", Key("e")});
       },
       false, "100", "", "0 signature(s)"},
      {"rotation signed by k old keys, but k-1 new", [&] {
         Rotate({"a", "b", "d"});
         PublishOk({"sign", Path("served"), "--key", Key("d")});
         PublishOk({"sign", Path("served"), "--add", "--key", Key("e")});
       },
       false, "100", "", "0 signature(s)"},
      {"rotation signed by k old and k new: the serial starts again", [&] {
         Rotate({"a", "b", "d", "e"});
         PublishOk({"sign", Path("served"), "--key", Key("d")});
         PublishOk({"sign", Path("served"), "--add", "--key", Key("e")});
       },
       true, "100", moved + " 4 0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restore();
    // Rotation cases: a stolen old key had pushed the serial far ahead.
    if (c.trustAfter == "100" || !c.setAfter.empty()) {
      ASSERT_TRUE(Store().WriteSettingText("100", kTrustSection, TrustStoreKey(m_spec)).ok);
    }
    Serve("site52");
    m_server->Control("reset");
    c.attack();
    const auto run = Update(m_spec);
    m_server->Control("reset");
    EXPECT_EQ(run.exitCode, c.taken ? 0 : 1) << run.out << run.err;
    if (!c.said.empty()) {
      EXPECT_NE(run.err.find("the update was refused: "), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    }
    EXPECT_EQ(GameFile("Data/game.ver"), c.taken ? "0.1.0052\n" : "0.1.0010\n");
    EXPECT_EQ(Trust(m_spec), c.trustAfter);
    EXPECT_EQ(StoredSet(m_spec), c.setAfter);
  }
}

// After a rotation the new set is trusted at every start, and what the old
// set signs is refused from then on.
TEST_F(KeySetAttackTest, AfterARotationTheOldSetSignsNothing) {
  Serve("site52");
  Rotate({"a", "b", "d", "e"});
  PublishOk({"sign", Path("served"), "--key", Key("d")});
  PublishOk({"sign", Path("served"), "--add", "--key", Key("e")});
  auto run = Update(m_spec);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_EQ(StoredSet(m_spec), Set("2", {"d", "e"}) + " - 4 0");
  // The next start: the new set, straight from the store.
  m_server->Control("reset");
  run = Update(m_spec);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(m_server->Requests(std::string("/") + kBeta + "Thaldris.keys").empty());
  // The old keys A and B sign a newer snapshot: refused, even with the
  // keyset line still there.
  PublishOk({"sign", Path("served"), "--key", Key("a")});
  PublishOk({"sign", Path("served"), "--add", "--key", Key("b")});
  run = Update(m_spec);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("0 signature(s)"), std::string::npos) << run.err;
  EXPECT_EQ(StoredSet(m_spec), Set("2", {"d", "e"}) + " - 4 0");
}

// A launcher of one key, of this release or an earlier one, against a site
// whose snapshot 2 of 3 signed with its key in the bare ".sig": it updates,
// asking for nothing it did not ask for before.
TEST_F(KeySetAttackTest, OneKeyLaunchersReadAKOfNSite) {
  Serve("site52");
  PublishOk({"sign", Path("served"), "--add", "--key", Key("b")});
  // The released reader: the snapshot reads, and the bare ".sig" is one
  // signature by A.
  const std::string text = test::ReadFile(Served() / "Thaldris.snapshot");
  EXPECT_TRUE(released::ParseSnapshotAsReleased(text).snapshot);
  EXPECT_TRUE(SnapshotSignatureHolds(m_pub["a"], text, test::ReadFile(Served() / "Thaldris.snapshot.sig")));
  // This release with A alone.
  Restore();
  fs::remove_all(m_dir / "config");
  m_server->Control("reset");
  const auto run = Update(m_pub["a"]);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(GameFile("Data/game.ver"), "0.1.0052\n");
  EXPECT_TRUE(m_server->Requests(std::string("/") + kBeta + "Thaldris.snapshot.sigs").empty());
  EXPECT_TRUE(m_server->Requests(std::string("/") + kBeta + "Thaldris.keys").empty());
}

// A site with neither new file, a launcher of one key: exactly the requests
// of before for the snapshot (no ".sigs", no keys).
TEST_F(KeySetAttackTest, OneKeySiteAsBefore) {
  Serve("site52");
  Restore();
  fs::remove_all(m_dir / "config");
  m_server->Control("reset");
  const auto run = Update(m_pub["a"]);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  std::vector<std::string> metadata;
  for (const auto& r : m_server->Requests())
    if (r.path.find("Thaldris.snapshot") != std::string::npos || r.path.find("Thaldris.keys") != std::string::npos)
      metadata.push_back(r.path);
  EXPECT_EQ(metadata, (std::vector<std::string>{std::string("/") + kBeta + "Thaldris.snapshot",
                                                 std::string("/") + kBeta + "Thaldris.snapshot.sig"}));
}

}  // namespace
}  // namespace kilnar

namespace kilnar {
namespace {

// The studio's commands: each key signs on its own; what check reports.
TEST_F(KeySetAttackTest, PublishCommands) {
  Serve("site52");
  const std::string site = Path("served");
  const std::string sigs = (Served() / "Thaldris.snapshot.sigs").string();
  m_dir.Write("garbage.pem", "not a key\n");
  m_dir.Write("empty-site/ThaldrisLoader/Beta/ThaldrisE.ver", "0.1.0000\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> before;
    int exitCode;
    std::string said;  // in standard output or error
  };
  const std::string to = Set("2", {"d", "e"});
  const Case cases[] = {
      {"--add without a snapshot", {"sign", Path("empty-site"), "--add", "--key", Key("b")}, [] {}, 1, "no Thaldris.snapshot"},
      {"--add with a key that cannot sign", {"sign", site, "--add", "--key", Path("garbage.pem")}, [] {}, 64, "no private key"},
      {"--add with snapshot options", {"sign", site, "--add", "--key", Key("b"), "--expires-in", "1d"}, [] {}, 64, "no snapshot options"},
      {"--add over a malformed .sigs", {"sign", site, "--add", "--key", Key("b")},
       [&] { m_dir.Write(std::string("served/") + kBeta + "Thaldris.snapshot.sigs", "junk\n"); }, 1, "cannot be read"},
      {"check: the snapshot below its threshold", {"check", site, "--key", m_spec}, [&] { fs::remove(sigs); }, 1,
       "1 valid signature(s) by distinct keys of the set, 2 needed"},
      {"check: a malformed .sigs", {"check", site, "--key", m_spec},
       [&] { m_dir.Write(std::string("served/") + kBeta + "Thaldris.snapshot.sigs", "junk\n"); }, 1,
       "Thaldris.snapshot.sigs:1: the first line"},
      {"B adds", {"sign", site, "--add", "--key", Key("b")}, [&] { fs::remove(sigs); }, 0, "1 signature(s) of serial 3"},
      {"B adds again: its line replaced", {"sign", site, "--add", "--key", Key("b")}, [] {}, 0, "1 signature(s) of serial 3"},
      {"check: 2 of 3", {"check", site, "--key", m_spec}, [] {}, 0, "no problems"},
      {"keyset without --to", {"keyset", site, "--key", Key("a"), "--from", m_spec}, [] {}, 64, "keyset takes"},
      {"keyset with a list without threshold", {"keyset", site, "--key", Key("a"), "--from", m_spec, "--to", m_pub["d"] + "," + m_pub["e"]}, [] {}, 64, "a set is"},
      {"keyset by a key in neither set", {"keyset", site, "--key", Key("x"), "--from", m_spec, "--to", to}, [] {}, 1, "neither set"},
      {"keyset by A: below the thresholds", {"keyset", site, "--key", Key("a"), "--from", m_spec, "--to", to}, [] {}, 0,
       "1 of 2 old keys needed, 0 of 2 new keys needed"},
      {"check: a move short of its thresholds", {"check", site, "--key", m_spec}, [] {}, 1, "Thaldris.keys:1: the move is not signed"},
      {"keyset by A again: replaced", {"keyset", site, "--key", Key("a"), "--from", m_spec, "--to", to}, [] {}, 0,
       "1 of 2 old keys needed, 0 of 2 new keys needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const auto run = Publish(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
  }
  // B twice: one line.
  const std::string text = test::ReadFile(sigs);
  EXPECT_EQ(text, "kilnar-signatures 1\nsig " + m_pub["b"] + " " + text.substr(text.rfind(' ') + 1));
  // The move completed key by key; every other line kept as it stood.
  const std::string handover = "handover " + m_pub["a"] + " " + m_pub["b"] + " x\n";
  const std::string chain = test::ReadFile(Served() / "Thaldris.keys");
  m_dir.Write(std::string("served/") + kBeta + "Thaldris.keys", handover + chain);
  for (const char* k : {"b", "d", "e"}) PublishOk({"keyset", site, "--key", Key(k), "--from", m_spec, "--to", to});
  const std::string after = test::ReadFile(Served() / "Thaldris.keys");
  EXPECT_EQ(after.substr(0, handover.size()), handover);
  ASSERT_EQ(ParseKeySetMoves(after).size(), 1u);
  EXPECT_EQ(ParseKeySetMoves(after)[0].signatures.size(), 4u);
  EXPECT_EQ(FollowKeySets(after, *ParseKeySetSpec(m_spec)), std::vector<KeySet>{*ParseKeySetSpec(to)});
}

}  // namespace
}  // namespace kilnar
