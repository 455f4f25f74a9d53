#include "update/prefetch.h"

#include <optional>
#include <utility>

namespace kilnar {

// Holds back a download's reports until the chain adopts it, keeping the
// last of each so that the player sees the download's state at once then.
class Prefetch::Relay : public UpdateReporter {
 public:
  explicit Relay(UpdateReporter& owner) : m_owner(owner) { FollowStopOf(&owner); }

  void Adopt() {
    std::lock_guard lock(m_mutex);
    m_adopted = true;
    m_owner.SetStatus(Status());
    if (m_stage) m_owner.OnStage(*m_stage);
    if (m_transfer) m_owner.OnTransfer(*m_transfer);
  }

  void OnStatus(const std::string& text) override {
    std::lock_guard lock(m_mutex);
    if (m_adopted) m_owner.SetStatus(text);
  }
  void OnStage(const StageEvent& stage) override {
    std::lock_guard lock(m_mutex);
    m_stage = stage;
    if (m_adopted) m_owner.OnStage(stage);
  }
  void OnTransfer(const TransferEvent& transfer) override {
    std::lock_guard lock(m_mutex);
    m_transfer = transfer;
    if (m_adopted) m_owner.OnTransfer(transfer);
  }
  // A download reports nothing else; the rest is passed on as it comes.
  void SetVersionLabel(const std::string& text) override { m_owner.SetVersionLabel(text); }
  void EnablePlay() override { m_owner.EnablePlay(); }
  void RefreshPage() override { m_owner.RefreshPage(); }
  void ShowInstallPage() override { m_owner.ShowInstallPage(); }
  void Quit() override { m_owner.Quit(); }
  void MessageBox(const std::string& text, const std::string& caption) override { m_owner.MessageBox(text, caption); }

 private:
  UpdateReporter& m_owner;
  std::mutex m_mutex;
  bool m_adopted = false;
  std::optional<StageEvent> m_stage;
  std::optional<TransferEvent> m_transfer;
};

Prefetch::Prefetch(UpdateReporter& owner, std::string version, DownloadSources sources, std::string destination,
                   std::string status, DownloadOptions options)
    : m_version(std::move(version)), m_destination(std::move(destination)), m_relay(std::make_unique<Relay>(owner)) {
  m_relay->SetStatus(status);
  options.keepMarker = true;
  options.onWritten = [this](long long written) { m_arriving.Written(written); };
  m_thread = std::thread([this, sources = std::move(sources), options] {
    m_outcome = DownloadFile(sources, m_destination, *m_relay, options);
    m_arriving.Ended(m_outcome.Ok());
  });
}

Prefetch::~Prefetch() { Cancel(); }

void Prefetch::Show() { m_relay->Adopt(); }

DownloadOutcome Prefetch::Wait() {
  if (m_thread.joinable()) m_thread.join();
  return m_outcome;
}

DownloadOutcome Prefetch::Adopt() {
  Show();
  return Wait();
}

void Prefetch::Cancel() {
  m_relay->RequestStop();
  if (m_thread.joinable()) m_thread.join();
}

}  // namespace kilnar
