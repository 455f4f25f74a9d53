// The launcher window for real: a real page from the dev server, in a real
// web view, under Xvfb.

#include "ui/main_window.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QWebEnginePage>

#include "account/saved_login.h"
#include "crypto/digest.h"
#include "platform/codepage.h"
#include "session/progress_line.h"
#include "support/dev_server.h"
#include "support/recording_reporter.h"
#include "support/site.h"
#include "support/temp_dir.h"
#include "ui/control_ids.h"
#include "ui/dialogs.h"
#include "ui/skinned_controls.h"
#include "ui/window_fixture.h"

namespace kilnar {
namespace {

using test::WaitFor;
using test::Screenshot;
using test::WindowTest;
namespace fs = std::filesystem;

TEST_F(WindowTest, StartSignInAndPlay) {
  auto w = Open();
  ASSERT_FALSE(m_pages.empty());
  EXPECT_EQ(m_pages.front(), m_server->Url("/ThaldrisLoader/loading.html"));
  // The first refresh carries the ping; the update's own refresh follows.
  ASSERT_TRUE(PageRequested("index2.html?RUPing="));
  ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady; }));
  ASSERT_TRUE(PageRequested("&account="));
  ASSERT_TRUE(Loaded(*w, "index2.html"));
  Screenshot(*w, "main_window.png");

  // "#play" before signing in: refused, and the one chance is used up.
  RunScript(*w, QStringLiteral("location.href = '#play'"));
  QTest::qWait(500);
  EXPECT_FALSE(fs::exists(m_record));

  // A sign-in from the page by a script navigation.
  RunScript(*w, QStringLiteral("location.href = '#login?newaccount=demo&newpassword=thaldris&store=1'"));
  ASSERT_TRUE(PageRequested("logged=1&account=demo"));
  EXPECT_TRUE(w->Account().loggedIn);
  EXPECT_EQ(w->Account().server, "127.0.0.1");
  std::string remembered;
  EXPECT_TRUE(m_store.ReadSettingText(remembered, 128, "Login", "Name"));
  EXPECT_EQ(remembered, "demo");

  // The second "#play" does nothing either: the latch is gone.
  ASSERT_TRUE(Loaded(*w, "logged=1"));
  RunScript(*w, QStringLiteral("location.href = '#playRU'"));
  QTest::qWait(700);
  EXPECT_FALSE(fs::exists(m_record));
  EXPECT_FALSE(m_quit);

  // Enter starts the game (signed in and ready), and the window quits a second later.
  QTest::keyClick(w->view()->focusProxy() ? w->view()->focusProxy() : w->view(), Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(m_record) && test::ReadFile(m_record).find("-server:") != std::string::npos; }, 5000));
  EXPECT_EQ(test::ReadFile(m_record), (m_dir / "game/Bin64").string() + "\n-u:demo\n-p:thaldris\n-server:127.0.0.1\n");
  EXPECT_FALSE(m_quit);
  EXPECT_TRUE(WaitFor([&] { return m_quit; }, 3000));
}

TEST_F(WindowTest, PlayStartsTheGameAndQuits) {
  SaveLogin(m_store, "demo", "thaldris", true, true);
  auto w = Open();
  ASSERT_TRUE(WaitFor([&] { return w->Account().loggedIn && w->Account().gameReady; }));
  ASSERT_TRUE(PageRequested("logged=1"));
  ASSERT_TRUE(Loaded(*w, "logged=1"));
  RunScript(*w, QStringLiteral("document.getElementById('play').click()"));
  ASSERT_TRUE(WaitFor([&] { return fs::exists(m_record); }, 5000));
  EXPECT_TRUE(WaitFor([&] { return m_quit; }, 3000));
}

