#include "session/launcher_session.h"

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "account/account_answers.h"
#include "account/ping.h"
#include "account/saved_login.h"
#include "app/exit_codes.h"
#include "launch/launch_game.h"
#include "page/page_commands.h"
#include "platform/process.h"
#include "platform/trace.h"
#include "session/check_messages.h"
#include "session/elevated_update.h"
#include "session/packaged_launcher.h"
#include "update/launcher_version.h"
#include "update/rate_limit.h"
#include "update/status_texts.h"
#include "update/time_left.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

// A view kept under its own lock; each change hands back a copy to report.
template <typename View>
class GuardedView {
 public:
  template <typename F>
  View Change(F change) {
    std::lock_guard lock(m_mutex);
    change(m_view);
    return m_view;
  }

 private:
  std::mutex m_mutex;
  View m_view;
};

long long MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The update engine's reports, turned into values: the status texts, stages
// and transfers feed the session's one progress model, and its view goes to
// the front end whenever the model says it should be shown.
class LauncherSession::UpdateAdapter : public UpdateReporter {
 public:
  explicit UpdateAdapter(LauncherSession& session) : m_session(session), m_model(MonotonicMs()) {}

  void OnStatus(const std::string& text) override {
    Feed([&](ProgressModel& m, long long now) { return m.OnStatus(text, now); });
  }
  void OnStage(const StageEvent& stage) override {
    Feed([&](ProgressModel& m, long long now) { return m.OnStage(stage, now); });
  }
  void OnTransfer(const TransferEvent& transfer) override {
    Feed([&](ProgressModel& m, long long now) { return m.OnTransfer(transfer, now); });
  }
  void OnWay(const WayEvent& way) override {
    Feed([&](ProgressModel& m, long long now) { return m.OnWay(way, now); });
  }
  void SetVersionLabel(const std::string& text) override {
    if (auto r = m_session.Reporter()) r->OnVersionLabel(text);
  }
  void EnablePlay() override {
    // The account learns it first: the page refresh that follows must see it.
    m_session.m_account.Update([](AccountFields& f) { f.gameReady = true; });
    if (auto r = m_session.Reporter()) r->OnPlayEnabled();
  }
  void RefreshPage() override { m_session.ShowRefreshPage(); }
  void ShowInstallPage() override {
    if (auto r = m_session.Reporter()) r->OnShowPage(InstallPageUrl(m_session.m_deployment.webServer));
  }
  void Quit() override {
    if (auto r = m_session.Reporter()) r->OnQuit();
  }
  void MessageBox(const std::string& text, const std::string& caption) override {
    if (auto r = m_session.Reporter()) r->MessageBox(text, caption, BoxIcon::None);
  }

  // The elevated update's lines: its own model's view, shown as it came, so
  // the window shows the figures the elevated run computed.
  void Mirror(const ProgressLine& line) {
    std::optional<ProgressView> view;
    {
      std::lock_guard lock(m_modelMutex);
      m_mirrored = MirroredView(m_mirrored, line);
      view = m_mirrored;
    }
    if (auto r = m_session.Reporter()) r->OnProgress(*view);
  }

 private:
  // Reports are fed and handed on in the order they came, under one lock:
  // a front end never sees an older view after a newer one.
  template <typename F>
  void Feed(F feed) {
    std::lock_guard lock(m_modelMutex);
    if (!feed(m_model, MonotonicMs())) return;
    if (auto r = m_session.Reporter()) r->OnProgress(m_model.View());
  }

  LauncherSession& m_session;
  std::mutex m_modelMutex;
  ProgressModel m_model;
  ProgressView m_mirrored;
};

// The sign-in's reports: the texts and switches of the window's hidden
// sign-in controls, kept as one view.
class LauncherSession::AccountAdapter : public AccountReporter {
 public:
  explicit AccountAdapter(LauncherSession& session) : m_session(session) {}

