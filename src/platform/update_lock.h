#pragma once
// One update of a game folder at a time. The lock is a file in the game
// folder itself, so every launcher that updates the folder meets it, whatever
// its environment: a player's launcher, a second one started beside it, and
// the elevated run (pkexec clears the environment and starts in root's home,
// and is given the folder by its absolute path). Only those who may write
// the folder can make or replace the file there, so another local user can
// neither hold it nor take it away.
//
// The lock is an open-file-description write lock (F_OFD_SETLK) over the
// whole file: it belongs to the descriptor, so two launchers inside one
// process exclude each other too, closing some other descriptor of the file
// does not drop it, and the kernel drops it when its holder ends, however it
// ends. The file stays and is reused.

#include <functional>
#include <string>

namespace kilnar {

inline constexpr const char* kUpdateLockFileName = ".kilnar-update.lock";

struct UpdateLock {
  enum class State {
    Held,      // `fd` holds the lock: the update may run
    Stopped,   // `stop` said so while another launcher held it
    ReadOnly,  // the folder takes no new file from this user: no lock, and no
               // update either (the pass ends "not writable" at its first write)
    Refused,   // the lock's place is not a plain private file (a link, another
               // user's file, one that others may write...): never update
  };
  State state = State::Refused;
  int fd = -1;          // close-on-exec; closing it releases the lock
  bool waited = false;  // another launcher held it first: what it read may have changed
  std::string why;      // for Refused and ReadOnly, said to the player
};

// Takes the update lock of `gameDir`, making the file (0600) when missing.
// Waits while another launcher holds it, asking `stop` every 100 ms. The
// file must be a regular file with one name, writable by nobody but its
// owner, and its owner must be this user; root also accepts the folder
// owner's file, and hands a file it makes in another user's folder to that
// user, so the player's own launchers can still take it afterwards.
UpdateLock HoldUpdateLock(const std::string& gameDir, const std::function<bool()>& stop);

}  // namespace kilnar
