#pragma once
// The launcher page in its web view. Every navigation, of the page and of its
// frames, goes to the window's page-command handling first, with who made it.
// Qt WebEngine asks acceptNavigationRequest for loads and link clicks, but a
// same-document navigation started by script (location.href = '#login?…')
// shows only as a URL change: both reach the handler, and one navigation is
// handled once. After a command the page's URL is put back without its
// fragment, so the page can issue the same command again.
//
// Neither path says which frame started a navigation, so no frame may
// navigate the page at all: the page's frames are sealed (ui/frame_seal.h),
// and its popups refused. A same-document change of the main frame's URL is
// thus always the page's own, or the launcher's.

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInterceptor>

#include <functional>

#include "app/deployment.h"

namespace kilnar {

struct PageNavigation {
  QUrl url;
  bool mainFrame = true;
  bool linkClick = false;
  QUrl document;  // the main frame's document when the navigation started
};

enum class PageVerdict {
  Load,     // the navigation goes on
  Cancel,   // it does not happen in the view
  Command,  // it goes on, and was a command: the URL is put back afterwards
};

class FrameRequestGuard;

class LauncherPage : public QWebEnginePage {
  Q_OBJECT

 public:
  using Handler = std::function<PageVerdict(const PageNavigation&)>;
  // `guard` filters the profile's frame requests; the page asks it which
  // main-frame loads it blocked.
  LauncherPage(QWebEngineProfile* profile, Handler handler, FrameRequestGuard* guard, QObject* parent = nullptr);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType type) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}

 private:
  void OnUrlChanged(const QUrl& url);
  void PutUrlBack();

  Handler m_handler;
  FrameRequestGuard* m_guard;
  QString m_lastHandled;        // the main-frame URL acceptNavigationRequest saw last
  bool m_lastWasCommand = false;
  QUrl m_document;              // the main frame's document, as its URL stands now
};

// Blocks frame requests that a foreign document aims at the game web
// server's origin (see FrameRequestAllowed). Install it on the page's profile.
// Qt WebEngine calls it on the GUI thread.
class FrameRequestGuard : public QWebEngineUrlRequestInterceptor {
  Q_OBJECT

 public:
  FrameRequestGuard(Deployment deployment, QObject* parent)
      : QWebEngineUrlRequestInterceptor(parent), m_deployment(std::move(deployment)) {}
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
  // What the guard saw of the last main-frame request for `url` (its
  // fragment aside): blocked, and started by a page of the web server.
  bool Blocked(const QUrl& url) const { return Matches(url) && m_lastBlocked; }
  bool StartedByOwnPage(const QUrl& url) const { return Matches(url) && m_lastFromOwnPage; }

 private:
  bool Matches(const QUrl& url) const { return url.matches(m_lastMainFrame, QUrl::RemoveFragment); }

  const Deployment m_deployment;
  QUrl m_lastMainFrame;
  bool m_lastBlocked = false;
  bool m_lastFromOwnPage = false;
};

}  // namespace kilnar
