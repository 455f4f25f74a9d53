#pragma once
// What a front end reads of a game folder before and outside a session: the
// installed versions, and the launcher's repair at start. The update's own
// files stay the update's business.

#include <string>

namespace kilnar {

struct InstalledVersions {
  std::string launcher;  // this launcher's version, UTF-8; empty when unknown
  std::string game;      // the game's, UTF-8; "0.1.0000" when none is installed
};
InstalledVersions ReadInstalledVersions(const std::string& gameDir);

// "v." and the installed game's version, as the window's label shows it.
std::string GameVersionLabel(const std::string& gameDir);

// At start: "Kilnar" went missing (a folder left by an older launcher) and its
// backup is there: the backup goes back. True when it did.
bool RepairLauncher(const std::string& gameDir);

}  // namespace kilnar
