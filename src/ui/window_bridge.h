#pragma once
// How worker threads reach the main window: every call is queued to the GUI
// thread. The window cuts the link when it closes; after that, workers that
// outlive it (a sign-in, the ping, an update thread past its 500 ms) find no
// window and do nothing.

#include <QMetaObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <mutex>

#include "account/account_reporter.h"
#include "account/account_state.h"
#include "update/update_reporter.h"

namespace kilnar {

class CKilnarDlg;

class WindowLink {
 public:
  explicit WindowLink(CKilnarDlg* window) : m_window(window) {}
  // Runs `call` on the GUI thread, later, if the window still exists then.
  void Post(std::function<void(CKilnarDlg&)> call);
  // Runs `call` on the GUI thread and waits for it; returns at once when the
  // window is gone.
  void Send(std::function<void(CKilnarDlg&)> call);
  void Cut();

 private:
  mutable std::mutex m_mutex;
  CKilnarDlg* m_window;
};

class UpdateBridge : public UpdateReporter {
 public:
  // `account` learns at once that the game is ready, before the window does:
  // the page refresh that follows must already see it.
  UpdateBridge(std::shared_ptr<WindowLink> link, std::shared_ptr<AccountState> account)
      : m_link(std::move(link)), m_account(std::move(account)) {}
  void OnStatus(const std::string& text) override;
  void SetVersionLabel(const std::string& text) override;
  void EnablePlay() override;
  void ShowProgress(bool shown) override;
  void SetProgressRange(int maximum) override;
  void SetProgressPos(int position) override;
  void RefreshPage() override;
  void ShowInstallPage() override;
  void Quit() override;
  void MessageBox(const std::string& text, const std::string& caption) override;

 private:
  std::shared_ptr<WindowLink> m_link;
  std::shared_ptr<AccountState> m_account;
};

class AccountBridge : public AccountReporter {
 public:
  AccountBridge(std::shared_ptr<WindowLink> link, std::shared_ptr<const UpdateReporter> stop)
      : m_link(std::move(link)), m_stop(std::move(stop)) {}
  void SetSignInButtonEnabled(bool enabled) override;
  void SetAccountButton(const std::string& text) override;
  void SetAccountCaption(const std::string& caption) override;
  void SetSignInStatus(const std::string& text) override;
  void HideSignInControls() override;
  void EnablePlay() override;
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override;
  void RefreshPage() override;
  bool Closing() const override { return m_stop->StopRequested(); }

 private:
  std::shared_ptr<WindowLink> m_link;
  std::shared_ptr<const UpdateReporter> m_stop;
};

}  // namespace kilnar
