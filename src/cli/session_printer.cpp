#include "cli/session_printer.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "session/progress_line.h"

namespace kilnar::cli {
namespace {

class TextPrinter : public SessionReporter {
 public:
  TextPrinter() : m_terminal(::isatty(STDOUT_FILENO) != 0) {}

  void OnStatus(const StatusView& status) override {
    std::lock_guard lock(m_mutex);
    // A download's own lines carry its sizes and speed: the progress line
    // shows those.
    if (status.downloadDetail || status.text == m_lastStatus) return;
    EndLiveLine();
    std::printf("%s\n", status.text.c_str());
    std::fflush(stdout);
    m_lastStatus = status.text;
  }

  void OnProgress(const ProgressView& progress) override {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (progress.shown != m_shown) {
      m_shown = progress.shown;
      m_lastTenth = -1;
      m_firstDone = -1;
    }
    if (!progress.shown || progress.bytesDone < 0 || progress.bytesTotal < 0) return;
    const long long done = progress.bytesDone;
    const long long total = progress.bytesTotal;
    if (m_terminal) {
      if (done < total && now - m_lastDraw < std::chrono::milliseconds(200)) return;
      m_lastDraw = now;
    } else {
      const int tenth = total > 0 ? static_cast<int>(done * 10 / total) : 10;
      if (tenth == m_lastTenth) return;
      m_lastTenth = tenth;
    }
    // Speed over this run's bytes only: a resumed download starts part-way.
    if (m_firstDone < 0 || done < m_firstDone) {
      m_firstDone = done;
      m_start = now;
    }
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    const double speed = seconds > 0.05 ? static_cast<double>(done - m_firstDone) / seconds : 0;
    // The session's estimate: a smoothed rate, shown once it means something.
    char eta[32] = "--";
    if (progress.secondsLeft >= 0) {
      const long long left = progress.secondsLeft;
      std::snprintf(eta, sizeof eta, "%lld:%02lld", left / 60, left % 60);
    }
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    std::printf("%s  %3d%%  %.1f/%.1f MiB  %.1f MiB/s  %s left%s", m_terminal ? "\r" : "", percent,
                static_cast<double>(done) / 1048576.0, static_cast<double>(total) / 1048576.0, speed / 1048576.0, eta,
                m_terminal ? "\033[K" : "\n");
    std::fflush(stdout);
    m_live = m_terminal;
  }

  void OnVersionLabel(const std::string&) override {}
  void OnPlayEnabled() override {}
  void OnSignIn(const SignInView& signIn) override {
    std::lock_guard lock(m_mutex);
    if (signIn.status.empty() || signIn.status == m_lastSignIn) return;
    m_lastSignIn = signIn.status;
    std::fprintf(stderr, "%s\n", signIn.status.c_str());
  }
  void OnRefreshPage() override {}
  void OnShowPage(const std::string&) override {}
  void OnQuit() override {}
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
    std::lock_guard lock(m_mutex);
    EndLiveLine();
    std::printf("%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stdout);
  }

 private:
  void EndLiveLine() {
    if (m_live) std::printf("\n");
    m_live = false;
  }

  const bool m_terminal;
  std::mutex m_mutex;
  std::string m_lastStatus;
  std::string m_lastSignIn;
  bool m_shown = false;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point m_lastDraw{};
  long long m_firstDone = -1;
  int m_lastTenth = -1;
  bool m_live = false;
};

// One JSON object a line on standard output; nothing else goes there.
class JsonPrinter : public SessionReporter {
 public:
  void OnStatus(const StatusView& status) override {
    ProgressLine line;
    line.status = status.text;
    Print(line);
  }
  void OnProgress(const ProgressView& progress) override {
    ProgressLine line;
    line.shown = progress.shown;
    line.position = progress.position;
    line.range = progress.range;
    if (progress.bytesDone >= 0) line.done = progress.bytesDone;
    if (progress.bytesTotal >= 0) line.total = progress.bytesTotal;
    if (progress.secondsLeft >= 0) line.secondsLeft = progress.secondsLeft;
    Print(line);
  }
  void OnVersionLabel(const std::string&) override {}
  void OnPlayEnabled() override {}
  void OnSignIn(const SignInView&) override {}
  void OnRefreshPage() override {}
  void OnShowPage(const std::string&) override {}
  void OnQuit() override {}
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
    ProgressLine line;
    line.status = caption + ": " + text;
    Print(line);
  }

 private:
  void Print(const ProgressLine& line) {
    std::lock_guard lock(m_mutex);
    std::printf("%s\n", FormatProgressLine(line).c_str());
    std::fflush(stdout);
  }
  std::mutex m_mutex;
};

std::atomic<bool> g_interrupted{false};
// The stop flag of the session being run: an atomic store is safe in a
// signal handler.
LauncherSession* g_session = nullptr;

void OnSignal(int) {
  g_interrupted.store(true);
  if (g_session != nullptr) g_session->RequestStop();
}

}  // namespace

std::shared_ptr<SessionReporter> MakePrinter(ProgressFormat format) {
  if (format == ProgressFormat::Json) return std::make_shared<JsonPrinter>();
  return std::make_shared<TextPrinter>();
}

std::shared_ptr<LauncherSession> OpenSession(SessionOptions options, std::shared_ptr<SessionReporter> reporter) {
  auto store = std::make_shared<SettingsStore>(SettingsStore::DefaultDatabasePath(), SettingsStore::IniPathIn("."));
  auto session = LauncherSession::Create(CurrentDeployment(), std::move(store), std::move(options), std::move(reporter));
  // The session lives until the process ends: the handler may use it then.
  static std::shared_ptr<LauncherSession> kept;
  g_session = session.get();
  kept = session;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return session;
}

bool Interrupted() { return g_interrupted.load(); }

}  // namespace kilnar::cli
