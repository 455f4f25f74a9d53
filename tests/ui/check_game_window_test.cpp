// "Проверить файлы игры" in the settings dialog, pressed as a player presses
// it (xdotool through the X server), on a real install served by the dev
// server: the check runs while the dialog stays open, the status line shows
// it and Play is off; its end is a message box. Intact: the files are in
// order. A byte flipped: the box names the damage and the bytes a repair
// fetches; Yes repairs, the file is as published again, and Play is back.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <fstream>

#include "content/manifest.h"
#include "session/check_messages.h"
#include "support/content_install.h"
#include "ui/control_ids.h"
#include "ui/main_window.h"
#include "ui/options_dialog.h"
#include "ui/window_fixture.h"
#include "ui/x_input.h"

namespace kilnar {
namespace {

using test::WaitFor;
using test::XInput;
namespace fs = std::filesystem;

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

class CheckGameWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XInput::Available()) GTEST_SKIP() << "needs an X server and xdotool";
    m_install = std::make_unique<test::ContentInstall>();
    m_dir.Write("machine-id", "0123abcd456789ef0123456789abcdef\n");
    setenv("KILNAR_MACHINE_ID_FILE", (m_dir / "machine-id").c_str(), 1);
    m_deployment.webServer = m_install->server().Url();
    m_deployment.updateKey = m_install->publicKey();
    m_deployment.forumServer = "http://forum.thaldris.example";
    m_deployment.gameServer = "127.0.0.1";
    m_deployment.vkOAuth = m_install->server().Url();
    m_deployment.vkAppId = "1000000";
    m_deployment.vkWidgetPrefix = "https://vk.com/widget";
    m_deployment.codepage = "windows-1251";
  }
  void TearDown() override { unsetenv("KILNAR_MACHINE_ID_FILE"); }

  std::unique_ptr<CKilnarDlg> Open() {
    WindowOptions options;
    options.session.gameDir = m_install->game().string();
    options.session.startsNewLauncher = false;
    options.session.maxBytesPerSecond = 0;
    options.openExternal = [](const std::string&) {};
    auto store = std::make_shared<SettingsStore>((m_dir / "settings.sqlite3").string(),
                                                 SettingsStore::IniPathIn(m_install->game().string()));
    auto window = std::make_unique<CKilnarDlg>(m_deployment, store, options);
    window->show();
    window->Start();
    return window;
  }
  // The next answer for the installed version's manifest waits `seconds`
  // before its first byte, so that the job asking for it is seen running.
  // The same for the chunk a repair fetches.
  void HoldChunk(const std::string& sha256, int seconds) {
    m_install->server().Control("fault?path=/ThaldrisLoader/Beta/" + ChunkServerName(sha256) + "&stall=" +
                                std::to_string(seconds) + "&times=1");
  }
  void HoldManifest(int seconds) {
    m_install->server().Control("fault?path=/ThaldrisLoader/Beta/" +
                                ManifestServerName(test::ContentInstall::kVersion) + "&stall=" +
                                std::to_string(seconds) + "&times=1");
  }

  test::TempDir m_dir;
  std::unique_ptr<test::ContentInstall> m_install;
  Deployment m_deployment;
};

