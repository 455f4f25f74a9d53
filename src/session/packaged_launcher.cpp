#include "session/packaged_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/file_copy.h"
#include "platform/owned_folder.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/trace.h"
#include "platform/unique_fd.h"
#include "update/launcher_version.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

bool RootsOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

bool RegularAt(int dir, const std::string& name, struct stat& st) {
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The folder that holds `name` inside `game`, made (0755) where missing; its
// own descriptor, or -1. Every step must be a folder of this user's, never
// a link.
int ParentFolderOf(int game, const std::string& name, std::string& leaf) {
  int here = ::fcntl(game, F_DUPFD_CLOEXEC, 0);
  std::size_t start = 0;
  for (auto slash = name.find('/'); slash != std::string::npos && here >= 0; slash = name.find('/', start)) {
    const std::string part = name.substr(start, slash - start);
    start = slash + 1;
    const int next = ::mkdirat(here, part.c_str(), 0755) != 0 && errno != EEXIST
                         ? -1
                         : ::openat(here, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(here);
    here = next;
    struct stat st {};
    if (here >= 0 && (::fstat(here, &st) != 0 || st.st_uid != ::geteuid())) {
      ::close(here);
      here = -1;
      errno = EPERM;
    }
  }
  leaf = name.substr(start);
  return here;
}

// A program in the game folder that only this user could have put there:
// its own regular file that no other user may write (and so replace the
// code of).
bool PlayersOwn(int game, const std::string& name, struct stat& st) {
  return RegularAt(game, name, st) && st.st_uid == ::geteuid() &&
         !OthersMayWrite(st, HasExtendedAcl(game, name.c_str()));
}

// Whether the game folder's copy of the program `name` must give way to the
// package's. A copy others may write is never trusted, whatever version it
// claims: its bytes may be theirs.
bool ProgramStale(int package, int game, const std::string& name) {
  struct stat st {};
  if (!PlayersOwn(game, name, st)) {
    if (RegularAt(game, name, st) && OthersMayWrite(st, HasExtendedAcl(game, name.c_str())))
      Trace("package: %s in the game folder may be changed by other users", name.c_str());
    return true;
  }
  const auto mine = ReadLauncherVersionOf(game, name);
  const std::string packaged = ReadLauncherVersionOf(package, name).value_or(ReadLauncherVersion());
  if (!mine) {
    Trace("package: %s in the game folder holds no version", name.c_str());
    return true;
  }
  const auto order = CompareLauncherVersions(*mine, packaged);
  if (!order || *order < 0) {
    Trace("package: %s in the game folder is %s, the package's %s", name.c_str(), mine->c_str(), packaged.c_str());
    return true;
  }
  return false;
}

bool CopyIn(const std::string& packageDir, int game, const std::string& name, PlayerCopyReport& report) {
  std::string leaf, error;
  Fd parent{ParentFolderOf(game, name, leaf)};
  bool ok = parent.fd >= 0;
  if (!ok) error = name + ": " + std::strerror(errno);
  ok = ok && ReplaceWithCopyAt(packageDir + "/" + name, parent.fd, leaf, error);
  if (ok) {
    report.copied.push_back(name);
  } else {
    Trace("package: %s not copied: %s", name.c_str(), error.c_str());
    report.errors.push_back(error);
  }
  return ok;
}

// The game folder's copy of a program, as the desktop entry would start it:
// a regular file of this user's, no one else's to change, that the user may
// run.
bool Startable(int game, const std::string& name) {
  struct stat st {};
  return PlayersOwn(game, name, st) && (st.st_mode & S_IXUSR) != 0;
}

}  // namespace

bool IsPackagedInstall(const std::string& dir) {
  Fd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  struct stat st {};
  if (folder.fd < 0 || ::fstat(folder.fd, &st) != 0 || !RootsOnly(st)) return false;
  return RegularAt(folder.fd, std::string(kPackageMarker), st) && RootsOnly(st);
}

std::string PlayerGameDir() {
  const std::string data = UserDataDir();
  return data.empty() ? std::string() : data + "/Dravenholt/Thaldris";
}

PlayerCopyReport RefreshPlayerCopy(const std::string& packageDir, int game) {
  PlayerCopyReport report;
  Fd package{::open(packageDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (package.fd < 0) {
    report.errors.push_back(packageDir + ": " + std::strerror(errno));
    return report;
  }
  struct stat st {};
  // The window's program decides for the skin; a package without a window
  // (a build without Qt) leaves that to kilnar-cli.
  const std::string leader = RegularAt(package.fd, "Kilnar", st) ? "Kilnar" : "kilnar-cli";
  const bool upgrade = ProgramStale(package.fd, game, leader);
  for (const LauncherFile& f : kLauncherFiles) {
    const std::string name(f.name);
    if (!RegularAt(package.fd, name, st)) continue;
    const bool copy = f.program ? (name == leader ? upgrade : ProgramStale(package.fd, game, name))
                                : upgrade || ::fstatat(game, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (copy) CopyIn(packageDir, game, name, report);
  }
  return report;
}

HandOver HandOverToPlayerCopy(std::string_view program, int argc, const char* const* argv) {
  HandOver result;
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const auto slash = self.rfind('/');
  if (ec || slash == std::string::npos) return result;
  const std::string packageDir = slash == 0 ? "/" : self.substr(0, slash);
  if (!IsPackagedInstall(packageDir)) return result;

  const std::string wanted = PlayerGameDir();
  if (wanted.empty()) {
    result.kind = HandOver::Kind::Refused;
    result.error = "no home folder to keep the game in";
    return result;
  }
  OwnedFolder opened = OpenOwnedFolder(wanted, 0700);
  Fd game{opened.fd};
  if (game.fd < 0) {
    result.kind = HandOver::Kind::Refused;
    result.error = "cannot use the game folder: " + opened.error;
    return result;
  }
  if (::fchdir(game.fd) != 0) {
    result.kind = HandOver::Kind::Refused;
    result.error = "cannot use the game folder " + opened.realPath + ": " + std::strerror(errno);
    return result;
  }
  result.kind = HandOver::Kind::RunHere;
  result.gameDir = opened.realPath;
  // A data home that leads back into the package (a root player whose game
  // folder is /opt/thaldris): the folder is this program's own.
  struct stat a {}, b {};
  if (::stat(packageDir.c_str(), &a) == 0 && ::fstat(game.fd, &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return result;

  ::setenv(kPackageDirVariable, packageDir.c_str(), 1);
  const PlayerCopyReport copy = RefreshPlayerCopy(packageDir, game.fd);
  for (const std::string& name : copy.copied) Trace("package: %s copied into %s", name.c_str(), opened.realPath.c_str());

  const std::string name(program);
  std::vector<std::string> args{opened.realPath + "/" + name};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // "./": the folder just checked and entered, not its path walked again.
    if (Startable(game.fd, name))
      ReplaceProcess("./" + name, args);
    else
      errno = ENOEXEC;
    Trace("package: the game folder's %s did not start: %s", name.c_str(), std::strerror(errno));
    // Broken in a way its version did not tell: the package's copy, once.
    PlayerCopyReport again;
    if (attempt == 0 && !CopyIn(packageDir, game.fd, name, again)) break;
  }
  return result;
}

std::optional<std::string> PackagedLauncherVersion() {
  const char* dir = std::getenv(kPackageDirVariable);
  if (dir == nullptr || dir[0] != '/' || !IsPackagedInstall(dir)) return std::nullopt;
  return ReadLauncherVersionOf(AT_FDCWD, std::string(dir) + "/Kilnar");
}

}  // namespace kilnar
