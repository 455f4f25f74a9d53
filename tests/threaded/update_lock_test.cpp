// The update lock of a game folder: launchers in one process take turns, a
// stop ends the wait, and who may hold the file is decided by its owner and
// the folder's.

#include "platform/update_lock.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kPlayer = 65534;  // nobody: the folder's owner in the cases below
constexpr uid_t kThirdUser = 65533;

std::function<bool()> Never() {
  return [] { return false; };
}

// Two launchers in one process (the window's update and a second session,
// or two tests at once): open-file-description locks keep them apart.
TEST(UpdateLock, LaunchersInOneProcessTakeTurns) {
  test::TempDir game;
  UpdateLock first = HoldUpdateLock(game.str(), Never());
  ASSERT_EQ(first.state, UpdateLock::State::Held) << first.why;
  EXPECT_FALSE(first.waited);

  std::atomic<int> asked{0};
  UpdateLock second;
  const auto asking = [&] {
    ++asked;
    return false;
  };
  std::thread waiter([&] { second = HoldUpdateLock(game.str(), asking); });
  // Asked while it waits: the first still holds it.
  while (asked.load() < 2) std::this_thread::yield();
  ::close(first.fd);
  waiter.join();
  ASSERT_EQ(second.state, UpdateLock::State::Held) << second.why;
  EXPECT_TRUE(second.waited);
  ::close(second.fd);

  // Released with its descriptor: the next one does not wait.
  UpdateLock third = HoldUpdateLock(game.str(), Never());
  ASSERT_EQ(third.state, UpdateLock::State::Held);
  EXPECT_FALSE(third.waited);
  ::close(third.fd);
}

TEST(UpdateLock, StopEndsTheWait) {
  test::TempDir game;
  UpdateLock first = HoldUpdateLock(game.str(), Never());
  ASSERT_EQ(first.state, UpdateLock::State::Held);
  const UpdateLock second = HoldUpdateLock(game.str(), [] { return true; });
  EXPECT_EQ(second.state, UpdateLock::State::Stopped);
  EXPECT_TRUE(second.waited);
  EXPECT_EQ(second.fd, -1);
  ::close(first.fd);
}

// Root updating a folder: its own, or a player's (an administrator's run on
// the player's folder must not lock the player's launchers out afterwards).
TEST(UpdateLock, WhoseFileRootTakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  struct Case {
    const char* name;
    uid_t folderOwner;
    int fileOwner;  // -1: no file yet
    UpdateLock::State state;
    uid_t ownerAfter;
  };
  const Case cases[] = {
      {"a new file in a player's folder is the player's", kPlayer, -1, UpdateLock::State::Held, kPlayer},
      {"the player's file in the player's folder", kPlayer, static_cast<int>(kPlayer), UpdateLock::State::Held, kPlayer},
      {"a third user's file in the player's folder", kPlayer, static_cast<int>(kThirdUser), UpdateLock::State::Refused,
       kThirdUser},
      {"a player's file in root's folder", 0, static_cast<int>(kPlayer), UpdateLock::State::Refused, kPlayer},
      {"a new file in root's folder", 0, -1, UpdateLock::State::Held, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir game;
    const fs::path lock = game / kUpdateLockFileName;
    if (c.fileOwner >= 0) {
      std::ofstream(lock) << "";
      ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
      ASSERT_EQ(::chown(lock.c_str(), static_cast<uid_t>(c.fileOwner), static_cast<gid_t>(c.fileOwner)), 0);
    }
    ASSERT_EQ(::chown(game.str().c_str(), c.folderOwner, c.folderOwner), 0);
    const UpdateLock held = HoldUpdateLock(game.str(), Never());
    EXPECT_EQ(held.state, c.state) << held.why;
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.ownerAfter);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (held.fd >= 0) ::close(held.fd);
  }
}

// A player who may not write the folder (a shared install of root's): no
// lock, no file left behind, and the pass is told it cannot write.
TEST(UpdateLock, FolderThatTakesNoFileFromThisUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  test::TempDir game;
  ASSERT_EQ(::chmod(game.str().c_str(), 0755), 0);
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char state = 'x';
    if (::setgroups(0, nullptr) == 0 && ::setgid(kPlayer) == 0 && ::setuid(kPlayer) == 0)
      state = static_cast<char>('0' + static_cast<int>(HoldUpdateLock(game.str(), [] { return true; }).state));
    [[maybe_unused]] const auto n = ::write(result[1], &state, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  char state = 0;
  EXPECT_EQ(::read(result[0], &state, 1), 1);
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(state, static_cast<char>('0' + static_cast<int>(UpdateLock::State::ReadOnly)));
  EXPECT_FALSE(fs::exists(game / kUpdateLockFileName));
}

}  // namespace
}  // namespace kilnar
