/*
 * Tests the launcher's version handling: ordering dotted version texts, the self-update rule built
 * on that ordering, and reading a version record out of a program file. CompareLauncherVersions
 * gives -1, 0 or 1, or nothing for a text it will not order. LauncherMayReplace takes an offered,
 * an own and a floor version and is checked only for its yes or no. ReadLauncherVersionOf finds a
 * record that begins with kLauncherVersionTag in a file named relative to a folder descriptor, and
 * returns it in dotted form.
 */
#include "update/launcher_version.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/dev_server.h"
#include "support/temp_dir.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

TEST(LauncherVersion, Order) {
  struct Case {
    std::string a;
    std::string b;
    std::optional<int> order;
  };
  const Case cases[] = {
      {"1.0.0.1", "1.0.0.1", 0},
      {"1.0.0.1", "1.0.0.2", -1},
      {"1.0.0.2", "1.0.0.1", 1},
      {"1.0.0.10", "1.0.0.9", 1},  // by number, not by text
      {"1.0", "1.0.0.0", 0},
      {"1.0.0.1", "1.0", 1},
      {"01.0.0.1", "1.0.0.1", 0},
      {"2", "1.99.99.99", 1},
      {"99999999999999999999.0", "99999999999999999998.9", 1},  // past any integer type
      {"1.0.0.1\n", "1.0.0.1", std::nullopt},
      {"", "1", std::nullopt},
      {"1..0", "1.0", std::nullopt},
      {"1.0.", "1.0", std::nullopt},
      {"1.0a", "1.0", std::nullopt},
      {"-1", "1", std::nullopt},
      {"1, 0, 0, 1", "1.0.0.1", std::nullopt},
      {"1.0", std::string(64, '1'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareLauncherVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// The self-update's rule: only a newer launcher replaces the running one,
// never one below the package's floor, and nothing that cannot be ordered.
TEST(LauncherVersion, OnlyANewerLauncherReplaces) {
  struct Case {
    const char* name;
    std::string offered, own, floor;
    bool replaces;
  };
  const Case cases[] = {
      {"newer", "1.0.0.2", "1.0.0.1", "", true},
      {"newer by number, not by text", "1.0.0.10", "1.0.0.9", "", true},
      {"the same", "1.0.0.1", "1.0.0.1", "", false},
      {"the same, written otherwise", "1.0.0.01", "1.0.0.1", "", false},
      {"older: a genuine old launcher served again", "1.0.0.0", "1.0.0.1", "", false},
      {"older by number, newer by text", "1.0.0.9", "1.0.0.10", "", false},
      {"a text that is no version", "1.0.0.2\n", "1.0.0.1", "", false},
      {"our own version unknown", "1.0.0.2", "", "", false},
      {"newer, above the floor", "1.0.0.3", "1.0.0.1", "1.0.0.2", true},
      {"newer, at the floor", "1.0.0.2", "1.0.0.1", "1.0.0.2", true},
      {"newer than ours, below the floor", "1.0.0.2", "1.0.0.1", "1.0.0.3", false},
      {"a floor that is no version", "1.0.0.2", "1.0.0.1", "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LauncherMayReplace(c.offered, c.own, c.floor), c.replaces) << c.name;
}

TEST(LauncherVersion, OwnRecordGivesTheCompiledVersion) {
  // ReadLauncherVersion gives the dotted form. OwnFileVersion keeps the comma-separated form the
  // record stores, which CompareLauncherVersions itself would refuse.
  EXPECT_EQ(ReadLauncherVersion(), "1.0.0.1");
  EXPECT_EQ(OwnFileVersion(), "1, 0, 0, 1");
  // A real program carries it where another launcher finds it.
  const std::string cli = test::CliPath();
  EXPECT_EQ(ReadLauncherVersionOf(AT_FDCWD, cli), ReadLauncherVersion());
}

TEST(LauncherVersion, ReadFromAFile) {
  const std::string tag(kLauncherVersionTag);
  const std::string filler(70000, 'x');
  struct Case {
    const char* name;
    std::string content;
    std::optional<std::string> version;
  };
  // A record is the tag, then its text, ended by a NUL or a newline. The reader passes over empty
  // or overlong records and keeps searching. The read's-end cases start the tag 7 and 30 bytes
  // before offset 65536, so that it straddles that offset. The 200-digit text is under 255 bytes,
  // so it is kept and cut rather than refused.
  const Case cases[] = {
      {"a program's record", "\x7f" "ELF..." + tag + "1, 0, 0, 2" + std::string(1, '\0') + "rest", "1.0.0.2"},
      {"a script's comment", "#!/bin/sh\nexit 0\n# " + tag + "1, 0, 0, 3\n", "1.0.0.3"},
      {"an empty record is passed over", tag + std::string(1, '\0') + tag + "1, 0, 0, 4" + std::string(1, '\0'),
       "1.0.0.4"},
      {"a record across a read's end", std::string(65536 - 7, 'y') + tag + "1, 0, 0, 5\n", "1.0.0.5"},
      {"a long text across a read's end", std::string(65536 - 30, 'y') + tag + std::string(200, '7') + "\n",
       std::string(63, '7')},  // cut to a version field's 63
      {"a text without its end", tag + "1, 0, 0, 6", std::nullopt},
      {"a text past 255 bytes", tag + std::string(256, '1') + std::string(1, '\0'), std::nullopt},
      {"a text past 255 bytes, then a good one", tag + std::string(300, '1') + "\n" + tag + "1, 0, 0, 7\n", "1.0.0.7"},
      {"no record", filler, std::nullopt},
      {"empty", "", std::nullopt},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("program", c.content);
    EXPECT_EQ(ReadLauncherVersionOf(AT_FDCWD, (dir / "program").string()), c.version);
  }
}

// Only a regular file under that very name is read: a link, a folder or a
// fifo (which would block an open) say nothing.
TEST(LauncherVersion, OnlyARegularFileIsRead) {
  test::TempDir dir;
  dir.Write("real", "#!/bin/sh\n# " + std::string(kLauncherVersionTag) + "1, 0, 0, 2\n");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_directories(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Every name below is resolved relative to this descriptor, not to the working directory.
  const int folder = ::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(ReadLauncherVersionOf(folder, "real"), "1.0.0.2");
  for (const char* name : {"link", "folder", "fifo", "missing"}) EXPECT_EQ(ReadLauncherVersionOf(folder, name), std::nullopt) << name;
  ::close(folder);
}

}  // namespace
}  // namespace kilnar
