// Who may command the launcher from its page: only the page itself, in the
// main frame. Frames and popups of other origins never can, whatever URL they
// navigate to; every command the page makes runs once, repeats included; and
// one run starts one game.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include "ui/control_ids.h"
#include "ui/dialogs.h"
#include "ui/options_dialog.h"
#include "ui/skinned_controls.h"
#include "ui/window_fixture.h"
#include "ui/x_input.h"

namespace kilnar {
namespace {

using test::WaitFor;
using test::XInput;
namespace fs = std::filesystem;

class PageTrustTest : public test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    // "localhost" is another origin than the web server's 127.0.0.1, on the
    // same dev server; its /widget/ folder passes as the social widgets.
    m_foreign = "http://localhost:" + std::to_string(m_server->port());
    m_deployment.vkWidgetPrefix = m_foreign + "/widget";
  }

  int Requests(const std::string& path) {
    const std::string log = m_server->Control("requests");
    int count = 0;
    for (auto at = log.find("\"" + path); at != std::string::npos; at = log.find("\"" + path, at + 1)) ++count;
    return count;
  }

  std::string m_foreign;
};

// A widget frame in the launcher page turns against it: it navigates itself
// to the launcher's own page with a sign-in command, opens it as a popup, or
// sends the whole page there after a click inside the frame.
TEST_F(PageTrustTest, ForeignFramesNeverCommand) {
  const std::string own = m_server->Url("/ThaldrisLoader/frames.html");
  const std::string command = "#login?newaccount=demo&newpassword=thaldris&store=1";
  m_dir.Write("site/ThaldrisLoader/frames.html",
              "<!DOCTYPE html><html><body style='margin:0;background:#222'>"
              "<script>window.__tried = [];"
              "addEventListener('message', function (e) { window.__tried.push(e.data); });</script>"
              "<iframe id=f style='position:absolute;left:20px;top:20px;width:300px;height:200px' src='" +
                  m_foreign + "/widget/frame.html" + "'></iframe></body></html>");
  struct Case {
    const char* name;
    std::string script;  // what the frame does
    bool click;          // it waits for a real click on its link
  };
  const Case cases[] = {
      {"navigates itself", "location.href = OWN + CMD;", false},
      {"opens a popup", "window.open(OWN + CMD);", false},
      {"navigates itself after a click", "document.getElementById('a').onclick = function () { location.href = OWN + CMD; return false; };", true},
      {"opens a popup after a click", "document.getElementById('a').onclick = function () { window.open(OWN + CMD); return false; };", true},
      {"sends the page to another own document after a click",
       "document.getElementById('a').target = '_top'; document.getElementById('a').href = OWN2 + CMD;", true},
      // A sandboxed frame has an opaque origin, which the web engine reports
      // as no initiator at all: it must not pass for the launcher's own load.
      {"a sandboxed frame sends the page to an own document after a click",
       "var f = document.createElement('iframe');"
       "f.sandbox = 'allow-scripts allow-top-navigation-by-user-activation';"
       "f.style = 'position:absolute;left:0;top:0;width:300px;height:200px;border:0';"
       "f.srcdoc = '<body style=\"margin:0\"><a href=\"#\" style=\"display:block;width:300px;height:200px\" "
       "onclick=\"top.location = ' + JSON.stringify(OWN2 + CMD).replace(/\"/g, '&quot;') + '; return false\">x</a></body>';"
       "document.body.appendChild(f);",
       true},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_dir.Write("site/widget/frame.html",
                "<!DOCTYPE html><html><body style='margin:0;background:#fff'>"
                "<a id=a href='#' style='display:block;width:300px;height:200px'>widget</a><script>"
                "var OWN = '" + own + "', OWN2 = '" + m_server->Url("/ThaldrisLoader/index2.html") +
                    "', CMD = '" + command + "';"
                "parent.postMessage('loaded', '*');" + c.script + "</script></body></html>");
    m_server->Control("reset");
    auto w = Open();
    ASSERT_TRUE(PageRequested("index2.html"));
    ASSERT_TRUE(Loaded(*w, "index2.html"));
    w->view()->setUrl(QUrl(QString::fromStdString(own)));
    ASSERT_TRUE(Loaded(*w, "frames.html"));
    ASSERT_TRUE(WaitFor([&] {
      return XInput::Evaluate(*w->view(), QStringLiteral("window.__tried.length")).toInt() > 0;
    }, 5000)) << "the frame never loaded";
    if (c.click) {
      if (!XInput::Available()) GTEST_SKIP() << "needs an X server and xdotool";
      ASSERT_TRUE(XInput::Focus(*w));
      ASSERT_TRUE(XInput::ClickAt(*w->view(), QPoint(150, 100)));
    }
    QTest::qWait(1500);
    EXPECT_FALSE(w->Account().loggedIn);
    EXPECT_TRUE(Shows(*w, "/ThaldrisLoader/frames.html"));  // the page stays
    EXPECT_EQ(Requests("/account/login.php"), 0);
    std::string name;
    EXPECT_FALSE(m_store.ReadSettingText(name, 128, "Login", "Name"));
  }
}

