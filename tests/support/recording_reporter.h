#pragma once
// An update reporter that remembers everything it was told.

#include <mutex>
#include <string>
#include <vector>

#include "update/update_reporter.h"

namespace kilnar::test {

class RecordingReporter : public UpdateReporter {
 public:
  void OnStatus(const std::string& text) override { Add("status", text); }
  void SetVersionLabel(const std::string& text) override { Add("label", text); }
  void EnablePlay() override { Add("play", ""); }
  void ShowProgress(bool shown) override { Add("progress", shown ? "shown" : "hidden"); }
  void SetProgressRange(int maximum) override { Add("range", std::to_string(maximum)); }
  void SetProgressPos(int position) override { Add("pos", std::to_string(position)); }
  void RefreshPage() override { Add("refresh", ""); }
  void ShowInstallPage() override { Add("install", ""); }
  void Quit() override { Add("quit", ""); }
  void MessageBox(const std::string& text, const std::string& caption) override { Add("box", caption + ": " + text); }

  std::vector<std::string> Of(const std::string& kind) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [k, v] : m_events)
      if (k == kind) out.push_back(v);
    return out;
  }

 private:
  void Add(const std::string& kind, const std::string& value) {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(kind, value);
  }
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_events;
};

}  // namespace kilnar::test
