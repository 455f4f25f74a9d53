#pragma once
// Running helper programs from tests: the CLI under test, curl, the dev server.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kilnar::test {

struct ProcessResult {
  int exitCode = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
  std::string stdinText;
  int timeoutSeconds = 120;
};

// Runs argv[0] (looked up in PATH) to completion and collects its output.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A process left running; killed (SIGTERM, then SIGKILL) when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return m_pid; }
  bool Running();
  // Sends `signal` and waits for the exit; returns the exit code as RunProcess does.
  int Stop(int signal = 15);

 private:
  pid_t m_pid = -1;
  int m_exitCode = -1;
};

}  // namespace kilnar::test
