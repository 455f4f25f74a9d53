#pragma once
// The launcher's main window: a borderless fixed-size window filled by the
// launcher page, with three title buttons and, during downloads, the skinned
// progress bar on top. It owns the run state, starts the worker threads, turns
// page navigations into commands and is the gate for starting the game.

#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWebEngineView>
#include <QWidget>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "account/account_state.h"
#include "account/sign_in.h"
#include "app/deployment.h"
#include "store/settings_store.h"
#include "ui/launcher_page.h"
#include "update/update_thread.h"

class QWebEngineProfile;

namespace kilnar {

class CKilnarProgressBar;
class CSGBitmapButton;
class CKilnarButton;
class CTransparentStatic;
class WindowLink;
class UpdateBridge;
class AccountBridge;

struct WindowOptions {
  std::string gameDir = ".";
  bool beta = false;
  bool admin = false;
  bool op = false;
  std::string portalPersonId;
  std::string portalToken;
  // Opens a foreign web address outside the launcher (default: the desktop's
  // browser, or the program KILNAR_BROWSER names).
  std::function<void(const std::string&)> openExternal;
};

class CKilnarDlg : public QWidget {
  Q_OBJECT

 public:
  CKilnarDlg(const Deployment& deployment, SettingsStore& store, WindowOptions options, QWidget* parent = nullptr);
  ~CKilnarDlg() override;

  // The window's initialisation: the start page, the versions, the saved
  // login, and the worker threads. Call once, after connecting to the signals.
  void Start();

  // Template 102 is 640 x 368 dialog units of "MS Sans Serif" 8 pt.
  static constexpr double kUnitX = 1.5;
  static constexpr double kUnitY = 1.625;

  // What the worker threads do to the window, on the GUI thread.
  void SetStatusText(const QString& text);
  void SetVersionLabel(const QString& text);
  void EnablePlayButton();
  void ShowProgressBar(bool shown);
  void SetProgressRange(int maximum);
  void SetProgressPos(int position);
  void RefreshPage();
  void ShowInstallPage();
  void QuitLauncher();
  void ShowMessage(const QString& text, const QString& caption, bool error);
  void SetSignInButtonEnabled(bool enabled);
  void SetAccountButton(const QString& text);
  void SetAccountCaption(const QString& caption);
  void SetSignInStatus(const QString& text);
  void HideSignInControls();

  // The game launch: only when signed in and ready; then the launcher quits
  // one second later.
  void LaunchGameNow();

  // For the tests.
  QWebEngineView* view() const { return m_view; }
  CKilnarProgressBar* progressBar() const { return m_progressBar; }
  QWidget* Control(int id) const;
  AccountFields Account() const { return m_account->Snapshot(); }
  int pingMs() const { return m_shared->pingMs.load(); }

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
  void StartWorkers(const std::string& gameVersion);
  void StopWorkers();
  void Navigate(const std::string& url);
  PageVerdict OnNavigation(const PageNavigation& navigation);
  void OnStartPageElsewhere(const std::string& url);
  void StartSignInThread(bool reportRefusal);
  void RunSocialSignIn(bool ok);
  void OnSettingsClicked();
  void OnRemindPassword();
  QRect Units(int x, int y, int w, int h) const;

  // What the worker threads use is held by shared pointers that the threads
  // keep too: a thread that outlives the window still has its state, and the
  // cut link keeps it off the window.
  struct RunShared {
    std::atomic<int> pingMs{0};
    std::atomic<bool> firstRefreshPosted{false};
  };
  AccountContext MakeAccountContext() const;

  Deployment m_deployment;
  SettingsStore& m_store;
  WindowOptions m_options;
  std::shared_ptr<AccountState> m_account;
  std::shared_ptr<RunShared> m_shared;
  std::shared_ptr<WindowLink> m_link;
  std::shared_ptr<UpdateBridge> m_updateReporter;
  std::shared_ptr<AccountBridge> m_accountReporter;
  std::future<void> m_updateDone;
  bool m_playAllowed = true;
  bool m_startPageSeen = false;  // an own page has loaded
  bool m_gameStarted = false;    // the one game start of this run happened

  QWebEngineProfile* m_profile = nullptr;
  LauncherPage* m_page = nullptr;
  QWebEngineView* m_view = nullptr;
  CSGBitmapButton* m_settingsButton = nullptr;
  CSGBitmapButton* m_minimiseButton = nullptr;
  CSGBitmapButton* m_closeButton = nullptr;
  QProgressBar* m_progress = nullptr;        // 1000, hidden: range and position
  CKilnarProgressBar* m_progressBar = nullptr;  // 1036
  CKilnarButton* m_playButton = nullptr;     // 1
  CKilnarButton* m_accountButton = nullptr;  // 1021
  CTransparentStatic* m_versionLabel = nullptr;  // 1005
  QLabel* m_statusText = nullptr;            // 1029
  QLabel* m_signInStatus = nullptr;          // 1002
  QPushButton* m_signInButton = nullptr;     // 1020
  QPushButton* m_remindButton = nullptr;     // 1023
  std::map<int, QWidget*> m_controls;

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
