// A game folder the player may not write: the window stays the player's, and
// only kilnar-cli runs elevated. A stand-in for pkexec runs it here (the
// window's elevator is a test-only option; a release build names pkexec by
// its path and reads nothing from the environment), and the window paints
// its status and bar from the JSON lines it prints.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <random>
#include <set>

#include "ui/skinned_controls.h"
#include "ui/window_fixture.h"

namespace kilnar {
namespace {

using test::WaitFor;
namespace fs = std::filesystem;

// While alive, the calling thread (and the threads it starts) writes only
// where the permission bits let it, as a player would, root or not.
class NoOverride {
 public:
  NoOverride() { Change(false); }
  ~NoOverride() { Change(true); }
  bool ok() const { return m_ok; }

 private:
  void Change(bool restore) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return;
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    if (restore) data[0].effective |= data[0].permitted & mask;
    else data[0].effective &= ~mask;
    m_ok = syscall(SYS_capset, &header, data) == 0;
  }
  bool m_ok = false;
};

class ElevatedUpdateTest : public test::WindowTest {
 protected:
  void TearDown() override {
    unsetenv("KILNAR_WEB_SERVER");
    unsetenv("KILNAR_UPDATE_KEY");
    WindowTest::TearDown();
  }
};

TEST_F(ElevatedUpdateTest, OnlyTheUpdateRunsElevatedAndTheBarFollowsIt) {
  // A patch the window cannot install itself, served slowly enough for the
  // bar to move.
  test::Site site(m_dir / "site");
  site.Write("Thaldris.ver", "0.1.0053\n0.1.0054\n");
  std::string big(2 << 20, '\0');
  std::mt19937 noise(11);
  for (char& c : big) c = static_cast<char>(noise());
  site.Patch("0.1.0054", {{"Data/game.ver", "0.1.0054\n"}, {"Data/big.pak", big}});
  m_server->Control("fault?path=/ThaldrisLoader/Beta/Thaldris_0.1.0054&rate=500000");
  fs::create_directories(m_dir / "game/Patch");
  for (const auto& p : {m_dir / "game", m_dir / "game/Patch", m_dir / "game/Data"})
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  // The stand-in elevates nothing: it runs what it is given, and notes it.
  const std::string asked = (m_dir / "elevator-asked").string();
  m_dir.Write("elevator", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + asked + "'\nexec \"$@\"\n");
  fs::permissions(m_dir / "elevator", fs::perms::owner_all);
  // kilnar-cli, as pkexec would start it, reads the deployment built in;
  // here the tests' environment stands in for that.
  setenv("KILNAR_WEB_SERVER", m_deployment.webServer.c_str(), 1);
  setenv("KILNAR_UPDATE_KEY", "", 1);

  int boxes = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      ++boxes;
      box->accept();
    }
  });
  poll.start(50);

  // The player's stored cap goes with the elevated run (high enough not to
  // slow it here).
  ASSERT_TRUE(m_store.WriteSettingText("64M", "Download", "LimitRate").ok);

  WindowOptions options;
  options.session.elevator = (m_dir / "elevator").string();
  options.session.cliProgram = test::CliPath();
  std::unique_ptr<CKilnarDlg> w;
  std::set<int> positions;
  {
    NoOverride asPlayer;
    if (!asPlayer.ok() && ::geteuid() == 0) GTEST_SKIP() << "cannot drop the override capabilities";
    w = Open(options);
  }
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] {
    if (w->progressBar()->isVisible()) positions.insert(static_cast<int>(w->progressBar()->fraction() * 1000));
  });
  sample.start(20);

  ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady; }, 60000)) << test::ReadFile(asked);
  EXPECT_EQ(boxes, 1);  // the notice that an administrator's rights are needed
  EXPECT_EQ(test::ReadFile(m_dir / "game/Data/game.ver"), "0.1.0054\n");
  EXPECT_EQ(test::ReadFile(asked), test::CliPath() + "\n-C\n" + fs::canonical(m_dir / "game").string() +
                                       "\nupdate\n--progress=json\n--limit-rate\n67108864\n");
  // The bar followed the elevated download, and the window is still there.
  EXPECT_GE(positions.size(), 3u);
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(m_quit);
  EXPECT_TRUE(PageRequested("&account="));

  // Closed, the window leaves no worker behind.
  auto session = w->session();
  w.reset();
  EXPECT_TRUE(WaitFor([&] { return session->WorkersRunning() == 0; }, 5000));
}

}  // namespace
}  // namespace kilnar
