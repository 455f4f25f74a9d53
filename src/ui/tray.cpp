#include "ui/tray.h"

#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

#include "platform/trace.h"
#include "ui/desktop_notifier.h"

namespace kilnar {
namespace {

QString Text(std::string_view source) {
  const std::string_view text = Tr(source);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

LauncherTray::LauncherTray(QWidget* window, const QIcon& icon, TrayActions actions)
    : QObject(window),
      m_window(window),
      m_actions(std::move(actions)),
      // The menu is a window of its own: the launcher's window may be hidden
      // or minimised while it shows.
      m_menu(new QMenu()),
      m_play(nullptr),
      m_icon(new QSystemTrayIcon(icon, this)),
      m_notifier(new DesktopNotifier(icon.pixmap(48, 48).toImage(), this)) {
  m_menu->addAction(Text(kTrayOpen), this, [this] { m_actions.open(); });
  m_play = m_menu->addAction(Text(kTrayPlay), this, [this] {
    // The window's own gate decides again: the state may have moved since
    // the menu opened.
    if (m_actions.playAllowed()) m_actions.play();
  });
  m_menu->addSeparator();
  m_menu->addAction(Text(kTrayQuit), this, [this] { m_actions.quit(); });
  // Whatever was told before, the menu shows Play as it is when it opens.
  connect(m_menu, &QMenu::aboutToShow, this, &LauncherTray::PlayStateChanged);
  PlayStateChanged();

  m_icon->setToolTip(window->windowTitle());
  m_icon->setContextMenu(m_menu);
  connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) m_actions.open();
  });
  // Shown whether or not a tray runs now: the icon goes into a tray that
  // appears later.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) Trace("tray: no system tray yet");
  m_icon->show();
}

LauncherTray::~LauncherTray() {
  m_icon->hide();
  delete m_menu;
}

void LauncherTray::PlayStateChanged() { m_play->setEnabled(m_actions.playAllowed()); }

void LauncherTray::JobEnded(const JobEnd& end) {
  PlayStateChanged();
  if (m_window->isVisible() && !m_window->isMinimized()) return;
  const Notice notice = JobEndNotice(end);
  Trace("tray: notifying the end of a job (%s)", end.ok ? "done" : "failed");
  m_notifier->Notify(QString::fromStdString(notice.summary), QString::fromStdString(notice.body));
}

}  // namespace kilnar
