// The launcher window driven as a player drives it: the X server's own
// pointer and keyboard (xdotool through XTEST), never script clicks.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "account/account_state.h"
#include "support/recording_reporter.h"
#include "ui/control_ids.h"
#include "ui/dialogs.h"
#include "ui/options_dialog.h"
#include "ui/window_fixture.h"
#include "ui/x_input.h"

namespace kilnar {
namespace {

using test::WaitFor;
using test::XInput;
namespace fs = std::filesystem;

class RealInputTest : public test::WindowTest {
 protected:
  void SetUp() override {
    if (!XInput::Available()) GTEST_SKIP() << "needs an X server and xdotool";
    WindowTest::SetUp();
  }

  // Opens the window on the sign-in page (or the signed-in page when a login
  // is remembered), focused, with the page's mouse presses recorded.
  // The page reloads with the launcher's state (the first refresh, the end
  // of the update, a sign-in); input waits until it has settled, as a player's
  // would land on the page that stays.
  std::unique_ptr<CKilnarDlg> OpenOnPage(const std::string& part = "index2.html") {
    auto w = Open();
    EXPECT_TRUE(WaitFor([&] { return w->Account().gameReady && m_pages.size() >= 3; }));
    size_t seen = 0;
    for (int round = 0; round < 20 && seen != m_pages.size(); ++round) {
      seen = m_pages.size();
      QTest::qWait(500);
      const std::string& last = m_pages.back();
      EXPECT_TRUE(Shows(*w, last.substr(0, last.find('?'))));
    }
    EXPECT_NE(m_pages.back().find(part), std::string::npos) << m_pages.back();
    EXPECT_TRUE(XInput::Focus(*w));
    RecordPresses(*w);
    return w;
  }
  static void RecordPresses(CKilnarDlg& w) {
    XInput::Evaluate(*w.view(), QStringLiteral(
        "window.__presses = [];"
        "if (!window.__recording) {"
        "  window.__recording = true;"
        "  document.addEventListener('mousedown', function (e) {"
        "    window.__presses.push((e.target.id || e.target.tagName) + ':' + e.button); }, true);"
        "  document.addEventListener('contextmenu', function () { window.__presses.push('contextmenu'); }, true);"
        "}"));
  }
  // What the page saw pressed, as "id-or-tag:button" words.
  static std::string Presses(CKilnarDlg& w) {
    return XInput::Evaluate(*w.view(), QStringLiteral("window.__presses.join(' ')")).toString().toStdString();
  }
  static QPoint Center(CKilnarDlg& w, const char* selector) {
    const QRect r = XInput::ElementRect(*w.view(), QString::fromLatin1(selector));
    EXPECT_FALSE(r.isEmpty()) << selector;
    return r.center();
  }
  // A point of plain background: the page shows the arrow there.
  static QPoint Background(CKilnarDlg& w) {
    const QPoint p(40, w.view()->height() / 2);
    EXPECT_EQ(XInput::Evaluate(*w.view(), QStringLiteral("document.elementFromPoint(%1, %2).tagName").arg(p.x()).arg(p.y()))
                  .toString(),
              QStringLiteral("BODY"));
    return p;
  }
  static void ClickOn(CKilnarDlg& w, const char* selector) {
    ASSERT_TRUE(XInput::ClickAt(*w.view(), Center(w, selector))) << selector;
  }
};

TEST_F(RealInputTest, SignInByTypingThenPlayWithAClick) {
  auto w = OpenOnPage();
  ClickOn(*w, "#account");
  ASSERT_TRUE(XInput::Type(QStringLiteral("demo")));
  ClickOn(*w, "#password");
  ASSERT_TRUE(XInput::Type(QStringLiteral("thaldris")));
  EXPECT_EQ(XInput::Evaluate(*w->view(), QStringLiteral("document.getElementById('account').value")).toString(),
            QStringLiteral("demo"));
  ClickOn(*w, "#enter");
  ASSERT_TRUE(PageRequested("logged=1&account=demo"));
  EXPECT_TRUE(w->Account().loggedIn);
  std::string remembered;
  EXPECT_TRUE(m_store.ReadSettingText(remembered, 128, "Login", "Name"));
  EXPECT_EQ(remembered, "demo");

  ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady; }));
  ASSERT_TRUE(Shows(*w, "logged=1"));
  ClickOn(*w, "#play");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(m_record); }, 5000));
  EXPECT_EQ(test::ReadFile(m_record), (m_dir / "game/Bin64").string() + "\n-u:demo\n-p:thaldris\n-server:127.0.0.1\n");
  EXPECT_TRUE(WaitFor([&] { return m_quit; }, 3000));
}