TEST_F(CheckGameWindowTest, TheSettingsButtonChecksAndRepairsTheGameFiles) {
  auto w = Open();
  ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady; }, 60000)) << "the update never ended";
  ASSERT_TRUE(WaitFor([&] { return w->Control(window_control::kPlay)->isEnabled(); }, 5000));
  ASSERT_TRUE(XInput::Focus(*w));

  const fs::path big = m_install->game() / test::ContentInstall::kBigFile;
  const std::string published = test::ReadFile(big);
  auto* status = qobject_cast<QLabel*>(w->Control(window_control::kStatusText));
  QWidget* play = w->Control(window_control::kPlay);

  // The player's steps, taken from a timer: the dialog and its boxes are
  // modal, each in an event loop of its own.
  enum class Step { OpenDialog, PressCheck, IntactBox, OfferBox, Repairing, RepairedBox, Close, Done };
  Step step = Step::OpenDialog;
  bool busy = false;
  bool buttonShown = false, statusShown = false, playOffDuringCheck = false, playOffDuringRepair = false;
  QString intactText, offerText, repairedText;
  // A click only once the window under it is on the screen: a click before
  // would go to whatever is there.
  auto click = [](QWidget* widget) {
    return QTest::qWaitForWindowExposed(widget->window(), 5000) &&
           XInput::ClickAt(*widget, widget->rect().center());
  };
  // The box on the screen, once it is not the one already answered (whose
  // press may still be on its way).
  QPointer<QMessageBox> answered;
  auto box = [&]() -> QMessageBox* {
    auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    return b != nullptr && b != answered.data() ? b : nullptr;
  };

  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (busy) return;
    busy = true;
    // The press comes after the step has moved on: what it sets off (a box
    // with an event loop of its own) is the next step's to handle.
    QPointer<QWidget> press;
    COptionsDlg* dialog = w->optionsDialog();
    switch (step) {
      case Step::OpenDialog:
        if (dialog != nullptr && QApplication::activeModalWidget() == dialog) {
          auto* check = qobject_cast<QPushButton*>(dialog->Control(options_control::kCheckGame));
          buttonShown = check != nullptr && check->isVisible() && check->text() == Q(kCheckGameButton);
          if (check == nullptr || !check->isEnabled()) break;
          HoldManifest(2);
          step = Step::PressCheck;
          press = check;
        }
        break;
      case Step::PressCheck:
        // The check runs (held at its manifest): the dialog is still open.
        if (status->text() == Q(kCheckingGameFiles)) statusShown = true;
        if (w->session()->FolderJobRunning() && !play->isEnabled() && !w->Account().gameReady)
          playOffDuringCheck = true;
        if (auto* b = box()) {
          intactText = b->text();
          answered = b;
          step = Step::IntactBox;
          press = b->button(QMessageBox::Ok);
        }
        break;
      case Step::IntactBox:
        if (QApplication::activeModalWidget() == dialog) {
          // One byte flipped in the middle of the big file.
          std::string damaged = published;
          damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
          std::ofstream(big, std::ios::binary | std::ios::trunc) << damaged;
          auto* check = dialog->Control(options_control::kCheckGame);
          if (!check->isEnabled()) break;
          step = Step::OfferBox;
          press = check;
        }
        break;
      case Step::OfferBox:
        if (auto* b = box()) {
          offerText = b->text();
          if (b->button(QMessageBox::Yes) == nullptr) break;  // not the offer: the failure says why
          HoldChunk(test::ChunkAt(m_install->manifest(), test::ContentInstall::kBigFile,
                            static_cast<long long>(published.size() / 2)),
                    2);
          answered = b;
          step = Step::Repairing;
          press = b->button(QMessageBox::Yes);
        }
        break;
      case Step::Repairing:
        if (w->session()->FolderJobRunning() && !play->isEnabled() && !w->Account().gameReady)
          playOffDuringRepair = true;
        if (auto* b = box()) {
          repairedText = b->text();
          answered = b;
          step = Step::RepairedBox;
          press = b->button(QMessageBox::Ok);
        }
        break;
      case Step::RepairedBox:
        if (QApplication::activeModalWidget() == dialog) {
          step = Step::Close;
          XInput::Focus(*dialog);
          XInput::Key(QStringLiteral("Escape"));
        }
        break;
      case Step::Close:
        if (QApplication::activeModalWidget() == nullptr) step = Step::Done;
        break;
      case Step::Done:
        break;
    }
    busy = false;
    // From a timer of its own: Qt never re-enters a timer's slot, so a box
    // that opens while the press is made must find the poll free.
    if (press) QTimer::singleShot(0, press, [click, press] {
        if (press) click(press);
      });
  });
  poll.start(50);
  // Should a step never come, the test still ends: every modal window goes.
  QTimer giveUp;
  giveUp.setSingleShot(true);
  QObject::connect(&giveUp, &QTimer::timeout, [&] {
    while (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  giveUp.start(150000);

  ASSERT_TRUE(XInput::ClickAt(*w->Control(window_control::kSettings),
                              w->Control(window_control::kSettings)->rect().center()));
  ASSERT_TRUE(WaitFor([&] { return step == Step::Done; }, 160000))
      << "stopped at step " << static_cast<int>(step) << "; the boxes read: " << intactText.toStdString() << " | "
      << offerText.toStdString() << " | " << repairedText.toStdString();
  poll.stop();

  EXPECT_TRUE(buttonShown);
  EXPECT_TRUE(statusShown) << "the status line never read " << kCheckingGameFiles;
  EXPECT_TRUE(playOffDuringCheck);
  EXPECT_EQ(intactText, QStringLiteral("Файлы игры в порядке."));
  EXPECT_TRUE(offerText.startsWith(QStringLiteral("Повреждено файлов: 1. Восстановить? Будет скачано "))) << offerText.toStdString();
  EXPECT_TRUE(playOffDuringRepair);
  EXPECT_TRUE(repairedText.startsWith(QStringLiteral("Файлы игры восстановлены: 1."))) << repairedText.toStdString();
  EXPECT_TRUE(test::ReadFile(big) == published) << "the damaged file was not put back";
  // Play is back, as it was before the check.
  EXPECT_TRUE(w->Account().gameReady);
  EXPECT_TRUE(WaitFor([&] { return play->isEnabled(); }, 5000));
  m_install->server().Control("reset");
}

}  // namespace
}  // namespace kilnar
