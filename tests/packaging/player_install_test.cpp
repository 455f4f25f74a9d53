// The .deb as a player meets it. The package is built by cpack from this
// build and unpacked with `dpkg-deb -x` into a private root: the machine's
// own /opt/thaldris and dpkg database stay untouched, two runs at once never
// meet, and nothing the package depends on has to be fetched. A real
// unprivileged user, made for the run, then updates the game, plays and
// self-updates, while the package's folder must stay exactly as installed.
// Root only: making users takes it (CI runs as root).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "crypto/digest.h"
#include "session/packaged_launcher.h"
#include "support/archives.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/site.h"
#include "support/temp_dir.h"
#include "update/launcher_version.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackageDir = "opt/thaldris";

constexpr const char* kUserPrefix = "kilnar-p";

// A user of its own for the run, removed with it, whatever the test did.
// Named after the test's process, so that runs at once never meet.
class TestUser {
 public:
  // The users of runs that died before they could remove theirs.
  static void RemoveLeftovers() {
    std::vector<std::string> stale;
    ::setpwent();
    while (const passwd* pw = ::getpwent()) {
      const std::string name = pw->pw_name;
      if (!name.starts_with(kUserPrefix)) continue;
      const std::string pid = name.substr(std::string(kUserPrefix).size());
      if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    ::endpwent();
    for (const std::string& name : stale) test::RunProcess({"userdel", "--force", name});
  }

  explicit TestUser(const fs::path& home) : m_name(kUserPrefix + std::to_string(::getpid())) {
    // Another run may hold the account files' lock a moment.
    for (int i = 0; i < 50 && !m_made; ++i) {
      const auto r = test::RunProcess({"useradd", "--create-home", "--home-dir", home.string(), "--shell",
                                       "/usr/sbin/nologin", "--user-group", m_name});
      m_made = r.exitCode == 0;
      if (!m_made) {
        m_error = r.err;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    if (const passwd* pw = m_made ? ::getpwnam(m_name.c_str()) : nullptr; pw != nullptr) {
      m_uid = pw->pw_uid;
      m_gid = pw->pw_gid;
    }
  }
  ~TestUser() {
    if (!m_made) return;
    for (int i = 0; i < 50; ++i) {
      if (test::RunProcess({"userdel", "--force", m_name}).exitCode == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "user " << m_name << " could not be removed";
  }
  bool made() const { return m_made && m_uid != 0; }
  const std::string& name() const { return m_name; }
  const std::string& error() const { return m_error; }
  uid_t uid() const { return m_uid; }
  gid_t gid() const { return m_gid; }

 private:
  std::string m_name;
  bool m_made = false;
  std::string m_error;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
};

// Every entry under `root`: its kind, mode, owner and bytes (or link target).
std::map<std::string, std::string> TreeState(const fs::path& root) {
  std::map<std::string, std::string> state;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    const std::string path = it->path().string();
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (S_ISREG(st.st_mode)) what += " " + Sha256Hex(test::ReadFile(it->path()));
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(it->path()).string();
    state[fs::relative(it->path(), root).string()] = what;
  }
  return state;
}

class PackagedInstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    TestUser::RemoveLeftovers();
    s_work = std::make_unique<test::TempDir>();
    const fs::path out = s_work->path() / "deb";
    const auto built = test::RunProcess({KILNAR_TEST_CPACK, "-G", "DEB", "-B", out.string(), "--config",
                                         std::string(KILNAR_TEST_BUILD_DIR) + "/CPackConfig.cmake"},
                                        {.timeoutSeconds = 600});
    if (built.exitCode != 0) {
      s_setupError = "cpack failed: " + built.out + built.err;
      return;
    }
    for (const auto& e : fs::directory_iterator(out))
      if (e.path().extension() == ".deb") s_deb = e.path().string();
    if (s_deb.empty()) s_setupError = "cpack made no .deb";
  }
  static void TearDownTestSuite() { s_work.reset(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes a user of its own";
    ASSERT_TRUE(s_setupError.empty()) << s_setupError;
    // The player must reach the package and the home inside the test's folder.
    ASSERT_EQ(::chmod(m_dir.str().c_str(), 0755), 0);
    const auto unpacked = test::RunProcess({"dpkg-deb", "-x", s_deb, Root().string()});
    ASSERT_EQ(unpacked.exitCode, 0) << unpacked.err;
    m_user = std::make_unique<TestUser>(Home());
    ASSERT_TRUE(m_user->made()) << m_user->error();
    m_installed = TreeState(Root());
    m_dir.Write("home/machine-id", "0123abcd456789ef0123456789abcdef\n");

    m_key = m_site.SignWithNewKey().publicBase64;
    m_dir.Write("site/accounts.txt", "account demo " + TextMd5Hex("thaldris") + "\n");
    m_site.Write("Kilnar.ver", ReadLauncherVersionOf(AT_FDCWD, Package("kilnar-cli").string()).value_or("?"));
    m_site.Write("ThaldrisE.ver", "0.1.0000\n0.1.0001\n");
    m_site.Write("Thaldris.ver", "0.1.0001\n0.1.0002\n");
    // The game records each start in the player's home.
    Patch("0.1.0001", {{"Data/game.ver", "0.1.0001\n"},
                       {"Bin64/thaldris.x64", "#!/bin/sh\necho \"$@\" >> \"$HOME/game-starts\"\n", 0755}});
    Patch("0.1.0002", {{"Data/game.ver", "0.1.0002\n"}, {"Data/sky.pak", "sky 2"}});
    m_site.Snapshot();
    m_server = std::make_unique<test::DevServer>((m_dir / "site").string());
  }

  void TearDown() override {
    if (m_user == nullptr) return;
    // Nothing the player did touched the package's folder.
    EXPECT_EQ(TreeState(Root()), m_installed);
    // Removing the package leaves the player's game alone.
    fs::remove_all(Root());
    if (fs::exists(GameDir())) {
      EXPECT_EQ(test::ReadFile(GameDir() / "Data/game.ver").substr(0, 5), "0.1.0");
    }
  }

  fs::path Root() const { return m_dir / "root"; }
  fs::path Package(const std::string& rel) const { return Root() / kPackageDir / rel; }
  fs::path Home() const { return m_dir / "home"; }
  fs::path GameDir() const { return Home() / ".local/share/Dravenholt/Thaldris"; }
  bool HasWindow() const { return fs::exists(Package("Kilnar")); }

  void Patch(const std::string& version, const std::vector<test::PackedEntry>& entries) {
    const std::string name = "Thaldris_" + version;
    test::SevenZipModes((m_site.beta() / name).string(), entries, {"-m0=lzma2", "-mf=off"});
    m_site.Write(name + ".md5", *FileMd5Hex((m_site.beta() / name).string()));
    m_site.SignFile(name, version);
  }

  // `program` of the package run as the player, with a clean environment as
  // a desktop session gives it.
  test::ProcessResult AsPlayer(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env = {}, const std::string& input = "") {
    std::vector<std::string> argv = {"runuser", "-u", m_user->name(), "--", "env", "-i",
                                     "HOME=" + Home().string(), "PATH=/usr/bin:/bin",
                                     "KILNAR_WEB_SERVER=" + m_server->Url(), "KILNAR_UPDATE_KEY=" + m_key,
                                     "KILNAR_MACHINE_ID_FILE=" + (Home() / "machine-id").string(), "KILNAR_TRACE=1"};
    // Sanitizer builds keep their settings.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) argv.push_back(std::string(name) + "=" + v);
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(Package(program).string());
    argv.insert(argv.end(), args.begin(), args.end());
    test::ProcessOptions options;
    options.cwd = "/";
    options.stdinText = input;
    options.timeoutSeconds = 60;
    return test::RunProcess(argv, options);
  }

  // A file in the player's game folder as the player would have put it.
  void PlantAsPlayer(const std::string& rel, const std::string& content, unsigned mode) {
    const fs::path path = GameDir() / rel;
    fs::remove(path);
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), m_user->uid(), m_user->gid()), 0);
  }