TEST_F(RealInputTest, ALinkClickReachesThePage) {
  auto w = OpenOnPage();
  ClickOn(*w, "a[href*=\"forum\"]");
  ASSERT_TRUE(WaitFor([&] { return !m_opened.empty(); }, 5000));
  EXPECT_EQ(m_opened.front(), "http://forum.thaldris.example/");
  EXPECT_EQ(Presses(*w), "A:0");
}

// The window drags from the page's background, never from a field; and a
// press on the background that does not become a drag is the page's click.
TEST_F(RealInputTest, DragsFromTheBackgroundOnly) {
  auto w = OpenOnPage();
  struct Case {
    const char* name;
    const char* selector;  // nullptr: the background
    bool drags;
    const char* pagePress;  // what the page saw of it
  };
  const Case cases[] = {
      {"background", nullptr, true, ""},
      {"text field", "#account", false, "account:0"},
      {"button", "#enter", false, "enter:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordPresses(*w);
    const QPoint at = c.selector ? Center(*w, c.selector) : Background(*w);
    const QPoint before = w->pos();
    ASSERT_TRUE(XInput::MoveTo(*w->view(), at));
    ASSERT_TRUE(XInput::Press());
    ASSERT_TRUE(XInput::MoveBy(100, 60));
    ASSERT_TRUE(XInput::Release());
    QTest::qWait(200);
    EXPECT_EQ(w->pos() - before, c.drags ? QPoint(100, 60) : QPoint(0, 0));
    EXPECT_EQ(Presses(*w), c.pagePress);
  }
  // A click on the background without moving is the page's.
  RecordPresses(*w);
  const QPoint before = w->pos();
  ASSERT_TRUE(XInput::ClickAt(*w->view(), Background(*w)));
  EXPECT_EQ(w->pos(), before);
  EXPECT_EQ(Presses(*w), "BODY:0");
}

// A press that comes before the page has told the window its cursor (the
// pointer jumped there and pressed at once) still reaches a field.
TEST_F(RealInputTest, APressAheadOfTheCursorUpdateIsNotLost) {
  auto w = OpenOnPage();
  const QPoint field = w->view()->mapToGlobal(Center(*w, "#account"));
  ASSERT_TRUE(XInput::MoveTo(*w->view(), Background(*w)));
  ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QString::number(field.x()),
                                                          QString::number(field.y()), QStringLiteral("click"),
                                                          QStringLiteral("1")}),
            0);
  ASSERT_TRUE(WaitFor([&] { return !Presses(*w).empty(); }, 3000));
  EXPECT_EQ(Presses(*w), "account:0");
  ASSERT_TRUE(XInput::Type(QStringLiteral("abc")));
  EXPECT_EQ(XInput::Evaluate(*w->view(), QStringLiteral("document.getElementById('account').value")).toString(),
            QStringLiteral("abc"));
}

TEST_F(RealInputTest, EnterPlaysEscapeAndRightClickDoNothing) {
  SaveLogin(m_store, "demo", "thaldris", true, true);
  auto w = OpenOnPage("logged=1");
  ASSERT_TRUE(WaitFor([&] { return w->Account().loggedIn && w->Account().gameReady; }));
  ASSERT_TRUE(XInput::Key(QStringLiteral("Escape")));
  ASSERT_TRUE(XInput::MoveTo(*w->view(), Background(*w)));
  ASSERT_TRUE(XInput::Click(3));
  QTest::qWait(300);
  EXPECT_TRUE(w->isVisible());
  EXPECT_FALSE(m_quit);
  EXPECT_EQ(Presses(*w), "");
  EXPECT_FALSE(fs::exists(m_record));

  ASSERT_TRUE(XInput::Key(QStringLiteral("Return")));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(m_record); }, 5000));
  EXPECT_TRUE(WaitFor([&] { return m_quit; }, 3000));
}

