#include "ui/launcher_page.h"

#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "page/page_commands.h"
#include "platform/trace.h"
#include "ui/frame_seal.h"

namespace kilnar {

LauncherPage::LauncherPage(QWebEngineProfile* profile, Handler handler, FrameRequestGuard* guard, QObject* parent)
    : QWebEnginePage(profile, parent), m_handler(std::move(handler)), m_guard(guard) {
  // Every change of the main frame's URL below is then the page's own doing
  // or the launcher's: no frame can navigate the page.
  scripts().insert(FrameSealScripts());
  connect(this, &QWebEnginePage::urlChanged, this, &LauncherPage::OnUrlChanged);
  // The document the main frame shows is the one that finished loading: a
  // load's URL change can come before the load is even asked for.
  connect(this, &QWebEnginePage::loadFinished, this, [this](bool ok) {
    if (ok) m_document = url();
  });
}

bool LauncherPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  // A main-frame load of another document is judged when it arrives: only
  // then is it known whether the frame guard let it through, and who asked
  // for it. Loads of the launcher's own making come the same way.
  if (isMainFrame && !url.matches(m_document, QUrl::RemoveFragment)) {
    const PageVerdict verdict = m_handler(PageNavigation{url, true, type == NavigationTypeLinkClicked, QUrl()});
    m_lastHandled.clear();
    return verdict != PageVerdict::Cancel;
  }
  const PageVerdict verdict = m_handler(PageNavigation{url, isMainFrame, type == NavigationTypeLinkClicked, m_document});
  if (isMainFrame) {
    m_lastHandled = url.toString();
    m_lastWasCommand = verdict == PageVerdict::Command;
  }
  return verdict != PageVerdict::Cancel;
}

void LauncherPage::OnUrlChanged(const QUrl& url) {
  const QUrl before = m_document;
  if (url.matches(before, QUrl::RemoveFragment)) m_document = url;
  // A load or a click was handled already when it was requested; the change of
  // URL that follows is the same navigation.
  if (url.toString() == m_lastHandled) {
    m_lastHandled.clear();
    if (m_lastWasCommand) PutUrlBack();
    return;
  }
  m_lastHandled.clear();
  const bool sameDocument = url.matches(before, QUrl::RemoveFragment);
  if (!sameDocument && m_guard != nullptr && m_guard->Blocked(url)) {
    // The blocked load shows an error page in its place: the page it left
    // comes back.
    if (!before.isEmpty()) setUrl(before);
    return;
  }
  // A same-document change is judged by the document it leaves. A new
  // document commands only when a page of the web server asked for it: the
  // launcher's own loads never carry commands, and nobody else may.
  const bool ownRequest = m_guard != nullptr && m_guard->StartedByOwnPage(url);
  const QUrl document = sameDocument ? before : (ownRequest ? url : QUrl());
  if (m_handler(PageNavigation{url, true, false, document}) == PageVerdict::Command) PutUrlBack();
}

void LauncherPage::PutUrlBack() {
  // The same fragment set again is then a change of URL again. The page's own
  // scripts never see this: it runs in the application's world.
  runJavaScript(QStringLiteral("history.replaceState(history.state, '', location.pathname + location.search)"),
                QWebEngineScript::ApplicationWorld);
}

QWebEnginePage* LauncherPage::createWindow(WebWindowType) {
  // No popups: the page cannot tell which frame opened one, and a frame must
  // neither issue commands nor send the player to an address. Links for the
  // desktop's browser are followed in the main frame instead.
  Trace("page: a popup was refused");
  return nullptr;
}

void FrameRequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  const auto type = info.resourceType();
  if (type != QWebEngineUrlRequestInfo::ResourceTypeMainFrame && type != QWebEngineUrlRequestInfo::ResourceTypeSubFrame)
    return;
  const QUrl initiator = info.initiator();
  const std::string from = initiator.isEmpty() ? std::string() : initiator.toString().toStdString();
  const bool mainFrame = type == QWebEngineUrlRequestInfo::ResourceTypeMainFrame;
  const auto kind = info.navigationType();
  const bool launcherKind = mainFrame && (kind == QWebEngineUrlRequestInfo::NavigationTypeTyped ||
                                          kind == QWebEngineUrlRequestInfo::NavigationTypeReload ||
                                          kind == QWebEngineUrlRequestInfo::NavigationTypeBackForward ||
                                          kind == QWebEngineUrlRequestInfo::NavigationTypeRedirect);
  const bool allowed = FrameRequestAllowed(info.requestUrl().toString().toStdString(), from, launcherKind, m_deployment);
  if (mainFrame) {
    m_lastMainFrame = info.requestUrl();
    m_lastBlocked = !allowed;
    m_lastFromOwnPage = !from.empty() && IsSameOrigin(from, m_deployment.webServer);
  }
  if (allowed) return;
  Trace("page: a frame request from %s to the web server was blocked", from.c_str());
  info.block(true);
}

}  // namespace kilnar
