#include "launch/launch_game.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <climits>
#include <cstdlib>

#include "platform/codepage.h"
#include "platform/trace.h"

extern char** environ;

namespace kilnar {

std::string MachineArchitecture() {
  utsname u{};
  return ::uname(&u) == 0 ? u.machine : "";
}

GameCommand BuildGameCommand(const std::string& gameDir, const AccountFields& fields, const std::string& machine) {
  GameCommand command;
  std::string name = "thaldris.x32";
  command.workingDir = gameDir;
  if (machine == "x86_64") {
    name = "thaldris.x64";
    struct stat st {};
    if (::stat((gameDir + "/Bin64").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) command.workingDir = gameDir + "/Bin64";
  }
  command.executable = command.workingDir + "/" + name;
  // The peers read these as legacy-code-page texts, as on Windows. A list of
  // arguments has no room for the two empty places of the Windows line.
  command.args = {"-u:" + ToLegacy(fields.login), "-p:" + ToLegacy(fields.password),
                  "-server:" + ToLegacy(fields.server)};
  if (fields.admin) command.args.push_back("-admin");
  if (fields.op) command.args.push_back("-operator");
  return command;
}

bool LaunchGame(const std::string& gameDir, const AccountFields& fields, bool* started) {
  if (started != nullptr) *started = false;
  if (!fields.loggedIn || !fields.gameReady) return false;
  // The folder change happens before the program is looked up: the path must
  // not depend on the working directory.
  char* absolute = ::realpath(gameDir.c_str(), nullptr);
  const std::string dir = absolute != nullptr ? absolute : gameDir;
  std::free(absolute);
  const GameCommand command = BuildGameCommand(dir, fields, MachineArchitecture());
  std::vector<char*> argv;
  const std::string argv0 = command.executable.substr(command.executable.rfind('/') + 1);
  argv.push_back(const_cast<char*>(argv0.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, command.workingDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the executable comes from its folder only.
  const int rc = ::posix_spawn(&pid, command.executable.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) Trace("launch: the game did not start (%d)", rc);
  if (started != nullptr) *started = rc == 0;
  return true;
}

}  // namespace kilnar
