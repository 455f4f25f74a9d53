/*
 * Tests the publishing library and the kilnar-publish command against a temporary site.
 * PublishPatch and PublishLauncher write archives, MD5 files, signatures, version lists and a
 * signed snapshot into the channel folder; CheckSite or the `check` command reads them back as
 * problems, each with a file, a line and a message. Most tests first run BuildCleanSite, then
 * change one file and look for the one problem it should cause. The snapshot tests run the tool as
 * a child process and track the snapshot serial, which each successful publish or signing here
 * raises by one. Exit code 64 means a usage error, and 1 means a refused publish or a failed
 * check.
 */
#include "publish/publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include "crypto/digest.h"
#include "crypto/signature.h"
#include "support/archives.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/extract.h"
#include "update/snapshot.h"
#include "update/update_plan.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// A clean site: a fresh install of 0.1.0050 with a jump, two patches, a
// launcher; all signed.
class PublishTest : public ::testing::Test {
 protected:
  // v0 holds only .keep, so a patch from it carries every file of v50. v51 rewrites a.pak, adds
  // Maps/new.dat and drops gone.txt, so a v50 to v51 patch has three entries and one removed file.
  void SetUp() override {
    m_dir.Write("v0/.keep", "");
    m_dir.Write("v50/Data/game.ver", "0.1.0050\n");
    m_dir.Write("v50/Data/a.pak", test::TestBytes(50000, 1, true));
    m_dir.Write("v50/Data/gone.txt", "deleted later");
    m_dir.Write("v51/Data/game.ver", "0.1.0051\n");
    m_dir.Write("v51/Data/a.pak", test::TestBytes(50000, 2, true));
    m_dir.Write("v51/Data/Maps/new.dat", "new");
    m_dir.Write("build/Kilnar", "#!/bin/sh\n");
    // m_key keeps the returned public key, and m_private keeps the private key file's text, which
    // the library calls take in place of a path. Writing a new key pair over an existing file
    // fails (LauncherAndKeys), so this works only because each test gets a fresh temp dir.
    m_key = *WriteNewKeyPair((m_dir / "key.pem").string());
    m_private = test::ReadFile(m_dir / "key.pem");
  }
  // Site() is the site root. Channel() is the folder ChannelDir derives from it, which the
  // hand-written paths below spell as site/ThaldrisLoader/Beta.
  std::string Site() const { return (m_dir / "site").string(); }
  fs::path Channel() const { return ChannelDir(Site()); }

  // With the unpacked sizes, as a studio whose launchers all read them
  // publishes (a `sign` without the option keeps them).
  void BuildCleanSite() {
    // This one options value is passed to all three publishes, so every archive record in the
    // snapshot gets an unpacked size.
    SnapshotOptions sizes;
    sizes.unpackedSizes = true;
    // Publishing from the empty v0 gives 0.1.0010 an archive that holds all of v50.
    ASSERT_TRUE(
        PublishPatch((m_dir / "v0").string(), (m_dir / "v50").string(), "0.1.0010", Site(), m_private, sizes).has_value());
    // That publish wrote the patch list. Renaming it to ThaldrisE.ver and writing both lists by
    // hand gives a fresh install the path 0.1.0000, 0.1.0010, then the starred jump to 0.1.0050,
    // where the patch list starts. The rename must come before the next publish, or the next
    // publish would extend the wrong list.
    fs::rename(Channel() / "Thaldris.ver", Channel() / "ThaldrisE.ver");
    m_dir.Write("site/ThaldrisLoader/Beta/ThaldrisE.ver", "0.1.0000\n0.1.0010\n*0.1.0050\n");
    m_dir.Write("site/ThaldrisLoader/Beta/Thaldris.ver", "0.1.0050\n");
    // The 0.1.0051 patch is published on top of the hand-written lists, so the site's chain goes
    // on past 0.1.0050.
    const auto patch =
        PublishPatch((m_dir / "v50").string(), (m_dir / "v51").string(), "0.1.0051", Site(), m_private, sizes);
    ASSERT_TRUE(patch.has_value()) << patch.error().message;
    // The launcher is published last. Each of the three publishes signs a new snapshot, which is
    // why SnapshotCommands starts at serial 3.
    ASSERT_TRUE(PublishLauncher((m_dir / "build").string(), "1.0.0.2", Site(), m_private, sizes).has_value());
  }

  test::TempDir m_dir;
  std::string m_key;
  std::string m_private;
};

