#pragma once
// How the session reaches the main window: every report is queued to the GUI
// thread, where it finds the window or, once the window is gone, nothing. The
// reporter may outlive the window (a worker holds it while it reports); it
// never touches a widget from another thread.

#include <QObject>
#include <QPointer>

#include <functional>

#include "session/session_reporter.h"

namespace kilnar {

class CKilnarDlg;

class WindowReporter : public SessionReporter {
 public:
  // Make it on the GUI thread.
  explicit WindowReporter(CKilnarDlg* window);
  ~WindowReporter() override;

  void OnProgress(const ProgressView& progress) override;
  void OnVersionLabel(const std::string& text) override;
  void OnPlayEnabled() override;
  void OnSignIn(const SignInView& signIn) override;
  void OnRefreshPage() override;
  void OnShowPage(const std::string& url) override;
  void OnQuit() override;
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  void OnPlayDisabled() override;
  void OnCheckAllowed(bool allowed) override;
  void OnNotice(const std::string& text) override;
  void OnGameChecked(const Result<GameCheck>& check, const RepairPlan& plan) override;
  void OnRepaired(const Result<Repaired>& repaired) override;
  void OnUpdateEnded(UpdateOutcome outcome, const std::string& status) override;

 private:
  // Runs `call` on the GUI thread, later, with the window if it still exists.
  void Post(std::function<void(CKilnarDlg&)> call);
  // The same, and waits for it. From the GUI thread itself (account creation
  // runs there), at once.
  void Send(std::function<void(CKilnarDlg&)> call);

  QObject* m_receiver;  // lives on the GUI thread; deleted there
  const QPointer<CKilnarDlg> m_window;  // copied anywhere, followed on the GUI thread only
};

}  // namespace kilnar
