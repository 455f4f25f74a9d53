/*
 * Checks how the launcher reads the server's version lists and its local version files.
 * LookUpNextVersion finds the current version inside a list and takes the line after it as the
 * next step. The form checks tell a list or launcher version from some other body, such as markup,
 * JSON, compressed data or an error text, and report any of these as NotInForm. Other tests cover
 * the launcher and game version readers and the URLs and paths built from a version.
 */
#include "update/version_files.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace kilnar {
namespace {

using Kind = VersionStep::Kind;

TEST(VersionFiles, LookUpNextVersion) {
  struct Case {
    const char* name;
    std::string list;
    std::string current;
    Kind kind;
    std::string version;
  };
  const std::string list = "0.1.0004\n0.1.0005\n0.1.0006\n";
  // The lookup matches the current version anywhere in the text, skips exactly one character after
  // it, and reads the next line as the candidate. For "0.1.00055" the skipped character is the
  // final '5', and the line feed then ends an empty candidate, so the chain ends. A leading '*'
  // makes the step a jump. In the row named for '>', the candidate ">.1" reads as 1.1. Candidates
  // of 64 characters or with '/' or '\\' are refused but still returned, and text after the first
  // NUL is ignored.
  const Case cases[] = {
      {"middle of the list", list, "0.1.0005", Kind::Next, "0.1.0006"},
      {"first line", list, "0.1.0004", Kind::Next, "0.1.0005"},
      {"last line with a final line feed", list, "0.1.0006", Kind::EndOfChain, ""},
      {"last text without a final line feed", "0.1.0004\n0.1.0005", "0.1.0005", Kind::EndOfChain, ""},
      {"not listed", list, "0.1.0007", Kind::NotListed, ""},
      {"empty list", "", "0.1.0005", Kind::NotListed, ""},
      {"jump mark", "0.1.0000\n*0.1.0050\n", "0.1.0000", Kind::Jump, "0.1.0050"},
      {"jump target found inside the jump line ends the chain", "0.1.0000\n*0.1.0050\n", "0.1.0050",
       Kind::EndOfChain, ""},
      {"> stands for the first character", "1.0\n>.1\n", "1.0", Kind::Next, "1.1"},
      // The one skipped character is the carriage return; the line feed then
      // ends an empty candidate. Such a list does not work.
      {"windows line ends end every chain", "0.1.0004\r\n0.1.0005\r\n", "0.1.0004", Kind::EndOfChain, ""},
      {"a carriage return inside a line stays", "0.1.0004\n0.1.0005\r\n", "0.1.0004", Kind::Next, "0.1.0005\r"},
      {"substring match inside a longer version", "0.1.00055\n0.1.0006\n", "0.1.0005", Kind::EndOfChain, ""},
      {"found inside a jump line first", "*0.1.0007\n0.1.0008\n0.1.0007\n", "0.1.0007", Kind::Next, "0.1.0008"},
      {"one character after the version is skipped whatever it is", "0.1.0004 0.1.0005\n", "0.1.0004", Kind::Next,
       "0.1.0005"},
      {"the list ends at its first NUL", std::string("0.1.0004\n\0" "0.1.0005\n", 19), "0.1.0004",
       Kind::EndOfChain, ""},
      {"over-long next version is refused", "0.1\n" + std::string(64, '9') + "\n", "0.1", Kind::Refused,
       std::string(64, '9')},
      {"63 characters are fine", "0.1\n" + std::string(63, '9') + "\n", "0.1", Kind::Next, std::string(63, '9')},
      {"a path separator is refused", "0.1\n../../x\n", "0.1", Kind::Refused, "../../x"},
      {"a jump to a backslash is refused", "0.1\n*..\\x\n", "0.1", Kind::Refused, "..\\x"},
      {"empty current is never listed", list, "", Kind::NotListed, ""},
  };
  // There is no SCOPED_TRACE here, so each expectation carries the row name itself.
  for (const auto& c : cases) {
    const auto step = LookUpNextVersion(c.list, c.current);
    EXPECT_EQ(step.kind, c.kind) << c.name;
    EXPECT_EQ(step.version, c.version) << c.name;
  }
}

// What a list must look like to be read as one. Every list the server layout
// and the publisher write passes; a body that is something else (a gzip
// stream, an HTML page answered 200, a JSON error, binary bytes) fails as
// NotInForm, and is never read as "not listed".
TEST(VersionFiles, VersionListForm) {
  struct Case {
    const char* name;
    std::string text;
    bool inForm;
  };
  // The explicit length keeps the embedded NUL bytes in the string.
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x33\xd0\x33\x34\x30\x30\x30\xe5\x02\x00", 20);
  // In form: blank and padded lines, CRs, high legacy bytes, '#' comment lines, trailing NULs, a
  // DOS end-of-file byte, and text after a leading NUL. Out of form: markup, JSON, control bytes,
  // prose error lines, a lone path, a 64-byte word, and a bare '*'.
  const Case cases[] = {
      {"the patch list", "0.1.0050\n0.1.0051\n0.1.0052\n0.1.0053\n", true},
      {"the fresh-install list with a jump", "0.1.0000\n0.1.0010\n*0.1.0050\n", true},
      {"no final line feed", "0.1.0004\n0.1.0005", true},
      {"a > mark", "1.0\n>.1\n", true},
      {"Windows line ends", "0.1.0004\r\n0.1.0005\r\n", true},
      {"a last line ending in a carriage return", "0.1.0004\n0.1.0005\r", true},
      {"blank lines", "\n0.1.0004\n\n0.1.0005\n\n", true},
      {"blanks at a line's end", "0.1.0004 \n0.1.0005\t\r\n", true},
      {"a line of blanks", "0.1.0004\n  \n0.1.0005\n", true},
      {"legacy code page letters", "0.1.0004\n0.1.0005\xC1\xE5\xF2\xE0\n", true},
      {"letters, dashes and a plus", "1.2-beta_3+x\n1.2-rc1\n", true},
      {"63 bytes", std::string(63, '9') + "\n", true},
      {"empty: a list of nothing", "", true},
      {"a studio's comment line", "# Thaldris patches\n0.1.0050\n0.1.0051\n", true},
      {"padded with NULs, as the lookup reads it", std::string("0.1.0004\n0.1.0005\n\0\0\0\0", 22), true},
      {"a DOS end-of-file mark", "0.1.0004\n0.1.0005\n\x1A", true},
      {"a line with a blank inside, among versions", "0.1.0004 0.1.0005\n0.1.0006\n", true},
      {"a gzip stream", gzip, false},
      {"an HTML page", "<!DOCTYPE html>\n<html><body>Not here</body></html>\n", false},
      {"an HTML fragment without blanks", "<html>\n", false},
      {"a JSON error", "{\"error\":\"not_found\"}\n", false},
      {"a JSON array", "[\"0.1.0050\"]\n", false},
      {"nothing but a NUL and what follows", std::string("\0" "0.1.0005\n", 10), true},
      {"a control character", "0.1.0004\n0.1\x01" "0005\n", false},
      {"a plain text error", "File not found\n", false},
      {"an error text of several lines", "Service Unavailable\nTry again later.\n", false},
      {"only a path", "../x\n", false},
      {"only a 64-byte word", std::string(64, '9') + "\n", false},
      {"only a lone jump mark", "*\n", false},
  };
  for (const auto& c : cases) {
    const auto checked = CheckVersionListForm(c.text);
    EXPECT_EQ(checked.has_value(), c.inForm) << c.name << (checked ? "" : ": " + checked.error().message);
    if (!checked) {
      EXPECT_EQ(checked.error().code, ErrorCode::NotInForm) << c.name;
    }
  }
  // The messages also name what the body looks like, so a user can see that the server answered
  // with something else.
  EXPECT_NE(CheckVersionListForm(gzip).error().message.find("gzip"), std::string::npos);
  EXPECT_NE(CheckVersionListForm("<html>\n").error().message.find("HTML"), std::string::npos);
}

TEST(VersionFiles, LauncherVersionForm) {
  struct Case {
    const char* name;
    std::string text;
    bool inForm;
  };
  const Case cases[] = {
      {"as the publisher writes it", "1.0.0.2", true},
      {"with a line end, which stays part of it", "1.0.0.2\n", true},
      {"with a Windows line end", "1.0.0.2\r\n", true},
      {"with a blank at its end", "1.0.0.2 ", true},
      {"empty", "", false},
      {"only a line end", "\n", false},
      {"two lines", "1.0.0.2\n1.0.0.3\n", false},
      {"an HTML page", "<html><body>Moved</body></html>", false},
      {"a JSON error", "{\"error\":404}", false},
      {"a gzip stream", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x33\xd4\x33\xd0\x33\x02\x00", 17), false},
      {"a NUL", std::string("1.0\0", 4), false},
      {"64 bytes", std::string(64, '1'), false},
  };
  for (const auto& c : cases) {
    const auto checked = CheckLauncherVersionForm(c.text);
    EXPECT_EQ(checked.has_value(), c.inForm) << c.name << (checked ? "" : ": " + checked.error().message);
    if (!checked) {
      EXPECT_EQ(checked.error().code, ErrorCode::NotInForm) << c.name;
    }
  }
}

TEST(VersionFiles, LauncherVersion) {
  // Comma-and-space separators become dots. "1,4" comes back unchanged, and a long input is cut to
  // kMaxVersionLength.
  EXPECT_EQ(LauncherVersionFromFileVersion("1, 4, 0, 102"), "1.4.0.102");
  EXPECT_EQ(LauncherVersionFromFileVersion("1.4.0.102"), "1.4.0.102");
  EXPECT_EQ(LauncherVersionFromFileVersion("1,4"), "1,4");
  EXPECT_EQ(LauncherVersionFromFileVersion(std::string(300, '7')).size(), kMaxVersionLength);
  EXPECT_EQ(ReadLauncherVersion(), "1.0.0.1");

  // The comparison is exact, and an empty local version is never current.
  EXPECT_TRUE(LauncherIsCurrent("1.0.0.1", "1.0.0.1"));
  EXPECT_FALSE(LauncherIsCurrent("1.0.0.1", "1.0.0.1\n"));
  EXPECT_FALSE(LauncherIsCurrent("1.0.0.1", "1.0.0.0"));
  EXPECT_FALSE(LauncherIsCurrent("", "1.0.0.1"));
}

TEST(VersionFiles, ReadGameVersion) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string version;
  };
  // The version is the first word after leading white space. A missing, empty or blank file, or a
  // first word of 64 characters, falls back to 0.1.0000.
  const Case cases[] = {
      {"missing", std::nullopt, "0.1.0000"},
      {"empty", "", "0.1.0000"},
      {"only white space", " \n\t", "0.1.0000"},
      {"line end", "0.1.0005\n", "0.1.0005"},
      {"windows line end", "0.1.0005\r\n", "0.1.0005"},
      {"two words", "0.1.0005 beta\n", "0.1.0005"},
      {"leading white space is skipped", "\n  0.1.0005", "0.1.0005"},
      {"63 characters", std::string(63, '1'), std::string(63, '1')},
      {"over-long first word is refused", std::string(64, '1'), "0.1.0000"},
  };
  for (const auto& c : cases) {
    // Each row gets a new directory, so a file written for one row cannot reach a later "missing"
    // row.
    test::TempDir dir;
    if (c.content) dir.Write("Data/game.ver", *c.content);
    EXPECT_EQ(ReadGameVersion(dir.str()), c.version) << c.name;
  }
}

