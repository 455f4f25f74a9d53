// The tray icon and the desktop notifications, met as a player meets them:
// a real XEmbed tray (trayer) and a real notification daemon (dunst) on the
// test's X server and private session bus, the X server's own pointer
// (xdotool), and the notification read back from the daemon.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QSystemTrayIcon>

#include "account/saved_login.h"
#include "support/process.h"
#include "ui/control_ids.h"
#include "ui/desktop_notifier.h"
#include "ui/pass_notice.h"
#include "ui/tray.h"
#include "ui/window_fixture.h"
#include "ui/x_input.h"

namespace kilnar {
namespace {

using test::WaitFor;
using test::XInput;
namespace fs = std::filesystem;

bool Xdotool(const QStringList& args) { return QProcess::execute(QStringLiteral("xdotool"), args) == 0; }

class TrayTest : public test::WindowTest {
 protected:
  void SetUp() override {
    if (!XInput::Available()) GTEST_SKIP() << "needs an X server and xdotool";
    WindowTest::SetUp();
  }
  void TearDown() override {
    // The daemons go whatever the test's end.
    m_tray.reset();
    m_dunst.reset();
    WindowTest::TearDown();
  }

  // An XEmbed system tray on the test's X server, owning the tray selection:
  // at the screen's bottom right, where the launcher's window (top left, no
  // window manager to place it) does not cover it.
  void StartTray() {
    m_tray = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{
        "trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--heighttype", "pixel", "--height",
        "32", "--SetDockType", "false", "--SetPartialStrut", "false"});
    ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) << "no tray appeared";
  }

  // A notification daemon on the private session bus, drawing on the test's
  // X server, that keeps every notification until the test closes it.
  void StartDunst() {
    m_dir.Write("dunstrc",
                "[global]\n"
                "  markup = full\n"
                "  idle_threshold = 0\n"
                "  history_length = 50\n"
                "[urgency_low]\n  timeout = 0\n"
                "[urgency_normal]\n  timeout = 0\n"
                "[urgency_critical]\n  timeout = 0\n");
    m_dunst = std::make_unique<test::BackgroundProcess>(
        std::vector<std::string>{"dunst", "-conf", (m_dir / "dunstrc").string()});
    ASSERT_TRUE(WaitFor([] {
      return QDBusConnection::sessionBus().interface()->isServiceRegistered(
          QStringLiteral("org.freedesktop.Notifications"));
    }, 10000)) << "dunst did not take the notification service";
  }

  // The notifications dunst was given, oldest first: each closed first, so
  // that the daemon's history holds it.
  static QJsonArray Notifications() {
    test::RunProcess({"dunstctl", "close-all"});
    const test::ProcessResult history = test::RunProcess({"dunstctl", "history"});
    const QJsonArray all =
        QJsonDocument::fromJson(QByteArray::fromStdString(history.out)).object().value("data").toArray().at(0).toArray();
    QJsonArray oldestFirst;
    for (auto it = all.end(); it != all.begin();) oldestFirst.append(*--it);
    return oldestFirst;
  }
  static QString Field(const QJsonValue& notification, const char* name) {
    return notification.toObject().value(QLatin1String(name)).toObject().value("data").toString();
  }

  // The tray icon's own X window, once the tray has embedded it.
  static QWidget* TrayIconWindow() {
    QWidget* found = nullptr;
    WaitFor([&] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("QSystemTrayIconSys") && w->isVisible()) found = w;
      return found != nullptr;
    }, 10000);
    return found;
  }

  // Right-clicks the tray icon with the X server's pointer and waits for
  // its menu.
  static bool OpenTrayMenu(CKilnarDlg& w) {
    QWidget* icon = TrayIconWindow();
    if (icon == nullptr) return false;
    const QString id = QString::number(icon->winId());
    if (!Xdotool({"mousemove", "--sync", "--window", id, "6", "6"}) || !Xdotool({"click", "3"})) return false;
    return WaitFor([&] { return w.tray()->menu()->isVisible(); }, 5000);
  }
  static bool ClickMenuItem(CKilnarDlg& w, QAction* action) {
    QMenu* menu = w.tray()->menu();
    return XInput::ClickAt(*menu, menu->actionGeometry(action).center());
  }

  std::unique_ptr<test::BackgroundProcess> m_tray;
  std::unique_ptr<test::BackgroundProcess> m_dunst;
};

