#pragma once
// How the update engine talks to whoever shows it: the launcher window queues
// each call to its GUI thread, kilnar-cli prints. The engine never touches a
// widget and never asks the player anything but through MessageBox.
//
// Calls come from the update thread. Implementations must be thread-safe and
// must not block for long (MessageBox excepted: it waits for the player).

#include <atomic>
#include <mutex>
#include <string>

#include "update/update_progress.h"

namespace kilnar {

class UpdateReporter {
 public:
  virtual ~UpdateReporter() = default;

  // The status line: the engine's own text for the step it is in. The
  // engine keeps the current text, so that a download in the background can
  // hand it on when the chain adopts it.
  void SetStatus(const std::string& text) {
    {
      std::lock_guard lock(m_statusMutex);
      m_status = text;
    }
    OnStatus(text);
  }
  std::string Status() const {
    std::lock_guard lock(m_statusMutex);
    return m_status;
  }

  // The stop flag: set once (window closing, Ctrl-C), never cleared. Downloads
  // read it once per chunk.
  void RequestStop() { m_stop.store(true); }
  bool StopRequested() const { return m_stop.load() || (m_parent != nullptr && m_parent->StopRequested()); }
  // A reporter that stands in for another (a download in the background)
  // also stops when that one does. Set before the reporter is used.
  void FollowStopOf(const UpdateReporter* parent) { m_parent = parent; }

  virtual void OnStatus(const std::string& text) = 0;
  virtual void SetVersionLabel(const std::string& text) = 0;
  virtual void EnablePlay() = 0;
  virtual void OnStage(const StageEvent& /*stage*/) {}
  virtual void OnTransfer(const TransferEvent& /*transfer*/) {}
  virtual void OnWay(const WayEvent& /*way*/) {}
  virtual void UpdateStarted() {}
  virtual void LauncherArchiveReady() {}
  virtual void RefreshPage() = 0;
  virtual void ShowInstallPage() = 0;
  // The launcher is being replaced or restarted: close the window.
  virtual void Quit() = 0;
  // A plain box with one OK button; returns when the player closed it.
  virtual void MessageBox(const std::string& text, const std::string& caption) = 0;

 private:
  mutable std::mutex m_statusMutex;
  std::string m_status;
  std::atomic<bool> m_stop{false};
  const UpdateReporter* m_parent = nullptr;
};

// A reporter that shows nothing: for work whose progress goes elsewhere, or
// nowhere (a benchmark). It still stops when asked to.
class SilentUpdateReporter : public UpdateReporter {
 public:
  void OnStatus(const std::string&) override {}
  void SetVersionLabel(const std::string&) override {}
  void EnablePlay() override {}
  void RefreshPage() override {}
  void ShowInstallPage() override {}
  void Quit() override {}
  void MessageBox(const std::string&, const std::string&) override {}
};

}  // namespace kilnar