TEST(VersionFiles, DerivedNames) {
  const std::string web = "http://127.0.0.1:8080";
  // All server files sit under /ThaldrisLoader/Beta/. Patch archives have no extension there but
  // are saved locally as .zip, and the launcher's .7z is also saved as .zip.
  EXPECT_EQ(ServerFileUrls(web).launcherVersionUrl, web + "/ThaldrisLoader/Beta/Kilnar.ver");
  EXPECT_EQ(ServerFileUrls(web).patchListUrl, web + "/ThaldrisLoader/Beta/Thaldris.ver");
  EXPECT_EQ(ServerFileUrls(web).freshListUrl, web + "/ThaldrisLoader/Beta/ThaldrisE.ver");
  EXPECT_EQ(PatchUrl(web, "0.1.0006"), web + "/ThaldrisLoader/Beta/Thaldris_0.1.0006");
  EXPECT_EQ(PatchChecksumUrl(web, "0.1.0006"), web + "/ThaldrisLoader/Beta/Thaldris_0.1.0006.md5");
  EXPECT_EQ(PatchPath("0.1.0006"), "Patch/Thaldris_0.1.0006.zip");
  EXPECT_EQ(LauncherArchiveUrl(web, "1.0.0.2"), web + "/ThaldrisLoader/Beta/Kilnar_1.0.0.2.7z");
  EXPECT_EQ(LauncherArchivePath("1.0.0.2"), "Patch/Kilnar_1.0.0.2.zip");
  EXPECT_EQ(VersionLabel("0.1.0006"), "v.0.1.0006");

  // Values are percent-encoded legacy bytes in URLs and UTF-8 in file names.
  EXPECT_EQ(PatchUrl(web, "0.1 \xC1&x=1#y\r"), web + "/ThaldrisLoader/Beta/Thaldris_0.1%20%C1%26x%3D1%23y%0D");
  // In the local file name the legacy byte becomes the UTF-8 letter shown.
  EXPECT_EQ(PatchPath("0.1\xC1"), "Patch/Thaldris_0.1Б.zip");

  // All three builders refuse each of these values: empty, a parent path, a backslash, 64
  // characters, an embedded NUL (kept by the length 3) and a tab, although the CR above is only
  // encoded.
  for (const std::string& bad : std::vector<std::string>{"", "../x", "a\\b", std::string(64, '1'), std::string("a\0b", 3), "a\tb"}) {
    EXPECT_FALSE(PatchUrl(web, bad)) << bad;
    EXPECT_FALSE(PatchPath(bad)) << bad;
    EXPECT_FALSE(LauncherArchivePath(bad)) << bad;
  }
}

}  // namespace
}  // namespace kilnar
