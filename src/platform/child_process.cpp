#include "platform/child_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"

namespace kilnar {

std::optional<ReadingChild> StartReading(const std::string& program, const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
  // The child dies of a closed pipe, as a shell's would: the parent stops it
  // that way without the right to signal it.
  const int pid = Spawn(program, args, {.standardOutput = pipeFds[1], .defaultSigpipe = true});
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return std::nullopt;
  }
  return ReadingChild{pid, pipeFds[0]};
}

int WaitChild(int pid, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, ms < 0 ? 0 : WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 && errno != EINTR) return -1;
    if (ms >= 0 && std::chrono::steady_clock::now() >= deadline) return -1;
    if (ms >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kilnar