TEST_F(WindowTest, ForeignLinksLeaveForTheBrowserAndForeignCommandsAreIgnored) {
  auto w = Open();
  ASSERT_TRUE(PageRequested("index2.html"));
  ASSERT_TRUE(Loaded(*w, "index2.html"));
  const QUrl before = w->view()->url();
  RunScript(*w, QStringLiteral("document.querySelector('a[href*=\"forum\"]').click()"));
  ASSERT_TRUE(WaitFor([&] { return !m_opened.empty(); }, 5000));
  EXPECT_EQ(m_opened.front(), "http://forum.thaldris.example/");
  QTest::qWait(300);
  EXPECT_EQ(w->view()->url(), before);

  // A page of another origin with the own page's address in its query is no
  // own page: it never loads, and the window neither shows it nor hands it on.
  const std::string port = std::to_string(m_server->port());
  w->view()->setUrl(QUrl(QString::fromStdString("http://localhost:" + port + "/ThaldrisLoader/loading.html?127.0.0.1:" +
                                                port + "/ThaldrisLoader")));
  QTest::qWait(1000);
  EXPECT_EQ(w->view()->url(), before);
  EXPECT_EQ(m_opened.size(), 1u);
}

// "#create" runs on the GUI thread; its message boxes must still show.
TEST_F(WindowTest, AccountCreationReportsAnAddressInUse) {
  auto w = Open();
  ASSERT_TRUE(PageRequested("index2.html"));
  ASSERT_TRUE(Loaded(*w, "index2.html"));
  QString shown;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      shown = box->text();
      box->accept();
    }
  });
  poll.start(50);
  RunScript(*w, QStringLiteral("location.href = '#create?account=demo&'"));
  EXPECT_TRUE(WaitFor([&] { return !shown.isEmpty(); }, 10000));
  EXPECT_EQ(shown, QStringLiteral("Этот адрес электронной почты уже используется..."));
  EXPECT_FALSE(w->Account().loggedIn);
}

TEST_F(WindowTest, EscapeRightClickAndEnterBeforeReady) {
  m_dir.Write("site/ThaldrisLoader/Beta/Thaldris.ver", "0.1.0053\n0.1.0054\n");  // a patch that never comes
  m_server->Control("fault?path=/ThaldrisLoader/Beta/Thaldris_0.1.0054&stall=30");
  m_dir.Write("site/ThaldrisLoader/Beta/Thaldris_0.1.0054", std::string(100000, 'x'));
  SaveLogin(m_store, "demo", "thaldris", true, true);
  auto w = Open();
  ASSERT_TRUE(WaitFor([&] { return w->Account().loggedIn; }));
  EXPECT_FALSE(w->Account().gameReady);
  QWidget* target = w->view()->focusProxy() ? w->view()->focusProxy() : w->view();
  QTest::keyClick(target, Qt::Key_Return);
  QTest::keyClick(target, Qt::Key_Escape);
  QTest::mouseClick(target, Qt::RightButton, {}, QPoint(100, 100));
  QTest::qWait(1500);
  EXPECT_FALSE(fs::exists(m_record));
  EXPECT_FALSE(m_quit);
  EXPECT_TRUE(w->isVisible());
  // The progress bar is up while the download waits.
  EXPECT_TRUE(WaitFor([&] { return w->progressBar()->isVisible(); }, 5000));
  Screenshot(*w, "main_window_downloading.png");
  // Closing stops the download and quits within about half a second.
  QElapsedTimer timer;
  timer.start();
  w->close();
  EXPECT_TRUE(m_quit);
  EXPECT_LT(timer.elapsed(), 2000);
}

