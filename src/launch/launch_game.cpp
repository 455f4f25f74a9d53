#include "launch/launch_game.h"

#include "platform/codepage.h"
#include "platform/folder_tree.h"
#include "platform/machine.h"
#include "platform/own_session.h"
#include "platform/trace.h"

namespace kilnar {

std::string MachineArchitecture() {
  return MachineName();
}

GameCommand BuildGameCommand(const std::string& gameDir, const AccountFields& fields, const std::string& machine) {
  GameCommand command;
  std::string name = "thaldris.x32";
  command.workingDir = gameDir;
  if (machine == "x86_64") {
    name = "thaldris.x64";
    if (IsFolderPath(gameDir + "/Bin64")) command.workingDir = gameDir + "/Bin64";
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
  const std::string absolute = ResolvedPath(gameDir);
  const std::string dir = !absolute.empty() ? absolute : gameDir;
  const GameCommand command = BuildGameCommand(dir, fields, MachineArchitecture());
  // Its own session and folder; the program comes from its folder only,
  // never from PATH.
  const std::string argv0 = command.executable.substr(command.executable.rfind('/') + 1);
  const int rc = StartInOwnSession(command.executable, argv0, command.args, command.workingDir);
  if (rc != 0) Trace("launch: the game did not start (%d)", rc);
  if (started != nullptr) *started = rc == 0;
  return true;
}

}  // namespace kilnar