TEST_F(PublishTest, PatchHoldsWhatChangedAndTheLauncherReadsIt) {
  // This publishes straight onto an empty site with no SnapshotOptions. So the patch list holds
  // only the new version, and the snapshot has no sizes.
  const auto r = PublishPatch((m_dir / "v50").string(), (m_dir / "v51").string(), "0.1.0051", Site(), m_private);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // The single warning names the removed gone.txt, which the archive cannot carry. The archive's
  // three entries are counted below.
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_NE(r->warnings[0].find("Data/gone.txt"), std::string::npos);
  EXPECT_EQ(test::ReadFile(Channel() / "Thaldris.ver"), "0.1.0051\n");
  const auto archive = (Channel() / "Thaldris_0.1.0051").string();
  // The .md5 file must hold exactly the text FileMd5Hex gives for the archive.
  EXPECT_EQ(test::ReadFile(archive + ".md5"), *FileMd5Hex(archive));
  // The signature covers a statement made of the archive's name, its version and its SHA-256. A
  // signature copied from another archive therefore fails, as the "a bad signature" case in
  // BrokenSites shows.
  EXPECT_TRUE(VerifySignature(m_key, SignatureStatement("Thaldris_0.1.0051", "0.1.0051", Sha256Hex(test::ReadFile(archive))),
                              test::ReadFile(archive + ".sig")));
  fs::create_directories(m_dir / "out");
  const auto unpacked = ExtractArchive(archive, (m_dir / "out").string());
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message;
  EXPECT_EQ(unpacked->entries, 3);  // game.ver, a.pak, Maps/new.dat
  EXPECT_EQ(test::ReadFile(m_dir / "out/Data/Maps/new.dat"), "new");
  // 7-Zip reads it too.
  EXPECT_EQ(test::RunProcess({"7zz", "t", archive}).exitCode, 0);
  // Unasked, the snapshot carries no unpacked size: launchers released
  // before that record would refuse it.
  const auto snapshot = ParseSnapshot(test::ReadFile(Channel() / "Thaldris.snapshot"));
  ASSERT_TRUE(snapshot.snapshot) << snapshot.error;
  // An unpacked value of -1 marks a record without a size.
  for (const auto& f : snapshot.snapshot->files) EXPECT_EQ(f.unpacked, -1) << f.name;
}

// A patch of nothing would be an archive without entries, which launchers
// take for a failed unpack: it is refused, and nothing is written.
TEST_F(PublishTest, RefusesAPatchOfNothing) {
  // "same" matches v50 byte for byte, so the diff has nothing to pack.
  m_dir.Write("same/Data/game.ver", "0.1.0050\n");
  m_dir.Write("same/Data/a.pak", test::ReadFile(m_dir / "v50/Data/a.pak"));
  m_dir.Write("same/Data/gone.txt", "deleted later");
  const auto r = PublishPatch((m_dir / "v50").string(), (m_dir / "same").string(), "0.1.0051", Site(), m_private);
  ASSERT_FALSE(r.has_value());
  // The library reports ErrorCode::Empty. The asserts after it show that neither the archive nor
  // the patch list was created.
  EXPECT_EQ(r.error().code, ErrorCode::Empty) << r.error().message;
  EXPECT_FALSE(fs::exists(Channel() / "Thaldris_0.1.0051"));
  EXPECT_FALSE(fs::exists(Channel() / "Thaldris.ver"));
  const std::string tool = (fs::path(test::CliPath()).parent_path() / "kilnar-publish").string();
  // The command line refuses too. It exits with 1, a failure, not 64, a usage error, and says why
  // on stderr.
  const auto cli = test::RunProcess({tool, "patch", (m_dir / "v50").string(), (m_dir / "same").string(), "--version",
                                     "0.1.0051", "--site", Site()});
  EXPECT_EQ(cli.exitCode, 1);
  EXPECT_NE(cli.err.find("nothing changed"), std::string::npos) << cli.err;
}

TEST_F(PublishTest, RefusesVersionsTheLookupWouldConfuse) {
  // An empty key string publishes without signing. 0.1.00510 is accepted first, so each later
  // attempt is judged against a list that already holds it.
  ASSERT_TRUE(PublishPatch((m_dir / "v50").string(), (m_dir / "v51").string(), "0.1.00510", Site(), "").has_value());
  // The list starts with 0.1.00510 repeated, then 0.1.0051, which is a prefix of the listed
  // version. The empty, path-like and control-character values follow. Each must fail.
  for (const char* bad : {"0.1.00510", "0.1.0051", "1.00", "", "../x", "a\rb"}) {
    const auto r = PublishPatch((m_dir / "v50").string(), (m_dir / "v51").string(), bad, Site(), "");
    EXPECT_FALSE(r.has_value()) << bad;
  }
  // None of the refused attempts touched the patch list.
  EXPECT_EQ(test::ReadFile(Channel() / "Thaldris.ver"), "0.1.00510\n");
}

TEST_F(PublishTest, LauncherAndKeys) {
  ASSERT_TRUE(PublishLauncher((m_dir / "build").string(), "1.0.0.2", Site(), m_private).has_value());
  EXPECT_EQ(test::ReadFile(Channel() / "Kilnar.ver"), "1.0.0.2");
  EXPECT_TRUE(fs::exists(Channel() / "Kilnar_1.0.0.2.7z.sig"));
  struct stat st {};
  ASSERT_EQ(::stat((m_dir / "key.pem").c_str(), &st), 0);
  // The private key file is readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(WriteNewKeyPair((m_dir / "key.pem").string()));  // never over a key
  // A build folder that does not exist makes the launcher publish fail.
  EXPECT_FALSE(PublishLauncher((m_dir / "nowhere").string(), "1.0.0.3", Site(), "").has_value());
  // Launchers order versions by number: one they cannot order they never take.
  for (const char* unordered : {"1.0.0.3-beta", "1, 0, 0, 3", "1..3"})
    EXPECT_FALSE(PublishLauncher((m_dir / "build").string(), unordered, Site(), m_private).has_value()) << unordered;
  // After all the refusals, the launcher version list still names 1.0.0.2.
  EXPECT_EQ(test::ReadFile(Channel() / "Kilnar.ver"), "1.0.0.2");
}

