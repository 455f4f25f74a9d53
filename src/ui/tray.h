#pragma once
// The launcher's place on the desktop beyond its window: an icon in the
// system tray with a menu (open, Play, quit), and a desktop notification when
// a long job on the game folder ends while the window is minimised or hidden.
//
// The tray only asks the window: each menu item runs the window's own
// operation, so the rules are the window's (Play only when the window would
// start the game, quit as the close button does). Without a system tray no
// icon shows and the window works as it always did; a tray that appears
// later gets the icon then.

#include <QObject>

#include <functional>

#include "ui/pass_notice.h"

class QAction;
class QIcon;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace kilnar {

class DesktopNotifier;

// The menu's texts.
inline constexpr std::string_view kTrayOpen = N_("Открыть");
inline constexpr std::string_view kTrayPlay = N_("Запустить игру");
inline constexpr std::string_view kTrayQuit = N_("Выход");

struct TrayActions {
  std::function<void()> open;
  std::function<void()> play;
  std::function<void()> quit;
  // Whether the window's Play would start the game now.
  std::function<bool()> playAllowed;
};

class LauncherTray : public QObject {
  Q_OBJECT

 public:
  // `window`: the one whose being minimised or hidden decides whether a job's
  // end is notified. Make it on the GUI thread.
  LauncherTray(QWidget* window, const QIcon& icon, TrayActions actions);
  ~LauncherTray() override;

  // Play's state may have changed: the menu follows it.
  void PlayStateChanged();
  // A job on the game folder ended; notified only when the player does not
  // see the window.
  void JobEnded(const JobEnd& end);

  // For the tests.
  QSystemTrayIcon* icon() const { return m_icon; }
  QMenu* menu() const { return m_menu; }
  QAction* playAction() const { return m_play; }
  DesktopNotifier* notifier() const { return m_notifier; }

 private:
  QWidget* m_window;
  TrayActions m_actions;
  QMenu* m_menu;
  QAction* m_play;
  QSystemTrayIcon* m_icon;
  DesktopNotifier* m_notifier;
};

}  // namespace kilnar
