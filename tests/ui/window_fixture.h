#pragma once
// The launcher window for real: a real page from the dev server, in a real
// web view, under Xvfb. The fixture every window test starts from.

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QWebEnginePage>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/saved_login.h"
#include "crypto/digest.h"
#include "support/dev_server.h"
#include "support/site.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"
#include "ui/main_window.h"

namespace kilnar::test {

namespace fs = std::filesystem;

// Runs the event loop until `done` holds or `ms` pass.
inline bool WaitFor(const std::function<bool()>& done, int ms = 15000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QTest::qWait(20);
  }
  return true;
}

inline void Screenshot(QWidget& widget, const QString& name) {
  QDir().mkpath(QStringLiteral(KILNAR_TEST_ARTIFACTS));
  widget.grab().save(QStringLiteral(KILNAR_TEST_ARTIFACTS "/") + name);
}

// The https certificate the window tests' web engine trusts (window_main.cpp
// made it, and a private NSS database that trusts its CA).
inline DevServerTls TestTls() {
  const char* dir = std::getenv("KILNAR_TEST_TLS_DIR");
  const std::string d = dir == nullptr ? std::string() : dir;
  return DevServerTls{d + "/server.pem", d + "/server.key", d + "/ca.pem"};
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir.Write("machine-id", "0123abcd456789ef0123456789abcdef\n");
    setenv("KILNAR_MACHINE_ID_FILE", (m_dir / "machine-id").c_str(), 1);
    m_dir.Write("site/accounts.txt", "account demo " + TextMd5Hex("thaldris") + "\naccount player@thaldris.example " +
                                         TextMd5Hex("x") + "\n");
    test::Site site(m_dir / "site");
    site.Write("Kilnar.ver", "1.0.0.1");
    site.Write("Thaldris.ver", "0.1.0053\n");
    // An up-to-date game, its skin and a stub game that records how it started.
    m_dir.Write("game/Data/game.ver", "0.1.0053\n");
    fs::create_directories(m_dir / "game/Data/Kilnar");
    for (const char* skin : {"btn.gif", "btn_done.gif", "Kilnar.png"})
      fs::copy_file(fs::path(test::SourceDir()) / "resources/skin" / skin, m_dir / "game/Data/Kilnar" / skin);
    m_record = (m_dir / "game-started").string();
    m_dir.Write("game/Bin64/thaldris.x64",
                "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > '" + m_record + "'\n");
    fs::permissions(m_dir / "game/Bin64/thaldris.x64", fs::perms::owner_all);
    m_server = std::make_unique<test::DevServer>((m_dir / "site").string());
    m_deployment.webServer = m_server->Url();
    m_deployment.forumServer = "http://forum.thaldris.example";
    m_deployment.gameServer = "127.0.0.1";
    m_deployment.vkOAuth = m_server->Url();
    m_deployment.vkAppId = "1000000";
    m_deployment.vkWidgetPrefix = "https://vk.com/widget";
    m_deployment.codepage = "windows-1251";
  }
  void TearDown() override { unsetenv("KILNAR_MACHINE_ID_FILE"); }

  std::unique_ptr<CKilnarDlg> Open(WindowOptions options = {}) {
    options.session.gameDir = (m_dir / "game").string();
    options.openExternal = [this](const std::string& url) { m_opened.push_back(url); };
    auto window = std::make_unique<CKilnarDlg>(m_deployment, m_storeShared, options);
    QObject::connect(window.get(), &CKilnarDlg::pageRequested, [this](const QString& url) {
      m_pages.push_back(url.toStdString());
    });
    QObject::connect(window.get(), &CKilnarDlg::quitRequested, [this] { m_quit = true; });
    window->show();
    window->Start();
    return window;
  }
  // Waits until a page at `part` finishes loading in the view.
  bool Loaded(CKilnarDlg& w, const std::string& part) {
    bool finished = false;
    auto c = QObject::connect(w.view()->page(), &QWebEnginePage::loadFinished, [&](bool) {
      finished = w.view()->url().toString().toStdString().find(part) != std::string::npos;
    });
    const bool ok = WaitFor([&] { return finished; });
    QObject::disconnect(c);
    return ok;
  }
  // Waits until the view shows a page at `part`, loaded; true at once when it
  // does already.
  bool Shows(CKilnarDlg& w, const std::string& part) {
    QWebEnginePage* page = w.view()->page();
    return WaitFor([&] { return page->url().toString().toStdString().find(part) != std::string::npos && !page->isLoading(); });
  }
  bool PageRequested(const std::string& part) {
    return WaitFor([&] {
      for (const auto& p : m_pages)
        if (p.find(part) != std::string::npos) return true;
      return false;
    });
  }
  void RunScript(CKilnarDlg& w, const QString& script) { w.view()->page()->runJavaScript(script); }

  test::TempDir m_dir;
  std::unique_ptr<test::DevServer> m_server;
  Deployment m_deployment;
  std::shared_ptr<SettingsStore> m_storeShared = std::make_shared<SettingsStore>(
      (m_dir / "settings.sqlite3").string(), SettingsStore::IniPathIn((m_dir / "game").string()));
  SettingsStore& m_store = *m_storeShared;
  std::string m_record;
  std::vector<std::string> m_pages;
  std::vector<std::string> m_opened;
  bool m_quit = false;
};

}  // namespace kilnar::test