TEST_F(TrayTest, TheTrayMenusPlayStartsTheGameOnlyWhenTheWindowWould) {
  StartTray();
  // Signed out first: the window would not start the game, nor does the tray.
  {
    auto w = Open();
    ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady; }));
    ASSERT_TRUE(OpenTrayMenu(*w));
    EXPECT_FALSE(w->tray()->playAction()->isEnabled());
    ASSERT_TRUE(ClickMenuItem(*w, w->tray()->playAction()));
    QTest::qWait(500);
    EXPECT_FALSE(fs::exists(m_record));
    w->tray()->menu()->hide();
  }
  // Signed in and up to date: the menu's Play starts it, as Enter does.
  SaveLogin(m_store, "demo", "thaldris", true, true);
  auto w = Open();
  ASSERT_TRUE(WaitFor([&] { return w->Account().loggedIn && w->Account().gameReady; }));
  ASSERT_TRUE(OpenTrayMenu(*w));
  EXPECT_TRUE(w->tray()->playAction()->isEnabled());
  ASSERT_TRUE(ClickMenuItem(*w, w->tray()->playAction()));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(m_record); }, 5000));
  EXPECT_EQ(test::ReadFile(m_record), (m_dir / "game/Bin64").string() + "\n-u:demo\n-p:thaldris\n-server:127.0.0.1\n");
  // And the launcher quits a second later, as after any start of the game.
  EXPECT_TRUE(WaitFor([&] { return m_quit; }, 5000));
}

TEST_F(TrayTest, TheTrayMenuOpensAHiddenWindowAndQuitsAsTheCloseButtonDoes) {
  StartTray();
  auto w = Open();
  ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady; }));
  w->hide();
  ASSERT_TRUE(OpenTrayMenu(*w));
  ASSERT_TRUE(ClickMenuItem(*w, w->tray()->menu()->actions().at(0)));
  EXPECT_TRUE(WaitFor([&] { return w->isVisible() && !w->isMinimized(); }, 5000));

  ASSERT_TRUE(OpenTrayMenu(*w));
  ASSERT_TRUE(ClickMenuItem(*w, w->tray()->menu()->actions().last()));
  EXPECT_TRUE(WaitFor([&] { return m_quit; }, 5000));
  EXPECT_TRUE(w->closing());
  EXPECT_FALSE(w->isVisible());
}

// No tray when the launcher starts: no icon, the window as always; a tray
// started later gets the icon, and its menu works.
TEST_F(TrayTest, ATrayThatAppearsLaterGetsTheIcon) {
  // The tray of an earlier test has gone; Qt learns it from the X server.
  ASSERT_TRUE(WaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 5000));
  auto w = Open();
  ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady; }));
  for (QWidget* top : QApplication::topLevelWidgets())
    EXPECT_FALSE(top->objectName() == QLatin1String("QSystemTrayIconSys") && top->isVisible());
  StartTray();
  ASSERT_TRUE(OpenTrayMenu(*w));
  ASSERT_TRUE(ClickMenuItem(*w, w->tray()->menu()->actions().last()));
  EXPECT_TRUE(WaitFor([&] { return m_quit; }, 5000));
}

// The update runs only once the player has minimised the window, so it ends
// while the window is out of sight; the daemon shows how it ended, in the
// words of the window's status line.
TEST_F(TrayTest, AnUpdateThatEndsInAMinimisedWindowIsNotified) {
  const struct {
    const char* name;
    bool damaged;  // the patch arrives damaged: the update fails
    std::string_view summary;
  } rows[] = {
      {"done", false, kUpdateDoneSummary},
      {"failed", true, kUpdateFailedSummary},
  };
  StartDunst();
  test::Site site(m_dir / "site");
  site.Write("Thaldris.ver", "0.1.0053\n0.1.0054\n");
  site.Patch("0.1.0054", {{"Data/game.ver", "0.1.0054\n"}, {"Data/p.pak", test::TestBytes(200000, 54)}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const qsizetype before = Notifications().size();
    m_dir.Write("game/Data/game.ver", "0.1.0053\n");
    if (row.damaged) m_server->Control("fault?path=/ThaldrisLoader/Beta/Thaldris_0.1.0054&corrupt=1&times=100");
    WindowOptions options;
    options.session.gameDir = (m_dir / "game").string();
    options.openExternal = [](const std::string&) {};
    auto w = std::make_unique<CKilnarDlg>(m_deployment, m_storeShared, options);
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    QWidget* minimise = w->Control(window_control::kMinimise);
    ASSERT_TRUE(XInput::ClickAt(*minimise, minimise->rect().center()));
    ASSERT_TRUE(WaitFor([&] { return w->isMinimized(); }, 3000));

    bool answered = false;
    QObject::connect(w->tray()->notifier(), &DesktopNotifier::answered, [&](bool shown) {
      answered = true;
      EXPECT_TRUE(shown);
    });
    w->Start();
    ASSERT_TRUE(WaitFor([&] { return answered; }, 60000));
    EXPECT_EQ(w->Account().gameReady, !row.damaged);
    const QJsonArray shown = Notifications();
    ASSERT_EQ(shown.size(), before + 1);
    const QJsonValue last = shown.last();
    EXPECT_EQ(Field(last, "appname"), QStringLiteral("Kilnar"));
    EXPECT_EQ(Field(last, "summary"), QString::fromUtf8(Tr(row.summary).data()));
    const QString status = static_cast<QLabel*>(w->Control(window_control::kStatusText))->text();
    EXPECT_FALSE(status.isEmpty());
    EXPECT_EQ(Field(last, "body"), status);
  }
}

TEST_F(TrayTest, AnUpdateThatEndsInAShownWindowIsNotNotified) {
  StartDunst();
  auto w = Open();
  ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady && w->session()->CheckAllowed(); }));
  // The end's report is queued behind the gate's: let the loop run it.
  bool answered = false;
  QObject::connect(w->tray()->notifier(), &DesktopNotifier::answered, [&](bool) { answered = true; });
  EXPECT_FALSE(WaitFor([&] { return answered; }, 1500));
  EXPECT_EQ(Notifications().size(), 0);
}

