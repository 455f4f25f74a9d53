#pragma once
// One run of the launcher, whatever shows it. The window and kilnar-cli both
// drive a LauncherSession: it owns the deployment, the settings store (shared
// with the front end), the account state, the worker threads and their one
// stop flag, the play gate and the page refresh, and it reports through one
// SessionReporter that carries values.
//
// Lifetime: every worker holds the session, so whatever a worker touches
// lives as long as the worker. Close() stops the workers and waits for them a
// bounded time, once; after it the reporter is cut, and a worker that is
// still running (a sign-in against a dead server) reports nothing more.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account_state.h"
#include "account/sign_in.h"
#include "app/deployment.h"
#include "content/game_content.h"
#include "content/repair.h"
#include "session/session_reporter.h"
#include "store/settings_store.h"
#include "update/update_thread.h"

namespace kilnar {

struct SessionOptions {
  std::string gameDir = ".";  // absolute for a window that may elevate
  bool beta = false;
  bool admin = false;
  bool op = false;
  std::string portalPersonId;
  std::string portalToken;
  // The update of a folder this user may not write runs elevated: `elevator`
  // (pkexec, by absolute path) runs `cliProgram -C <gameDir> update
  // --progress=json [--limit-rate BYTES]` (the cap in force) and the session
  // reads its progress. Empty: no elevation,
  // the update ends with NotWritable (kilnar-cli).
  std::string elevator;
  std::string cliProgram;
  // After a self-update, start the new launcher the way a player does:
  // "Kilnar" in the game folder, no arguments. Off: the update ends with
  // LauncherRestarted without starting it (its caller starts it).
  bool startsNewLauncher = false;
  // Base URLs that also serve the channel's archives (UpdateContext).
  std::vector<std::string> archiveMirrors;
  // The download cap, bytes a second (0: none); -1: the player's own, from
  // the store (section "Download", key "LimitRate").
  long long maxBytesPerSecond = -1;
  // How the game's update may go (UpdateContext::way).
  WayRule way = WayRule::Auto;
};

// Where a request to start the game comes from. The page's "#play" has its
// one chance a run; Enter and kilnar-cli do not use that latch. Whatever the
// source, one run starts one game.
enum class PlaySource { Page, Key, Cli };

class LauncherSession : public std::enable_shared_from_this<LauncherSession> {
 public:
  static std::shared_ptr<LauncherSession> Create(Deployment deployment, std::shared_ptr<SettingsStore> store,
                                                 SessionOptions options, std::shared_ptr<SessionReporter> reporter);
  ~LauncherSession();
  LauncherSession(const LauncherSession&) = delete;
  LauncherSession& operator=(const LauncherSession&) = delete;

  // The window's start: the version label, the saved login, then the update
  // thread, the ping and the page timer (whichever ends first shows the first
  // refresh page) and, with a saved password or a portal id, a sign-in.
  void Start();

  // The update pass on the calling thread (kilnar-cli), with the same
  // reports. A folder the player may not write is updated elevated when the
  // options name an elevator.
  UpdateOutcome RunUpdate();
  // Why the last RunUpdate ended Refused (a launcher with a key that found no
  // valid snapshot, or a file that differs from it); empty otherwise.
  std::string UpdateRefusal() const;
  // Why the last RunUpdate did not bring the game up to date, with the
  // status the player was left with; nothing when it did, or a new launcher
  // took over.
  struct UpdateFailure {
    Error error;
    std::string status;
    // A patch's file was kept out by the game folder: a repair may mend it.
    bool gameFilesInTheWay = false;
  };
  std::optional<UpdateFailure> LastUpdateFailure() const;

  // The installed game checked against its version's manifest, on the
  // calling thread, reported as the update is (CheckGame).
  Result<GameCheck> RunVerify();
  // Puts back what `check` found missing or damaged (PlanRepair, then
  // RepairFolder), on the calling thread. Play is off while it runs.
  Result<Repaired> RunRepair(const GameCheck& check);

  // The same on a worker, for the window: Play is off (the game is not
  // ready, the page refreshed) from the call until the job ends, then on
  // again only when it was on before; the bar shows the job's progress, and
  // the end goes to the reporter (OnGameChecked, OnRepaired). False, and
  // nothing starts, while an update, a check or a repair runs, once the game
  // was started, or once the session is closed.
  bool StartCheckGame();
  bool StartRepair(GameCheck check);
  // Whether StartCheckGame would start now, and whether a check or repair
  // runs.
  bool CheckAllowed() const;
  bool FolderJobRunning() const { return m_folderJob.load(); }