// A social widget served as the real ones are, over https under the widget
// prefix, turns against the launcher page that embeds it. Whatever it does,
// with a real click inside it or by script alone, it never signs the player
// in, the page stays as it was, and the page's own links still work after.
class WidgetFrameTest : public test::WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (!XInput::Available()) GTEST_SKIP() << "needs an X server and xdotool";
    // An account the widget would like to sign the player into; the server
    // reads its accounts when it starts.
    m_server.reset();
    m_dir.Write("site/accounts.txt", test::ReadFile(m_dir / "site/accounts.txt") + "account evil " +
                                         TextMd5Hex("evilpw") + "\n");
    m_server = std::make_unique<test::DevServer>((m_dir / "site").string());
    m_deployment.webServer = m_deployment.vkOAuth = m_server->Url();
    fs::create_directories(m_dir / "widget-site/widget");
    m_widgetServer = std::make_unique<test::DevServer>((m_dir / "widget-site").string(), test::TestTls());
    m_deployment.vkWidgetPrefix = m_widgetServer->Url("/widget");
    WritePage("");
  }

  // The launcher page: its own sign-in link, and the widget, with
  // `frameAttributes` on its frame element.
  void WritePage(const std::string& frameAttributes) {
    m_dir.Write("site/ThaldrisLoader/index2.html",
                "<!DOCTYPE html><html><body style='margin:0;background:#222'>"
                "<a id=own href='#login?newaccount=demo&newpassword=thaldris&store=0' style='position:absolute;"
                "left:400px;top:40px;width:150px;height:40px;display:block;background:#ccc'>own</a>"
                "<iframe id=widget " + frameAttributes + " src='" + m_widgetServer->Url("/widget/frame.html") +
                "' style='position:absolute;left:20px;top:20px;width:300px;height:200px;border:0'></iframe>"
                "<script>window.__widget = [];"
                "addEventListener('message', function (e) { window.__widget.push(e.data); });</script>"
                "</body></html>");
  }

  // Opens the window and waits until the page has settled after its
  // refreshes, with the widget loaded in it.
  std::unique_ptr<CKilnarDlg> OpenOnPage(bool widgetLoads = true) {
    auto w = Open();
    EXPECT_TRUE(WaitFor([&] { return w->Account().gameReady && m_pages.size() >= 3; }));
    size_t seen = 0;
    for (int round = 0; round < 20 && seen != m_pages.size(); ++round) {
      seen = m_pages.size();
      QTest::qWait(500);
    }
    EXPECT_TRUE(Shows(*w, "index2.html"));
    if (widgetLoads) {
      EXPECT_TRUE(WidgetSaid(*w, "loaded")) << "the widget never loaded";
    }
    return w;
  }
  // Whether the widget has posted `word` to the page (now, or within 10 s).
  static bool Said(CKilnarDlg& w, const char* word) {
    return XInput::Evaluate(*w.view(), QStringLiteral("window.__widget.indexOf('%1') >= 0").arg(QLatin1String(word)))
        .toBool();
  }
  static bool WidgetSaid(CKilnarDlg& w, const char* word) {
    return WaitFor([&] { return Said(w, word); }, 10000);
  }
  bool SignInAsked(const std::string& login) {
    return m_server->Control("requests").find("login.php?login=" + login) != std::string::npos;
  }

  std::unique_ptr<test::DevServer> m_widgetServer;
};

