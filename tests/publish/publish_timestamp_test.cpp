// kilnar-publish timestamp and check --timestamp-key, as the studio runs
// them: by the exit code, the output and the files they leave.

#include <gtest/gtest.h>

#include <functional>

#include "crypto/digest.h"
#include "platform/clock.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/timestamp.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// Channel folder under the site root. It ends with a slash so that "site/" + kBeta + a file name
// forms a path; Channel() and Lists() both build on it.
constexpr const char* kBeta = "ThaldrisLoader/Beta/";

class PublishTimestampTest : public ::testing::Test {
 protected:
  // Two key pairs come from the tool's own keygen: key.pem signs updates and ts.pem signs
  // timestamps. The public halves are kept for check. The build folder gets an executable Kilnar
  // script for the launcher command to publish.
  void SetUp() override {
    m_key = Keygen("key.pem");
    m_tsKey = Keygen("ts.pem");
    const auto built = m_dir.Write("build/Kilnar", "#!/bin/sh\nexit 0\n");
    fs::permissions(built, fs::perms::owner_exec, fs::perm_options::add);
    Lists();
  }
  // Both version lists at 0.1.0000. Refusals calls this again after wiping the site, so each case
  // starts from the same lists.
  void Lists() {
    m_dir.Write(std::string("site/") + kBeta + "ThaldrisE.ver", "0.1.0000\n");
    m_dir.Write(std::string("site/") + kBeta + "Thaldris.ver", "0.1.0000\n");
  }
  std::string Path(const std::string& rel) const { return (m_dir / rel).string(); }
  fs::path Channel() const { return m_dir / "site" / kBeta; }
  // Runs the kilnar-publish binary found beside the CLI under test, giving back its exit code,
  // stdout and stderr.
  test::ProcessResult Publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv{(fs::path(test::CliPath()).parent_path() / "kilnar-publish").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProcess(argv);
  }
  // The public key is the first line of keygen's stdout, so everything from the first newline on
  // is cut. A failed keygen is recorded, but the test goes on.
  std::string Keygen(const std::string& name) {
    const auto run = Publish({"keygen", Path(name)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  }
  // On a parse failure this records the error and returns a default Timestamp, so the checks that
  // follow fail instead of reading an empty optional.
  Timestamp Read() {
    const auto parsed = ParseTimestamp(test::ReadFile(Channel() / "Thaldris.timestamp"));
    EXPECT_TRUE(parsed.timestamp) << parsed.error;
    return parsed.timestamp.value_or(Timestamp{});
  }
  test::TempDir m_dir;
  std::string m_key, m_tsKey;
};

// The timestamp follows every signed write given --timestamp-key, names the
// snapshot on disk, is signed by the timestamp key, and its serial grows.
TEST_F(PublishTimestampTest, RenewedAfterEachSignedWrite) {
  // Publishing the launcher with --timestamp-key writes the snapshot and the first timestamp, so
  // its serial is 1.
  auto run = Publish({"launcher", Path("build"), "--version", "1.0.0.0", "--site", Path("site"), "--key",
                      Path("key.pem"), "--timestamp-key", Path("ts.pem")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Timestamp t = Read();
  const std::string snapshot = test::ReadFile(Channel() / "Thaldris.snapshot");
  EXPECT_EQ(t.serial, 1u);
  EXPECT_EQ(t.snapshotSize, static_cast<long long>(snapshot.size()));
  EXPECT_EQ(t.snapshotSha256, Sha256Hex(snapshot));
  // Without --expires-in the timestamp lives one day: 86400 seconds.
  EXPECT_EQ(t.expires - t.signedAt, 86400);
  // Verified against the public half of ts.pem, not the update key.
  EXPECT_TRUE(TimestampSignatureHolds(m_tsKey, test::ReadFile(Channel() / "Thaldris.timestamp"),
                                      test::ReadFile(Channel() / "Thaldris.timestamp.sig")));
  // Signing again rewrites the snapshot. The timestamp follows: serial 2, and its hash matches the
  // new snapshot.
  run = Publish({"sign", Path("site"), "--key", Path("key.pem"), "--timestamp-key", Path("ts.pem")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  t = Read();
  EXPECT_EQ(t.serial, 2u);
  EXPECT_EQ(t.snapshotSha256, Sha256Hex(test::ReadFile(Channel() / "Thaldris.snapshot")));
  // The timestamp command alone: 2h gives 7200 seconds, and the serial goes on to 3.
  run = Publish({"timestamp", Path("site"), "--key", Path("ts.pem"), "--expires-in", "2h"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  t = Read();
  EXPECT_EQ(t.serial, 3u);
  EXPECT_EQ(t.expires - t.signedAt, 7200);
  // Check takes public keys, not key files, for both the update and the timestamp signatures.
  run = Publish({"check", Path("site"), "--key", m_key, "--timestamp-key", m_tsKey});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("no problems"), std::string::npos) << run.out;
}

// What the timestamp command refuses: exit non-zero, nothing written.
TEST_F(PublishTimestampTest, Refusals) {
  // before prepares the site, exitCode is the expected status and said is a piece of stderr. In
  // the table, 1 marks a problem with the site's files and 64 a bad command line.
  struct Case {
    const char* name;
    std::function<void()> before;
    std::vector<std::string> args;
    int exitCode;
    std::string said;
  };
  const Case cases[] = {
      {"no snapshot", [] {}, {"timestamp", Path("site"), "--key", Path("ts.pem")}, 1, "no Thaldris.snapshot"},
      {"a previous timestamp that does not read",
       [&] {
         // Signing without --timestamp-key leaves a snapshot but no timestamp. Then a timestamp
         // whose serial is not a number is written by hand.
         ASSERT_EQ(Publish({"sign", Path("site"), "--key", Path("key.pem")}).exitCode, 0);
         m_dir.Write(std::string("site/") + kBeta + "Thaldris.timestamp", "kilnar-timestamp 1\nserial x\n");
       },
       {"timestamp", Path("site"), "--key", Path("ts.pem")}, 1, "its serial is unknown"},
      {"--no-expiry", [] {}, {"timestamp", Path("site"), "--key", Path("ts.pem"), "--no-expiry"}, 64, "must expire"},
      {"--expires-in 0s", [] {}, {"timestamp", Path("site"), "--key", Path("ts.pem"), "--expires-in", "0s"}, 64,
       "above 0"},
      {"no key", [] {}, {"timestamp", Path("site")}, 64, "--key TS_KEYFILE"},
      {"--timestamp-key without --key", [] {},
       {"launcher", Path("build"), "--version", "1", "--site", Path("site"), "--timestamp-key", Path("ts.pem")}, 64,
       "needs --key"},
  };
  // Each case wipes the site and rewrites the lists, so nothing from an earlier case remains.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_dir / "site");
    Lists();
    c.before();
    // Taken after the case's setup, so the comparison below proves the refused run changed
    // nothing.
    const std::string before = test::ReadFile(Channel() / "Thaldris.timestamp");
    const auto run = Publish(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(test::ReadFile(Channel() / "Thaldris.timestamp"), before);
    // No case signs with the timestamp key, so a signature file can only come from the refused
    // run.
    EXPECT_FALSE(fs::exists(Channel() / "Thaldris.timestamp.sig"));
  }
}

// check --timestamp-key: each problem a studio can leave, by exit code and
// the line that names it.
TEST_F(PublishTimestampTest, CheckReportsTimestampProblems) {
  // An empty said means the check must pass with exit 0.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string said;  // empty: no problems
  };
  const std::string ts = std::string("site/") + kBeta + "Thaldris.timestamp";
  // Writes the text and a signature made with the given key file's private key. With key.pem this
  // gives a well-formed signature from the wrong key.
  auto signWith = [&](const std::string& pem, const std::string& text) {
    m_dir.Write(ts, text);
    m_dir.Write(ts + ".sig", *SignTimestamp(test::ReadFile(m_dir / pem), text) + "\n");
  };
  // Builds a timestamp that names the snapshot on disk right now, serial 9, with the given signing
  // and expiry times in seconds.
  auto current = [&](long long signedAt, long long expires) {
    const std::string snapshot = test::ReadFile(Channel() / "Thaldris.snapshot");
    Timestamp t;
    t.serial = 9;
    t.signedAt = signedAt;
    t.expires = expires;
    t.snapshotSize = static_cast<long long>(snapshot.size());
    t.snapshotSha256 = Sha256Hex(snapshot);
    return *SerialiseTimestamp(t);
  };
  // Times are relative to the real wall clock, because check judges expiry by it.
  const long long now = SystemWallClock().NowSeconds();
  // The about-to-expire case keeps a one-day lifetime (19 h + 5 h = 86400 s) with 5 h left. The
  // expired case ended a day ago.
  const Case cases[] = {
      {"renewed", [&] { signWith("ts.pem", current(now, now + 86400)); }, ""},
      {"missing", [&] { fs::remove(m_dir / ts); }, "Thaldris.timestamp: missing"},
      {"malformed", [&] { signWith("ts.pem", "kilnar-timestamp 1\nserial 1\n"); }, "malformed"},
      {"signed by the update key", [&] { signWith("key.pem", current(now, now + 86400)); }, "bad signature"},
      {"expired", [&] { signWith("ts.pem", current(now - 2 * 86400, now - 86400)); }, "expired at"},
      {"about to expire: 5 h of a day left", [&] { signWith("ts.pem", current(now - 19 * 3600, now + 5 * 3600)); },
       "about to expire"},
      {"not the snapshot on disk",
       [&] {
         // Re-signing rewrites the snapshot, so the hash in the timestamp written just before no
         // longer matches.
         signWith("ts.pem", current(now, now + 86400));
         ASSERT_EQ(Publish({"sign", Path("site"), "--key", Path("key.pem")}).exitCode, 0);
       },
       "does not name the snapshot on disk"},
      {"a snapshot past its cap",
       [&] {
         // Pads the snapshot to (32 << 20) + 1 = 33554433 bytes, one byte over 32 MiB.
         std::string big = test::ReadFile(Channel() / "Thaldris.snapshot");
         big += std::string((32u << 20) + 1 - big.size(), 'x');
         m_dir.Write(std::string("site/") + kBeta + "Thaldris.snapshot", big);
       },
       "larger than its cap"},
  };
  // One full publish is made once and copied to site-ref. Each case restores the site from that
  // copy, so damage never carries into the next case.
  ASSERT_EQ(Publish({"launcher", Path("build"), "--version", "1.0.0.0", "--site", Path("site"), "--key",
                     Path("key.pem"), "--timestamp-key", Path("ts.pem")})
                .exitCode,
            0);
  fs::copy(m_dir / "site", m_dir / "site-ref", fs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_dir / "site");
    fs::copy(m_dir / "site-ref", m_dir / "site", fs::copy_options::recursive);
    c.make();
    // Only the timestamp key is given, so only timestamp problems are checked.
    const auto run = Publish({"check", Path("site"), "--timestamp-key", m_tsKey});
    // Exit 0 for a clean site, 1 for any reported problem.
    EXPECT_EQ(run.exitCode, c.said.empty() ? 0 : 1) << run.out << run.err;
    if (!c.said.empty()) {
      EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    }
  }
}

}  // namespace
}  // namespace kilnar
