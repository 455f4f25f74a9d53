#pragma once
// Starting the game: the executable that fits this machine, the account on
// its command line, and nothing waited for.

#include <string>
#include <vector>

#include "account/account_state.h"

namespace kilnar {

struct GameCommand {
  std::string workingDir;          // where the game starts
  std::string executable;          // full path, never looked up in PATH
  std::vector<std::string> args;   // argv[1..], in the legacy code page
};

// On x86-64: "Bin64/thaldris.x64" started in "Bin64" (the game folder when
// there is no "Bin64"); elsewhere "thaldris.x32" in the game folder. The
// arguments: "-u:" login, "-p:" password, "-server:" server, then "-admin" and
// "-operator" when set.
GameCommand BuildGameCommand(const std::string& gameDir, const AccountFields& fields, const std::string& machine);

// The machine's architecture as uname reports it ("x86_64", "aarch64", ...).
std::string MachineArchitecture();

// Starts the game when signed in and ready; false (and nothing happens)
// otherwise. True means the launcher is done and should quit; whether the
// game really started is in `started`.
bool LaunchGame(const std::string& gameDir, const AccountFields& fields, bool* started = nullptr);

}  // namespace kilnar