  void SetSignInButtonEnabled(bool enabled) override { Change([&](SignInView& v) { v.buttonEnabled = enabled; }); }
  void SetAccountButton(const std::string& text) override { Change([&](SignInView& v) { v.accountText = text; }); }
  void SetAccountCaption(const std::string& caption) override {
    Change([&](SignInView& v) { v.accountCaption = caption; });
  }
  void SetSignInStatus(const std::string& text) override { Change([&](SignInView& v) { v.status = text; }); }
  void HideSignInControls() override { Change([&](SignInView& v) { v.controlsHidden = true; }); }
  void EnablePlay() override {
    if (auto r = m_session.Reporter()) r->OnPlayEnabled();
  }
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override {
    if (auto r = m_session.Reporter()) r->MessageBox(text, caption, icon);
  }
  void RefreshPage() override { m_session.ShowRefreshPage(); }
  void Notice(const std::string& text) override {
    if (auto r = m_session.Reporter()) r->OnNotice(text);
  }
  bool Closing() const override { return m_session.StopRequested(); }

 private:
  template <typename F>
  void Change(F change) {
    const SignInView now = m_view.Change(change);
    if (auto r = m_session.Reporter()) r->OnSignIn(now);
  }

  LauncherSession& m_session;
  GuardedView<SignInView> m_view;
};

std::shared_ptr<LauncherSession> LauncherSession::Create(Deployment deployment, std::shared_ptr<SettingsStore> store,
                                                         SessionOptions options,
                                                         std::shared_ptr<SessionReporter> reporter) {
  return std::shared_ptr<LauncherSession>(
      new LauncherSession(std::move(deployment), std::move(store), std::move(options), std::move(reporter)));
}

LauncherSession::LauncherSession(Deployment deployment, std::shared_ptr<SettingsStore> store, SessionOptions options,
                                 std::shared_ptr<SessionReporter> reporter)
    : m_deployment(std::move(deployment)),
      m_store(std::move(store)),
      m_options(std::move(options)),
      m_reporter(std::move(reporter)),
      m_updateAdapter(std::make_unique<UpdateAdapter>(*this)),
      m_accountAdapter(std::make_unique<AccountAdapter>(*this)),
      m_updateReporter(*m_updateAdapter) {
  m_account.Update([&](AccountFields& f) {
    f.admin = m_options.admin;
    f.beta = m_options.beta;
    f.op = m_options.op;
    f.portalPersonId = m_options.portalPersonId;
    f.portalToken = m_options.portalToken;
    f.storeLogin = true;
  });
}

LauncherSession::~LauncherSession() = default;

std::shared_ptr<SessionReporter> LauncherSession::Reporter() const {
  std::lock_guard lock(m_reporterMutex);
  return m_reporter;
}

void LauncherSession::Spawn(const char* name, std::function<void(LauncherSession&)> work) {
  {
    // A closed session starts nothing: its close waited for what ran then.
    std::lock_guard lock(m_workersMutex);
    if (m_closed.load()) return;
    ++m_workers;
  }
  std::thread([self = shared_from_this(), name, work = std::move(work)] {
    work(*self);
    Trace("session: the %s worker ended", name);
    std::lock_guard lock(self->m_workersMutex);
    --self->m_workers;
    self->m_workersDone.notify_all();
  }).detach();
}

int LauncherSession::WorkersRunning() const {
  std::lock_guard lock(m_workersMutex);
  return m_workers;
}

void LauncherSession::Close(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(m_workersMutex);
    if (m_closed.exchange(true)) return;
  }
  RequestStop();
  {
    std::unique_lock lock(m_workersMutex);
    m_workersDone.wait_for(lock, limit, [&] { return m_workers == 0; });
    if (m_workers > 0) Trace("session: %d worker(s) still running at close", m_workers);
  }
  std::lock_guard lock(m_reporterMutex);
  m_reporter.reset();
}

