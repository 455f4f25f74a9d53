#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace kilnar {

int Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  short flags = 0;
  if (options.newSession) flags |= POSIX_SPAWN_SETSID;
  if (options.defaultSigpipe) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    flags |= POSIX_SPAWN_SETSIGDEF;
  }
  // Nothing of our threads' blocked signals carries over: a child that
  // inherited a blocked SIGPIPE would outlive a closed pipe.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  flags |= POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.standardOutput >= 0) posix_spawn_file_actions_adddup2(&actions, options.standardOutput, 1);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) errno = rc;  // posix_spawn answers with the error, and sets no errno
  return rc == 0 ? pid : -1;
}

bool StartDetached(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
  // A double fork would do as well; a new session is enough for the child to
  // outlive us and leave our terminal alone.
  return Spawn(program, args, {.cwd = cwd, .newSession = true}) >= 0;
}

void ReplaceProcess(const std::string& program, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execve(program.c_str(), args.data(), environ);
}

bool RaisedFromAPlayer() {
  if (::geteuid() != 0) return false;
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0' && std::string(v) != "0") return true;
  return ::getuid() != 0;
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) {
      const std::string full = dir + "/" + name;
      if (::access(full.c_str(), X_OK) == 0) return full;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace kilnar