TEST_F(WindowTest, SocialSignInWindow) {
  // A result title from the game web server's own page.
  {
    CSocialDlg dialog(QString::fromStdString(m_server->Url("/api/ok_auth.php?allow=1&login=demo&password=thaldris")),
                      QString::fromStdString(m_server->Url()));
    QTimer::singleShot(15000, &dialog, &QDialog::reject);
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_EQ(dialog.m_socialLogin, QStringLiteral("demo"));
    EXPECT_EQ(dialog.m_socialPassword, QStringLiteral("thaldris"));
  }
  // A foreign page that fakes the title is not believed.
  {
    const std::string foreign = "http://localhost:" + std::to_string(m_server->port()) +
                                "/api/ok_auth.php?allow=1&login=demo&password=thaldris";
    CSocialDlg dialog(QString::fromStdString(foreign), QString::fromStdString(m_server->Url()));
    QTimer::singleShot(4000, &dialog, [&] {
      Screenshot(dialog, "social_window.png");
      dialog.reject();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(dialog.m_socialLogin.isEmpty());
  }
}

TEST_F(WindowTest, PasswordRecoveryOutcomes) {
  AccountState state;
  test::RecordingAccountReporter quiet;
  AccountContext ctx{state, quiet, m_store, m_server->Url(), "", "127.0.0.1"};
  CResetPasswordDlg dialog(ctx);
  dialog.show();
  struct Case {
    const char* address;
    const char* status;
  };
  for (const Case c : {Case{"a@bcde", "Неверный формат"}, Case{"ghost@thaldris.example", "Такого аккаунта не существует..."},
                       Case{"player@thaldris.example", "Пароль успешно выслан"}}) {
    dialog.address()->setText(QString::fromUtf8(c.address));
    dialog.Send();
    EXPECT_EQ(dialog.status()->text(), QString::fromUtf8(c.status)) << c.address;
  }
  Screenshot(dialog, "password_dialog.png");
  EXPECT_TRUE(WaitFor([&] { return dialog.result() == QDialog::Accepted && !dialog.isVisible(); }, 3000));

  AccountContext down{state, quiet, m_store, "http://127.0.0.1:9", "", "127.0.0.1"};
  CResetPasswordDlg offline(down);
  offline.address()->setText(QStringLiteral("player@thaldris.example"));
  offline.Send();
  EXPECT_EQ(offline.status()->text(), QStringLiteral("Ошибка соединения..."));
}

TEST(ProgressBar, Pixels) {
  test::TempDir dir;
  QImage back(100, 10, QImage::Format_RGB32);
  back.fill(QColor(0, 0, 255));
  QImage fill(100, 10, QImage::Format_RGB32);
  fill.fill(QColor(255, 0, 0));
  fs::create_directories(dir / "Data/Kilnar");
  // Qt writes no GIF; a reader goes by the content, so PNG bytes serve.
  back.save(QString::fromStdString((dir / "Data/Kilnar/btn.gif").string()), "PNG");
  fill.save(QString::fromStdString((dir / "Data/Kilnar/btn_done.gif").string()), "PNG");
  CKilnarProgressBar bar;
  bar.resize(400, 48);
  bar.Initialize(QString::fromStdString(dir.str()));
  bar.SetStatus(QStringLiteral("Загружается обновление (0.1.0051)"));
  auto whiteIn = [](const QImage& image, int top, int bottom) {
    int white = 0;
    for (int y = top; y < bottom; ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixelColor(x, y) == QColor(255, 255, 255)) ++white;
    return white;
  };

  bar.SetFraction(0.0f);
  QImage frame = bar.Compose();
  EXPECT_EQ(frame.pixelColor(2, 47), QColor(0, 0, 255));  // no fill
  EXPECT_EQ(whiteIn(frame, 30, 48), 0);                    // no percentage
  EXPECT_GT(whiteIn(frame, 0, 24), 0);                     // the status text

  bar.SetFraction(0.07f);  // 7 % of 400 pixels: 28
  frame = bar.Compose();
  EXPECT_EQ(frame.pixelColor(26, 47), QColor(255, 0, 0));
  EXPECT_EQ(frame.pixelColor(30, 47), QColor(0, 0, 255));
  EXPECT_GT(whiteIn(frame, 30, 48), 0);  // " 7.00%"

  bar.SetFraction(1.0f);
  bar.SetStatus(QString());
  frame = bar.Compose();
  EXPECT_EQ(frame.pixelColor(399, 47), QColor(255, 0, 0));
  EXPECT_EQ(whiteIn(frame, 0, 12), 0);  // no status: no status text
  frame.save(QStringLiteral(KILNAR_TEST_ARTIFACTS "/progress_bar.png"));
}

}  // namespace
}  // namespace kilnar

