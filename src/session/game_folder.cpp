#include "session/game_folder.h"

#include "platform/codepage.h"
#include "update/update_thread.h"
#include "update/version_files.h"

namespace kilnar {

InstalledVersions ReadInstalledVersions(const std::string& gameDir) {
  return InstalledVersions{FromLegacy(ReadLauncherVersion()), FromLegacy(ReadGameVersion(gameDir))};
}

std::string GameVersionLabel(const std::string& gameDir) { return VersionLabel(ReadGameVersion(gameDir)); }

bool RepairLauncher(const std::string& gameDir) { return RestoreLauncherBackup(gameDir); }

}  // namespace kilnar