TEST_F(PublishTest, CleanSitePasses) {
  BuildCleanSite();
  // Every problem the check returns is turned into a test failure, so a regression lists all of
  // them at once.
  const auto problems = CheckSite(Site(), m_key);
  for (const auto& p : problems) ADD_FAILURE() << p.file << ":" << p.line << ": " << p.message;
}

// One fault each; the check names its file (and line).
TEST_F(PublishTest, BrokenSites) {
  BuildCleanSite();
  // A pristine copy is kept, so each case below restores the site from it and starts from the same
  // clean state.
  const fs::path clean = m_dir / "clean";
  fs::copy(m_dir / "site", clean, fs::copy_options::recursive);
  const fs::path beta = Channel();
  // file and line are where the problem must be reported, with 0 where no line is tied to it.
  // withKey set to false runs the check with no public key.
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string file;
    int line;
    bool withKey = true;
    // An empty string is found at position 0 of any message, so leaving says empty matches on file
    // and line alone.
    std::string says = {};  // in the problem's message
  };
  // The path is relative to the temp dir and lands in the channel folder.
  auto write = [&](const char* name, const std::string& text) { m_dir.Write("site/ThaldrisLoader/Beta/" + std::string(name), text); };
  // The line of a file's record in the clean site's snapshot.
  const auto SnapshotLine = [&](const std::string& name) {
    const auto parsed = ParseSnapshot(test::ReadFile(beta / "Thaldris.snapshot"));
    const SnapshotFile* entry = parsed.snapshot ? parsed.snapshot->Find(name) : nullptr;
    return entry != nullptr ? entry->line : -1;
  };
  // A signed snapshot of the folder without `name`'s record.
  auto dropFromSnapshot = [&](const std::string& name) {
    // The record is dropped, and the snapshot is re-serialised and re-signed with the real key.
    // The only fault left is the missing record.
    auto parsed = ParseSnapshot(test::ReadFile(beta / "Thaldris.snapshot"));
    std::erase_if(parsed.snapshot->files, [&](const SnapshotFile& f) { return f.name == name; });
    const std::string text = *SerialiseSnapshot(*parsed.snapshot);
    write("Thaldris.snapshot", text);
    write("Thaldris.snapshot.sig", *SignSnapshot(m_private, text) + "\n");
  };
  // An archive as a server or a cut transfer changed it: its start header
  // names no header (libarchive then sees no entry), with its MD5 made good.
  auto withoutHeader = [&](const std::string& name) {
    // The MD5 file is rewritten to fit the cut archive, so the digest check passes and the broken
    // header is the fault reported.
    const std::string archive = test::WithoutHeader(test::ReadFile(beta / name));
    write(name.c_str(), archive);
    write((name + ".md5").c_str(), TextMd5Hex(archive));
  };
  // The same files, packed by 7-Zip with `switches`, as the archive `name`.
  auto repacked = [&](const std::string& name, const std::vector<std::string>& switches) {
    // The test helper repacks two files with the given 7-Zip switches. "-x!*" excludes every file,
    // and "-mf=" picks a filter. The MD5 is rewritten to match, as with withoutHeader.
    const std::string archive = test::ReadFile(
        test::SevenZip((m_dir / "repacked.7z").string(), {{"Data/game.ver", "0.1.0051\n"}, {"Data/a.pak", "a"}}, switches));
    write(name.c_str(), archive);
    write((name + ".md5").c_str(), TextMd5Hex(archive));
  };
  const Case cases[] = {
      {"windows line ends", [&] { write("Thaldris.ver", "0.1.0050\r\n0.1.0051\r\n"); }, "Thaldris.ver", 1},
      {"a version inside a longer text earlier",
       [&] { write("Thaldris.ver", "0.1.00501\n0.1.0050\n0.1.0051\n"); }, "Thaldris.ver", 2},
      {"a loop", [&] { write("Thaldris.ver", "0.1.0050\n0.1.0051\n*0.1.0050\n"); }, "Thaldris.ver", 0},
      {"a jump target without an entry", [&] { write("ThaldrisE.ver", "0.1.0000\n0.1.0010\n*0.1.0099\n"); },
       "ThaldrisE.ver", 3},
      {"a missing archive", [&] { fs::remove(beta / "Thaldris_0.1.0051"); }, "Thaldris_0.1.0051", 0},
      {"an upper-case digest",
       [&] {
         std::string md5 = test::ReadFile(beta / "Thaldris_0.1.0051.md5");
         for (auto& c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         write("Thaldris_0.1.0051.md5", md5);
       },
       "Thaldris_0.1.0051.md5", 1},
      {"a digest of the wrong length", [&] { write("Thaldris_0.1.0051.md5", "0123456789abcdef"); },
       "Thaldris_0.1.0051.md5", 1},
      {"a digest of other bytes", [&] { write("Thaldris_0.1.0051.md5", std::string(32, '0')); },
       "Thaldris_0.1.0051.md5", 1},
      {"an archive the launcher cannot read",
       [&] {
         // The new content is not a 7z archive, and it comes with a matching MD5, so unreadability
         // is the one fault.
         write("Thaldris_0.1.0051", "PK\x03\x04 not a 7z archive");
         write("Thaldris_0.1.0051.md5", TextMd5Hex("PK\x03\x04 not a 7z archive"));
       },
       "Thaldris_0.1.0051", 0, false},
      {"an archive that ends in its header", [&] { withoutHeader("Thaldris_0.1.0051"); }, "Thaldris_0.1.0051", 0,
       false, "header was cut"},
      {"an archive of nothing", [&] { repacked("Thaldris_0.1.0051", {"-x!*"}); }, "Thaldris_0.1.0051", 0, false,
       "yields no file"},
      {"an archive with a coder the launcher lacks", [&] { repacked("Thaldris_0.1.0051", {"-mf=ARM64"}); },
       "Thaldris_0.1.0051", 0, false, "ARM64"},
      {"a launcher archive that ends in its header", [&] { withoutHeader("Kilnar_1.0.0.2.7z"); }, "Kilnar_1.0.0.2.7z",
       0, false, "header was cut"},
      {"an HTML page for the patch list", [&] { write("Thaldris.ver", "<html><body>Not Found</body></html>\n"); },
       "Thaldris.ver", 0, false, "HTML"},
      {"a missing signature", [&] { fs::remove(beta / "Thaldris_0.1.0051.sig"); }, "Thaldris_0.1.0051.sig", 0},
      {"a bad signature", [&] { fs::copy_file(beta / "Thaldris_0.1.0010.sig", beta / "Thaldris_0.1.0051.sig", fs::copy_options::overwrite_existing); },
       "Thaldris_0.1.0051.sig", 0},
      {"Kilnar.ver with a line end", [&] { write("Kilnar.ver", "1.0.0.2\n"); }, "Kilnar.ver", 1},
      {"Kilnar.ver that is no version of numbers", [&] { write("Kilnar.ver", "1.0.0.2-beta"); }, "Kilnar.ver", 1},
      {"a fresh install that never reaches the patch list",
       [&] { write("ThaldrisE.ver", "0.1.0000\n0.1.0010\n"); }, "ThaldrisE.ver", 0},
      // The snapshot: the line of the file record that no longer holds.
      {"a list changed after the snapshot", [&] { write("Thaldris.ver", "0.1.0050\n0.1.0051\n0.1.0052\n"); },
       "Thaldris.snapshot", SnapshotLine("Thaldris.ver")},
      {"an archive changed after the snapshot, same size",
       [&] {
         // Flipping the last byte keeps the size, and the MD5 is made to match. Only the
         // snapshot's SHA-256 differs, so the problem is reported on that record's line.
         std::string archive = test::ReadFile(beta / "Thaldris_0.1.0051");
         archive.back() = static_cast<char>(archive.back() ^ 1);
         write("Thaldris_0.1.0051", archive);
         write("Thaldris_0.1.0051.md5", TextMd5Hex(archive));
       },
       "Thaldris.snapshot", SnapshotLine("Thaldris_0.1.0051"), false},
      {"a listed archive gone", [&] { fs::remove(beta / "Kilnar_1.0.0.2.7z"); }, "Thaldris.snapshot",
       SnapshotLine("Kilnar_1.0.0.2.7z"), false},
      {"a reached archive not in the snapshot",
       [&] {
         // 0.1.0052 is reachable from the list but has no snapshot record.
         fs::copy_file(beta / "Thaldris_0.1.0051", beta / "Thaldris_0.1.0052");
         write("Thaldris.ver", "0.1.0050\n0.1.0051\n0.1.0052\n");
       },
       "Thaldris_0.1.0052", 0, false},
      {"a list not in the snapshot", [&] { dropFromSnapshot("Kilnar.ver"); }, "Kilnar.ver", 0},
      {"a snapshot out of form", [&] { write("Thaldris.snapshot", "kilnar-snapshot 1\nserial 1\nserial 2\n"); },
       "Thaldris.snapshot", 3},
      {"a snapshot signed by another key",
       [&] {
         // A snapshot signed by another key fails verification against m_key.
         ASSERT_TRUE(WriteNewKeyPair((m_dir / "other.pem").string()));
         ASSERT_TRUE(WriteSnapshot(Site(), test::ReadFile(m_dir / "other.pem"), {}).has_value());
       },
       "Thaldris.snapshot.sig", 0},
      {"a snapshot without its signature", [&] { fs::remove(beta / "Thaldris.snapshot.sig"); },
       "Thaldris.snapshot.sig", 0},
      {"an expired snapshot", [&] { ASSERT_TRUE(WriteSnapshot(Site(), m_private, {0, ""}).has_value()); },
       "Thaldris.snapshot", 0},
      {"no snapshot", [&] { fs::remove(beta / "Thaldris.snapshot"); }, "Thaldris.snapshot", 0},
      {"a handover not signed by the old key",
       [&] {
         const auto other = *GenerateKeyPair();
         const std::string line = *HandoverLine(other.privatePem, m_key);  // from `other`, claimed from m_key
         write("Thaldris.keys", *HandoverLine(m_private, other.publicBase64) + "handover " + m_key + " " +
                                    other.publicBase64 + line.substr(line.rfind(' ')));
       },
       "Thaldris.keys", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole site is restored before each case, so no case's changes carry into the next.
    fs::remove_all(m_dir / "site");
    fs::copy(clean, m_dir / "site", fs::copy_options::recursive);
    c.spoil();
    const auto problems = CheckSite(Site(), c.withKey ? m_key : "");
    bool found = false;
    for (const auto& p : problems)
      found = found || (p.file == c.file && p.line == c.line && p.message.find(c.says) != std::string::npos);
    EXPECT_TRUE(found);
    if (!found)
      for (const auto& p : problems) ADD_FAILURE() << "got " << p.file << ":" << p.line << ": " << p.message;
  }
}

// Loops the launcher refuses: met only by walking from a version other than
// the patch list's first, or through both lists from a fresh install. Each
// is told once, however many starts cross it.
TEST_F(PublishTest, FindsEveryLoopTheLauncherRefusesOnce) {
  struct Case {
    const char* name;
    // fresh is the text of ThaldrisE.ver, and patches is the text of Thaldris.ver.
    std::string fresh;
    std::string patches;
    std::string at;  // the version the loop is told at
  };
  // In the second case the blank line ends the patch list's first chain, and the loop lies in the
  // chain after it.
  const Case cases[] = {
      {"a jump back from the patch list into the fresh install's chain", "0.1.0000\n0.1.0001\n0.1.0002\n",
       "0.1.0002\n0.1.0003\n0.1.0001\n", "0.1.0001"},
      {"a loop in the patch list after its first chain ends", "0.1.0000\n0.1.0010\n*0.1.0050\n",
       "0.1.0050\n\n0.1.0060\n0.1.0061\n*0.1.0060\n", "0.1.0060"},
  };
  // The clean site only supplies the other files. Each case overwrites both lists, and only
  // messages about loops are counted below.
  BuildCleanSite();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_dir.Write("site/ThaldrisLoader/Beta/ThaldrisE.ver", c.fresh);
    m_dir.Write("site/ThaldrisLoader/Beta/Thaldris.ver", c.patches);
    // The launcher refuses the chain from some installed version.
    bool refused = !PlanUpdate(c.fresh, c.patches, "0.1.0000", nullptr).has_value();
    for (const auto& v : {"0.1.0050", "0.1.0060", "0.1.0061", "0.1.0002", "0.1.0003"})
      refused = refused || !PlanUpdate(std::nullopt, c.patches, v, nullptr).has_value();
    ASSERT_TRUE(refused);
    // Several of these starts cross the same loop, yet exactly one message containing "loops" may
    // appear, and it must name c.at.
    int loops = 0;
    std::string all;
    for (const auto& p : CheckSite(Site(), "")) {
      all += p.file + ": " + p.message + "\n";
      if (p.message.find("loops") != std::string::npos) {
        ++loops;
        EXPECT_NE(p.message.find(c.at), std::string::npos) << p.message;
      }
    }
    EXPECT_EQ(loops, 1) << all;
  }
}

