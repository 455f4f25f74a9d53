#pragma once
// Reporters that remember everything they were told.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "account/account_reporter.h"
#include "session/progress_model.h"
#include "update/update_reporter.h"

namespace kilnar::test {

// What a reporter was told, in order, as (kind, value) pairs.
class EventLog {
 public:
  void Add(const std::string& kind, const std::string& value) {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(kind, value);
  }
  std::vector<std::string> Of(const std::string& kind) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [k, v] : m_events)
      if (k == kind) out.push_back(v);
    return out;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_events;
};

// Records the engine's reports as they came ("stage", and per transfer
// "range" and "after" at its start, "pos" at every report) and the status
// line the player would read ("status": the progress model's, on change).
class RecordingReporter : public UpdateReporter, public EventLog {
 public:
  void OnStatus(const std::string& text) override {
    std::lock_guard lock(m_modelMutex);
    m_model.OnStatus(text, Now());
    AddStatus();
  }
  void OnStage(const StageEvent& stage) override {
    std::lock_guard lock(m_modelMutex);
    Add("stage", std::to_string(static_cast<int>(stage.stage)) + " " + stage.version);
    m_model.OnStage(stage, Now());
    m_lastDone = -1;
    AddStatus();
  }
  void OnTransfer(const TransferEvent& t) override {
    std::lock_guard lock(m_modelMutex);
    Add("transfer", std::to_string(t.done) + "/" + std::to_string(t.total));
    if (m_lastDone < 0 || t.done < m_lastDone || t.total != m_lastTotal)
      Add("range", std::to_string(std::max<long long>(1, t.total / kProgressUnitBytes)));
    // "after" each time the bytes said to come after the running file
    // change, the first time included.
    if (!m_sawTransfer || t.bytesAfter != m_lastAfter) Add("after", std::to_string(t.bytesAfter));
    m_sawTransfer = true;
    m_lastAfter = t.bytesAfter;
    m_lastDone = t.done;
    m_lastTotal = t.total;
    Add("pos", std::to_string(t.done / kProgressUnitBytes));
    m_model.OnTransfer(t, Now());
    AddStatus();
    Transferred(t);
  }
  void SetVersionLabel(const std::string& text) override { Add("label", text); }
  void EnablePlay() override { Add("play", ""); }
  void RefreshPage() override { Add("refresh", ""); }
  void ShowInstallPage() override { Add("install", ""); }
  void Quit() override { Add("quit", ""); }
  void MessageBox(const std::string& text, const std::string& caption) override { Add("box", caption + ": " + text); }

 protected:
  // Every transfer report, for a test that acts on one.
  virtual void Transferred(const TransferEvent&) {}

 private:
  static long long Now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void AddStatus() {
    if (m_model.View().status == m_lastStatus) return;
    m_lastStatus = m_model.View().status;
    Add("status", m_lastStatus);
  }

  std::mutex m_modelMutex;
  ProgressModel m_model;
  std::string m_lastStatus;
  long long m_lastDone = -1;
  long long m_lastTotal = -1;
  bool m_sawTransfer = false;
  long long m_lastAfter = 0;
};

class RecordingAccountReporter : public AccountReporter, public EventLog {
 public:
  void SetSignInButtonEnabled(bool) override {}
  void SetAccountButton(const std::string& text) override { Add("button", text); }
  void SetAccountCaption(const std::string&) override {}
  void SetSignInStatus(const std::string& text) override { Add("status", text); }
  void HideSignInControls() override { Add("hide", ""); }
  void EnablePlay() override { Add("play", ""); }
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
    Add("box", caption + ": " + text);
  }
  void RefreshPage() override { Add("refresh", ""); }
  void Notice(const std::string& text) override { Add("notice", text); }
  bool Closing() const override { return m_closing.load(); }

  std::atomic<bool> m_closing{false};
};

}  // namespace kilnar::test
