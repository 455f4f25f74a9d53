// The game-running probe: only this user's own running game counts, and it
// counts for exactly as long as the game lives.

#include "platform/game_probe.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

#include "support/dev_server.h"
#include "support/process.h"
#include "support/site.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody, and gid 65534 nogroup

// A folder that everyone may write to, as /tmp is.
void MakeShared(const fs::path& folder) { ASSERT_EQ(::chmod(folder.c_str(), 01777), 0); }

std::string FallbackName() { return "thaldris-" + std::to_string(::geteuid()); }

bool GameIsRunning(const GameProbePlace& place) { return ProbeGame(place).state == GameProbe::State::Running; }

// Whether the probe shows up within a few seconds (a holder that was just
// started needs a moment).
bool ShowsUp(const GameProbePlace& place) {
  for (int i = 0; i < 200; ++i) {
    if (GameIsRunning(place)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// What another local user does to look like the running game.
struct Attack {
  std::vector<std::string> folders;  // made first, in order
  std::string link;                  // a symbolic link to linkTarget, when set
  std::string linkTarget;
  std::string lockedFile;    // created, then locked as the game locks its probe
  std::string abstractName;  // an abstract Unix socket bound, when set
};

// Runs an attack as uid and gid 65534 in a child process, which keeps what it
// holds until the object goes.
class ForeignHolder {
 public:
  explicit ForeignHolder(const Attack& attack) {
    // The child only makes system calls: everything is ready before the fork.
    std::vector<const char*> folders;
    for (const auto& f : attack.folders) folders.push_back(f.c_str());
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      char held = 'n';
      if (::setgroups(0, nullptr) == 0 && ::setgid(kOtherUser) == 0 && ::setuid(kOtherUser) == 0) {
        bool ok = true;
        for (const char* f : folders) ok = ok && ::mkdir(f, 0755) == 0;
        if (ok && !attack.link.empty()) ok = ::symlink(attack.linkTarget.c_str(), attack.link.c_str()) == 0;
        if (ok && !attack.lockedFile.empty()) {
          const int fd = ::open(attack.lockedFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
          struct flock lock {};
          lock.l_type = F_WRLCK;
          lock.l_whence = SEEK_SET;
          ok = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
        }
        if (ok && !attack.abstractName.empty()) {
          const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::memcpy(addr.sun_path + 1, attack.abstractName.data(), attack.abstractName.size());
          const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + attack.abstractName.size());
          // Held by someone else already is as good: the name is taken.
          ok = fd >= 0 && (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 || errno == EADDRINUSE);
        }
        if (ok) held = 'y';
      }
      [[maybe_unused]] const auto n = ::write(ready[1], &held, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    m_held = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~ForeignHolder() {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
  ForeignHolder(const ForeignHolder&) = delete;
  ForeignHolder& operator=(const ForeignHolder&) = delete;

  bool held() const { return m_held; }

 private:
  pid_t m_pid = -1;
  bool m_held = false;
};

// Another user can write to the shared folder, and can be handed our
// XDG_RUNTIME_DIR (root after "su" without "-" keeps the user's). Whatever
// they hold there, this user's launcher does not take it for the game.
TEST(GameProbe, AnotherUsersHolderIsNeverTheGame) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  struct Case {
    const char* name;
    // Prepares the shared folder as this user; returns where this user looks.
    std::function<GameProbePlace(const fs::path& tmp)> prepare;
    std::function<Attack(const fs::path& tmp)> attack;
    bool gameCanHold;  // whether this user's game still gets its probe
    // What the launcher makes of it: where the game cannot hold its probe,
    // a game may run unseen, and "no game" would be a guess.
    GameProbe::State seen;
    const char* untouched = nullptr;  // a folder of ours that must stay empty
  };
  const auto privateFolder = [](const fs::path& folder, uid_t owner) {
    fs::create_directory(folder);
    EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
  };
  const Case cases[] = {
      {"the old abstract socket, as measured",
       [&](const fs::path& tmp) {
         privateFolder(tmp / "run-ours", ::geteuid());
         return GameProbePlace{(tmp / "run-ours").string(), tmp.string()};
       },
       [](const fs::path&) { return Attack{{}, "", "", "", "Thaldris_FILE_MUTEX/" + std::to_string(::geteuid())}; },
       true, GameProbe::State::NotRunning},
      {"their runtime folder as ours",
       [&](const fs::path& tmp) {
         privateFolder(tmp / "run-theirs", kOtherUser);
         return GameProbePlace{(tmp / "run-theirs").string(), tmp.string()};
       },
       [](const fs::path& tmp) { return Attack{{}, "", "", (tmp / "run-theirs" / kGameProbeFileName).string(), ""}; },
       true, GameProbe::State::NotRunning},
      {"a runtime folder everyone may write to",
       [](const fs::path& tmp) {
         fs::create_directory(tmp / "run-shared");
         MakeShared(tmp / "run-shared");
         return GameProbePlace{(tmp / "run-shared").string(), tmp.string()};
       },
       [](const fs::path& tmp) { return Attack{{}, "", "", (tmp / "run-shared" / kGameProbeFileName).string(), ""}; },
       true, GameProbe::State::NotRunning},
      {"the fallback folder made first by them",
       [](const fs::path& tmp) { return GameProbePlace{"", tmp.string()}; },
       [](const fs::path& tmp) {
         const auto folder = tmp / FallbackName();
         return Attack{{folder.string()}, "", "", (folder / kGameProbeFileName).string(), ""};
       },
       false, GameProbe::State::CannotTell},
      {"the fallback name a link to their folder",
       [](const fs::path& tmp) { return GameProbePlace{"", tmp.string()}; },
       [](const fs::path& tmp) {
         return Attack{{(tmp / "theirs").string()},
                       (tmp / FallbackName()).string(),
                       (tmp / "theirs").string(),
                       (tmp / "theirs" / kGameProbeFileName).string(),
                       ""};
       },
       false, GameProbe::State::CannotTell},
      {"the fallback name a link to a folder of ours",
       [&](const fs::path& tmp) {
         privateFolder(tmp / "elsewhere", ::geteuid());
         return GameProbePlace{"", tmp.string()};
       },
       [](const fs::path& tmp) {
         return Attack{{}, (tmp / FallbackName()).string(), (tmp / "elsewhere").string(), "", ""};
       },
       false, GameProbe::State::CannotTell, "elsewhere"},
      {"a link in our own folder to their locked file",
       [&](const fs::path& tmp) {
         privateFolder(tmp / "run-ours", ::geteuid());
         fs::create_symlink(tmp / "their-file", tmp / "run-ours" / kGameProbeFileName);
         return GameProbePlace{(tmp / "run-ours").string(), tmp.string()};
       },
       [](const fs::path& tmp) { return Attack{{}, "", "", (tmp / "their-file").string(), ""}; },
       false, GameProbe::State::CannotTell},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    MakeShared(tmp.path());
    const GameProbePlace place = c.prepare(tmp.path());
    ForeignHolder other(c.attack(tmp.path()));
    ASSERT_TRUE(other.held());
    const GameProbe seen = ProbeGame(place);
    EXPECT_EQ(seen.state, c.seen) << seen.why;
    EXPECT_EQ(seen.why.empty(), c.seen != GameProbe::State::CannotTell) << seen.why;
    const int game = HoldGameProbe(place);
    EXPECT_EQ(game >= 0, c.gameCanHold);
    if (game >= 0) {
      EXPECT_TRUE(GameIsRunning(place));
      ::close(game);
      EXPECT_FALSE(GameIsRunning(place));
    }
    if (c.untouched != nullptr) {
      EXPECT_TRUE(fs::is_empty(tmp / c.untouched));
    }
  }
}

// This user's game, a process of its own: the launcher and `kilnar-cli play`
// see it, a second game does not get the probe, and it is gone the moment the
// game is killed.
TEST(GameProbe, TheSameUsersGameCountsUntilItIsKilled) {
  test::TempDir runtime;  // private: made by mkdtemp
  test::TempDir tmp;
  const GameProbePlace place{runtime.str(), tmp.str()};
  EXPECT_FALSE(GameIsRunning(place));
  test::ProcessOptions options;
  options.env = {{"XDG_RUNTIME_DIR", runtime.str()}};
  test::BackgroundProcess game({KILNAR_TEST_HOLD_PROBE}, options);
  ASSERT_TRUE(ShowsUp(place));
  EXPECT_EQ(HoldGameProbe(place), -1);
  test::TempDir folder;
  const auto play = test::RunProcess({test::CliPath(), "-C", folder.str(), "play"}, options);
  EXPECT_EQ(play.exitCode, 6);
  EXPECT_NE(play.err.find("Игра уже запущена"), std::string::npos);
  game.Stop(SIGKILL);
  EXPECT_FALSE(GameIsRunning(place));
}

// Another user made this user's fallback folder first, and there is no
// runtime folder: `kilnar-cli play` cannot tell whether the game runs, says
// so, and goes on (here to the missing remembered login).
TEST(GameProbe, PlayWarnsWhenItCannotTell) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be another user and to hide /tmp";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.str().c_str(), 0755), 0);
  const fs::path theirs = dir / "theirs";
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  const std::string fallback = "/tmp/" + FallbackName();
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) GTEST_SKIP() << "no " << fallback;
  if (test::RunProcess({"unshare", "--mount", "--propagation", "private", "true"}).exitCode != 0)
    GTEST_SKIP() << "no mount namespace";
  // A game that is up to date, so that play goes on to the sign-in.
  test::Site site(dir / "site");
  site.Write("Kilnar.ver", "1.0.0.1");
  site.Write("Thaldris.ver", "0.1.0050\n");
  dir.Write("game/Data/game.ver", "0.1.0050\n");
  test::DevServer server((dir / "site").string());
  test::ProcessOptions options;
  options.env = {{"XDG_RUNTIME_DIR", std::nullopt},
                 {"XDG_CONFIG_HOME", (dir / "config").string()},
                 {"KILNAR_WEB_SERVER", server.Url()},
                 {"KILNAR_UPDATE_KEY", ""}};
  // The folder another user made, seen by the launcher alone.
  const auto play = test::RunProcess({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                      "mount --bind \"$0\" " + fallback + " && exec \"$@\"", theirs.string(),
                                      test::CliPath(), "-C", (dir / "game").string(), "play"},
                                     options);
  EXPECT_EQ(play.exitCode, 5) << play.out << play.err;  // no remembered password: it went on
  EXPECT_NE(play.err.find("Не удалось проверить, запущена ли игра"), std::string::npos) << play.err;
  EXPECT_NE(play.err.find(fallback + " is not a private folder of this user"), std::string::npos) << play.err;
}

// Without a usable runtime folder the game makes a private folder of its own
// in the shared one; looking makes nothing.
TEST(GameProbe, TheFallbackFolderIsPrivate) {
  for (const char* runtimeDir : {"", "relative/run"}) {
    SCOPED_TRACE(runtimeDir);
    test::TempDir tmp;
    MakeShared(tmp.path());
    const GameProbePlace place{runtimeDir, tmp.str()};
    EXPECT_FALSE(GameIsRunning(place));
    EXPECT_FALSE(fs::exists(tmp / FallbackName()));
    const int game = HoldGameProbe(place);
    ASSERT_GE(game, 0);
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / FallbackName()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::lstat((tmp / FallbackName() / kGameProbeFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(GameIsRunning(place));
    ::close(game);
    EXPECT_FALSE(GameIsRunning(place));
    // The file stays behind, unlocked: the next game reuses it.
    const int again = HoldGameProbe(place);
    EXPECT_GE(again, 0);
    ::close(again);
  }
}

}  // namespace
}  // namespace kilnar
