// The window on a game whose update takes the content way: a studio's site
// of five versions served by nginx, the game at the first, the
// player's speed cap in force. The status line shows the chain's own texts
// (the line that says the way and its bytes stands only for a moment before
// the fetch; kilnar-cli's tests read it) ("Загружается обновление (V)" with its size and
// speed, the bar moving over the whole update's bytes), then the end; Play
// comes on.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTimer>

#include "support/content_way_site.h"
#include "ui/control_ids.h"
#include "ui/main_window.h"
#include "ui/skinned_controls.h"
#include "ui/window_fixture.h"
#include "ui/x_input.h"

namespace kilnar {
namespace {

using test::WaitFor;
using test::XInput;
namespace fs = std::filesystem;

// The update here is four small parts (one chunk, three deltas, 150 KB):
// under the cap they must come over about a second, not in one burst before
// the cap holds any of them, so that the bar is seen part way.
TEST(ContentWayWindowTest, TheBarAndTheTextsOfTheContentWayThenPlay) {
  if (!XInput::Available()) GTEST_SKIP() << "needs an X server and xdotool";
  test::TempDir dir;
  test::StudioSite site(dir);
  for (std::size_t n = 0; n < test::kVersions.size(); ++n) site.Publish(n);
  const fs::path game = site.InstallAt("game", 0);
  auto web = test::Nginx::Logging(site.site());

  dir.Write("machine-id", "0123abcd456789ef0123456789abcdef\n");
  setenv("KILNAR_MACHINE_ID_FILE", (dir / "machine-id").c_str(), 1);
  Deployment deployment;
  deployment.webServer = web->Url();
  deployment.updateKey = site.publicKey();
  deployment.forumServer = "http://forum.thaldris.example";
  deployment.gameServer = "127.0.0.1";
  deployment.vkOAuth = web->Url();
  deployment.vkAppId = "1000000";
  deployment.vkWidgetPrefix = "https://vk.com/widget";
  deployment.codepage = "windows-1251";
  WindowOptions options;
  options.session.gameDir = game.string();
  options.session.startsNewLauncher = false;
  // The player's cap: the parts arrive over a few seconds.
  options.session.maxBytesPerSecond = 128 << 10;
  options.openExternal = [](const std::string&) {};
  auto store = std::make_shared<SettingsStore>((dir / "settings.sqlite3").string(), SettingsStore::IniPathIn(game.string()));
  auto w = std::make_unique<CKilnarDlg>(deployment, store, options);
  w->show();
  w->Start();

  auto* label = qobject_cast<QLabel*>(w->Control(window_control::kStatusText));
  ASSERT_NE(label, nullptr);
  struct Sample {
    std::string status;
    float fraction;
  };
  std::vector<Sample> samples;
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] {
    samples.push_back(Sample{label->text().toStdString(), w->progressBar()->isVisible() ? w->progressBar()->fraction() : -1.0f});
  });
  sample.start(20);
  const std::string upToDate = "Игра обновлена до последней версии (" + test::kVersions[4] + ")";
  ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady && label->text().toStdString() == upToDate; }, 120000))
      << label->text().toStdString();
  sample.stop();
  test::Screenshot(*w, "content-way-updated.png");

  std::vector<float> fractions;
  for (const Sample& s : samples) {
    if (s.status.rfind("Загружается обновление (" + test::kVersions[4] + ")", 0) == 0 && s.fraction >= 0)
      fractions.push_back(s.fraction);
  }
  std::string seen;
  for (const Sample& s : samples)
    if (seen.find(s.status) == std::string::npos) seen += s.status + " | ";
  ASSERT_FALSE(fractions.empty()) << seen;
  // The bar moved, part way, forward only.
  EXPECT_TRUE(std::any_of(fractions.begin(), fractions.end(), [](float f) { return f > 0.05f && f < 0.95f; }));
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_EQ(test::Differences(site.game().Files(4), test::FilesOf(game)), "");

  QWidget* play = w->Control(window_control::kPlay);
  ASSERT_TRUE(WaitFor([&] { return play->isEnabled(); }, 5000));
  EXPECT_TRUE(XInput::Focus(*w));
  w.reset();
  unsetenv("KILNAR_MACHINE_ID_FILE");
}

}  // namespace
}  // namespace kilnar