TEST_F(RealInputTest, TitleButtons) {
  auto w = OpenOnPage();
  auto center = [&](int id) { return w->Control(id)->rect().center(); };

  // Settings: the dialog opens modally; Escape closes it, and the button is back.
  bool settingsShown = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* dialog = qobject_cast<COptionsDlg*>(QApplication::activeModalWidget())) {
      poll.stop();
      settingsShown = true;
      EXPECT_FALSE(w->Control(window_control::kSettings)->isEnabled());
      // Should Escape not close it, the test still ends.
      QTimer::singleShot(10000, dialog, &QDialog::reject);
      XInput::Focus(*dialog);
      XInput::Key(QStringLiteral("Escape"));
    }
  });
  poll.start(50);
  ASSERT_TRUE(XInput::ClickAt(*w->Control(window_control::kSettings), center(window_control::kSettings)));
  ASSERT_TRUE(WaitFor([&] { return settingsShown && QApplication::activeModalWidget() == nullptr; }, 10000));
  EXPECT_TRUE(w->Control(window_control::kSettings)->isEnabled());

  ASSERT_TRUE(XInput::ClickAt(*w->Control(window_control::kMinimise), center(window_control::kMinimise)));
  EXPECT_TRUE(WaitFor([&] { return w->isMinimized(); }, 3000));
  w->showNormal();
  QTest::qWait(300);

  ASSERT_TRUE(XInput::ClickAt(*w->Control(window_control::kClose), center(window_control::kClose)));
  EXPECT_TRUE(WaitFor([&] { return m_quit; }, 3000));
  EXPECT_FALSE(w->isVisible());
}

// The page's "VK" button opens the social window; the player answers its
// form with the keyboard and mouse, and the launcher signs in.
TEST_F(RealInputTest, SocialWindow) {
  auto w = OpenOnPage();
  bool answered = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<CSocialDlg*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    poll.stop();
    QTimer::singleShot(30000, dialog, &QDialog::reject);  // should the exchange stall, the test still ends
    QWebEngineView& view = *dialog->view();
    EXPECT_TRUE(WaitFor([&] { return !XInput::ElementRect(view, QStringLiteral("input[name=login]")).isEmpty(); }));
    XInput::Focus(*dialog);
    XInput::ClickAt(view, XInput::ElementRect(view, QStringLiteral("input[name=login]")).center());
    XInput::Type(QStringLiteral("demo"));
    XInput::ClickAt(view, XInput::ElementRect(view, QStringLiteral("input[name=password]")).center());
    XInput::Type(QStringLiteral("thaldris"));
    XInput::ClickAt(view, XInput::ElementRect(view, QStringLiteral("button[value='1']")).center());
    answered = true;
  });
  poll.start(100);
  ClickOn(*w, "#vk");
  ASSERT_TRUE(WaitFor([&] { return answered; }, 20000));
  ASSERT_TRUE(WaitFor([&] { return w->Account().loggedIn; }));
  EXPECT_EQ(w->Account().login, "demo");
}

TEST_F(RealInputTest, PasswordDialog) {
  AccountState state;
  test::RecordingAccountReporter quiet;
  AccountContext ctx{state, quiet, m_store, m_server->Url(), "", "127.0.0.1"};
  CResetPasswordDlg dialog(ctx);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  ASSERT_TRUE(XInput::Focus(dialog));
  ASSERT_TRUE(XInput::ClickAt(*dialog.address(), dialog.address()->rect().center()));
  ASSERT_TRUE(XInput::Type(QStringLiteral("player@thaldris.example")));
  EXPECT_EQ(dialog.address()->text(), QStringLiteral("player@thaldris.example"));
  QPushButton* send = nullptr;
  for (auto* button : dialog.findChildren<QPushButton*>())
    if (button->text() == QStringLiteral("Восстановить пароль")) send = button;
  ASSERT_NE(send, nullptr);
  ASSERT_TRUE(XInput::ClickAt(*send, send->rect().center()));
  EXPECT_TRUE(WaitFor([&] { return dialog.status()->text() == QStringLiteral("Пароль успешно выслан"); }, 5000));
}

}  // namespace
}  // namespace kilnar