TEST_F(PublishTest, CommandLine) {
  const std::string tool = (fs::path(test::CliPath()).parent_path() / "kilnar-publish").string();
  EXPECT_EQ(test::RunProcess({tool, "--help"}).exitCode, 0);
  // "patch" with no arguments is a usage error.
  EXPECT_EQ(test::RunProcess({tool, "patch"}).exitCode, 64);
  const auto made = test::RunProcess({tool, "keygen", (m_dir / "k.pem").string()});
  ASSERT_EQ(made.exitCode, 0);
  EXPECT_EQ(made.out.find("PRIVATE"), std::string::npos);  // the private key is never printed
  // The tool prints the public key and a line end, and the last character is cut off before the
  // key is checked.
  EXPECT_TRUE(IsPublicKey(made.out.substr(0, made.out.size() - 1)));
  BuildCleanSite();
  const auto ok = test::RunProcess({tool, "check", Site(), "--key", m_key});
  EXPECT_EQ(ok.exitCode, 0) << ok.out;
  // Adding a line end to Kilnar.ver makes the check without a key exit 1 and name the file and
  // line.
  m_dir.Write("site/ThaldrisLoader/Beta/Kilnar.ver", "1.0.0.2\n");
  const auto bad = test::RunProcess({tool, "check", Site()});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.out.find("Kilnar.ver:1: "), std::string::npos) << bad.out;
  // An archive with a coder the launcher's reader lacks: named, exit 1.
  m_dir.Write("site/ThaldrisLoader/Beta/Kilnar.ver", "1.0.0.2");
  // The 0.1.0051 archive is replaced by one packed with a RISCV filter. The check must name the
  // filter and exit 1.
  test::SevenZip((Channel() / "Thaldris_0.1.0051").string(), {{"Data/game.ver", "0.1.0051\n"}}, {"-mf=RISCV"});
  const auto coder = test::RunProcess({tool, "check", Site()});
  EXPECT_EQ(coder.exitCode, 1);
  EXPECT_NE(coder.out.find("Thaldris_0.1.0051: the launcher's reader does not support it"), std::string::npos)
      << coder.out;
  EXPECT_NE(coder.out.find("RISCV"), std::string::npos) << coder.out;
}

