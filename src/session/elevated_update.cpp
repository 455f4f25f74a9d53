#include "session/elevated_update.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <chrono>

#include "platform/child_process.h"
#include "platform/trace.h"

namespace kilnar {
namespace {

// A line longer than this is no progress line; it is dropped whole.
constexpr std::size_t kMaxLine = 64 * 1024;

std::string Absolute(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string result = resolved != nullptr ? resolved : std::string();
  std::free(resolved);
  return result;
}

}  // namespace

std::vector<std::string> ElevatedArguments(const ElevatedUpdate& job, const std::string& absoluteGameDir) {
  std::vector<std::string> args{job.cliProgram};
  if (job.language != Language::Russian) args.push_back("--lang=" + std::string(LanguageCode(job.language)));
  for (const char* arg : {"-C", absoluteGameDir.c_str(), "update", "--progress=json"}) args.emplace_back(arg);
  // The elevated run reads no store of the player's: the cap goes with it.
  if (job.maxBytesPerSecond > 0) {
    args.emplace_back("--limit-rate");
    args.push_back(std::to_string(job.maxBytesPerSecond));
  }
  return args;
}

ElevatedResult RunElevatedUpdate(const ElevatedUpdate& job, const std::function<void(const ProgressLine&)>& onLine,
                                 const std::function<bool()>& stop) {
  ElevatedResult result;
  const std::string gameDir = Absolute(job.gameDir);
  if (gameDir.empty() || job.elevator.empty() || job.elevator.front() != '/' || job.cliProgram.empty() ||
      job.cliProgram.front() != '/') {
    result.error = "the elevated update needs absolute paths";
    return result;
  }
  const auto child = StartReading(job.elevator, ElevatedArguments(job, gameDir));
  if (!child) {
    result.error = std::string("cannot start ") + job.elevator + ": " + std::strerror(errno);
    return result;
  }
  result.started = true;
  Trace("session: elevated update started (%s)", gameDir.c_str());

  std::string pending;
  bool discarding = false;  // inside a line too long to be a progress line
  bool stopped = false;
  char buffer[4096];
  for (;;) {
    if (stop && stop()) {
      stopped = true;
      break;
    }
    pollfd p{child->fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(child->fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (discarding) {
        discarding = false;  // the end of the long line
        continue;
      }
      if (const auto parsed = ParseProgressLine(line)) onLine(*parsed);
      else Trace("session: the elevated update wrote a line that is no progress line");
    }
    if (pending.size() > kMaxLine) {
      pending.clear();
      discarding = true;
    }
  }
  ::close(child->fd);
  if (stopped) {
    // While pkexec still asks for the password it runs as the player, and
    // the signal ends it with its dialog; once it runs the update as root the
    // signal is refused, and the closed pipe ends the update at its next line.
    ::kill(child->pid, SIGTERM);
  }
  // The output ended: the child is ending. After a stop the launcher waits
  // for it no more than a moment.
  for (int waited = 0;; waited += 20) {
    int status = 0;
    const pid_t done = ::waitpid(child->pid, &status, WNOHANG);
    if (done == child->pid) {
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (waited >= 2000 && (stopped || (stop && stop()))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Trace("session: elevated update ended (%d)", result.exitCode);
  return result;
}

}  // namespace kilnar
