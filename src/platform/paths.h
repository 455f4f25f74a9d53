#pragma once
// Where per-user state lives. Follows the XDG base directory rules, so tests can
// point XDG_CONFIG_HOME (or HOME) at a temporary folder.

#include <string>

namespace kilnar {

// $XDG_CONFIG_HOME when it is set to an absolute path, else $HOME/.config, else
// the passwd entry's home + "/.config". Empty when none can be found.
std::string UserConfigDir();

// UserConfigDir() + "/Dravenholt/Thaldris". Empty when there is no config dir.
std::string LauncherStateDir();

// $XDG_DATA_HOME when it is set to an absolute path (a relative one is
// ignored, as the XDG rules say), else $HOME/.local/share, else the passwd
// entry's home + "/.local/share". Empty when none can be found.
std::string UserDataDir();

// Creates `path` and its missing parents with `mode`. True when it exists as a
// folder afterwards.
bool MakeDirs(const std::string& path, unsigned mode);

}  // namespace kilnar
