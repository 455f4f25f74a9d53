#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kilnar {

namespace {

// `variable` when it holds an absolute path, else the home folder (from HOME,
// then the passwd entry) + `underHome`.
std::string XdgDir(const char* variable, const char* underHome) {
  const char* xdg = std::getenv(variable);
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + underHome;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/')
    return std::string(pw->pw_dir) + underHome;
  return {};
}

}  // namespace

std::string UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", "/.config"); }

std::string UserDataDir() { return XdgDir("XDG_DATA_HOME", "/.local/share"); }

std::string LauncherStateDir() {
  std::string base = UserConfigDir();
  if (base.empty()) return {};
  return base + "/Dravenholt/Thaldris";
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  for (std::size_t pos = 1;; ++pos) {
    pos = path.find('/', pos);
    const std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kilnar