  // Account. The setters take what a page command, a dialog or the command
  // line gave; absent values leave the fields as they are. A login or
  // password whose legacy form does not fit its 128-byte field (127 bytes
  // and the end) is taken as empty, whichever door it came through: false
  // then, so that a door that can say why (the command line) does.
  bool SetCredentials(std::optional<std::string> login, std::optional<std::string> password,
                      std::optional<bool> storePassword);
  // The remembered login and password, unless the portal signs in. True
  // when a password was remembered.
  bool UseSavedLogin();
  void StartSignIn(bool reportRefusal);  // on a worker
  bool SignInNow(bool reportRefusal);    // here; true when accepted
  // The page's "#create": asks for an account for `address` and, when it was
  // made, signs in with it on a worker. Shows its own message boxes.
  void CreateAccount(const std::string& address);
  // The dialogs' view of the account service.
  AccountContext AccountService();

  // The play gate. True when the game started now.
  bool Play(PlaySource source);
  bool GameStarted() const { return m_gameStarted.load(); }

  // The refresh page for the session's state now, or nothing while a sign-in
  // runs or in beta mode (the page is then left as it is).
  std::optional<std::string> RefreshPageUrl() const;

  AccountFields Account() const { return m_account.Snapshot(); }
  int PingMs() const { return m_pingMs.load(); }
  const Deployment& deployment() const { return m_deployment; }
  const std::shared_ptr<SettingsStore>& store() const { return m_store; }

  void RequestStop() { m_updateReporter.RequestStop(); }
  bool StopRequested() const { return m_updateReporter.StopRequested(); }
  // Stops the workers, waits for them at most `limit`, and cuts the reporter.
  // Only the first call does anything.
  void Close(std::chrono::milliseconds limit = std::chrono::milliseconds(500));
  int WorkersRunning() const;

 private:
  class UpdateAdapter;
  class AccountAdapter;

  LauncherSession(Deployment deployment, std::shared_ptr<SettingsStore> store, SessionOptions options,
                  std::shared_ptr<SessionReporter> reporter);

  // The reporter while the session is open, or nothing once it was cut.
  std::shared_ptr<SessionReporter> Reporter() const;
  // Runs `work` on a thread that holds the session until it ends.
  void Spawn(const char* name, std::function<void(LauncherSession&)> work);
  UpdateContext MakeUpdateContext();
  UpdateOutcome UpdateElevated(UpdateContext& ctx);
  void FirstRefresh();
  void ShowRefreshPage();
  // The gate of a check or repair: taken when no update, check or repair
  // runs (Play off until it is left); left with Play as it was before.
  bool EnterFolderJob();
  void LeaveFolderJob();
  void TellCheckAllowed();

  const Deployment m_deployment;
  const std::shared_ptr<SettingsStore> m_store;
  const SessionOptions m_options;

  mutable std::mutex m_reporterMutex;
  std::shared_ptr<SessionReporter> m_reporter;

  AccountState m_account;
  std::unique_ptr<UpdateAdapter> m_updateAdapter;
  std::unique_ptr<AccountAdapter> m_accountAdapter;
  UpdateReporter& m_updateReporter;

  mutable std::mutex m_refusalMutex;
  std::string m_updateRefusal;
  std::optional<UpdateFailure> m_updateFailure;

  std::atomic<int> m_pingMs{0};
  std::atomic<bool> m_firstRefreshPosted{false};
  std::atomic<bool> m_playAllowed{true};
  // Updates running (the window's worker and RunUpdate), and whether a check
  // or repair holds the folder; both changed under m_playMutex.
  std::atomic<int> m_updatesRunning{0};
  std::atomic<bool> m_folderJob{false};
  bool m_readyBeforeJob = false;
  std::string m_statusBeforeJob;
  std::atomic<bool> m_gameStarted{false};
  std::mutex m_playMutex;
  std::atomic<bool> m_closed{false};

  mutable std::mutex m_workersMutex;
  std::condition_variable m_workersDone;
  int m_workers = 0;
};

}  // namespace kilnar
