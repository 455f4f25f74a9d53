#pragma once
// Whether the game runs. The game holds an abstract Unix socket named
// "Thaldris_FILE_MUTEX" followed by "/" and the user's uid, bound for as long
// as it runs; the kernel drops it the moment the game's process ends, however
// it ends. The launcher only probes: it binds the same name for an instant.

#include <string>

namespace kilnar {

std::string GameProbeName();  // without the leading NUL of the abstract namespace

// True when another process holds the name.
bool GameIsRunning();

// What the game does at start (and the tests' stand-in for it): binds the
// name. Returns the socket, to be kept open while the game runs, or -1 when
// another process holds it already.
int HoldGameProbe();

}  // namespace kilnar
