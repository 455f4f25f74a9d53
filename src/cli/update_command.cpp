// kilnar-cli update: the launcher's update pass on a game folder, printed.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "app/deployment.h"
#include "cli/commands.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "update/update_thread.h"
#include "update/version_files.h"

namespace kilnar::cli {
namespace {

// Prints each new status line, and the download's progress: one live line on
// a terminal, at most one line per tenth off it.
class PrintingReporter : public UpdateReporter {
 public:
  PrintingReporter() : m_terminal(::isatty(STDOUT_FILENO) != 0) {}

  void OnStatus(const std::string& text) override {
    std::lock_guard lock(m_mutex);
    if (text == m_lastStatus) return;
    // The download rewrites the status with its size and speed texts; the
    // progress line shows those, so print only the lines that say something new.
    if (!m_downloadPrefix.empty() && text.rfind(m_downloadPrefix, 0) == 0) return;
    EndLiveLine();
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    m_lastStatus = text;
    m_downloadPrefix = text.rfind("Загружается", 0) == 0 || text.rfind("Загрузка", 0) == 0 ? text : "";
  }
  void SetVersionLabel(const std::string&) override {}
  void EnablePlay() override {}
  void ShowProgress(bool shown) override {
    std::lock_guard lock(m_mutex);
    if (shown) {
      m_start = std::chrono::steady_clock::now();
      m_lastTenth = -1;
      m_firstDone = -1;
    }
  }
  void SetProgressRange(int) override {}
  void SetProgressPos(int) override {}
  void OnDownloadProgress(long long done, long long total) override {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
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
    char eta[32] = "--";
    if (speed > 0 && done < total) {
      const auto left = static_cast<long long>(static_cast<double>(total - done) / speed);
      std::snprintf(eta, sizeof eta, "%lld:%02lld", left / 60, left % 60);
    }
    const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
    std::printf("%s  %3d%%  %.1f/%.1f MiB  %.1f MiB/s  %s left%s", m_terminal ? "\r" : "", percent,
                static_cast<double>(done) / 1048576.0, static_cast<double>(total) / 1048576.0, speed / 1048576.0, eta,
                m_terminal ? "\033[K" : "\n");
    std::fflush(stdout);
    m_live = m_terminal;
  }
  void RefreshPage() override {}
  void ShowInstallPage() override {}
  void Quit() override {}
  void MessageBox(const std::string& text, const std::string& caption) override {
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
  std::string m_downloadPrefix;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point m_lastDraw{};
  long long m_firstDone = -1;
  int m_lastTenth = -1;
  bool m_live = false;
};

UpdateReporter* g_reporter = nullptr;

void OnSignal(int) {
  // An atomic store: safe in a signal handler. The download stops after the
  // chunk it is on and keeps its resume files.
  if (g_reporter != nullptr) g_reporter->RequestStop();
}

}  // namespace

// Starts the new launcher the way a player would: "Kilnar" in the game
// folder, no arguments. kilnar-cli never asks for elevation itself.
bool StartLauncherFromCli(const std::string& executable, bool elevated) {
  if (elevated) return false;
  return StartDetached(executable, {}, ".");
}

const Command kUpdateCommand{
    "update", "bring the launcher and the game up to date",
    "usage: kilnar-cli update\n"
    "\n"
    "Runs the launcher's update pass on the game folder: the launcher's own\n"
    "update, then every game patch from the installed version on. Downloads\n"
    "resume; Ctrl-C stops after the current chunk and keeps what was fetched.\n"
    "\n"
    "exit codes: 0 up to date, 1 a download, digest, signature or unpack\n"
    "failure, 2 the server unreachable, 3 a new launcher was installed and\n"
    "started, 4 the game folder is not writable, 130 stopped.\n",
    RunUpdate};

int RunUpdate(const Args& args) {
  if (!args.empty()) return UsageError("update", "takes no arguments");
  const Deployment& deployment = CurrentDeployment();
  PrintingReporter reporter;
  if (deployment.updateKey.empty())
    std::fprintf(stderr, "kilnar-cli: warning: no update key is set; archives are checked by MD5 only\n");

  RestoreLauncherBackup(".");
  UpdateContext ctx;
  ctx.gameDir = ".";
  ctx.webServer = deployment.webServer;
  ctx.updateKey = deployment.updateKey;
  ctx.launcherVersion = ReadLauncherVersion();
  ctx.gameVersion = ReadGameVersion(".");
  ctx.reporter = &reporter;
  ctx.startLauncher = StartLauncherFromCli;
  std::printf("%s\n", VersionLabel(ctx.gameVersion).c_str());

  g_reporter = &reporter;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  const UpdateOutcome outcome = UpdateThreadProc(ctx);
  g_reporter = nullptr;

  switch (outcome) {
    case UpdateOutcome::UpToDate: return kExitOk;
    case UpdateOutcome::Failed: return kExitFailed;
    case UpdateOutcome::Unreachable: return kExitUnreachable;
    case UpdateOutcome::LauncherRestarted: return kExitRestarted;
    case UpdateOutcome::NotWritable:
      std::fprintf(stderr, "kilnar-cli: the game folder must be writable by this user to update it\n");
      return kExitNotWritable;
    case UpdateOutcome::Stopped: return kExitStopped;
  }
  return kExitFailed;
}

}  // namespace kilnar::cli
