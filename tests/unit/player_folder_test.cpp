// The player's game folder of a packaged launcher: where it is, how it is
// reached (never through what another user planted), and how the launcher's
// files are brought into it.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "platform/file_copy.h"
#include "platform/owned_folder.h"
#include "platform/paths.h"
#include "session/packaged_launcher.h"
#include "support/temp_dir.h"
#include "update/launcher_version.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// Used as a user id and a group id that are not the test's own, both for chown and for the ACL's
// named user entry.
constexpr uid_t kSomeoneElse = 65534;  // nobody

// Sets environment variables for one test and puts them back after it.
class ScopedEnv {
 public:
  // Only the first Set of a name records its old value, so setting a name twice still restores
  // what it was before the test. A null value unsets the variable.
  void Set(const char* name, const char* value) {
    if (m_saved.find(name) == m_saved.end()) {
      const char* old = std::getenv(name);
      m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Puts back each recorded variable, and unsets those that were absent at their first Set.
  ~ScopedEnv() {
    for (const auto& [name, value] : m_saved) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // Maps a variable name to its value before the test; nullopt means it was not set.
  std::map<std::string, std::optional<std::string>> m_saved;
};

TEST(PlayerFolder, WhereTheGameLives) {
  struct Case {
    const char* name;
    const char* xdgDataHome;
    const char* home;
    std::string folder;
  };
  // XDG_DATA_HOME is used only when it is set, non-empty and absolute. Otherwise the folder falls
  // under HOME's .local/share.
  const Case cases[] = {
      {"the data home", "/data/me", "/home/me", "/data/me/Dravenholt/Thaldris"},
      {"no data home", nullptr, "/home/me", "/home/me/.local/share/Dravenholt/Thaldris"},
      {"an empty data home", "", "/home/me", "/home/me/.local/share/Dravenholt/Thaldris"},
      {"a relative data home is ignored", "data", "/home/me", "/home/me/.local/share/Dravenholt/Thaldris"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh ScopedEnv, so its variables are undone before the next case sets its
    // own.
    ScopedEnv env;
    env.Set("XDG_DATA_HOME", c.xdgDataHome);
    env.Set("HOME", c.home);
    EXPECT_EQ(PlayerGameDir(), c.folder);
  }
}

class OwnedFolderTest : public ::testing::Test {
 protected:
  // Opens `rel` under the test's folder; the folder's real path, or the
  // refusal prefixed with "refused: ".
  std::string Open(const std::string& rel) {
    OwnedFolder f = OpenOwnedFolder((m_dir / rel).string(), 0700);
    if (f.fd < 0) return "refused: " + f.error;
    struct stat st {};
    EXPECT_EQ(::fstat(f.fd, &st), 0);
    // The opened folder must belong to the effective user, not merely exist.
    EXPECT_EQ(st.st_uid, ::geteuid());
    ::close(f.fd);
    return f.realPath;
  }
  // canonical resolves links and fails on a missing path, so it also checks that the folder
  // exists.
  std::string Real(const std::string& rel) const { return fs::canonical(m_dir / rel).string(); }
  static bool Root() { return ::geteuid() == 0; }

  test::TempDir m_dir;
};

TEST_F(OwnedFolderTest, MadeOnFirstUseForThisUserAlone) {
  EXPECT_EQ(Open("home/.local/share/Dravenholt/Thaldris"), Real(".") + "/home/.local/share/Dravenholt/Thaldris");
  // Each folder the call makes gets exactly the mode 0700 passed to it.
  for (const char* made : {"home", "home/.local/share", "home/.local/share/Dravenholt/Thaldris"})
    EXPECT_EQ(fs::status(m_dir / made).permissions(), fs::perms::owner_all) << made;
  // Again: the same folder, as it is.
  EXPECT_EQ(Open("home/.local/share/Dravenholt/Thaldris"), Real("home/.local/share/Dravenholt/Thaldris"));
}

// Links of this user's own are followed, by the same rules all the way.
TEST_F(OwnedFolderTest, OwnLinksAreFollowed) {
  fs::create_directories(m_dir / "disk/games");
  fs::create_directories(m_dir / "home/.local");
  fs::create_directory_symlink(m_dir / "disk/games", m_dir / "home/.local/share");
  // A relative link resolves from the folder that holds it, home. So "../disk/./games/../games"
  // leads to disk/games through its dot and dot-dot parts.
  fs::create_directory_symlink("../disk/./games/../games", m_dir / "home/relative");
  EXPECT_EQ(Open("home/.local/share/Dravenholt/Thaldris"), Real("disk/games") + "/Dravenholt/Thaldris");
  EXPECT_EQ(Open("home/relative/Dravenholt/Thaldris"), Real("disk/games") + "/Dravenholt/Thaldris");
  // A link to a folder that is not there yet: it is made where the link points.
  fs::create_directory_symlink(m_dir / "disk/later", m_dir / "home/dangling");
  EXPECT_EQ(Open("home/dangling/Thaldris"), Real("disk") + "/later/Thaldris");
}

TEST_F(OwnedFolderTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* open;
    const char* why;
    bool needsRoot;
  };
  // Each case plants its files in a fresh folder, then opens a path through them, expecting no
  // descriptor and an error that contains the given words. The target folder itself is refused for
  // group write alone, whereas a folder on the way whose group is private passes, as a later test
  // shows.
  const Case cases[] = {
      {"a file where a folder goes", [](const fs::path& d) { std::ofstream(d / "file") << "x"; }, "file/Thaldris",
       "is not a folder", false},
      {"the folder itself is a file", [](const fs::path& d) { std::ofstream(d / "Thaldris") << "x"; }, "Thaldris",
       "is not a folder", false},
      {"a link loop", [](const fs::path& d) { fs::create_directory_symlink(d / "b", d / "a"); fs::create_directory_symlink(d / "a", d / "b"); },
       "a/Thaldris", "too many symbolic links", false},
      {"a folder on the way any user may change",
       [](const fs::path& d) {
         fs::create_directories(d / "open");
         // perms::all gives mode 0777 without the sticky bit. The sticky-folder test shows that
         // with the sticky bit this would pass.
         fs::permissions(d / "open", fs::perms::all);
       },
       "open/Thaldris", "may be changed by any user", false},
      {"the folder writable by others",
       [](const fs::path& d) {
         fs::create_directories(d / "Thaldris");
         fs::permissions(d / "Thaldris", fs::perms::owner_all | fs::perms::group_all);
       },
       "Thaldris", "may be changed by other users", false},
      {"another user's folder on the way",
       [](const fs::path& d) {
         fs::create_directories(d / "theirs");
         // Changing a file's owner needs root, hence needsRoot on this case and the later
         // ownership cases.
         ASSERT_EQ(::chown((d / "theirs").c_str(), kSomeoneElse, kSomeoneElse), 0);
       },
       "theirs/Thaldris", "belongs to another user", true},
      {"another user's link on the way",
       [](const fs::path& d) {
         fs::create_directories(d / "mine");
         fs::create_directory_symlink(d / "mine", d / "planted");
         // lchown changes the link itself, not the folder it points to, so only the link belongs
         // to another user.
         ASSERT_EQ(::lchown((d / "planted").c_str(), kSomeoneElse, kSomeoneElse), 0);
       },
       "planted/Thaldris", "is a symbolic link another user made", true},
      {"another user's link behind an own link",
       [](const fs::path& d) {
         fs::create_directories(d / "mine");
         fs::create_directory_symlink(d / "mine", d / "planted");
         ASSERT_EQ(::lchown((d / "planted").c_str(), kSomeoneElse, kSomeoneElse), 0);
         // An own link in front of the planted one: the check follows links and applies to each
         // link along the chain.
         fs::create_directory_symlink(d / "planted", d / "own");
       },
       "own/Thaldris", "is a symbolic link another user made", true},
      {"an own folder on the way a shared group may change",
       [](const fs::path& d) {
         fs::create_directories(d / "shared");
         // The folder stays the user's own, but its group is kSomeoneElse's id, which is no
         // private group of this user, so its group write is refused.
         ASSERT_EQ(::chown((d / "shared").c_str(), ::geteuid(), kSomeoneElse), 0);
         ASSERT_EQ(::chmod((d / "shared").c_str(), 0775), 0);
       },
       "shared/Thaldris", "may be changed by its group", true},
      {"the folder itself another user's",
       [](const fs::path& d) {
         fs::create_directories(d / "Thaldris");
         ASSERT_EQ(::chown((d / "Thaldris").c_str(), kSomeoneElse, kSomeoneElse), 0);
       },
       "Thaldris", "belongs to another user", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !Root()) continue;  // another user's files take root to make
    // A fresh folder per case, so one case's plants cannot affect the next.
    test::TempDir dir;
    c.plant(dir.path());
    OwnedFolder f = OpenOwnedFolder((dir / c.open).string(), 0700);
    EXPECT_EQ(f.fd, -1);
    EXPECT_NE(f.error.find(c.why), std::string::npos) << f.error;
    // Closed only if a case opened despite the expectation, so a failing case leaks no descriptor.
    if (f.fd >= 0) ::close(f.fd);
  }
  // A relative path gets no descriptor, whatever the working directory holds.
  EXPECT_EQ(OpenOwnedFolder("relative/Thaldris", 0700).fd, -1);
}

// A umask of 002 with user private groups leaves the player's folders
// writable by a group that is the player alone: passed.
TEST_F(OwnedFolderTest, OwnFolderOnTheWayItsPrivateGroupMayChange) {
  const passwd* me = ::getpwuid(::geteuid());
  const group* mine = me != nullptr ? ::getgrgid(me->pw_gid) : nullptr;
  // A private group here is the user's primary group, named as the user and listing no other
  // members. Without one, the test cannot show the pass.
  if (mine == nullptr || std::string(mine->gr_name) != me->pw_name || mine->gr_mem[0] != nullptr)
    GTEST_SKIP() << "this user has no private group";
  fs::create_directories(m_dir / "mine");
  // 0775 gives this folder on the way group write, which passes because the group is this user's
  // alone.
  ASSERT_EQ(::chmod((m_dir / "mine").c_str(), 0775), 0);
  OwnedFolder f = OpenOwnedFolder((m_dir / "mine/Thaldris").string(), 0700);
  EXPECT_GE(f.fd, 0) << f.error;
  if (f.fd >= 0) ::close(f.fd);
}

// An access ACL that lets another user write, on a folder on the way or on
// a program the hand-over would run: its group bits are only the ACL's mask,
// so the private group's pass no longer holds. Written as the kernel keeps
// it (the system.posix_acl_access attribute), so no ACL tool is needed.
TEST_F(OwnedFolderTest, AnAclThatLetsAnotherUserWriteIsRefused) {
  const passwd* me = ::getpwuid(::geteuid());
  const group* mine = me != nullptr ? ::getgrgid(me->pw_gid) : nullptr;
  if (mine == nullptr || std::string(mine->gr_name) != me->pw_name || mine->gr_mem[0] != nullptr)
    GTEST_SKIP() << "this user has no private group";
  // Version 2, then (tag, permissions, id) entries: the owner, a named user
  // (nobody) with read and write, the owning group, the mask, others.
  const auto acl = [](unsigned short perm) {
    std::string bytes;
    // put writes the value's lowest byte first, size bytes in all, so the attribute is built
    // little-endian: 4 bytes of version, then 8 bytes per entry, 44 bytes for the five entries.
    const auto put = [&](unsigned value, int size) {
      for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    put(2, 4);
    // perm sets only the named user's permissions. Both acl(7) and acl(6) below include write.
    const unsigned entries[][3] = {{0x01, 7, 0xffffffff}, {0x02, perm, kSomeoneElse}, {0x04, 7, 0xffffffff},
                                   {0x10, 7, 0xffffffff}, {0x20, 5, 0xffffffff}};
    for (const auto& e : entries) {
      put(e[0], 2);
      put(e[1], 2);
      put(e[2], 4);
    }
    return bytes;
  };
  fs::create_directories(m_dir / "shared");
  const std::string folder = (m_dir / "shared").string();
  // The folder gets 0775 first, so group write alone passes for the private group until the ACL is
  // added.
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  const std::string bytes = acl(7);
  // Filesystems without ACL support refuse the attribute, and the test is skipped there rather
  // than failed.
  if (::setxattr(folder.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0)
    GTEST_SKIP() << "no ACLs here: " << std::strerror(errno);
  OwnedFolder f = OpenOwnedFolder(folder + "/Thaldris", 0700);
  EXPECT_EQ(f.fd, -1);
  EXPECT_NE(f.error.find("may be changed by its group"), std::string::npos) << f.error;
  if (f.fd >= 0) ::close(f.fd);

  // A program: without the ACL its private group's write passes; with it,
  // not.
  m_dir.Write("game/kilnar-cli", "#!/bin/sh\n");
  const std::string program = (m_dir / "game/kilnar-cli").string();
  // 0770 gives group write but none to others, which the private group lets pass.
  ASSERT_EQ(::chmod(program.c_str(), 0770), 0);
  // O_PATH suffices: the descriptor only names the folder in which HasExtendedAcl looks up
  // kilnar-cli.
  const int game = ::open((m_dir / "game").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(game, 0);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_FALSE(HasExtendedAcl(game, "kilnar-cli"));
  // OthersMayWrite judges the mode bits together with the ACL flag, so the same group write counts
  // differently with and without an ACL.
  EXPECT_FALSE(OthersMayWrite(st, HasExtendedAcl(game, "kilnar-cli")));
  const std::string writable = acl(6);
  ASSERT_EQ(::setxattr(program.c_str(), "system.posix_acl_access", writable.data(), writable.size(), 0), 0);
  // The mode is read again, because writing an access ACL also sets the file's mode bits from it.
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_TRUE(HasExtendedAcl(game, "kilnar-cli"));
  EXPECT_TRUE(OthersMayWrite(st, HasExtendedAcl(game, "kilnar-cli")));
  ::close(game);
}

// A sticky folder any user may write (as /tmp) is passed: no one else may
// rename what is ours in it.
TEST_F(OwnedFolderTest, StickyFolderOnTheWay) {
  fs::create_directories(m_dir / "tmp");
  // 01777 lets any user write and sets the sticky bit. Both tmp/me and its child are made inside
  // it.
  ASSERT_EQ(::chmod((m_dir / "tmp").c_str(), 01777), 0);
  EXPECT_EQ(Open("tmp/me/Thaldris"), Real("tmp") + "/me/Thaldris");
}

// A package folder and a player's game folder with the launcher's files.
// Public: the cases' lambdas plant files through it.
class PlayerCopyTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Both package programs carry version "1, 0, 0, 1". The cases then plant older or newer
    // programs in the game folder to steer what is copied.
    Program("package/Kilnar", "window", "1, 0, 0, 1");
    Program("package/kilnar-cli", "cli", "1, 0, 0, 1");
    for (const char* skin : {"Kilnar.png", "btn.gif", "btn_done.gif"})
      m_dir.Write(std::string("package/Data/Kilnar/") + skin, std::string("skin ") + skin);
    fs::create_directories(m_dir / "game");
    // m_game is the descriptor RefreshPlayerCopy writes through, and it stays open for the whole
    // test.
    m_game = ::open((m_dir / "game").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(m_game, 0);
  }
  void TearDown() override { ::close(m_game); }

  // A launcher program: a script whose comment holds its version record.
  void Program(const std::string& rel, const std::string& who, const std::string& fileVersion) {
    // The record ends in a newline inside a shell comment, so the script still runs. Its mode is
    // 0755.
    m_dir.Write(rel, "#!/bin/sh\necho " + who + "\n# " + std::string(kLauncherVersionTag) + fileVersion + "\n");
    fs::permissions(m_dir / rel, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  }
  PlayerCopyReport Refresh() { return RefreshPlayerCopy((m_dir / "package").string(), m_game); }
  bool SameAsPackage(const std::string& rel) const {
    // symlink_status is used so that a link in the game folder does not count as a copy, even if
    // it leads to equal content.
    return fs::is_regular_file(fs::symlink_status(m_dir / "game" / rel)) &&
           test::ReadFile(m_dir / "game" / rel) == test::ReadFile(m_dir / "package" / rel);
  }

  test::TempDir m_dir;
  int m_game = -1;
};

// Skin files come first, then kilnar-cli, then Kilnar. This is not text order, since "Kilnar"
// sorts before "kilnar-cli", and reports are compared in this exact order.
const std::vector<std::string> kAll = {"Data/Kilnar/Kilnar.png", "Data/Kilnar/btn.gif", "Data/Kilnar/btn_done.gif",
                                       "kilnar-cli", "Kilnar"};

TEST_F(PlayerCopyTest, FirstStartBringsEverythingProgramsLast) {
  const PlayerCopyReport r = Refresh();
  EXPECT_EQ(r.copied, kAll);
  EXPECT_TRUE(r.errors.empty());
  for (const auto& f : kAll) EXPECT_TRUE(SameAsPackage(f)) << f;
  // The copy keeps the package program's 0755 mode.
  EXPECT_EQ(fs::status(m_dir / "game/Kilnar").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // Nothing of the copying is left behind.
  for (const auto& e : fs::directory_iterator(m_dir / "game"))
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
  // The second start finds it all in place.
  EXPECT_TRUE(Refresh().copied.empty());
}

TEST_F(PlayerCopyTest, WhatTheGameFolderHoldsDecides) {
  struct Case {
    const char* name;
    std::function<void(PlayerCopyTest&)> before;
    std::vector<std::string> copied;
  };
  const std::string skin = "Data/Kilnar/btn.gif";
  const std::vector<std::string> window = {"Data/Kilnar/Kilnar.png", "Data/Kilnar/btn.gif", "Data/Kilnar/btn_done.gif",
                                           "Kilnar"};
  // A window program that is older, unversioned, cut short or replaced by a link is copied again
  // together with all three skin files, while a newer one stays. kilnar-cli is judged on its own,
  // and a single missing skin file is copied alone while the programs are current.
  const Case cases[] = {
      {"a self-updated window program stays",
       [](PlayerCopyTest& t) { t.Program("game/Kilnar", "newer window", "1, 0, 0, 2"); }, {}},
      {"an older window program gives way, and the skin with it",
       [](PlayerCopyTest& t) { t.Program("game/Kilnar", "older window", "1, 0, 0, 0"); }, window},
      {"a window program without a version gives way",
       [](PlayerCopyTest& t) { t.m_dir.Write("game/Kilnar", std::string(5000, '\0')); }, window},
      {"a window program cut short gives way",
       [](PlayerCopyTest& t) { t.m_dir.Write("game/Kilnar", test::ReadFile(t.m_dir / "package/Kilnar").substr(0, 30)); },
       window},
      {"a link in the window program's place gives way, its target untouched",
       [](PlayerCopyTest& t) {
         // The link's target holds version 9, newer than the package's, yet the link is replaced:
         // no version is read through a link, and the target must stay as it was.
         fs::remove(t.m_dir / "game/Kilnar");
         t.Program("elsewhere", "newer elsewhere", "9, 0, 0, 0");
         fs::create_symlink(t.m_dir / "elsewhere", t.m_dir / "game/Kilnar");
       },
       window},
      {"an older window program gives way, a newer kilnar-cli stays",
       [](PlayerCopyTest& t) {
         t.Program("game/Kilnar", "older window", "1, 0, 0, 0");
         t.Program("game/kilnar-cli", "newer cli", "1, 0, 0, 2");
       },
       window},
      {"an older kilnar-cli alone",
       [](PlayerCopyTest& t) { t.Program("game/kilnar-cli", "older cli", "0, 9, 0, 0"); }, {"kilnar-cli"}},
      {"a missing skin file alone", [skin](PlayerCopyTest& t) { fs::remove(t.m_dir / "game" / skin); }, {skin}},
      {"an own skin stays while the programs are current",
       [skin](PlayerCopyTest& t) { t.m_dir.Write("game/" + skin, "the player's own"); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a complete copy: the launcher files in the game folder and elsewhere
    // are removed, then a first refresh must bring all of kAll.
    fs::remove_all(m_dir / "game/Data");
    for (const char* f : {"game/Kilnar", "game/kilnar-cli", "elsewhere"}) fs::remove(m_dir / f);
    ASSERT_EQ(Refresh().copied, kAll);
    c.before(*this);
    // elsewhere's content is kept beforehand only to prove that replacing the link did not write
    // through it.
    const std::string elsewhere = fs::exists(m_dir / "elsewhere") ? test::ReadFile(m_dir / "elsewhere") : "";
    const PlayerCopyReport r = Refresh();
    EXPECT_EQ(r.copied, c.copied);
    EXPECT_TRUE(r.errors.empty());
    for (const auto& f : c.copied) EXPECT_TRUE(SameAsPackage(f)) << f;
    if (!elsewhere.empty()) {
      EXPECT_EQ(test::ReadFile(m_dir / "elsewhere"), elsewhere);
    }
  }
}

// A copy that cannot be made leaves what was there, and no half file.
TEST_F(PlayerCopyTest, FailedCopiesLeaveTheFolderAsItWas) {
  // Kilnar is a non-empty folder, so no file can replace it, and Data leads out of the game folder
  // through a link.
  fs::create_directories(m_dir / "game/Kilnar/in-the-way");  // a folder where the program goes
  fs::create_directories(m_dir / "outside");
  fs::create_directory_symlink(m_dir / "outside", m_dir / "game/Data");  // the skin's folder is a link
  const PlayerCopyReport r = Refresh();
  // Only kilnar-cli succeeds. The four errors are the three skin files and Kilnar.
  EXPECT_EQ(r.copied, std::vector<std::string>{"kilnar-cli"});
  EXPECT_EQ(r.errors.size(), 4u);
  EXPECT_TRUE(fs::is_directory(m_dir / "game/Kilnar/in-the-way"));
  // Nothing was written through the Data link.
  EXPECT_TRUE(fs::is_empty(m_dir / "outside"));
  for (const auto& e : fs::directory_iterator(m_dir / "game"))
    EXPECT_NE(e.path().filename().string().front(), '.') << e.path();
}

TEST_F(PlayerCopyTest, PackageWithoutTheWindow) {
  fs::remove(m_dir / "package/Kilnar");
  // With no window program in the package, the first refresh brings the skin and kilnar-cli.
  EXPECT_EQ(Refresh().copied, (std::vector<std::string>{"Data/Kilnar/Kilnar.png", "Data/Kilnar/btn.gif",
                                                         "Data/Kilnar/btn_done.gif", "kilnar-cli"}));
  Program("game/kilnar-cli", "older cli", "1, 0, 0, 0");
  EXPECT_EQ(Refresh().copied.size(), 4u) << "kilnar-cli leads: the skin comes with it";
}

TEST(FileCopy, ReplacesWholeAndKeepsNoSpecialBits) {
  test::TempDir dir;
  dir.Write("from", "new content");
  // 06777 sets the setuid and setgid bits besides full access. The copy comes out 0755, which
  // drops them along with group and others' write.
  ASSERT_EQ(::chmod((dir / "from").c_str(), 06777), 0);
  dir.Write("to/name", "old content");
  const int folder = ::open((dir / "to").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  std::string error;
  ASSERT_TRUE(ReplaceWithCopyAt((dir / "from").string(), folder, "name", error)) << error;
  EXPECT_EQ(test::ReadFile(dir / "to/name"), "new content");
  EXPECT_EQ(fs::status(dir / "to/name").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // From a link, a fifo or nothing: refused, the old file stays.
  fs::create_symlink(dir / "from", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Each of these sources is refused: error is set, and the target keeps the earlier copy.
  for (const char* from : {"link", "fifo", "missing"}) {
    EXPECT_FALSE(ReplaceWithCopyAt((dir / from).string(), folder, "name", error)) << from;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(test::ReadFile(dir / "to/name"), "new content");
  }
  ::close(folder);
  // Exactly one entry, name, remains: neither the good copy nor the refused ones left a temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "to"), fs::directory_iterator()), 1);
}

// A copy killed half way leaves its temporary; the next copy of that name
// removes it, but not one a running copy is writing.
TEST(FileCopy, LeftoversOfAKilledCopyGo) {
  test::TempDir dir;
  dir.Write("from", "new");
  // The child exits at once and is reaped, giving a pid whose process has ended, to name the
  // temporary a killed copy would have left.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string killed = ".name.new-" + std::to_string(dead);
  // The test process's parent is alive, so its temporary stands for one that a running copy is
  // still writing.
  const std::string running = ".name.new-" + std::to_string(::getppid());
  // A leftover of another name with the dead pid shows that only temporaries of the name being
  // copied are cleared.
  for (const std::string& f : {killed, running, std::string(".other.new-") + std::to_string(dead)})
    dir.Write("to/" + f, "half");
  const int folder = ::open((dir / "to").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  std::string error;
  ASSERT_TRUE(ReplaceWithCopyAt((dir / "from").string(), folder, "name", error)) << error;
  ::close(folder);
  EXPECT_FALSE(fs::exists(dir / "to" / killed));
  EXPECT_TRUE(fs::exists(dir / "to" / running));
  EXPECT_TRUE(fs::exists(dir / "to" / (".other.new-" + std::to_string(dead))));
  EXPECT_EQ(test::ReadFile(dir / "to/name"), "new");
}

}  // namespace
}  // namespace kilnar