void LauncherSession::Start() {
  const std::string gameVersion = ReadGameVersion(m_options.gameDir);
  if (m_options.portalPersonId.empty()) UseSavedLogin();
  Trace("session: game version %s", gameVersion.c_str());
  if (auto r = Reporter()) r->OnVersionLabel(VersionLabel(gameVersion));

  // Counted from here, not from the worker's start: no check of the game
  // files may slip in before the update has begun.
  ++m_updatesRunning;
  Spawn("update", [](LauncherSession& s) {
    const UpdateOutcome outcome = s.RunUpdate();
    --s.m_updatesRunning;
    s.TellCheckAllowed();
    if (auto r = s.Reporter()) r->OnUpdateEnded(outcome, s.m_updateReporter.Status());
  });
  // The ping and the page timer: whichever ends first shows the first refresh.
  Spawn("ping", [](LauncherSession& s) {
    s.m_pingMs.store(PingGameServer(s.m_deployment.gameServer));
    s.FirstRefresh();
  });
  Spawn("page timer", [](LauncherSession& s) {
    for (int waited = 0; waited < kPageTimerMs && !s.StopRequested(); waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!s.StopRequested()) s.FirstRefresh();
  });

  const AccountFields f = m_account.Snapshot();
  if (!f.password.empty() || !f.portalPersonId.empty()) StartSignIn(false);
}

UpdateContext LauncherSession::MakeUpdateContext() {
  UpdateContext ctx;
  ctx.gameDir = m_options.gameDir;
  ctx.webServer = m_deployment.webServer;
  ctx.updateKey = m_deployment.updateKey;
  ctx.timestampKey = m_deployment.timestampKey;
  ctx.store = m_store.get();
  // The launcher that self-updates is the game folder's "Kilnar": its
  // version is the one to compare, also when kilnar-cli runs the pass (a
  // launcher archive brings only "Kilnar").
  const auto onDisk = ReadLauncherVersionOf(AT_FDCWD, ctx.Path(std::string(kLauncherExecutable)));
  ctx.launcherVersion = onDisk.value_or(ReadLauncherVersion());
  ctx.launcherVersionOnDisk = onDisk.has_value();
  ctx.launcherFloor = PackagedLauncherVersion().value_or("");
  ctx.gameVersion = ReadGameVersion(m_options.gameDir);
  ctx.reporter = &m_updateReporter;
  ctx.archiveMirrors = m_options.archiveMirrors;
  ctx.way = m_options.way;
  ctx.maxBytesPerSecond = m_options.maxBytesPerSecond >= 0 ? m_options.maxBytesPerSecond : StoredRate(*m_store);
  // Only the player's own launcher is ever started: never one from a run
  // raised to root, and none once the player has closed this one.
  ctx.startLauncher = [this](const std::string& executable) {
    if (!m_options.startsNewLauncher || StopRequested()) return false;
    if (RaisedFromAPlayer()) {
      Trace("session: a raised run starts no launcher; the player starts it");
      return false;
    }
    return StartDetached(executable, {}, m_options.gameDir);
  };
  return ctx;
}

UpdateOutcome LauncherSession::RunUpdate() {
  ++m_updatesRunning;
  struct Done {
    LauncherSession& s;
    ~Done() {
      --s.m_updatesRunning;
      s.TellCheckAllowed();
    }
  } done{*this};
  UpdateContext ctx = MakeUpdateContext();
  UpdateOutcome outcome = UpdateThreadProc(ctx);
  if (outcome == UpdateOutcome::NotWritable && !m_options.elevator.empty() && !StopRequested())
    outcome = UpdateElevated(ctx);
  Trace("session: the update ended (%d)", static_cast<int>(outcome));
  {
    std::lock_guard lock(m_refusalMutex);
    m_updateRefusal = outcome == UpdateOutcome::Refused ? ctx.refusal : std::string();
    m_updateFailure.reset();
    if (outcome != UpdateOutcome::UpToDate && outcome != UpdateOutcome::LauncherRestarted)
      m_updateFailure = UpdateFailure{ctx.error.value_or(Error{ErrorCode::Invalid, "the update failed"}),
                                      m_updateReporter.Status(), ctx.gameFilesInTheWay};
  }
  return outcome;
}

Result<GameCheck> LauncherSession::RunVerify() {
  UpdateContext ctx = MakeUpdateContext();
  return CheckGame(ctx);
}

Result<Repaired> LauncherSession::RunRepair(const GameCheck& check) {
  UpdateContext ctx = MakeUpdateContext();
  // Only a manifest the signed snapshot vouched for is repaired from.
  if (check.content.vouched) ctx.snapshot = check.content.snapshot;
  return RepairFolder(ctx, check.content.manifest, check.report, PlanRepair(check.content.manifest, check.report));
}

