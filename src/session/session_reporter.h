#pragma once
// What a launcher session tells its front end, as values: the window paints
// them, kilnar-cli prints them. Calls come from the session's worker threads;
// an implementation queues them to wherever it shows them and must not block,
// MessageBox excepted: it returns when the player has closed the box.

#include <string>

#include "account/account_reporter.h"
#include "base/result.h"
#include "content/game_content.h"
#include "content/repair.h"
#include "session/progress_model.h"
#include "update/update_thread.h"

namespace kilnar {

// The sign-in's part of the window: the texts it writes and the controls it
// enables or hides.
struct SignInView {
  std::string status;          // control 1002
  std::string accountText = "...";  // control 1021's text
  std::string accountCaption;  // control 1021's caption
  bool buttonEnabled = true;   // control 1020
  bool controlsHidden = false;
};

class SessionReporter {
 public:
  virtual ~SessionReporter() = default;
  // The update's whole view (status line, bar, bytes, rate, time left), from
  // the session's one progress model, each time it should be shown.
  virtual void OnProgress(const ProgressView& progress) = 0;
  virtual void OnVersionLabel(const std::string& text) = 0;
  virtual void OnPlayEnabled() = 0;
  virtual void OnSignIn(const SignInView& signIn) = 0;
  // Show the refresh page, with the session's state when it is shown
  // (LauncherSession::RefreshPageUrl).
  virtual void OnRefreshPage() = 0;
  // Show this page (the install page).
  virtual void OnShowPage(const std::string& url) = 0;
  // The launcher is being replaced or must close.
  virtual void OnQuit() = 0;
  virtual void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) = 0;

  // A check or repair of the game files (LauncherSession::StartCheckGame,
  // StartRepair) took Play away while it runs; OnPlayEnabled gives it back.
  virtual void OnPlayDisabled() {}
  // Whether a check of the game files may start now: false while an update,
  // a check or a repair runs. Told on every change.
  virtual void OnCheckAllowed(bool /*allowed*/) {}
  // How a check or a repair started on a worker ended; Play is back (when
  // it was on before) by then. `plan`: the repair the damage needs.
  virtual void OnGameChecked(const Result<GameCheck>& /*check*/, const RepairPlan& /*plan*/) {}
  virtual void OnRepaired(const Result<Repaired>& /*repaired*/) {}
  // The window's update pass (Start) ended: how, and the status line the
  // player was left with. Told after the pass's last progress view.
  virtual void OnUpdateEnded(UpdateOutcome /*outcome*/, const std::string& /*status*/) {}
  // A word to the player that needs no answer (AccountReporter::Notice).
  virtual void OnNotice(const std::string& /*text*/) {}
};

}  // namespace kilnar
