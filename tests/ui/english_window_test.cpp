// The window in English, as a player whose desktop speaks English meets it:
// the status line, the play button and the settings dialog opened by a real
// click, and the launcher page asked for with the language in its query.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "app/language.h"
#include "ui/control_ids.h"
#include "ui/options_dialog.h"
#include "ui/window_fixture.h"
#include "ui/x_input.h"

namespace kilnar {
namespace {

using test::WaitFor;
using test::XInput;

class EnglishWindowTest : public test::WindowTest {
 protected:
  void SetUp() override {
    if (!XInput::Available()) GTEST_SKIP() << "needs an X server and xdotool";
    WindowTest::SetUp();
    // As the launcher's start does with KILNAR_LANG=en; the catalogue is the
    // one the build placed beside this program.
    ASSERT_EQ(ChooseLanguage(LanguageEnv{.kilnarLang = "en"}), Language::English);
    ASSERT_TRUE(UseLanguage(Language::English)) << CataloguePath(Language::English);
  }
  void TearDown() override {
    UseLanguage(Language::Russian);
    WindowTest::TearDown();
  }
};

TEST_F(EnglishWindowTest, StatusDialogAndPageSpeakEnglish) {
  auto w = Open();
  auto* status = qobject_cast<QLabel*>(w->Control(window_control::kStatusText));
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(WaitFor([&] { return status->text() == QStringLiteral("The game is up to date (0.1.0053)"); }, 30000))
      << status->text().toStdString();
  auto* play = qobject_cast<QAbstractButton*>(w->Control(window_control::kPlay));
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->text(), QStringLiteral("Play"));

  // The pages the window asked for, and what the server was asked: every
  // one of the launcher's pages carries the language.
  ASSERT_TRUE(PageRequested("index2.html"));
  for (const auto& page : m_pages) EXPECT_NE(page.find("lang=en"), std::string::npos) << page;
  // The refreshed page, loaded: as the studio's script reads it, the
  // language by its key; and every launcher page the server was asked for
  // carried it.
  ASSERT_TRUE(WaitFor([&] {
    return XInput::Evaluate(*w->view(), QStringLiteral("location.pathname")).toString().endsWith(
        QStringLiteral("/index2.html"));
  }, 30000));
  EXPECT_EQ(XInput::Evaluate(*w->view(), QStringLiteral("new URLSearchParams(location.search).get('lang')")).toString(),
            QStringLiteral("en"));
  int pages = 0;
  for (const auto& r : m_server->Requests()) {
    if (r.path.rfind("/ThaldrisLoader/", 0) != 0 || r.path.find(".html") == std::string::npos) continue;
    ++pages;
    EXPECT_NE(r.path.find("lang=en"), std::string::npos) << r.path;
  }
  EXPECT_GE(pages, 1);

  // The settings dialog, opened by the X server's own click on its title
  // button, in English; Escape closes it.
  ASSERT_TRUE(XInput::Focus(*w));
  QString title, save, quality;
  bool shown = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<COptionsDlg*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    poll.stop();
    shown = true;
    title = dialog->windowTitle();
    if (auto* b = qobject_cast<QPushButton*>(dialog->Control(1))) save = b->text();
    if (auto* l = qobject_cast<QLabel*>(dialog->Control(options_control::kPresetLabel))) quality = l->text();
    QTimer::singleShot(10000, dialog, &QDialog::reject);  // should Escape not close it
    XInput::Focus(*dialog);
    XInput::Key(QStringLiteral("Escape"));
  });
  poll.start(50);
  QWidget* settings = w->Control(window_control::kSettings);
  ASSERT_TRUE(XInput::ClickAt(*settings, settings->rect().center()));
  ASSERT_TRUE(WaitFor([&] { return shown && QApplication::activeModalWidget() == nullptr; }, 15000));
  EXPECT_EQ(title, QStringLiteral("Thaldris: settings"));
  EXPECT_EQ(save, QStringLiteral("Save"));
  EXPECT_EQ(quality, QStringLiteral("Graphics quality:"));
}

}  // namespace
}  // namespace kilnar