// The snapshot's commands as a studio runs them: re-signing (the periodic
// timestamp), expiry, handing over to a new key, and the check's view.
// An archive that cannot be read as a 7z archive (damaged, or another
// format) is still signed, without an unpacked size, and the studio is told.
TEST_F(PublishTest, SnapshotLeavesOutAnUnpackedSizeItCannotRead) {
  BuildCleanSite();
  // The second string is given its length of 8 because it holds a zero byte, where a plain char
  // pointer constructor would stop.
  for (const std::string& bytes : {std::string("not an archive"), std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8)}) {
    m_dir.Write("site/ThaldrisLoader/Beta/Thaldris_0.1.0010", bytes);
    SnapshotOptions sizes;
    sizes.unpackedSizes = true;
    // Unpacked sizes are asked for, yet the signing still succeeds. It gives a single warning
    // naming the file it could not read.
    const auto written = WriteSnapshot(Site(), m_private, sizes);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    ASSERT_EQ(written->warnings.size(), 1u);
    EXPECT_NE(written->warnings[0].find("Thaldris_0.1.0010"), std::string::npos) << written->warnings[0];
    const auto parsed = ParseSnapshot(test::ReadFile(Channel() / "Thaldris.snapshot"));
    ASSERT_TRUE(parsed.snapshot) << parsed.error;
    EXPECT_EQ(parsed.snapshot->Find("Thaldris_0.1.0010")->unpacked, -1);
    // The unreadable file keeps its size in the snapshot and loses only its unpacked size. The
    // readable 0.1.0051 still gets one.
    EXPECT_EQ(parsed.snapshot->Find("Thaldris_0.1.0010")->size, static_cast<long long>(bytes.size()));
    EXPECT_GT(parsed.snapshot->Find("Thaldris_0.1.0051")->unpacked, 0);
  }
}