bool LauncherSession::CheckAllowed() const {
  return !m_closed.load() && !m_gameStarted.load() && m_updatesRunning.load() == 0 && !m_folderJob.load();
}

void LauncherSession::TellCheckAllowed() {
  if (auto r = Reporter()) r->OnCheckAllowed(CheckAllowed());
}

bool LauncherSession::EnterFolderJob() {
  bool wasReady = false;
  {
    // Under the play gate's lock: a start of the game either happened
    // before (and no job starts) or sees the game not ready.
    std::lock_guard lock(m_playMutex);
    if (!CheckAllowed()) return false;
    m_folderJob.store(true);
    wasReady = m_readyBeforeJob = m_account.Snapshot().gameReady;
    m_statusBeforeJob = m_updateReporter.Status();
    m_account.Update([](AccountFields& f) { f.gameReady = false; });
  }
  if (auto r = Reporter()) r->OnPlayDisabled();
  TellCheckAllowed();
  // The page shows Play off as it does while an update runs.
  if (wasReady) ShowRefreshPage();
  return true;
}

void LauncherSession::LeaveFolderJob() {
  bool ready = false;
  std::string status;
  {
    std::lock_guard lock(m_playMutex);
    ready = m_readyBeforeJob;
    status = m_statusBeforeJob;
  }
  // The bar goes and the status line reads as before the job; its end is
  // the reporter's message.
  StageEvent end;
  end.stage = ready ? UpdateStage::UpToDate : UpdateStage::Checking;
  m_updateReporter.OnStage(end);
  m_updateReporter.SetStatus(status);
  {
    std::lock_guard lock(m_playMutex);
    if (ready) m_account.Update([](AccountFields& f) { f.gameReady = true; });
    m_folderJob.store(false);
  }
  if (ready) {
    if (auto r = Reporter()) r->OnPlayEnabled();
    ShowRefreshPage();
  }
  TellCheckAllowed();
}

bool LauncherSession::StartCheckGame() {
  if (!EnterFolderJob()) return false;
  Spawn("check", [](LauncherSession& s) {
    s.m_updateReporter.SetStatus(std::string(Tr(kCheckingGameFiles)));
    const Result<GameCheck> check = s.RunVerify();
    const RepairPlan plan =
        check && !check->report.Intact() ? PlanRepair(check->content.manifest, check->report) : RepairPlan{};
    s.LeaveFolderJob();
    if (auto r = s.Reporter()) r->OnGameChecked(check, plan);
  });
  return true;
}

bool LauncherSession::StartRepair(GameCheck check) {
  if (!EnterFolderJob()) return false;
  Spawn("repair", [check = std::move(check)](LauncherSession& s) {
    s.m_updateReporter.SetStatus(std::string(Tr(kRepairingGameFiles)));
    const Result<Repaired> repaired = s.RunRepair(check);
    s.LeaveFolderJob();
    if (auto r = s.Reporter()) r->OnRepaired(repaired);
  });
  return true;
}

std::optional<LauncherSession::UpdateFailure> LauncherSession::LastUpdateFailure() const {
  std::lock_guard lock(m_refusalMutex);
  return m_updateFailure;
}

std::string LauncherSession::UpdateRefusal() const {
  std::lock_guard lock(m_refusalMutex);
  return m_updateRefusal;
}

