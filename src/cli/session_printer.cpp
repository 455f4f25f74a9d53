#include "cli/session_printer.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <algorithm>

#include "session/progress_line.h"

namespace kilnar::cli {

namespace {

class TextPrinter : public SessionReporter {
 public:
  TextPrinter() : m_terminal(::isatty(STDOUT_FILENO) != 0) {}

  // The engine's stage texts as lines of their own; the running download's
  // sizes, rate and time left on the live line, from the session's model.
  void OnProgress(const ProgressView& progress) override {
    std::lock_guard lock(m_mutex);
    if (progress.stageText != m_lastStatus) {
      EndLiveLine();
      std::printf("%s\n", progress.stageText.c_str());
      std::fflush(stdout);
      m_lastStatus = progress.stageText;
    }
    // The way the game's update took, once, with both ways' bytes, in
    // words a script may read beside the player's status line.
    if (!progress.way.empty() &&
        (progress.way != m_way || progress.contentBytes != m_contentBytes || progress.chainBytes != m_chainBytes)) {
      EndLiveLine();
      m_way = progress.way;
      m_contentBytes = progress.contentBytes;
      m_chainBytes = progress.chainBytes;
      std::printf("way: %s; content %lld bytes, chain %lld bytes\n", m_way.c_str(), m_contentBytes, m_chainBytes);
      std::fflush(stdout);
    }
    if (progress.shown != m_shown) {
      m_shown = progress.shown;
      m_lastTenth = -1;
    }
    if (!progress.shown || progress.bytesDone < 0 || progress.bytesTotal < 0) return;
    const long long done = progress.bytesDone;
    const long long total = progress.bytesTotal;
    if (m_terminal) {
      if (done < total && m_drawn && progress.ms - m_lastDrawMs < 200) return;
      m_lastDrawMs = progress.ms;
      m_drawn = true;
    } else {
      const int tenth = total > 0 ? static_cast<int>(done * 10 / total) : 10;
      if (tenth == m_lastTenth) return;
      m_lastTenth = tenth;
    }
    std::printf("%s%s%s", m_terminal ? "\r" : "", ProgressText(progress).c_str(), m_terminal ? "\033[K" : "\n");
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
  // On stderr: standard output stays what scripts read.
  void OnNotice(const std::string& text) override {
    std::lock_guard lock(m_mutex);
    EndLiveLine();
    std::fflush(stdout);
    std::fprintf(stderr, "kilnar-cli: %s\n", text.c_str());
  }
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
  std::string m_way;
  long long m_contentBytes = -1;
  long long m_chainBytes = -1;
  std::string m_lastSignIn;
  bool m_shown = false;
  bool m_drawn = false;
  long long m_lastDrawMs = 0;
  int m_lastTenth = -1;
  bool m_live = false;
};

// One JSON object a line on standard output; nothing else goes there.
class JsonPrinter : public SessionReporter {
 public:
  void OnProgress(const ProgressView& progress) override {
    std::lock_guard lock(m_mutex);
    ProgressLine line = LineOf(progress, m_last ? &*m_last : nullptr);
    line.ms = CommandMs();
    Print(line);
    m_last = progress;
  }
  void OnVersionLabel(const std::string&) override {}
  void OnPlayEnabled() override {}
  void OnSignIn(const SignInView&) override {}
  void OnRefreshPage() override {}
  void OnShowPage(const std::string&) override {}
  void OnQuit() override {}
  // A person's word, not a progress line: on stderr.
  void OnNotice(const std::string& text) override {
    std::lock_guard lock(m_mutex);
    std::fprintf(stderr, "kilnar-cli: %s\n", text.c_str());
  }
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
    std::lock_guard lock(m_mutex);
    ProgressLine line;
    line.ms = CommandMs();
    line.status = caption + ": " + text;
    Print(line);
    // The box's text stood as the status: the next view tells the status again.
    if (m_last) m_last->status = *line.status;
  }

 private:
  void Print(const ProgressLine& line) {
    std::printf("%s\n", FormatProgressLine(line).c_str());
    std::fflush(stdout);
  }
  std::mutex m_mutex;
  std::optional<ProgressView> m_last;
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

long long CommandMs() {
  using Clock = std::chrono::steady_clock;
  static const Clock::time_point start = Clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::shared_ptr<SessionReporter> MakePrinter(ProgressFormat format) {
  CommandMs();  // the command's start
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
