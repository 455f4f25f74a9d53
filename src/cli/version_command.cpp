// kilnar-cli version: the launcher's version (the one compared with the
// server's "Kilnar.ver") and the installed game's version.

#include <cstdio>

#include "cli/commands.h"
#include "platform/codepage.h"
#include "session/game_folder.h"

namespace kilnar::cli {

const Command kVersionCommand{"version", "print the launcher and game versions",
                              "usage: kilnar-cli version\n"
                              "\n"
                              "Prints two lines: 'launcher: V', the version compared with the\n"
                              "server's Kilnar.ver, and 'game: V', the first word of Data/game.ver\n"
                              "(0.1.0000 when the game is not installed).\n",
                              RunVersion};

int RunVersion(const Args& args) {
  // Any argument at all is refused as a usage error, before anything is read.
  if (!args.empty()) return UsageError("version", "takes no arguments");
  // Both versions are looked up relative to the current folder, so the command answers for the
  // game folder only when it is run from there.
  const InstalledVersions versions = ReadInstalledVersions(".");
  std::printf("launcher: %s\n", versions.launcher.c_str());
  std::printf("game: %s\n", versions.game.c_str());
  // No path here fails: whatever the read gave, both lines are printed and the exit code is 0.
  return kExitOk;
}

}  // namespace kilnar::cli
