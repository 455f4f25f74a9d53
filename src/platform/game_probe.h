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
// runs. Then the probe cannot tell: the game cannot hold it either, so a game
// may run unseen, and the launcher says so rather than "no game".

#include <string>

namespace kilnar {

inline constexpr const char* kGameProbeFileName = "Thaldris_FILE_MUTEX";

// Where the probe is looked for.
struct GameProbePlace {
  std::string runtimeDir;      // $XDG_RUNTIME_DIR; empty when unset
  std::string fallbackParent;  // the shared folder that holds "thaldris-<uid>": /tmp
};

GameProbePlace GameProbePlaceFromEnvironment();

struct GameProbe {
  enum class State {
    NotRunning,  // the probe is free, or its private place was never made
    Running,     // a process holds the lock on this user's probe file
    CannotTell,  // its place is not this user's own: a folder or a link another
                 // user made first, a file that is not ours; `why` says which
  };
  State state = State::NotRunning;
  std::string why;
};

GameProbe ProbeGame(const GameProbePlace& place = GameProbePlaceFromEnvironment());

// What the game does at start (and the tests' stand-in for it): creates the
// probe file when missing and locks it. Returns its descriptor (close-on-exec),
// to be kept open while the game runs, or -1 when another process holds the
// lock already or no private folder can be had.
int HoldGameProbe(const GameProbePlace& place = GameProbePlaceFromEnvironment());

}  // namespace kilnar
