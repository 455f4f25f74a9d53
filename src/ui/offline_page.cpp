#include "ui/offline_page.h"

#include <QFile>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>

#include <algorithm>

#include "page/page_commands.h"
#include "platform/trace.h"

namespace kilnar {
namespace {

LoadErrorDomain DomainOf(QWebEngineLoadingInfo::ErrorDomain domain) {
  switch (domain) {
    case QWebEngineLoadingInfo::NoErrorDomain: return LoadErrorDomain::None;
    case QWebEngineLoadingInfo::InternalErrorDomain: return LoadErrorDomain::Internal;
    case QWebEngineLoadingInfo::ConnectionErrorDomain: return LoadErrorDomain::Connection;
    case QWebEngineLoadingInfo::CertificateErrorDomain: return LoadErrorDomain::Certificate;
    case QWebEngineLoadingInfo::HttpErrorDomain: return LoadErrorDomain::Http;
    case QWebEngineLoadingInfo::FtpErrorDomain: return LoadErrorDomain::Ftp;
    case QWebEngineLoadingInfo::DnsErrorDomain: return LoadErrorDomain::Dns;
    case QWebEngineLoadingInfo::HttpStatusCodeDomain: return LoadErrorDomain::HttpStatus;
  }
  return LoadErrorDomain::Internal;
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

bool OfflineWebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (url.matches(QUrl(QString::fromLatin1(kOfflineRetryAddress)), QUrl::RemoveFragment | QUrl::RemoveQuery)) {
    if (isMainFrame) emit retryAsked();
    return false;
  }
  // Only the window's own setHtml: a typed load of the page's content. A
  // link, a form, a redirect or anything else goes nowhere, and no page
  // command is ever looked for here.
  const bool ours = isMainFrame && type == NavigationTypeTyped &&
                    (url.scheme() == QLatin1String("data") || url.scheme() == QLatin1String("qrc"));
  if (!ours) Trace("offline page: a navigation was refused");
  return ours;
}

OfflinePage::OfflinePage(QWidget* window, QWebEngineView* launcherView, Deployment deployment,
                         std::function<void(const QUrl&)> retry, std::optional<long long> fixedPauseMs)
    : QObject(window),
      m_window(window),
      m_launcherView(launcherView),
      m_launcherPage(launcherView->page()),
      m_deployment(std::move(deployment)),
      m_retry(std::move(retry)),
      m_fixedPauseMs(fixedPauseMs) {
  m_clock.start();
  m_tick.setInterval(200);
  connect(&m_tick, &QTimer::timeout, this, &OfflinePage::Tick);
  connect(m_launcherPage, &QWebEnginePage::loadingChanged, this, &OfflinePage::OnLoadingChanged);
}

OfflinePage::~OfflinePage() {
  // A web profile must outlive its pages.
  delete m_view;
  delete m_page;
  delete m_profile;
}

bool OfflinePage::Covers(const QWidget* widget) const {
  return m_showing && m_view != nullptr && widget != nullptr && (widget == m_view || m_view->isAncestorOf(widget));
}

std::optional<long long> OfflinePage::SecondsLeft() const {
  if (!m_showing || m_trying) return std::nullopt;
  return CountdownSeconds(m_deadlineMs - m_clock.elapsed());
}

void OfflinePage::OnLoadingChanged(const QWebEngineLoadingInfo& info) {
  const std::string url = info.url().toString().toStdString();
  if (!IsSameOrigin(url, m_deployment.webServer)) return;
  if (info.status() == QWebEngineLoadingInfo::LoadStartedStatus || info.status() == QWebEngineLoadingInfo::LoadStoppedStatus)
    return;
  const std::optional<OfflineReason> reason = OfflineReasonFor(DomainOf(info.errorDomain()), info.errorCode());
  if (reason) {
    Trace("offline page: the launcher page did not load (%d)", info.errorCode());
    ShowFailure(*reason, info.url());
    return;
  }
  if (info.status() == QWebEngineLoadingInfo::LoadSucceededStatus && !info.isErrorPage()) Hide();
}

void OfflinePage::ShowFailure(OfflineReason reason, const QUrl& url) {
  m_reason = reason;
  m_failed = url;
  m_trying = false;
  const long long pause =
      m_fixedPauseMs ? std::clamp(*m_fixedPauseMs, 0LL, kMaxRetryPauseMs) : m_backoff.NextPauseMs();
  m_deadlineMs = m_clock.elapsed() + pause;
  EnsureView();
  const bool appears = !m_showing;
  m_showing = true;
  Render();
  if (appears) {
    // Right above the launcher view, so whatever the window draws over that
    // view (the title buttons, the progress bar) stays over this one.
    m_view->setGeometry(m_launcherView->geometry());
    m_view->stackUnder(m_launcherView);
    m_launcherView->stackUnder(m_view);
    m_view->show();
    emit shown();
  }
  m_tick.start();
}

void OfflinePage::Hide() {
  m_backoff.Reset();
  m_tick.stop();
  m_trying = false;
  if (!m_showing) return;
  m_showing = false;
  if (m_view != nullptr) m_view->hide();
  Trace("offline page: the launcher page is back");
  emit hidden();
}

void OfflinePage::RetryNow() {
  if (!m_showing || m_trying) return;
  m_trying = true;
  // A try that hangs is given up after its own limit.
  m_deadlineMs = m_clock.elapsed() + kOfflineTryLimitMs;
  ShowCountdown();
  m_retry(m_failed);
}

void OfflinePage::Tick() {
  if (!m_showing) return;
  if (m_clock.elapsed() < m_deadlineMs) {
    ShowCountdown();
    return;
  }
  if (m_trying) {
    // The try never ended: count it as one more failure.
    ShowFailure(m_reason, m_failed);
    return;
  }
  RetryNow();
}

void OfflinePage::EnsureView() {
  if (m_view != nullptr) return;
  // A profile of its own, kept in memory: nothing of the launcher page's
  // (cookies, the frame guard) is shared with this page.
  m_profile = new QWebEngineProfile(this);
  m_page = new OfflineWebPage(m_profile, this);
  QWebEngineSettings* settings = m_page->settings();
  settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
  settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
  settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
  connect(m_page, &OfflineWebPage::retryAsked, this, &OfflinePage::RetryNow);
  m_view = new QWebEngineView(m_window);
  m_view->setPage(m_page);
  m_view->setContextMenuPolicy(Qt::NoContextMenu);
  m_view->hide();
}

void OfflinePage::Render() {
  QFile file(QStringLiteral(":/offline/offline.html"));
  std::string html;
  if (file.open(QIODevice::ReadOnly)) html = file.readAll().toStdString();
  const OfflinePageView view = MakeOfflinePageView(m_reason, SecondsLeft());
  m_shownSeconds = view.seconds.empty() ? -1 : std::stoll(view.seconds);
  m_page->setHtml(Q(FillOfflinePage(html, view)), QUrl(QString::fromLatin1(kOfflinePageBase)));
}

void OfflinePage::ShowCountdown() {
  const std::optional<long long> left = SecondsLeft();
  const long long shown = left.value_or(-1);
  if (shown == m_shownSeconds) return;
  m_shownSeconds = shown;
  // Only the number changes while counting; "connecting" replaces the
  // whole line, as the page is drawn afresh.
  if (!left) {
    Render();
    return;
  }
  m_page->runJavaScript(
      QStringLiteral("(function(){var e=document.getElementById('seconds');if(e)e.textContent='%1';})()")
          .arg(*left),
      QWebEngineScript::ApplicationWorld);
}

}  // namespace kilnar
