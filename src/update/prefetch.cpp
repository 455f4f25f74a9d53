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
    if (m_range) m_owner.SetProgressRange(*m_range);
    if (m_position) m_owner.SetProgressPos(*m_position);
    if (m_bytesAfter) m_owner.OnBytesAfter(*m_bytesAfter);
    if (m_done >= 0) m_owner.OnDownloadProgress(m_done, m_total);
  }

  void OnStatus(const std::string& text) override {
    std::lock_guard lock(m_mutex);
    if (m_adopted) m_owner.SetStatus(text);
  }
  void SetProgressRange(int maximum) override {
    std::lock_guard lock(m_mutex);
    m_range = maximum;
    if (m_adopted) m_owner.SetProgressRange(maximum);
  }
  void SetProgressPos(int position) override {
    std::lock_guard lock(m_mutex);
    m_position = position;
    if (m_adopted) m_owner.SetProgressPos(position);
  }
  void OnDownloadProgress(long long done, long long total) override {
    std::lock_guard lock(m_mutex);
    m_done = done;
    m_total = total;
    if (m_adopted) m_owner.OnDownloadProgress(done, total);
  }
  void OnBytesAfter(long long bytes) override {
    std::lock_guard lock(m_mutex);
    m_bytesAfter = bytes;
    if (m_adopted) m_owner.OnBytesAfter(bytes);
  }
  // A download reports nothing else; the rest is passed on as it comes.
  void SetVersionLabel(const std::string& text) override { m_owner.SetVersionLabel(text); }
  void EnablePlay() override { m_owner.EnablePlay(); }
  void ShowProgress(bool shown) override {
    std::lock_guard lock(m_mutex);
    if (m_adopted) m_owner.ShowProgress(shown);
  }
  void RefreshPage() override { m_owner.RefreshPage(); }
  void ShowInstallPage() override { m_owner.ShowInstallPage(); }
  void Quit() override { m_owner.Quit(); }
  void MessageBox(const std::string& text, const std::string& caption) override { m_owner.MessageBox(text, caption); }

 private:
  UpdateReporter& m_owner;
  std::mutex m_mutex;
  bool m_adopted = false;
  std::optional<int> m_range;
  std::optional<int> m_position;
  long long m_done = -1;
  long long m_total = -1;
  std::optional<long long> m_bytesAfter;
};

Prefetch::Prefetch(UpdateReporter& owner, std::string version, DownloadSources sources, std::string destination,
                   std::string status, DownloadOptions options)
    : m_version(std::move(version)), m_destination(std::move(destination)), m_relay(std::make_unique<Relay>(owner)) {
  m_relay->SetStatus(status);
  options.keepMarker = true;
  options.onWritten = [this](long long written) { m_arriving.Written(written); };
  m_thread = std::thread([this, sources = std::move(sources), options] {
    m_outcome = DownloadFile(sources, m_destination, *m_relay, options);
    m_arriving.Ended(m_outcome.size >= 0);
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
