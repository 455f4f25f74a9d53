// The launcher's own page while the launcher page cannot load: the server
// down, or answering with a server error. The player sees our page, in the
// skin's look and in Russian, not the browser's error page; it counts down
// and tries again, "Повторить" tries at once, the launcher page takes its
// place when the server is back, and nothing on it commands the launcher.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWebEngineScript>
#include <QWebEngineSettings>

#include <filesystem>

#include "account/saved_login.h"
#include "ui/control_ids.h"
#include "ui/offline_page.h"
#include "ui/options_dialog.h"
#include "ui/window_fixture.h"
#include "ui/x_input.h"

namespace kilnar {
namespace {

using test::WaitFor;
using test::XInput;
namespace fs = std::filesystem;

class OfflinePageTest : public test::WindowTest {
 protected:
  // The offline page has no script of its own: the test reads it from the
  // application's world.
  static QVariant Evaluate(QWebEngineView& view, const QString& script) {
    auto result = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    view.page()->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                               [result](const QVariant& v) { *result = {true, v}; });
    WaitFor([&] { return result->first; }, 5000);
    return result->second;
  }
  static QString Text(QWebEngineView& view) {
    auto text = std::make_shared<std::pair<bool, QString>>(false, QString());
    view.page()->toPlainText([text](const QString& t) { *text = {true, t}; });
    WaitFor([&] { return text->first; }, 5000);
    return text->second;
  }
  // Our page shows, over the launcher page, saying `words`.
  static bool ShowsOffline(CKilnarDlg& w, const QString& words) {
    return WaitFor([&] {
      OfflinePage* offline = w.offlinePage();
      return offline->Showing() && offline->view() != nullptr && offline->view()->isVisible() &&
             !offline->view()->page()->isLoading() && Text(*offline->view()).contains(words);
    });
  }
  // What the player sees in the middle of the window is our page, not the
  // launcher view beneath it (which holds the browser's error page).
  static bool OfflineOnTop(CKilnarDlg& w) {
    QWidget* at = w.childAt(w.rect().center());
    QWebEngineView* offline = w.offlinePage()->view();
    return at != nullptr && offline != nullptr && (at == offline || offline->isAncestorOf(at));
  }
  static QRect RetryRect(QWebEngineView& view) {
    const QVariantList l =
        Evaluate(view, QStringLiteral("(function(){var b=document.getElementById('retry').getBoundingClientRect();"
                                      "return [b.left,b.top,b.width,b.height];})()"))
            .toList();
    if (l.size() != 4) return {};
    return QRect(qRound(l[0].toDouble()), qRound(l[1].toDouble()), qRound(l[2].toDouble()), qRound(l[3].toDouble()));
  }
  // Requests for the launcher's pages (not their style sheet).
  int PageRequests() {
    int count = 0;
    for (const auto& r : m_server->Requests())
      if (r.path.rfind("/ThaldrisLoader/", 0) == 0 && r.path.find(".html") != std::string::npos) ++count;
    return count;
  }
  // Waits until no launcher page has been asked for during 1.5 s.
  void Settle() {
    int seen = -1;
    for (int round = 0; round < 20 && seen != PageRequests(); ++round) {
      seen = PageRequests();
      QTest::qWait(1500);
    }
  }
  void FailPages(int status) {
    for (const char* page : {"loading.html", "index2.html"})
      m_server->Control("fault?path=/ThaldrisLoader/" + std::string(page) + "&status=" + std::to_string(status));
  }
  void HealPages() {
    for (const char* page : {"loading.html", "index2.html"}) m_server->Control("fault?path=/ThaldrisLoader/" + std::string(page));
  }
};

// The web server is down when the launcher starts, and comes back: our page,
// counting down and trying again, with the title buttons and the settings
// dialog still working; then the launcher page by itself.
TEST_F(OfflinePageTest, ServerDownThenBack) {
  if (!XInput::Available()) GTEST_SKIP() << "needs an X server and xdotool";
  const int port = m_server->port();
  m_server.reset();  // nothing listens on the web server's port now
  WindowOptions options;
  options.offlineRetryPauseMs = 1000;
  auto w = Open(options);
  ASSERT_TRUE(ShowsOffline(*w, QStringLiteral("Нет соединения с сервером игры")));
  EXPECT_EQ(w->offlinePage()->reason(), OfflineReason::NoConnection);
  EXPECT_TRUE(OfflineOnTop(*w));
  test::Screenshot(*w, QStringLiteral("offline-page.png"));
  // It counts down, or is trying again: never the browser's words.
  const QString text = Text(*w->offlinePage()->view());
  EXPECT_TRUE(text.contains(QStringLiteral("Повторная попытка через")) || text.contains(QStringLiteral("Подключение")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Повторить")));
  EXPECT_FALSE(text.contains(QStringLiteral("This site"))) << text.toStdString();
  // It tries again by itself: the request for the page is made again.
  const size_t asked = m_pages.size();
  EXPECT_TRUE(WaitFor([&] { return m_pages.size() > asked; }, 5000));

  // The settings button over our page opens the settings dialog.
  ASSERT_TRUE(XInput::Focus(*w));
  QWidget* settings = w->Control(window_control::kSettings);
  ASSERT_NE(settings, nullptr);
  bool opened = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (w->optionsDialog() == nullptr) return;
    opened = true;
    w->optionsDialog()->reject();
  });
  poll.start(50);
  ASSERT_TRUE(XInput::ClickAt(*settings, settings->rect().center()));
  EXPECT_TRUE(WaitFor([&] { return opened; }, 8000));
  poll.stop();

  // The server comes back on its port: the launcher page replaces ours
  // without the player doing anything.
  m_server = std::make_unique<test::DevServer>((m_dir / "site").string(), "", port);
  ASSERT_TRUE(WaitFor([&] { return !w->offlinePage()->Showing(); }, 15000));
  EXPECT_FALSE(w->offlinePage()->view()->isVisible());
  EXPECT_TRUE(Shows(*w, "/ThaldrisLoader/"));
  EXPECT_FALSE(OfflineOnTop(*w));

  // The close button still closes.
  QWidget* close = w->Control(window_control::kClose);
  ASSERT_TRUE(XInput::ClickAt(*close, close->rect().center()));
  EXPECT_TRUE(WaitFor([&] { return m_quit; }, 5000));
}

// The web server's certificate is not one the player's system trusts: our
// page says the secure connection failed, and the launcher page is not shown.
TEST_F(OfflinePageTest, UntrustedCertificate) {
  const test::DevServerTls untrusted = test::MakeTestCertificates((m_dir / "untrusted-tls").string());
  m_server = std::make_unique<test::DevServer>((m_dir / "site").string(), untrusted);
  m_deployment.webServer = m_server->Url();
  WindowOptions options;
  options.offlineRetryPauseMs = 30000;
  auto w = Open(options);
  ASSERT_TRUE(ShowsOffline(*w, QStringLiteral("Защищённое соединение не установлено")));
  EXPECT_EQ(w->offlinePage()->reason(), OfflineReason::InsecureConnection);
  EXPECT_TRUE(OfflineOnTop(*w));
}

// The server answers the launcher's pages with a server error. The page says
// so; "Повторить", clicked, asks for the page again at once; once the server
// serves the page, "Повторить" brings the launcher page back.
TEST_F(OfflinePageTest, ServerErrorAndRetryNow) {
  if (!XInput::Available()) GTEST_SKIP() << "needs an X server and xdotool";
  FailPages(503);
  WindowOptions options;
  options.offlineRetryPauseMs = 30000;  // the longest wait: only the button tries again
  auto w = Open(options);
  ASSERT_TRUE(ShowsOffline(*w, QStringLiteral("Сервер игры временно недоступен")));
  EXPECT_EQ(w->offlinePage()->reason(), OfflineReason::ServerUnavailable);
  EXPECT_TRUE(OfflineOnTop(*w));
  // The window's own refreshes come and go; then nothing asks for a page.
  ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady; }));
  Settle();
  ASSERT_TRUE(ShowsOffline(*w, QStringLiteral("Повторная попытка через")));
  const std::optional<long long> left = w->offlinePage()->SecondsLeft();
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, 15);
  test::Screenshot(*w, QStringLiteral("offline-page-server-error.png"));

  // The window drags from our page's background, as from the launcher
  // page's.
  {
    QWebEngineView& view = *w->offlinePage()->view();
    const QPoint before = w->pos();
    ASSERT_TRUE(XInput::Focus(*w));
    ASSERT_TRUE(XInput::MoveTo(view, QPoint(60, view.height() - 60)));
    ASSERT_TRUE(XInput::Press());
    ASSERT_TRUE(XInput::MoveBy(100, 60));
    ASSERT_TRUE(XInput::Release());
    EXPECT_TRUE(WaitFor([&] { return w->pos() - before == QPoint(100, 60); }, 3000)) << "the window did not move";
    EXPECT_TRUE(w->offlinePage()->Showing());
  }

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 2) HealPages();
    QWebEngineView& view = *w->offlinePage()->view();
    const QRect retry = RetryRect(view);
    ASSERT_FALSE(retry.isEmpty());
    const int before = PageRequests();
    ASSERT_TRUE(XInput::Focus(*w));
    ASSERT_TRUE(XInput::ClickAt(view, retry.center()));
    EXPECT_TRUE(WaitFor([&] { return PageRequests() > before; }, 5000)) << "Повторить asked for nothing";
    if (round == 1) {
      // Still failing: our page again, counting down from a fresh wait.
      ASSERT_TRUE(ShowsOffline(*w, QStringLiteral("Повторная попытка через")));
      EXPECT_TRUE(w->offlinePage()->Showing());
    }
  }
  ASSERT_TRUE(WaitFor([&] { return !w->offlinePage()->Showing(); }, 10000));
  EXPECT_TRUE(Shows(*w, "/ThaldrisLoader/"));
}