// No notification service on the bus: the end of the update is not told,
// nothing waits for it, and the window goes on as it always did.
TEST_F(TrayTest, WithoutANotificationServiceTheWindowWorksAsBefore) {
  SaveLogin(m_store, "demo", "thaldris", true, true);
  WindowOptions options;
  options.session.gameDir = (m_dir / "game").string();
  options.openExternal = [](const std::string&) {};
  auto w = std::make_unique<CKilnarDlg>(m_deployment, m_storeShared, options);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  w->hide();
  bool answered = false, shown = true;
  QObject::connect(w->tray()->notifier(), &DesktopNotifier::answered, [&](bool ok) {
    answered = true;
    shown = ok;
  });
  w->Start();
  ASSERT_TRUE(WaitFor([&] { return answered; }, kNotifyAnswerMs + 5000));
  EXPECT_FALSE(shown);
  ASSERT_TRUE(WaitFor([&] { return w->Account().loggedIn && w->Account().gameReady; }));
  w->LaunchGameNow(PlaySource::Key);
  EXPECT_TRUE(WaitFor([&] { return fs::exists(m_record); }, 5000));
}

// What the notification says, for each job and end.
struct NoticeRow {
  const char* name;
  FolderJob job;
  bool ok;
  std::string_view summary;
};

TEST(JobEndNoticeTest, SaysWhichJobEndedAndHow) {
  const NoticeRow rows[] = {
      {"update done", FolderJob::Update, true, kUpdateDoneSummary},
      {"update failed", FolderJob::Update, false, kUpdateFailedSummary},
      {"check done", FolderJob::Check, true, kCheckDoneSummary},
      {"check failed", FolderJob::Check, false, kCheckFailedSummary},
      {"repair done", FolderJob::Repair, true, kRepairDoneSummary},
      {"repair failed", FolderJob::Repair, false, kRepairFailedSummary},
  };
  for (const NoticeRow& row : rows) {
    const Notice notice = JobEndNotice(JobEnd{row.job, row.ok, "статус"});
    EXPECT_EQ(notice.summary, std::string(Tr(row.summary))) << row.name;
    EXPECT_EQ(notice.body, "статус") << row.name;
  }
}

TEST(JobEndNoticeTest, AnUpdateEndsDoneOnlyWhenUpToDateAndUntoldWhenTheLauncherGoes) {
  const struct {
    UpdateOutcome outcome;
    std::optional<bool> ok;  // nothing: not told
  } rows[] = {
      {UpdateOutcome::UpToDate, true},      {UpdateOutcome::Failed, false},
      {UpdateOutcome::Unreachable, false},  {UpdateOutcome::NotWritable, false},
      {UpdateOutcome::Refused, false},      {UpdateOutcome::Stopped, std::nullopt},
      {UpdateOutcome::LauncherRestarted, std::nullopt},
  };
  for (const auto& row : rows) {
    const auto end = UpdateJobEnd(row.outcome, "s");
    ASSERT_EQ(end.has_value(), row.ok.has_value()) << static_cast<int>(row.outcome);
    if (end) {
      EXPECT_EQ(end->ok, *row.ok) << static_cast<int>(row.outcome);
    }
  }
}

// A body is shown as written, whatever markup a server reads in it.
TEST(NotificationBodyTest, EscapesEveryMarkupCharacter) {
  const struct {
    const char* name;
    QString text, body;
  } rows[] = {
      {"plain", QStringLiteral("Ошибка соединения..."), QStringLiteral("Ошибка соединения...")},
      {"tags", QStringLiteral("<b>x</b><img src=\"a\">"),
       QStringLiteral("&lt;b&gt;x&lt;/b&gt;&lt;img src=&quot;a&quot;&gt;")},
      {"entity", QStringLiteral("a &amp; b's"), QStringLiteral("a &amp;amp; b&#39;s")},
  };
  for (const auto& row : rows) EXPECT_EQ(PlainNotificationBody(row.text), row.body) << row.name;
}

}  // namespace
}  // namespace kilnar
