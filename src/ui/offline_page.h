#pragma once
// The launcher's own page over the launcher page while that page cannot be
// loaded (page/offline_page.h says when, and what it says). It counts down
// to the next try with the update's backoff (net/retry_policy.h: growing,
// drawn at random, capped), tries again by itself at zero, and at once on
// "Повторить"; it never stops trying while the window is open. The first
// launcher page that loads takes its place.
//
// It is not the web server's origin, and nothing on it may act as the
// launcher page: it lives in a web page and view of its own, on a profile of
// its own, so its navigations never reach the page commands. It is rendered
// from the launcher's resources with setHtml under a qrc: base, with
// JavaScript off; its one link, "Повторить", is a navigation to a fixed qrc:
// address that its page refuses and reports. Every other navigation from it
// is refused. The window updates its countdown in the application's script
// world with a number only.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>

#include <functional>
#include <optional>

#include "app/deployment.h"
#include "net/retry_policy.h"
#include "page/offline_page.h"

class QWebEngineProfile;
class QWebEngineView;
class QWidget;

namespace kilnar {

// The address of the page's "Повторить" link, and the page's base.
inline constexpr const char* kOfflinePageBase = "qrc:/offline/offline.html";
inline constexpr const char* kOfflineRetryAddress = "qrc:/offline/retry";

// The offline page's own web page: it loads only what the window gives it
// (setHtml), and turns a navigation to kOfflineRetryAddress into
// retryAsked().
class OfflineWebPage : public QWebEnginePage {
  Q_OBJECT

 public:
  using QWebEnginePage::QWebEnginePage;

 signals:
  void retryAsked();

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) override {}
};

// The longest one try may take before the page counts it as failed and
// counts down to the next: a server that accepts and never answers would
// otherwise hold the page on "connecting" for minutes.
inline constexpr long long kOfflineTryLimitMs = 20000;

class OfflinePage : public QObject {
  Q_OBJECT

 public:
  // `window`: the launcher window. `launcherView`: the view of the launcher
  // page, whose loads are watched and which this page's view covers (what
  // the window draws over it stays on top). `retry` loads a launcher
  // page again (the window's own navigation). `fixedPauseMs`: every wait is
  // this long (clamped to [0, kMaxRetryPauseMs]), for tests; otherwise the
  // backoff's.
  OfflinePage(QWidget* window, QWebEngineView* launcherView, Deployment deployment,
              std::function<void(const QUrl&)> retry, std::optional<long long> fixedPauseMs = std::nullopt);
  ~OfflinePage() override;

  bool Showing() const { return m_showing; }
  // Whether `widget` is this page's view, or in it, while it shows: the
  // window drags from its background as from the launcher page's.
  bool Covers(const QWidget* widget) const;
  // The page's view (null until it first shows).
  QWebEngineView* view() const { return m_view; }
  std::optional<OfflineReason> reason() const { return m_showing ? std::optional(m_reason) : std::nullopt; }
  // Seconds left before the next try; nothing while a try runs.
  std::optional<long long> SecondsLeft() const;
  // Tries the failed page again now ("Повторить"); nothing while a try runs.
  void RetryNow();

 signals:
  void shown();
  void hidden();

 private:
  void OnLoadingChanged(const QWebEngineLoadingInfo& info);
  void ShowFailure(OfflineReason reason, const QUrl& url);
  void Hide();
  void Tick();
  void Render();
  void ShowCountdown();
  void EnsureView();

  QWidget* m_window;
  QWebEngineView* m_launcherView;
  QWebEnginePage* m_launcherPage;
  Deployment m_deployment;
  std::function<void(const QUrl&)> m_retry;
  std::optional<long long> m_fixedPauseMs;

  QWebEngineProfile* m_profile = nullptr;
  OfflineWebPage* m_page = nullptr;
  QWebEngineView* m_view = nullptr;
  QTimer m_tick;
  RetryBackoff m_backoff;
  bool m_showing = false;
  bool m_trying = false;            // a try of ours is loading
  OfflineReason m_reason = OfflineReason::NoConnection;
  QUrl m_failed;                    // the launcher page to load again
  long long m_deadlineMs = 0;       // when the next try starts, or a running one is given up (m_clock)
  long long m_shownSeconds = -1;    // the number the page shows now
  QElapsedTimer m_clock;
};

}  // namespace kilnar
