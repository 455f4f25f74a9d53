#include "ui/window_bridge.h"

#include <QThread>

#include "ui/main_window.h"

namespace kilnar {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

WindowReporter::WindowReporter(CKilnarDlg* window) : m_receiver(new QObject), m_window(window) {}

WindowReporter::~WindowReporter() {
  // The last holder may be a worker: the receiver goes on its own thread, and
  // calls still queued to it go with it.
  m_receiver->deleteLater();
}

void WindowReporter::Post(std::function<void(CKilnarDlg&)> call) {
  QMetaObject::invokeMethod(
      m_receiver,
      [window = m_window, call = std::move(call)] {
        if (window && !window->closing()) call(*window);
      },
      Qt::QueuedConnection);
}

void WindowReporter::Send(std::function<void(CKilnarDlg&)> call) {
  if (QThread::currentThread() == m_receiver->thread()) {
    if (m_window && !m_window->closing()) call(*m_window);
    return;
  }
  QMetaObject::invokeMethod(
      m_receiver,
      [window = m_window, call = std::move(call)] {
        if (window && !window->closing()) call(*window);
      },
      Qt::BlockingQueuedConnection);
}

void WindowReporter::OnProgress(const ProgressView& progress) {
  Post([progress](CKilnarDlg& w) { w.ShowProgress(progress); });
}
void WindowReporter::OnVersionLabel(const std::string& text) {
  Post([t = Q(text)](CKilnarDlg& w) { w.SetVersionLabel(t); });
}
void WindowReporter::OnPlayEnabled() {
  Post([](CKilnarDlg& w) { w.EnablePlayButton(); });
}
void WindowReporter::OnSignIn(const SignInView& signIn) {
  Post([signIn](CKilnarDlg& w) { w.ShowSignIn(signIn); });
}
void WindowReporter::OnRefreshPage() {
  Post([](CKilnarDlg& w) { w.RefreshPage(); });
}
void WindowReporter::OnShowPage(const std::string& url) {
  Post([url](CKilnarDlg& w) { w.ShowPage(url); });
}
void WindowReporter::OnQuit() {
  Post([](CKilnarDlg& w) { w.QuitLauncher(); });
}
void WindowReporter::MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  Send([t = Q(text), c = Q(caption), icon](CKilnarDlg& w) { w.ShowMessage(t, c, icon == BoxIcon::Error); });
}

// The status line: a notice must not wait for the player.
void WindowReporter::OnNotice(const std::string& text) {
  Post([t = Q(text)](CKilnarDlg& w) { w.SetStatusText(t); });
}

void WindowReporter::OnPlayDisabled() {
  Post([](CKilnarDlg& w) { w.DisablePlayButton(); });
}
void WindowReporter::OnCheckAllowed(bool allowed) {
  Post([allowed](CKilnarDlg& w) { w.SetCheckAllowed(allowed); });
}
// The ends of a check and a repair are posted, not sent: the box waits for
// the player on the GUI thread, and the worker is done.
void WindowReporter::OnGameChecked(const Result<GameCheck>& check, const RepairPlan& plan) {
  Post([check, plan](CKilnarDlg& w) { w.ShowGameChecked(check, plan); });
}
void WindowReporter::OnRepaired(const Result<Repaired>& repaired) {
  Post([repaired](CKilnarDlg& w) { w.ShowRepaired(repaired); });
}
void WindowReporter::OnUpdateEnded(UpdateOutcome outcome, const std::string& status) {
  Post([outcome, status](CKilnarDlg& w) { w.ShowUpdateEnded(outcome, status); });
}

}  // namespace kilnar
