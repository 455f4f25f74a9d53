#pragma once
// Whether the game runs. The game holds a write lock (an fcntl record lock
// over the whole file) on the file "Thaldris_FILE_MUTEX" in a folder that only
// its user may write, for as long as it runs; the kernel drops the lock the
// moment the game's process ends, however it ends. The launcher only looks:
// it asks the kernel whether the lock is held, and never takes it.
//
// The folder is $XDG_RUNTIME_DIR when that names a folder of this user that
// no one else may write to; otherwise "thaldris-<uid>" in /tmp, which the
// game makes (0700) when missing. A folder or a file that belongs to another
// user, lets others write, or is a symbolic link (the /tmp folder, or the
// file) is never used: another user cannot make the launcher believe the game
// runs. Then the probe finds no game, and the game cannot hold it.

#include <functional>
#include <string>

namespace kilnar {

inline constexpr const char* kGameProbeFileName = "Thaldris_FILE_MUTEX";

// Where the probe is looked for.
struct GameProbePlace {
  std::string runtimeDir;      // $XDG_RUNTIME_DIR; empty when unset
  std::string fallbackParent;  // the shared folder that holds "thaldris-<uid>": /tmp
};

GameProbePlace GameProbePlaceFromEnvironment();

// True when a process holds the lock on this user's probe file. False when
// it is free, missing, or not this user's own.
bool GameIsRunning(const GameProbePlace& place = GameProbePlaceFromEnvironment());

// What the game does at start (and the tests' stand-in for it): creates the
// probe file when missing and locks it. Returns its descriptor (close-on-exec),
// to be kept open while the game runs, or -1 when another process holds the
// lock already or no private folder can be had.
int HoldGameProbe(const GameProbePlace& place = GameProbePlaceFromEnvironment());

// One update of a game folder at a time, among this user's launchers: a
// write lock on the private file "Thaldris_UPDATE_<device>_<inode>" (the
// folder's) beside the probe. Waits while another launcher holds it, asking
// `stop` every 100 ms. `fd` is the descriptor to keep for the update
// (close-on-exec); -1 when stopped, or when no lock can be had (no private
// folder, the game folder unreadable) and the update goes on without it.
// Another user cannot open the file, so cannot hold the lock.
struct UpdateLock {
  int fd = -1;
  bool waited = false;   // another launcher held it first: what it read may have changed
  bool stopped = false;
};
UpdateLock HoldUpdateLock(const GameProbePlace& place, const std::string& gameDir, const std::function<bool()>& stop);

}  // namespace kilnar