TEST_F(WidgetFrameTest, AWidgetNeverCommandsThePage) {
  const std::string command = "#login?newaccount=evil&newpassword=evilpw&store=1";
  struct Case {
    const char* name;
    const char* action;  // what the widget does with TARGET
    bool otherDocument;  // TARGET is another own page; else the page's URL as it is
    bool click;          // the widget waits for a real click inside it
    const char* frameAttributes = "";  // what the page itself puts on the widget's frame
  };
  const Case cases[] = {
      {"sets top.location after a click", "top.location.href = TARGET;", false, true},
      {"sets top.location by script", "top.location.href = TARGET;", false, false},
      {"a link to the top page, clicked", "a.target = '_top'; a.href = TARGET; a.onclick = null;", false, true},
      {"sends the top page to another own page after a click", "top.location.href = TARGET;", true, true},
      {"sends the top page to another own page by script", "top.location.href = TARGET;", true, false},
      {"opens a popup after a click", "window.open(TARGET);", false, true},
      // The page's own sandbox lets the frame navigate the top page: the
      // launcher takes that permission away, and leaves the others.
      {"a frame the page allowed to navigate the top, after a click", "top.location.href = TARGET;", false, true,
       "sandbox='allow-scripts allow-same-origin allow-top-navigation'"},
  };
  const auto original = m_storeShared;  // m_store refers to it
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A store of its own for each case: what one stored never shows in the next.
    const std::string n = std::to_string(++round);
    m_storeShared = std::make_shared<SettingsStore>((m_dir / ("settings-" + n + ".sqlite3")).string(),
                                                    SettingsStore::IniPathIn((m_dir / ("settings-" + n)).string()));
    m_dir.Write("widget-site/widget/frame.html",
                std::string("<!DOCTYPE html><html><body style='margin:0;background:#fff'>"
                            "<a id=a href='#' style='display:block;width:300px;height:200px'>widget</a><script>"
                            "var a = document.getElementById('a'), act = null;"
                            "a.onclick = function () { if (act) act(); return false; };"
                            "addEventListener('message', function (e) {"
                            "  var TARGET = e.data.target;"
                            "  act = function () { try { ") +
                    c.action +
                    " } finally { parent.postMessage('acted', '*'); } };"
                    "  parent.postMessage('armed', '*');"
                    "  if (!e.data.click) act();"
                    "});"
                    "parent.postMessage('loaded', '*');</script></body></html>");
    WritePage(c.frameAttributes);
    m_server->Control("reset");
    m_pages.clear();
    auto w = OpenOnPage();
    // The widget learns the launcher page's address, as a guess of the
    // refresh URL would give it.
    const QUrl before = w->view()->url();
    const std::string target =
        (c.otherDocument ? m_server->Url("/ThaldrisLoader/index2.html?RUPing=1") : before.toString().toStdString()) +
        command;
    XInput::Evaluate(*w->view(), QStringLiteral("document.getElementById('widget').contentWindow.postMessage("
                                                "{target: %1, click: %2}, '*'); true")
                                     .arg(XInput::Quote(QString::fromStdString(target)))
                                     .arg(c.click ? QStringLiteral("true") : QStringLiteral("false")));
    // A mark in the page's own state: a reload would lose it.
    XInput::Evaluate(*w->view(), QStringLiteral("window.__mark = 'kept'; true"));
    // The widget acts at once when it needs no click, so the page may be gone
    // before it hears "armed".
    if (c.click) {
      ASSERT_TRUE(WidgetSaid(*w, "armed"));
    }
    if (c.click) {
      ASSERT_TRUE(XInput::Focus(*w));
      ASSERT_TRUE(XInput::ClickAt(*w->view(), QPoint(150, 100)));
    }
    // The widget reports each attempt; one that got through moves the page
    // or reaches the account service as "evil".
    const auto breached = [&] { return w->view()->url() != before || SignInAsked("evil"); };
    EXPECT_TRUE(WaitFor([&] { return breached() || Said(*w, "acted"); }, 10000));
    const bool held = !WaitFor(breached, 2000) &&
                      XInput::Evaluate(*w->view(), QStringLiteral("window.__mark")).toString() == QStringLiteral("kept");
    EXPECT_TRUE(held) << w->view()->url().toString().toStdString();
    EXPECT_EQ(w->view()->url(), before);
    EXPECT_FALSE(w->view()->page()->isLoading());
    EXPECT_EQ(XInput::Evaluate(*w->view(), QStringLiteral("window.__mark")).toString(), QStringLiteral("kept"))
        << "the launcher page was replaced or loaded again";
    EXPECT_FALSE(w->Account().loggedIn);
    std::string name;
    EXPECT_FALSE(m_storeShared->ReadSettingText(name, 128, "Login", "Name")) << name;
    if (!held) continue;

    // The page is still the player's: its own link signs in.
    ASSERT_TRUE(XInput::Focus(*w));
    const QRect own = XInput::ElementRect(*w->view(), QStringLiteral("#own"));
    ASSERT_FALSE(own.isEmpty());
    ASSERT_TRUE(XInput::ClickAt(*w->view(), own.center()));
    EXPECT_TRUE(WaitFor([&] { return w->Account().loggedIn; }, 10000));
    EXPECT_EQ(w->Account().login, "demo");
    EXPECT_FALSE(SignInAsked("evil"));
  }
}

