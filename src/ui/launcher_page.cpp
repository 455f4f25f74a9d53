#include "ui/launcher_page.h"

namespace kilnar {

LauncherPage::LauncherPage(QWebEngineProfile* profile, Handler handler, QObject* parent)
    : QWebEnginePage(profile, parent), m_handler(std::move(handler)) {
  connect(this, &QWebEnginePage::urlChanged, this, &LauncherPage::OnUrlChanged);
}

bool LauncherPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
  m_lastHandled = url.toString();
  return m_handler(url, isMainFrame);
}

void LauncherPage::OnUrlChanged(const QUrl& url) {
  // A load or a click was handled already when it was requested; the change of
  // URL that follows is the same navigation.
  const QString text = url.toString();
  if (text == m_lastHandled) {
    m_lastHandled.clear();
    return;
  }
  m_lastHandled.clear();
  m_handler(url, true);
}

QWebEnginePage* LauncherPage::createWindow(WebWindowType) {
  // A page that wants a new window: its first navigation is judged like any
  // other (a foreign address goes to the desktop's browser), then it is dropped.
  auto* popup = new QWebEnginePage(profile(), this);
  connect(popup, &QWebEnginePage::urlChanged, this, [this, popup](const QUrl& url) {
    m_handler(url, true);
    popup->deleteLater();
  });
  return popup;
}

}  // namespace kilnar