  std::string HomeFile(const std::string& rel) const { return test::ReadFile(Home() / rel); }
  // Waits up to 10 s for a file a detached program writes.
  bool AwaitHomeFile(const std::string& rel, const std::string& content) const {
    for (int i = 0; i < 500; ++i) {
      if (HomeFile(rel) == content) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  static std::string Script(const std::string& body, const std::string& fileVersion) {
    return "#!/bin/sh\n" + body + "\nexit 0\n# " + std::string(kLauncherVersionTag) + fileVersion + "\n";
  }

  static inline std::unique_ptr<test::TempDir> s_work;
  static inline std::string s_deb;
  static inline std::string s_setupError;

  test::TempDir m_dir;
  std::unique_ptr<TestUser> m_user;
  std::map<std::string, std::string> m_installed;
  test::Site m_site{m_dir / "site"};
  std::string m_key;
  std::unique_ptr<test::DevServer> m_server;
};

TEST_F(PackagedInstallTest, PackageHoldsTheMarkerAndNothingOutsideItsFolder) {
  const auto listed = test::RunProcess({"dpkg-deb", "-c", s_deb});
  ASSERT_EQ(listed.exitCode, 0);
  EXPECT_NE(listed.out.find("root/root") , std::string::npos);
  EXPECT_NE(listed.out.find("./opt/thaldris/" + std::string(kPackageMarker) + "\n"), std::string::npos) << listed.out;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    const auto path = line.substr(line.rfind(' ') + 1);
    EXPECT_TRUE(path == "./" || path == "./opt/" || path.starts_with("./opt/thaldris/")) << line;
  }
  EXPECT_TRUE(IsPackagedInstall(Package("").string()));
}

// The player's first start: the game folder is made in the data home, the
// launcher's files come into it, the game is installed and played; the
// package's folder never changes.
TEST_F(PackagedInstallTest, PlayerUpdatesAndPlaysWithoutRoot) {
  const auto update = AsPlayer("kilnar-cli", {"update"});
  ASSERT_EQ(update.exitCode, 0) << update.out << update.err;
  EXPECT_EQ(test::ReadFile(GameDir() / "Data/game.ver"), "0.1.0002\n");
  EXPECT_EQ(test::ReadFile(GameDir() / "Data/sky.pak"), "sky 2");
  struct stat st {};
  ASSERT_EQ(::stat(GameDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, m_user->uid());
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& f : kLauncherFiles) {
    const std::string name(f.name);
    if (name == "Kilnar" && !HasWindow()) continue;
    EXPECT_EQ(test::ReadFile(GameDir() / name), test::ReadFile(Package(name))) << name;
    ASSERT_EQ(::lstat((GameDir() / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, m_user->uid()) << name;
  }
  EXPECT_FALSE(fs::exists(GameDir() / kPackageMarker));

  // The same folder through XDG_DATA_HOME; the player signs in and plays.
  const std::string dataHome = "XDG_DATA_HOME=" + (Home() / ".local/share").string();
  const auto signIn = AsPlayer("kilnar-cli", {"sign-in", "--login", "demo", "--remember"}, {dataHome}, "thaldris\n");
  ASSERT_EQ(signIn.exitCode, 0) << signIn.out << signIn.err;
  const auto play = AsPlayer("kilnar-cli", {"play"}, {dataHome});
  ASSERT_EQ(play.exitCode, 0) << play.out << play.err;
  EXPECT_TRUE(AwaitHomeFile("game-starts", "-u:demo -p:thaldris -server:127.0.0.1\n")) << HomeFile("game-starts");

  // -C still names another folder: the player's own copy is not involved.
  fs::create_directories(m_dir / "elsewhere");
  ASSERT_EQ(::chown((m_dir / "elsewhere").c_str(), m_user->uid(), m_user->gid()), 0);
  const auto other = AsPlayer("kilnar-cli", {"-C", (m_dir / "elsewhere").string(), "version"});
  EXPECT_EQ(other.exitCode, 0) << other.err;
  EXPECT_EQ(other.out, "launcher: 1.0.0.1\ngame: 0.1.0000\n");
}

// A self-update replaces the player's copy and starts it; the menu entry's
// program then hands over to it. A copy older than the package's, or one
// that cannot start, is replaced by the package's before it could run.
TEST_F(PackagedInstallTest, SelfUpdateLandsInThePlayersCopy) {
  ASSERT_EQ(AsPlayer("kilnar-cli", {"update"}).exitCode, 0);
  const std::string fresh = Script("echo \"new launcher $*\" >> \"$HOME/launcher-runs\"", "1, 0, 0, 2");
  test::SevenZipModes((m_site.beta() / "Kilnar_1.0.0.2.7z").string(), {{"Kilnar", fresh, 0755}},
                      {"-m0=lzma2", "-mf=off"});
  m_site.Write("Kilnar.ver", "1.0.0.2");
  m_site.SignFile("Kilnar_1.0.0.2.7z", "1.0.0.2");
  m_site.Snapshot();
  const auto update = AsPlayer("kilnar-cli", {"update"});
  EXPECT_EQ(update.exitCode, 3) << update.out << update.err;
  EXPECT_EQ(test::ReadFile(GameDir() / "Kilnar"), fresh);
  EXPECT_TRUE(AwaitHomeFile("launcher-runs", "new launcher \n")) << HomeFile("launcher-runs");
  // The next pass compares the server with the folder's launcher, not with
  // kilnar-cli's own version: nothing to fetch again.
  const auto again = AsPlayer("kilnar-cli", {"update"});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;

  if (HasWindow()) {
    // The menu entry: the package's window program, which hands over to
    // the player's newer copy with its arguments.
    const auto menu = AsPlayer("Kilnar", {"-beta"});
    EXPECT_EQ(menu.exitCode, 0) << menu.err;
    EXPECT_EQ(HomeFile("launcher-runs"), "new launcher \nnew launcher -beta\n");
    EXPECT_EQ(test::ReadFile(GameDir() / "Kilnar"), fresh);
  }

  // What the player's folder holds decides which kilnar-cli runs.
  struct Case {
    const char* name;
    std::string content;  // empty: no kilnar-cli at all
    unsigned mode;
    bool playersRuns;  // else the package's copy is put back and runs
    bool sharedGroup = false;  // its group one other users are in, not the player's own
  };
  const Case cases[] = {
      {"a newer one runs", Script("echo \"newer cli $*\"", "1, 0, 0, 9"), 0755, true},
      {"an older one is replaced", Script("echo older cli", "1, 0, 0, 0"), 0755, false},
      {"one without a version is replaced", "#!/bin/sh\necho no version\n", 0755, false},
      {"a missing one is put back", "", 0, false},
      {"a newer one the player may not run is replaced", Script("echo \"newer cli $*\"", "1, 0, 0, 9"), 0644, false},
      {"a newer one that cannot start is replaced", "not a program\n# " + std::string(kLauncherVersionTag) + "1, 0, 0, 9\n",
       0755, false},
      // Its bytes may be another user's: never run.
      {"a newer one any user may write is replaced", Script("echo \"newer cli $*\"", "1, 0, 0, 9"), 0757, false},
      {"a newer one a shared group may write is replaced", Script("echo \"newer cli $*\"", "1, 0, 0, 9"), 0775, false,
       true},
      // A umask of 002 with user private groups: the group is the player alone.
      {"a newer one the player's own group may write runs", Script("echo \"newer cli $*\"", "1, 0, 0, 9"), 0775, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content.empty())
      fs::remove(GameDir() / "kilnar-cli");
    else
      PlantAsPlayer("kilnar-cli", c.content, c.mode);
    if (c.sharedGroup) {
      ASSERT_EQ(::chown((GameDir() / "kilnar-cli").c_str(), m_user->uid(), 65534), 0);
    }
    const auto version = AsPlayer("kilnar-cli", {"version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    if (c.playersRuns) {
      EXPECT_EQ(version.out, "newer cli version\n");
    } else {
      EXPECT_EQ(version.out, "launcher: 1.0.0.1\ngame: 0.1.0002\n") << version.err;
      EXPECT_EQ(test::ReadFile(GameDir() / "kilnar-cli"), test::ReadFile(Package("kilnar-cli")));
    }
  }

  // A package newer than the player's window program wins, and brings its
  // skin along.
  if (HasWindow()) {
    PlantAsPlayer("Kilnar", Script("echo older window", "1, 0, 0, 0"), 0755);
    PlantAsPlayer("Data/Kilnar/btn.gif", "an older skin", 0644);
    EXPECT_EQ(AsPlayer("kilnar-cli", {"version"}).exitCode, 0);
    EXPECT_EQ(test::ReadFile(GameDir() / "Kilnar"), test::ReadFile(Package("Kilnar")));
    EXPECT_EQ(test::ReadFile(GameDir() / "Data/Kilnar/btn.gif"), test::ReadFile(Package("Data/Kilnar/btn.gif")));
  }
}

// A server that names a launcher older than the package's (a rollback on
// the server, or an old mirror) is not followed: the player never runs an
// older launcher than the one the package installed.
TEST_F(PackagedInstallTest, OlderServerLauncherIsNotFollowed) {
  ASSERT_EQ(AsPlayer("kilnar-cli", {"update"}).exitCode, 0);
  const std::string before = test::ReadFile(GameDir() / "Kilnar");
  const std::string old = Script("echo \"old launcher $*\" >> \"$HOME/launcher-runs\"", "1, 0, 0, 0");
  test::SevenZipModes((m_site.beta() / "Kilnar_1.0.0.0.7z").string(), {{"Kilnar", old, 0755}},
                      {"-m0=lzma2", "-mf=off"});
  m_site.Write("Kilnar.ver", "1.0.0.0");
  m_site.SignFile("Kilnar_1.0.0.0.7z", "1.0.0.0");
  m_site.Snapshot();
  const auto update = AsPlayer("kilnar-cli", {"update"});
  EXPECT_EQ(update.exitCode, 0) << update.out << update.err;
  EXPECT_EQ(test::ReadFile(GameDir() / "Kilnar"), before);
  EXPECT_FALSE(fs::exists(GameDir() / "Patch/Kilnar_1.0.0.0.zip"));
  EXPECT_EQ(HomeFile("launcher-runs"), "");
}

// The player's folder must be the player's: reached through a link another
// user made, it is refused, and nothing is written where the link points.
TEST_F(PackagedInstallTest, PlantedLinkIsRefused) {
  fs::create_directories(Home() / ".local/share");
  fs::create_directories(m_dir / "trap");
  ASSERT_EQ(::chown((Home() / ".local").c_str(), m_user->uid(), m_user->gid()), 0);
  ASSERT_EQ(::chown((Home() / ".local/share").c_str(), m_user->uid(), m_user->gid()), 0);
  ASSERT_EQ(::chown((m_dir / "trap").c_str(), m_user->uid(), m_user->gid()), 0);
  fs::create_directory_symlink(m_dir / "trap", Home() / ".local/share/Dravenholt");
  ASSERT_EQ(::lchown((Home() / ".local/share/Dravenholt").c_str(), 65534, 65534), 0);
  const auto update = AsPlayer("kilnar-cli", {"update"});
  EXPECT_EQ(update.exitCode, 4);
  EXPECT_NE(update.err.find("is a symbolic link another user made"), std::string::npos) << update.err;
  EXPECT_TRUE(fs::is_empty(m_dir / "trap"));
}

// A folder on the way to the player's copy that other users may write: they
// could rename the player's folders and put their own launcher in its place.
// Nothing of the folder runs; the player's private group is no other user.
TEST_F(PackagedInstallTest, FolderOnTheWayOthersMayWrite) {
  struct Case {
    const char* name;
    unsigned mode;
    bool sharedGroup;
    bool refused;
  };
  const Case cases[] = {
      {"its group, shared with other users", 0775, true, true},
      {"its group, the player's own", 0775, false, false},
  };
  // A copy of the player's that says which one ran.
  ASSERT_EQ(AsPlayer("kilnar-cli", {"update"}).exitCode, 0);
  PlantAsPlayer("kilnar-cli", Script("echo \"players cli $*\"", "1, 0, 0, 9"), 0755);
  const fs::path local = Home() / ".local";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(local.c_str(), m_user->uid(), c.sharedGroup ? 65534 : m_user->gid()), 0);
    ASSERT_EQ(::chmod(local.c_str(), c.mode), 0);
    const auto version = AsPlayer("kilnar-cli", {"version"});
    if (c.refused) {
      EXPECT_EQ(version.exitCode, 4) << version.out << version.err;
      EXPECT_NE(version.err.find("may be changed by its group"), std::string::npos) << version.err;
      EXPECT_EQ(version.out.find("players cli"), std::string::npos) << version.out;
    } else {
      EXPECT_EQ(version.exitCode, 0) << version.err;
      EXPECT_EQ(version.out, "players cli version\n") << version.err;
    }
  }
  ASSERT_EQ(::chmod(local.c_str(), 0755), 0);
}

}  // namespace
}  // namespace kilnar
