#pragma once
// The launcher's main window: a borderless fixed-size window filled by the
// launcher page, with three title buttons and, during downloads, the skinned
// progress bar on top. It shows a LauncherSession and turns the page's
// navigations and the player's keys into the session's commands; the session
// owns the run: its workers, the account, the play gate.

#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QWebEngineView>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/deployment.h"
#include "session/launcher_session.h"
#include "store/settings_store.h"
#include "ui/launcher_page.h"
#include "ui/options_dialog.h"

class QWebEngineProfile;

namespace kilnar {

class CKilnarProgressBar;
class OfflinePage;
class CSGBitmapButton;
class CKilnarButton;
class CTransparentStatic;
class LauncherTray;
class WindowReporter;
struct CheckMessage;

// The elevated update of a folder the player may not write goes through
// pkexec, named by its path; a build reads no other from anywhere.
inline constexpr const char* kElevator = "/usr/bin/pkexec";

struct WindowOptions {
  // The run: the game folder, the command line's flags, the elevated update
  // (elevator and kilnar-cli beside the launcher). The window starts the new
  // launcher after a self-update itself.
  SessionOptions session = [] {
    SessionOptions s;
    s.elevator = kElevator;
    s.startsNewLauncher = true;
    return s;
  }();
  // Opens a foreign web address outside the launcher (default: the desktop's
  // browser, or the program KILNAR_BROWSER names).
  std::function<void(const std::string&)> openExternal;
  // Tests only: every wait of the offline page before it tries the launcher
  // page again is this long (at most kMaxRetryPauseMs), instead of the
  // update's growing backoff.
  std::optional<long long> offlineRetryPauseMs;
};

class CKilnarDlg : public QWidget {
  Q_OBJECT

 public:
  CKilnarDlg(const Deployment& deployment, std::shared_ptr<SettingsStore> store, WindowOptions options,
             QWidget* parent = nullptr);
  ~CKilnarDlg() override;

  // The window's initialisation: the start page, the versions, the saved
  // login, and the worker threads. Call once, after connecting to the signals.
  void Start();


  // What the session reports, on the GUI thread.
  void SetStatusText(const QString& text);
  void SetVersionLabel(const QString& text);
  void EnablePlayButton();
  void ShowProgress(const ProgressView& progress);
  void ShowSignIn(const SignInView& signIn);
  void RefreshPage();
  void ShowPage(const std::string& url);
  void QuitLauncher();
  void ShowMessage(const QString& text, const QString& caption, bool error);
  // A check or repair of the game files: Play off while it runs, whether the
  // settings dialog's button may start one, and the message box at its end
  // (after a check that found damage, the offer to repair).
  void DisablePlayButton();
  void SetCheckAllowed(bool allowed);
  void ShowGameChecked(const Result<GameCheck>& check, const RepairPlan& plan);
  void ShowRepaired(const Result<Repaired>& repaired);
  // The update pass ended (the tray tells the player when the window is
  // minimised or hidden).
  void ShowUpdateEnded(UpdateOutcome outcome, const std::string& status);

  // The game launch: only when signed in and ready, once a run; then the
  // launcher quits one second later.
  void LaunchGameNow(PlaySource source = PlaySource::Key);
  // Whether Enter would start the game now.
  bool PlayAllowed() const;

  // For the tests.
  QWebEngineView* view() const { return m_view; }
  CKilnarProgressBar* progressBar() const { return m_progressBar; }
  QWidget* Control(int id) const;
  // The page shown while the launcher page cannot load.
  OfflinePage* offlinePage() const { return m_offline; }
  // The settings dialog while it is open.
  COptionsDlg* optionsDialog() const { return m_optionsDialog; }
  AccountFields Account() const { return m_session->Account(); }
  int pingMs() const { return m_session->PingMs(); }
  const std::shared_ptr<LauncherSession>& session() const { return m_session; }
  bool closing() const { return m_closing; }
  LauncherTray* tray() const { return m_tray; }

 signals:
  void quitRequested();
  void pageRequested(const QString& url);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void Build();
  void Navigate(const std::string& url);
  PageVerdict OnNavigation(const PageNavigation& navigation);
  void OnStartPageElsewhere(const std::string& url);
  void RunSocialSignIn(bool ok);
  void OnSettingsClicked();
  void OnRemindPassword();
  void StartCheckGame();
  // A box with one OK button, or Yes and No (true: Yes), over the settings
  // dialog while it is open.
  bool AskOrTell(const CheckMessage& message);

  Deployment m_deployment;
  WindowOptions m_options;
  std::shared_ptr<LauncherSession> m_session;
  bool m_startPageSeen = false;  // an own page has loaded

  QWebEngineProfile* m_profile = nullptr;
  LauncherPage* m_page = nullptr;
  OfflinePage* m_offline = nullptr;
  QWebEngineView* m_view = nullptr;
  CSGBitmapButton* m_settingsButton = nullptr;
  CSGBitmapButton* m_minimiseButton = nullptr;
  CSGBitmapButton* m_closeButton = nullptr;
  CKilnarProgressBar* m_progressBar = nullptr;  // 1036
  CKilnarButton* m_playButton = nullptr;     // 1
  CKilnarButton* m_accountButton = nullptr;  // 1021
  CTransparentStatic* m_versionLabel = nullptr;  // 1005
  QLabel* m_statusText = nullptr;            // 1029
  QLabel* m_signInStatus = nullptr;          // 1002
  QPushButton* m_signInButton = nullptr;     // 1020
  QPushButton* m_remindButton = nullptr;     // 1023
  std::map<int, QWidget*> m_controls;
  QPointer<COptionsDlg> m_optionsDialog;
  LauncherTray* m_tray = nullptr;

  // Window dragging from the page's background. A press there is held in
  // m_pendingPress until it turns out to be a drag or a click.
  bool PageShowsArrow() const;
  void ReplayPendingPress();
  void StartDrag(const QPoint& now);
  bool m_dragging = false;
  QPoint m_dragOrigin;
  std::unique_ptr<QMouseEvent> m_pendingPress;
  QPointer<QWidget> m_pendingTarget;
  bool m_replaying = false;
  bool m_closing = false;
};

}  // namespace kilnar