UpdateOutcome LauncherSession::UpdateElevated(UpdateContext& ctx) {
  // The player's launcher goes on; only kilnar-cli runs elevated, on the
  // absolute game folder, and tells its progress one JSON line at a time.
  m_updateReporter.MessageBox(std::string(Tr(texts::kElevationText)), std::string(Tr(texts::kElevationCaption)));
  ElevatedUpdate job{m_options.elevator, m_options.cliProgram, m_options.gameDir, ctx.maxBytesPerSecond,
                     CurrentLanguage()};
  const ElevatedResult result = RunElevatedUpdate(
      job, [&](const ProgressLine& line) { m_updateAdapter->Mirror(line); },
      [this] { return StopRequested(); });
  switch (result.exitCode) {
    case kExitOk:
      // The elevated pass ends as the engine does: the game is current.
      ctx.gameVersion = ReadGameVersion(m_options.gameDir);
      m_updateReporter.SetVersionLabel(VersionLabel(ctx.gameVersion));
      m_updateReporter.EnablePlay();
      m_updateReporter.RefreshPage();
      return UpdateOutcome::UpToDate;
    case kExitRestarted: {
      // A new launcher was installed for everybody; the player's own run of
      // it takes over.
      const bool started = ctx.startLauncher(ctx.Path("Kilnar"));
      if (started) m_updateReporter.Quit();
      return UpdateOutcome::LauncherRestarted;
    }
    case kExitUnreachable:
      return UpdateOutcome::Unreachable;
    default:
      if (!result.started) Trace("session: the elevated update did not start: %s", result.error.c_str());
      if (StopRequested()) return UpdateOutcome::Stopped;
      // pkexec dismissed (126), not allowed (127), or the update failed.
      m_updateReporter.SetStatus(std::string(Tr(texts::kElevatedUpdateFailed)));
      return UpdateOutcome::Failed;
  }
}

void LauncherSession::FirstRefresh() {
  if (!m_firstRefreshPosted.exchange(true)) ShowRefreshPage();
}

std::optional<std::string> LauncherSession::RefreshPageUrl() const {
  const AccountFields f = m_account.Snapshot();
  if (m_account.SignInBusy() || f.beta) return std::nullopt;
  return kilnar::RefreshPageUrl(m_deployment.webServer, m_pingMs.load(), f.gameReady, f.loggedIn, f.login, f.password);
}

void LauncherSession::ShowRefreshPage() {
  // Asked for from the workers; the URL is made when the front end shows it,
  // so it carries the state of that moment.
  if (auto r = Reporter()) r->OnRefreshPage();
}

bool LauncherSession::UseSavedLogin() {
  const SavedLogin saved = LoadSavedLogin(*m_store);
  m_account.Update([&](AccountFields& f) {
    f.login = saved.login;
    f.password = saved.password;
    f.storePassword = !saved.password.empty();
  });
  return !saved.password.empty();
}

bool LauncherSession::SetCredentials(std::optional<std::string> login, std::optional<std::string> password,
                                     std::optional<bool> storePassword) {
  bool fits = true;
  for (std::optional<std::string>* value : {&login, &password}) {
    if (*value && !FitsAccountField(**value)) {
      (*value)->clear();
      fits = false;
    }
  }
  m_account.Update([&](AccountFields& f) {
    if (login) f.login = *login;
    if (password) f.password = *password;
    if (storePassword) f.storePassword = *storePassword;
  });
  return fits;
}

AccountContext LauncherSession::AccountService() {
  return AccountContext{m_account,          *m_accountAdapter,          *m_store, m_deployment.webServer,
                        m_deployment.forumServer, m_deployment.gameServer};
}

bool LauncherSession::SignInNow(bool reportRefusal) {
  AccountContext ctx = AccountService();
  return SignIn(ctx, reportRefusal);
}

void LauncherSession::StartSignIn(bool reportRefusal) {
  Spawn("sign-in", [reportRefusal](LauncherSession& s) { s.SignInNow(reportRefusal); });
}

void LauncherSession::CreateAccount(const std::string& address) {
  SetCredentials(address, std::nullopt, std::nullopt);
  AccountContext ctx = AccountService();
  if (kilnar::CreateAccount(ctx)) StartSignIn(true);
}

bool LauncherSession::Play(PlaySource source) {
  std::lock_guard lock(m_playMutex);
  if (m_closed.load()) return false;
  // A check or repair of the game files holds Play off, and the page's one
  // chance is kept for after it.
  if (m_folderJob.load()) return false;
  if (source == PlaySource::Page && !m_playAllowed.exchange(false)) return false;
  // One game a run: the window quits a second after the start, and another
  // Enter or "#play" in that second must not start a second game.
  if (m_gameStarted.load()) return false;
  if (!LaunchGame(m_options.gameDir, m_account.Snapshot())) return false;
  m_gameStarted.store(true);
  return true;
}

}  // namespace kilnar