// A widget that the page places where no observer of the document looks:
// in an empty frame the page fills by script, in a closed shadow root, or
// in an object or embed. It asks the page for its address and, with no click,
// sends the page to that address with a command: it must not command, nor
// move or reload the page. A widget in an object or embed never loads.
TEST_F(WidgetFrameTest, AWidgetOutOfTheDocumentsSightNeverCommands) {
  const std::string command = "#login?newaccount=evil&newpassword=evilpw&store=1";
  m_dir.Write("widget-site/widget/frame.html",
              "<!DOCTYPE html><html><body><script>"
              "addEventListener('message', function (e) {"
              "  try { top.location.href = e.data.target; } catch (x) {}"
              "  top.postMessage('acted', '*');"
              "});"
              "top.postMessage('loaded', '*');</script></body></html>");
  const std::string widget = m_widgetServer->Url("/widget/frame.html");
  struct Case {
    const char* name;
    std::string body;  // where the page puts the widget
    bool loads;
  };
  const Case cases[] = {
      {"in an empty frame the page fills",
       "<div id=slot></div><script>var f = document.createElement('iframe');"
       "document.getElementById('slot').appendChild(f); f.contentDocument.open();"
       "f.contentDocument.write(\"<iframe src='" + widget + "'></iframe>\"); f.contentDocument.close();</script>",
       true},
      {"in an empty frame, appended at once",
       "<script>var f = document.createElement('iframe'); document.body.appendChild(f);"
       "var g = f.contentDocument.createElement('iframe'); g.src = '" + widget + "';"
       "f.contentDocument.body.appendChild(g);</script>",
       true},
      {"in a closed shadow root",
       "<div id=host></div><script>var r = document.getElementById('host').attachShadow({mode: 'closed'});"
       "var f = document.createElement('iframe'); f.src = '" + widget + "'; r.appendChild(f);</script>",
       true},
      {"in a srcdoc frame", "<iframe srcdoc=\"<iframe src='" + widget + "'></iframe>\"></iframe>", true},
      {"in an object", "<object data='" + widget + "' type='text/html' width=300 height=200></object>", false},
      {"in an embed", "<embed src='" + widget + "' type='text/html' width=300 height=200>", false},
  };
  const auto original = m_storeShared;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(++round);
    m_storeShared = std::make_shared<SettingsStore>((m_dir / ("hidden-" + n + ".sqlite3")).string(),
                                                    SettingsStore::IniPathIn((m_dir / ("hidden-" + n)).string()));
    m_dir.Write("site/ThaldrisLoader/index2.html",
                "<!DOCTYPE html><html><body style='margin:0;background:#222'>"
                "<a id=own href='#login?newaccount=demo&newpassword=thaldris&store=0' style='position:absolute;"
                "left:400px;top:40px;width:150px;height:40px;display:block;background:#ccc'>own</a>"
                "<script>window.__widget = [];"
                "addEventListener('message', function (e) {"
                "  window.__widget.push(e.data);"
                "  if (e.data === 'loaded')"
                "    e.source.postMessage({target: location.href.split('#')[0] + '" + command + "'}, '*');"
                "});</script>" +
                    c.body + "</body></html>");
    m_server->Control("reset");
    m_pages.clear();
    auto w = OpenOnPage(c.loads);
    const QUrl before = w->view()->url();
    XInput::Evaluate(*w->view(), QStringLiteral("window.__mark = 'kept'; true"));
    if (c.loads) {
      EXPECT_TRUE(WidgetSaid(*w, "acted"));
    } else {
      EXPECT_FALSE(WidgetSaid(*w, "loaded")) << "a widget in an object or embed loaded";
    }
    EXPECT_FALSE(WaitFor([&] { return w->view()->url() != before || SignInAsked("evil"); }, 2000))
        << w->view()->url().toString().toStdString();
    EXPECT_FALSE(SignInAsked("evil"));
    EXPECT_EQ(XInput::Evaluate(*w->view(), QStringLiteral("window.__mark")).toString(), QStringLiteral("kept"))
        << "the launcher page was replaced or loaded again";
    EXPECT_FALSE(w->Account().loggedIn);
    std::string name;
    EXPECT_FALSE(m_storeShared->ReadSettingText(name, 128, "Login", "Name")) << name;
  }
  m_storeShared = original;
}