// Our page is not the server's: a page command from it, by a link or a
// script, a fragment or a navigation to the launcher page itself, does
// nothing, and the page stays where it is. The player is signed in and the
// game ready, so a "#play" that got through would start the game.
TEST_F(OfflinePageTest, CommandsFromOurPageDoNothing) {
  FailPages(500);
  SaveLogin(m_store, "demo", "thaldris", true, true);
  WindowOptions options;
  options.offlineRetryPauseMs = 30000;
  auto w = Open(options);
  ASSERT_TRUE(WaitFor([&] { return w->Account().loggedIn && w->Account().gameReady; }));
  Settle();
  ASSERT_TRUE(ShowsOffline(*w, QStringLiteral("Сервер игры временно недоступен")));
  QWebEngineView& view = *w->offlinePage()->view();
  const QUrl base = view.url();
  const QString own = QString::fromStdString(m_server->Url("/ThaldrisLoader/index2.html"));
  const QString tries[] = {
      QStringLiteral("location.href = '#play'"),
      QStringLiteral("location.href = '%1#play'").arg(own),
      QStringLiteral("location.href = '%1#login?newaccount=demo&newpassword=thaldris&store=1'").arg(own),
      QStringLiteral("var a = document.createElement('a'); a.href = '%1#play'; document.body.appendChild(a); a.click()")
          .arg(own),
      QStringLiteral("window.open('%1#play')").arg(own),
  };
  const int before = PageRequests();
  for (const QString& script : tries) {
    SCOPED_TRACE(script.toStdString());
    Evaluate(view, script + QStringLiteral("; true"));
    QTest::qWait(700);
    EXPECT_FALSE(fs::exists(m_record)) << "the game started";
    EXPECT_FALSE(m_quit);
    EXPECT_TRUE(w->offlinePage()->Showing());
    EXPECT_TRUE(view.url().matches(base, QUrl::RemoveFragment)) << view.url().toString().toStdString();
  }
  EXPECT_EQ(PageRequests(), before) << "our page navigated to the web server";
  // The page scripts of ours are off: nothing the page itself holds runs.
  EXPECT_FALSE(view.page()->settings()->testAttribute(QWebEngineSettings::JavascriptEnabled));
}

}  // namespace
}  // namespace kilnar