namespace kilnar {
namespace {

// A throttled patch in the window: the bar and its status line come from
// the session's progress model (the size part at once, the speed part after
// its warm-up, the bar filling), and the window shows a recorded sequence's
// views with the figures kilnar-cli prints for them.
TEST_F(WindowTest, ProgressFromTheModel) {
  test::Site site(m_dir / "site");
  site.Write("Thaldris.ver", "0.1.0053\n0.1.0054\n");
  site.Patch("0.1.0054", {{"Data/game.ver", "0.1.0054\n"}, {"Data/p.pak", test::TestBytes(900000, 54)}});
  m_server->Control("fault?path=/ThaldrisLoader/Beta/Thaldris_0.1.0054&rate=200000");
  auto w = Open();
  auto* label = qobject_cast<QLabel*>(w->Control(window_control::kStatusText));
  ASSERT_NE(label, nullptr);
  struct Sample {
    std::string status;
    float fraction;
  };
  std::vector<Sample> samples;
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] {
    if (w->progressBar()->isVisible()) samples.push_back(Sample{label->text().toStdString(), w->progressBar()->fraction()});
  });
  sample.start(20);
  const std::string upToDate = "Игра обновлена до последней версии (0.1.0054)";
  // The views reach the window through its event queue: the last one after
  // the session knows the game is ready.
  ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady && label->text().toStdString() == upToDate; }, 60000))
      << label->text().toStdString();
  sample.stop();
  EXPECT_FALSE(w->progressBar()->isVisible());
  const std::string downloading = "Загружается обновление (0.1.0054), ";
  bool sized = false, timed = false, partWay = false;
  for (const Sample& s : samples) {
    if (s.status.rfind(downloading, 0) != 0) continue;
    sized = sized || s.status.find(" Kb") != std::string::npos;
    timed = timed || s.status.find("Mb/s)") != std::string::npos;
    partWay = partWay || (s.fraction > 0.0f && s.fraction < 1.0f);
  }
  EXPECT_TRUE(sized && timed && partWay) << samples.size() << " samples, last: "
                                         << (samples.empty() ? "" : samples.back().status);

  // One recorded sequence, shown by the window and printed as kilnar-cli
  // prints it: the same status, fraction, bytes and time left.
  ProgressModel model(0);
  std::vector<ProgressView> views;
  model.OnStage({UpdateStage::Downloading, "0.1.0055", {}}, 0);
  model.OnStatus("Загружается обновление (0.1.0055)", 0);
  for (long long ms = 0; ms <= 6000; ms += 100)
    if (model.OnTransfer({ms * 2000, 20000000, 5000000}, ms)) views.push_back(model.View());
  ASSERT_GT(views.size(), 10u);
  const ProgressView* before = nullptr;
  for (const ProgressView& v : views) {
    w->ShowProgress(v);
    const ProgressLine line = LineOf(v, before);
    before = &v;
    ASSERT_TRUE(line.status || label->text().toStdString() == v.status);
    if (line.status) {
      EXPECT_EQ(label->text().toStdString(), *line.status);
    }
    ASSERT_TRUE(line.done && line.total);
    EXPECT_FLOAT_EQ(w->progressBar()->fraction(), static_cast<float>(*line.done) / static_cast<float>(*line.total));
    EXPECT_EQ(line.secondsLeft.value_or(-1), v.secondsLeft);
    // The text line's percent is the bar's, truncated.
    EXPECT_EQ(ProgressText(v).substr(0, 4), QString::asprintf("%3d%%", static_cast<int>(v.fraction * 100)).toStdString());
  }
  EXPECT_NE(label->text().toStdString().find("Mb/s)"), std::string::npos);
}

}  // namespace
}  // namespace kilnar