TEST_F(PublishTest, SnapshotCommands) {
  const std::string tool = (fs::path(test::CliPath()).parent_path() / "kilnar-publish").string();
  const std::string key = (m_dir / "key.pem").string();
  const std::string next = (m_dir / "next.pem").string();
  const auto made = test::RunProcess({tool, "keygen", next});
  ASSERT_EQ(made.exitCode, 0);
  // nextKey is the public key printed on the first line of keygen's output.
  const std::string nextKey = made.out.substr(0, made.out.find('\n'));
  BuildCleanSite();
  // The lambda re-reads and re-parses the snapshot on every call, so each use sees the latest
  // signing.
  auto snapshot = [&] { return *ParseSnapshot(test::ReadFile(Channel() / "Thaldris.snapshot")).snapshot; };
  const Snapshot before = snapshot();
  EXPECT_EQ(before.serial, 3u);  // two patches and a launcher
  // Unasked, a snapshot holds for 30 days.
  ASSERT_TRUE(before.expires);
  // 30 days is 2,592,000 seconds. The expiry was set during BuildCleanSite, before this call to
  // time(), so it may fall up to 600 seconds short of now plus 30 days.
  EXPECT_GE(*before.expires, static_cast<long long>(std::time(nullptr)) + 30 * 86400 - 600);
  EXPECT_LE(*before.expires, static_cast<long long>(std::time(nullptr)) + 30 * 86400);
  for (const char* name : {"Thaldris.ver", "ThaldrisE.ver", "Kilnar.ver", "Thaldris_0.1.0010", "Thaldris_0.1.0051",
                           "Kilnar_1.0.0.2.7z"})
    EXPECT_NE(before.Find(name), nullptr) << name;
  EXPECT_EQ(before.Find("Thaldris_0.1.0010")->pieces.size(), 1u);
  // What each archive unpacks to, from its entries' sizes: v50's files, the
  // files 0.1.0051 changed, the launcher; the lists unpack to nothing.
  EXPECT_EQ(before.Find("Thaldris_0.1.0010")->unpacked, 9 + 50000 + 13);
  // The patch unpacks to 9 bytes for "0.1.0051\n", 50000 for a.pak and 3 for "new", because
  // gone.txt is not carried.
  EXPECT_EQ(before.Find("Thaldris_0.1.0051")->unpacked, 9 + 50000 + 3);
  EXPECT_GE(before.Find("Kilnar_1.0.0.2.7z")->unpacked, 10);
  EXPECT_EQ(before.Find("Thaldris.ver")->unpacked, -1);

  struct Usage {
    std::vector<std::string> args;
  };
  // Each of these lines must exit 64. They are a sign with no key, malformed durations, options
  // given to a command that does not take them, conflicting options, a new key equal to the old
  // one, and mirror URLs the tool rejects.
  const Usage usages[] = {
      {{"sign", Site()}},
      {{"sign", Site(), "--key", key, "--expires-in", "5x"}},
      {{"sign", Site(), "--key", key, "--expires-in", "d"}},
      {{"check", Site(), "--expires-in", "1d"}},
      {{"rotate", Site(), "--key", key}},
      {{"rotate", Site(), "--key", key, "--new-key", key}},
      {{"sign", Site(), "--key", key, "--new-key", next}},
      {{"sign", Site(), "--key", key, "--mirror", "ftp://mirror.example/Beta/"}},
      {{"sign", Site(), "--key", key, "--mirror", "https://mirror.example/Beta"}},
      {{"sign", Site(), "--mirror", "https://mirror.example/Beta/"}},
      {{"check", Site(), "--mirror", "https://mirror.example/Beta/"}},
      {{"sign", Site(), "--unpacked-sizes"}},
      {{"check", Site(), "--unpacked-sizes"}},
      {{"sign", Site(), "--key", key, "--no-expiry", "--expires-in", "7d"}},
      {{"sign", Site(), "--no-expiry"}},
      {{"check", Site(), "--no-expiry"}},
  };
  for (const auto& u : usages) {
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), u.args.begin(), u.args.end());
    EXPECT_EQ(test::RunProcess(argv).exitCode, 64) << u.args[0] << " " << u.args.back();
  }
  // Usage errors sign nothing, so the serial stays at 3.
  EXPECT_EQ(snapshot().serial, 3u);

  // Re-signing: a new serial and expiry, the same files.
  const auto now = static_cast<long long>(std::time(nullptr));
  ASSERT_EQ(test::RunProcess({tool, "sign", Site(), "--key", key, "--expires-in", "30d"}).exitCode, 0);
  const Snapshot resigned = snapshot();
  EXPECT_EQ(resigned.serial, 4u);
  ASSERT_TRUE(resigned.expires);
  EXPECT_GE(*resigned.expires, now + 30 * 86400);
  EXPECT_LE(*resigned.expires, now + 30 * 86400 + 60);
  // Records are compared index by index, so re-signing must keep their order as well as their
  // content.
  ASSERT_EQ(resigned.files.size(), before.files.size());
  for (std::size_t i = 0; i < before.files.size(); ++i) {
    EXPECT_EQ(resigned.files[i].name, before.files[i].name);
    EXPECT_EQ(resigned.files[i].sha256, before.files[i].sha256);
    EXPECT_EQ(resigned.files[i].pieces, before.files[i].pieces);
    EXPECT_EQ(resigned.files[i].unpacked, before.files[i].unpacked);
  }
  EXPECT_EQ(test::RunProcess({tool, "check", Site(), "--key", m_key}).exitCode, 0);

  // The default lifetime from the command line too, and one that never ends
  // only when asked for.
  ASSERT_EQ(test::RunProcess({tool, "sign", Site(), "--key", key}).exitCode, 0);
  ASSERT_TRUE(snapshot().expires);
  EXPECT_GE(*snapshot().expires, now + 30 * 86400);
  EXPECT_LE(*snapshot().expires, now + 30 * 86400 + 60);
  ASSERT_EQ(test::RunProcess({tool, "sign", Site(), "--key", key, "--no-expiry"}).exitCode, 0);
  EXPECT_FALSE(snapshot().expires);
  // The serial is 3 plus the three signings at 726, 743 and 747. --no-expiry leaves the snapshot
  // with no expiry at all.
  EXPECT_EQ(snapshot().serial, 6u);

  // Mirrors: named, kept by a later signing, removed.
  const std::vector<std::string> mirrors{"https://a.example/Beta/", "http://b.example/Beta/"};
  ASSERT_EQ(test::RunProcess({tool, "sign", Site(), "--key", key, "--mirror", mirrors[0], "--mirror", mirrors[1]})
                .exitCode,
            0);
  // Mirrors are kept in the order given. A later signing without --mirror keeps them, and only
  // --no-mirrors clears them.
  EXPECT_EQ(snapshot().mirrors, mirrors);
  ASSERT_EQ(test::RunProcess({tool, "sign", Site(), "--key", key}).exitCode, 0);
  EXPECT_EQ(snapshot().mirrors, mirrors);
  ASSERT_EQ(test::RunProcess({tool, "sign", Site(), "--key", key, "--no-mirrors"}).exitCode, 0);
  EXPECT_TRUE(snapshot().mirrors.empty());
  // The serial is 6 plus three more signings.
  EXPECT_EQ(snapshot().serial, 9u);

  // The handover: signed by the old key, naming the new one.
  ASSERT_EQ(test::RunProcess({tool, "rotate", Site(), "--key", key, "--new-key", next}).exitCode, 0);
  EXPECT_EQ(snapshot().serial, 10u);
  EXPECT_EQ(snapshot().successorKey, nextKey);
  EXPECT_EQ(FollowKeyChain(test::ReadFile(Channel() / "Thaldris.keys"), m_key), std::vector<std::string>{nextKey});
  EXPECT_EQ(test::RunProcess({tool, "check", Site(), "--key", m_key}).exitCode, 0);
  // A signing with the new key clears the successor and raises the serial again.
  ASSERT_EQ(test::RunProcess({tool, "sign", Site(), "--key", next}).exitCode, 0);
  EXPECT_EQ(snapshot().serial, 11u);
  EXPECT_EQ(snapshot().successorKey, "");
  // The archives' own signature files stay the first key's, for launchers
  // that read no snapshot.
  const auto byNext = test::RunProcess({tool, "check", Site(), "--key", nextKey});
  EXPECT_EQ(byNext.exitCode, 1);
  EXPECT_NE(byNext.out.find("Thaldris_0.1.0051.sig: bad signature"), std::string::npos) << byNext.out;
  EXPECT_EQ(byNext.out.find("Thaldris.snapshot"), std::string::npos) << byNext.out;
  const auto both = test::RunProcess({tool, "check", Site(), "--key", nextKey, "--archive-key", m_key});
  EXPECT_EQ(both.exitCode, 0) << both.out;
  // The old key no longer verifies the snapshot, now signed by the new key.
  const auto old = test::RunProcess({tool, "check", Site(), "--key", m_key});
  EXPECT_EQ(old.exitCode, 1);
  EXPECT_NE(old.out.find("Thaldris.snapshot.sig: bad signature"), std::string::npos) << old.out;

  // A snapshot that cannot be read is never replaced by one whose serial
  // may be lower.
  m_dir.Write("site/ThaldrisLoader/Beta/Thaldris.snapshot", "kilnar-snapshot 1\nserial x\n");
  const auto unreadable = test::RunProcess({tool, "sign", Site(), "--key", next});
  EXPECT_EQ(unreadable.exitCode, 1);
  EXPECT_EQ(test::ReadFile(Channel() / "Thaldris.snapshot"), "kilnar-snapshot 1\nserial x\n");
  const auto broken = test::RunProcess({tool, "check", Site()});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(broken.out.find("Thaldris.snapshot:2: "), std::string::npos) << broken.out;
}