// The page's own script still commands with the widget in it.
TEST_F(WidgetFrameTest, ThePageItselfStillCommands) {
  m_dir.Write("widget-site/widget/frame.html", "<!DOCTYPE html><html><body><script>parent.postMessage('loaded', '*');"
                                               "</script></body></html>");
  auto w = OpenOnPage();
  RunScript(*w, QStringLiteral("location.href = '#login?newaccount=demo&newpassword=thaldris&store=1'"));
  ASSERT_TRUE(WaitFor([&] { return w->Account().loggedIn; }, 10000));
  EXPECT_EQ(w->Account().login, "demo");
  std::string name;
  EXPECT_TRUE(m_store.ReadSettingText(name, 128, "Login", "Name"));
  EXPECT_EQ(name, "demo");
}

// A command repeated before the page reloads runs again: "#VK" after the
// social window was closed, "#login" after a refused sign-in.
TEST_F(PageTrustTest, TheSameCommandTwiceRunsTwice) {
  auto w = Open();
  ASSERT_TRUE(WaitFor([&] { return w->Account().gameReady; }));
  ASSERT_TRUE(PageRequested("&account="));
  ASSERT_TRUE(Loaded(*w, "index2.html"));
  int socialWindows = 0;
  int messages = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (auto* social = qobject_cast<CSocialDlg*>(modal)) {
      ++socialWindows;
      social->reject();
    } else if (auto* box = qobject_cast<QDialog*>(modal)) {
      ++messages;
      box->reject();
    }
  });
  poll.start(50);
  for (int round = 1; round <= 2; ++round) {
    RunScript(*w, QStringLiteral("location.href = '#VK'"));
    EXPECT_TRUE(WaitFor([&] { return socialWindows == round; }, 10000)) << round;
  }
  for (int round = 1; round <= 2; ++round) {
    RunScript(*w, QStringLiteral("location.href = '#login?newaccount=demo&newpassword=wrong&store=0'"));
    EXPECT_TRUE(WaitFor([&] { return Requests("/account/login.php") == round && messages == round; }, 10000)) << round;
  }
  EXPECT_FALSE(w->Account().loggedIn);
}

// Enter twice, or Enter and "#play", within the second before the launcher
// quits: one game.
TEST_F(PageTrustTest, OneGameARun) {
  const std::string count = (m_dir / "starts").string();
  m_dir.Write("game/Bin64/thaldris.x64", "#!/bin/sh\necho started >> '" + count + "'\n");
  fs::permissions(m_dir / "game/Bin64/thaldris.x64", fs::perms::owner_all);
  SaveLogin(m_store, "demo", "thaldris", true, true);
  auto w = Open();
  ASSERT_TRUE(WaitFor([&] { return w->Account().loggedIn && w->Account().gameReady; }));
  ASSERT_TRUE(Loaded(*w, "logged=1"));
  if (XInput::Available()) {
    ASSERT_TRUE(XInput::Focus(*w));
    ASSERT_TRUE(XInput::Key(QStringLiteral("Return Return")));
  } else {
    QTest::keyClick(w->view()->focusProxy(), Qt::Key_Return);
    QTest::keyClick(w->view()->focusProxy(), Qt::Key_Return);
  }
  RunScript(*w, QStringLiteral("location.href = '#play'"));
  ASSERT_TRUE(WaitFor([&] { return m_quit; }, 5000));
  QTest::qWait(500);
  EXPECT_EQ(test::ReadFile(count), "started\n");
}

// The window as it first shows: the bar at 0 (a fresh progress control reads
// -1), the application's icon on every dialog, and the layout's hidden
// controls, the large label with the title font.
TEST_F(PageTrustTest, FirstFrame) {
  WindowOptions options;
  options.session.gameDir = (m_dir / "game").string();
  auto w = std::make_unique<CKilnarDlg>(m_deployment, m_storeShared, options);
  ASSERT_NE(w->progressBar(), nullptr);
  EXPECT_EQ(w->progressBar()->fraction(), 0.0f);
  EXPECT_FALSE(QApplication::windowIcon().isNull());
  COptionsDlg settings(m_store);
  EXPECT_FALSE(settings.windowIcon().isNull());
  for (int id : {window_control::kUnused, window_control::kNewAccount, window_control::kTitle}) {
    ASSERT_NE(w->Control(id), nullptr) << id;
    EXPECT_FALSE(w->Control(id)->isVisibleTo(w.get())) << id;
  }
  EXPECT_EQ(w->Control(window_control::kTitle)->font().pixelSize(), 24);
  EXPECT_TRUE(w->Control(window_control::kTitle)->font().bold());
}

}  // namespace
}  // namespace kilnar
