#pragma once
// The launcher as the Debian package installs it. The package's folder
// (/opt/thaldris) belongs to root and never changes after the install: the
// game, and the player's own copy of the launcher that self-updates replace,
// live in the player's data folder. The packaged program only makes sure
// that copy is there and not older than itself, then hands over to it, so
// the menu entry works before the first start, after a package upgrade and
// after a crashed self-update alike.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kilnar {

// The file beside the packaged programs that says the package put them
// there. `cmake --install` into a game folder does not write it.
inline constexpr std::string_view kPackageMarker = "kilnar-package";

// The launcher's own files, relative to a game folder, in the order they
// are copied: the skin first and the programs last, the window's program
// last of all, so that a copy cut short leaves the old window's program in
// place and is finished by the next start.
struct LauncherFile {
  std::string_view name;
  bool program;
};
inline constexpr LauncherFile kLauncherFiles[] = {
    {"Data/Kilnar/Kilnar.png", false},
    {"Data/Kilnar/btn.gif", false},
    {"Data/Kilnar/btn_done.gif", false},
    {"Data/Kilnar/locale/en.mo", false},  // the English catalogue (app/language.h)
    {"kilnar-cli", true},
    {"Kilnar", true},
};

// True when the folder `dir` holds the package's marker: a regular file, not
// a link, in a folder, both belonging to root and writable by no one else.
// A player's files can never pass for the package's.
bool IsPackagedInstall(const std::string& dir);

// The player's game folder: UserDataDir() + "/Dravenholt/Thaldris". Empty
// when there is no data home.
std::string PlayerGameDir();

struct PlayerCopyReport {
  std::vector<std::string> copied;  // names, in the order they were copied
  std::vector<std::string> errors;  // one line each; the copy went on without them
};

// Brings the package's launcher files into the game folder `game` (a
// descriptor). A program is copied when the folder's one is missing, is no
// regular file of this user's, may be written by other users (world, or a
// group other than the player's private one), holds no version that can be read, or holds
// an older one than the package's; a program is never put back to an older
// version. The skin is copied with the window's program (a package upgrade
// brings its skin along), and otherwise only where it is missing. Files the package lacks are left out. Each copy
// replaces its file whole or not at all.
PlayerCopyReport RefreshPlayerCopy(const std::string& packageDir, int game);

struct HandOver {
  enum class Kind {
    NotPackaged,  // not started from the package: nothing was done
    RunHere,      // the player's game folder is now the working directory, but its copy
                  // of the program could not start: this program runs on the folder itself
    Refused,      // the player's game folder cannot be used; `error` says why
  };
  Kind kind = Kind::NotPackaged;
  std::string gameDir;  // the folder, absolute, for RunHere
  std::string error;
};

// For the launcher program `program` ("Kilnar" or "kilnar-cli") started with
// `argv`: when it runs from the package, opens the player's game folder
// (made with mode 0700 on the first start), refreshes the copy, makes the
// folder the working directory and replaces this process with the folder's
// copy of `program`, given the same arguments. Returns only when it did not.
HandOver HandOverToPlayerCopy(std::string_view program, int argc, const char* const* argv);

// Set by the hand-over for the player's copy: the package's folder.
inline constexpr const char* kPackageDirVariable = "KILNAR_PACKAGE_DIR";

// The version of the package's launcher that handed over to this one (in
// ReadLauncherVersion's form), when this one was started that way: no
// launcher older than it may replace the player's copy. Nothing otherwise,
// or when the named folder is not the package's (the variable names a
// folder; only a root-owned marker makes it the package's).
std::optional<std::string> PackagedLauncherVersion();

}  // namespace kilnar
