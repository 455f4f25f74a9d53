#pragma once
// Reporters that remember everything they were told.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "account/account_reporter.h"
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

class RecordingReporter : public UpdateReporter, public EventLog {
 public:
  void OnStatus(const std::string& text) override { Add("status", text); }
  void SetVersionLabel(const std::string& text) override { Add("label", text); }
  void EnablePlay() override { Add("play", ""); }
  void ShowProgress(bool shown) override { Add("progress", shown ? "shown" : "hidden"); }
  void SetProgressRange(int maximum) override { Add("range", std::to_string(maximum)); }
  void SetProgressPos(int position) override { Add("pos", std::to_string(position)); }
  void OnBytesAfter(long long bytes) override { Add("after", std::to_string(bytes)); }
  // "done/total" of each transfer event; "after" each time the bytes said
  // to come after the running file change (the first time included).
  void OnTransfer(const TransferEvent& t) override {
    Add("transfer", std::to_string(t.done) + "/" + std::to_string(t.total));
    std::lock_guard lock(m_transferMutex);
    if (!m_sawTransfer || t.bytesAfter != m_lastAfter) Add("after", std::to_string(t.bytesAfter));
    m_sawTransfer = true;
    m_lastAfter = t.bytesAfter;
  }
  void RefreshPage() override { Add("refresh", ""); }
  void ShowInstallPage() override { Add("install", ""); }
  void Quit() override { Add("quit", ""); }
  void MessageBox(const std::string& text, const std::string& caption) override { Add("box", caption + ": " + text); }

 private:
  std::mutex m_transferMutex;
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
  bool Closing() const override { return m_closing.load(); }

  std::atomic<bool> m_closing{false};
};

}  // namespace kilnar::test