// A snapshot names plain files of the channel folder. One that names a file
// elsewhere (signed all the same) is malformed: `check` says so on its line
// and exits 1, and reads nothing there, so it tells neither the file's size
// nor whether a guessed SHA-256 is right.
TEST_F(PublishTest, CheckReadsNoFileOutsideTheChannel) {
  const std::string tool = (fs::path(test::CliPath()).parent_path() / "kilnar-publish").string();
  BuildCleanSite();
  const fs::path beta = Channel();
  const std::string clean = test::ReadFile(beta / "Thaldris.snapshot");
  m_dir.Write("secret", "the secret\n");
  const std::string secret = (m_dir / "secret").string();
  // Three levels up from the channel is the temp dir root. The assert proves this relative path
  // really reaches the secret file.
  const std::string fromChannel = "../../../secret";  // the channel is site/ThaldrisLoader/Beta
  ASSERT_EQ(test::ReadFile(beta / fromChannel), "the secret\n");
  // 11 is the length of "the secret\n", and the digest is its real SHA-256. A check that read the
  // file would find both correct.
  const std::string record = std::string(" 11 ") + Sha256Hex("the secret\n") + "\n";
  // The cases are absolute paths, parent-relative paths, a backslash form, a "./" prefix and a
  // bare "..". Each must be rejected as not a plain name.
  const std::string cases[] = {
      "file /etc/shadow 0 " + Sha256Hex("") + "\n",
      "file ../../../etc/hostname 9 " + Sha256Hex("x") + "\n",
      "file " + secret + record,
      "file " + fromChannel + record,
      "file ..\\..\\..\\secret" + record,
      "file ./Thaldris.ver" + record,
      "file .." + record,
  };
  const int line = 3;  // after the header and the serial
  for (const std::string& added : cases) {
    SCOPED_TRACE(added);
    std::string text = clean;
    text.insert(text.find('\n', text.find("serial ")) + 1, added);
    m_dir.Write("site/ThaldrisLoader/Beta/Thaldris.snapshot", text);
    // The text is signed with the real key, so the file name is the only fault.
    m_dir.Write("site/ThaldrisLoader/Beta/Thaldris.snapshot.sig", *SignSnapshot(m_private, text) + "\n");
    for (const bool withKey : {true, false}) {
      std::vector<std::string> argv{tool, "check", Site()};
      if (withKey) argv.insert(argv.end(), {"--key", m_key});
      const auto run = test::RunProcess(argv);
      EXPECT_EQ(run.exitCode, 1) << run.out;
      EXPECT_NE(run.out.find("Thaldris.snapshot:" + std::to_string(line) + ": a file name must be a plain name"),
                std::string::npos)
          << run.out;
      // The output must not compare a size or a hash, nor echo the name that holds "secret".
      EXPECT_EQ(run.out.find("bytes, the snapshot says"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("SHA-256"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("secret"), std::string::npos) << run.out;
    }
    // Nor is a new snapshot built on it: its serial cannot be trusted.
    EXPECT_EQ(test::RunProcess({tool, "sign", Site(), "--key", (m_dir / "key.pem").string()}).exitCode, 1);
  }
}

// A serial at the 64-bit limit has no successor: `sign` refuses rather than
// wrap to 0, which every launcher that saw the old one would refuse for good.
TEST_F(PublishTest, SerialAtTheLimitIsNotWrapped) {
  const std::string tool = (fs::path(test::CliPath()).parent_path() / "kilnar-publish").string();
  BuildCleanSite();
  const fs::path beta = Channel();
  auto parsed = ParseSnapshot(test::ReadFile(beta / "Thaldris.snapshot"));
  ASSERT_TRUE(parsed.snapshot);
  // The serial is set to the highest 64-bit value, then serialised and signed with the real key,
  // so only the serial stands in sign's way.
  parsed.snapshot->serial = 18446744073709551615ULL;
  const std::string text = *SerialiseSnapshot(*parsed.snapshot);
  m_dir.Write("site/ThaldrisLoader/Beta/Thaldris.snapshot", text);
  m_dir.Write("site/ThaldrisLoader/Beta/Thaldris.snapshot.sig", *SignSnapshot(m_private, text) + "\n");
  const auto run = test::RunProcess({tool, "sign", Site(), "--key", (m_dir / "key.pem").string()});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("highest serial"), std::string::npos) << run.err;
  // The refused signing leaves the snapshot unchanged, byte for byte.
  EXPECT_EQ(test::ReadFile(beta / "Thaldris.snapshot"), text);
  EXPECT_EQ(ParseSnapshot(test::ReadFile(beta / "Thaldris.snapshot")).snapshot->serial, 18446744073709551615ULL);
}

}  // namespace
}  // namespace kilnar
