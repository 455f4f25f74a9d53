#include "ui/window_bridge.h"

#include <QThread>

#include "ui/main_window.h"

namespace kilnar {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

void WindowLink::Post(std::function<void(CKilnarDlg&)> call) {
  std::lock_guard lock(m_mutex);
  if (m_window == nullptr) return;
  // Queued to the window's thread; Qt drops it if the window is gone by then.
  QMetaObject::invokeMethod(
      m_window, [window = m_window, call = std::move(call)] { call(*window); }, Qt::QueuedConnection);
}

void WindowLink::Send(std::function<void(CKilnarDlg&)> call) {
  CKilnarDlg* window = nullptr;
  {
    std::lock_guard lock(m_mutex);
    window = m_window;
  }
  if (window == nullptr) return;
  // From the window's own thread (account creation runs there) the call is
  // made at once: a blocking queued call to oneself would never return.
  if (QThread::currentThread() == window->thread()) {
    call(*window);
    return;
  }
  QMetaObject::invokeMethod(
      window, [window, call = std::move(call)] { call(*window); }, Qt::BlockingQueuedConnection);
}

void WindowLink::Cut() {
  std::lock_guard lock(m_mutex);
  m_window = nullptr;
}

void UpdateBridge::OnStatus(const std::string& text) {
  m_link->Post([t = Q(text)](CKilnarDlg& w) { w.SetStatusText(t); });
}
void UpdateBridge::SetVersionLabel(const std::string& text) {
  m_link->Post([t = Q(text)](CKilnarDlg& w) { w.SetVersionLabel(t); });
}
void UpdateBridge::EnablePlay() {
  m_account->Update([](AccountFields& f) { f.gameReady = true; });
  m_link->Post([](CKilnarDlg& w) { w.EnablePlayButton(); });
}
void UpdateBridge::ShowProgress(bool shown) {
  m_link->Post([shown](CKilnarDlg& w) { w.ShowProgressBar(shown); });
}
void UpdateBridge::SetProgressRange(int maximum) {
  m_link->Post([maximum](CKilnarDlg& w) { w.SetProgressRange(maximum); });
}
void UpdateBridge::SetProgressPos(int position) {
  m_link->Post([position](CKilnarDlg& w) { w.SetProgressPos(position); });
}
void UpdateBridge::RefreshPage() {
  m_link->Post([](CKilnarDlg& w) { w.RefreshPage(); });
}
void UpdateBridge::ShowInstallPage() {
  m_link->Post([](CKilnarDlg& w) { w.ShowInstallPage(); });
}
void UpdateBridge::Quit() {
  m_link->Post([](CKilnarDlg& w) { w.QuitLauncher(); });
}
void UpdateBridge::MessageBox(const std::string& text, const std::string& caption) {
  m_link->Send([t = Q(text), c = Q(caption)](CKilnarDlg& w) { w.ShowMessage(t, c, false); });
}

void AccountBridge::SetSignInButtonEnabled(bool enabled) {
  m_link->Post([enabled](CKilnarDlg& w) { w.SetSignInButtonEnabled(enabled); });
}
void AccountBridge::SetAccountButton(const std::string& text) {
  m_link->Post([t = Q(text)](CKilnarDlg& w) { w.SetAccountButton(t); });
}
void AccountBridge::SetAccountCaption(const std::string& caption) {
  m_link->Post([t = Q(caption)](CKilnarDlg& w) { w.SetAccountCaption(t); });
}
void AccountBridge::SetSignInStatus(const std::string& text) {
  m_link->Post([t = Q(text)](CKilnarDlg& w) { w.SetSignInStatus(t); });
}
void AccountBridge::HideSignInControls() {
  m_link->Post([](CKilnarDlg& w) { w.HideSignInControls(); });
}
void AccountBridge::EnablePlay() {
  m_link->Post([](CKilnarDlg& w) { w.EnablePlayButton(); });
}
void AccountBridge::MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) {
  m_link->Send([t = Q(text), c = Q(caption), icon](CKilnarDlg& w) { w.ShowMessage(t, c, icon == BoxIcon::Error); });
}
void AccountBridge::RefreshPage() {
  m_link->Post([](CKilnarDlg& w) { w.RefreshPage(); });
}

}  // namespace kilnar
