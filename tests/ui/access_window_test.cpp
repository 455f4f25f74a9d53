// The launcher window to a screen reader and a keyboard: its accessible tree
// read through Qt's interfaces, and the title buttons reached and pressed
// with the X server's own keys. And the window at the screen's scale (this
// binary also runs with QT_SCALE_FACTOR=2 for the HiDpiWindow cases).

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTimer>

#include "ui/control_ids.h"
#include "ui/options_dialog.h"
#include "ui/skinned_controls.h"
#include "ui/window_fixture.h"
#include "ui/x_input.h"

namespace kilnar {
namespace {

using test::WaitFor;
using test::XInput;
namespace fs = std::filesystem;

class AccessWindowTest : public test::WindowTest {
 protected:
  // The window on its page, once the page has stopped reloading with the
  // launcher's state.
  std::unique_ptr<CKilnarDlg> OpenSettled() {
    auto w = Open();
    EXPECT_TRUE(WaitFor([&] { return w->Account().gameReady && m_pages.size() >= 3; }));
    size_t seen = 0;
    for (int round = 0; round < 20 && seen != m_pages.size(); ++round) {
      seen = m_pages.size();
      QTest::qWait(500);
      const std::string& last = m_pages.back();
      EXPECT_TRUE(Shows(*w, last.substr(0, last.find('?'))));
    }
    return w;
  }
};

TEST_F(AccessWindowTest, TreeNamesTheTitleButtonsAndTheBar) {
  auto w = Open();
  QAccessibleInterface* window = QAccessible::queryAccessibleInterface(w.get());
  ASSERT_NE(window, nullptr);
  struct Row {
    int control;
    const char* name;
  };
  for (const Row& row : {Row{window_control::kSettings, "Настройки игры"}, Row{window_control::kMinimise, "Свернуть окно"},
                         Row{window_control::kClose, "Закрыть лаунчер"}}) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w->Control(row.control));
    ASSERT_NE(iface, nullptr) << row.name;
    EXPECT_EQ(iface->role(), QAccessible::Button) << row.name;
    EXPECT_EQ(iface->text(QAccessible::Name), QString::fromUtf8(row.name));
    EXPECT_TRUE(iface->state().focusable) << row.name;
    ASSERT_NE(iface->actionInterface(), nullptr);
    EXPECT_TRUE(iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));
    EXPECT_GE(window->indexOfChild(iface), 0) << row.name << " is in the window's tree";
  }
  // The bar, shown by the window as the session's views come.
  ProgressView view;
  view.shown = true;
  view.fraction = 0.25;
  view.status = "Загружается обновление (0.1.0054)";
  w->ShowProgress(view);
  QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(w->progressBar());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->role(), QAccessible::ProgressBar);
  EXPECT_EQ(bar->text(QAccessible::Name), QString::fromStdString(view.status));
  EXPECT_EQ(bar->text(QAccessible::Value), QStringLiteral("25.00%"));
  ASSERT_NE(bar->valueInterface(), nullptr);
  EXPECT_NEAR(bar->valueInterface()->currentValue().toDouble(), 25.0, 1e-6);
  EXPECT_GE(window->indexOfChild(bar), 0);
  EXPECT_FALSE(bar->state().invisible);
}

// Tab from the page reaches the title buttons; Return presses the settings
// button, Escape closes the dialog, and Space presses the minimise button.
TEST_F(AccessWindowTest, KeysReachAndPressTheTitleButtons) {
  if (!XInput::Available()) GTEST_SKIP() << "needs an X server and xdotool";
  auto w = OpenSettled();
  ASSERT_TRUE(XInput::Focus(*w));
  QWidget* settings = w->Control(window_control::kSettings);
  // The page's own fields and links come first; after its last one the page
  // hands the focus on.
  for (int i = 0; i < 40 && QApplication::focusWidget() != settings; ++i) ASSERT_TRUE(XInput::Key(QStringLiteral("Tab")));
  ASSERT_EQ(QApplication::focusWidget(), settings) << "Tab never reached the settings button";
  test::Screenshot(*w, QStringLiteral("settings_button_focused.png"));

  bool shown = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* dialog = qobject_cast<COptionsDlg*>(QApplication::activeModalWidget())) {
      poll.stop();
      shown = true;
      QTimer::singleShot(10000, dialog, &QDialog::reject);  // should Escape not close it, the test still ends
      XInput::Focus(*dialog);
      XInput::Key(QStringLiteral("Escape"));
    }
  });
  poll.start(50);
  ASSERT_TRUE(XInput::Key(QStringLiteral("Return")));
  ASSERT_TRUE(WaitFor([&] { return shown && QApplication::activeModalWidget() == nullptr; }, 10000));
  EXPECT_FALSE(fs::exists(m_record)) << "Return on the button started the game";

  ASSERT_TRUE(XInput::Focus(*w));
  if (QApplication::focusWidget() != settings) settings->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(XInput::Key(QStringLiteral("Tab")));
  ASSERT_EQ(QApplication::focusWidget(), w->Control(window_control::kMinimise));
  ASSERT_TRUE(XInput::Key(QStringLiteral("space")));
  EXPECT_TRUE(WaitFor([&] { return w->isMinimized(); }, 3000));
}

// A message box over the window: Enter takes its default button, Escape its
// No; a reader hears its caption and text.
TEST(AccessMessageBox, EnterTakesTheDefaultEscapeTheNo) {
  if (!XInput::Available()) GTEST_SKIP() << "needs an X server and xdotool";
  for (const char* key : {"Return", "Escape"}) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Thaldris"), QStringLiteral("Восстановить файлы игры?"),
                    QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    QTimer::singleShot(0, &box, [&] {
      (void)QTest::qWaitForWindowExposed(&box);
      XInput::Focus(box);
      XInput::Key(QString::fromLatin1(key));
    });
    QTimer::singleShot(10000, &box, &QDialog::reject);
    const int answer = box.exec();
    EXPECT_EQ(answer, std::string(key) == "Return" ? QMessageBox::Yes : QMessageBox::No) << key;
  }
}

// The whole window at the screen's scale, for the eye (docs/) and for its
// size: the grab has the screen's pixels, and the title buttons lie inside
// the window.
TEST_F(AccessWindowTest, HiDpiWindowGrabAtTheScale) {
  const qreal ratio = qApp->devicePixelRatio();
  auto w = OpenSettled();
  ProgressView view;
  view.shown = true;
  view.fraction = 0.455;
  view.status = "Загружается обновление (0.1.0054), 5 Мб из 12 Мб";
  w->ShowProgress(view);
  QTest::qWait(300);
  const QImage shot = w->grab().toImage();
  QDir().mkpath(QStringLiteral(KILNAR_TEST_ARTIFACTS));
  shot.save(QStringLiteral(KILNAR_TEST_ARTIFACTS "/window-scale%1.png").arg(ratio));
  EXPECT_EQ(shot.size(), w->size() * ratio);
  for (int id : {window_control::kSettings, window_control::kMinimise, window_control::kClose,
                 window_control::kProgressBar})
    EXPECT_TRUE(w->rect().contains(w->Control(id)->geometry())) << id;
}

}  // namespace
}  // namespace kilnar
