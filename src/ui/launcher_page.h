#pragma once
// The launcher page in its web view. Every navigation, of the page and of its
// frames, goes to the window's page-command handling first. Qt WebEngine asks
// acceptNavigationRequest for loads and link clicks, but a same-document
// navigation started by script (location.href = '#login?…') shows only as a
// URL change: both reach the handler, and one navigation is handled once.

#include <QWebEnginePage>

#include <functional>

namespace kilnar {

class LauncherPage : public QWebEnginePage {
  Q_OBJECT

 public:
  // Returns true when the navigation may go on in the view.
  using Handler = std::function<bool(const QUrl& url, bool mainFrame)>;
  LauncherPage(QWebEngineProfile* profile, Handler handler, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

 private:
  void OnUrlChanged(const QUrl& url);

  Handler m_handler;
  QString m_lastHandled;  // the URL acceptNavigationRequest saw last
};

}  // namespace kilnar
