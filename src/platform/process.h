#pragma once
// Starting programs and asking about the user, for the self-update.

#include <string>
#include <vector>

namespace kilnar {

// How Spawn starts a program. Standard input is always /dev/null.
struct SpawnOptions {
  std::string cwd;              // empty: ours
  bool newSession = false;      // its own session: it outlives us and leaves our terminal alone
  int standardOutput = -1;      // a descriptor to become its standard output; -1: ours
  bool defaultSigpipe = false;  // SIGPIPE back to its default: it dies of a closed pipe, as a shell's child would
};

// Starts `program` (a path; PATH is not searched) with `args` and our
// environment, no signal blocked, standard input /dev/null. Its process id,
// or -1 (errno set) when it did not start. The programs the launcher starts
// come through here (StartDetached: the desktop's opener, the restarted
// launcher; child_process.h: the elevated update), except the game, which
// starts through platform/own_session.h (its own session and folder, our
// standard input and signal mask), and a restart that replaces this process
// (ReplaceProcess).
int Spawn(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options);

// Starts `program` with `args` in `cwd`, detached from this process (its own
// session, no shared standard streams), and does not wait. True when it started.
bool StartDetached(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);

// Replaces this process with `program` (a path; PATH is not searched), given
// `argv` (argv[0] included) and our environment. Returns only when that
// failed, with errno set.
void ReplaceProcess(const std::string& program, const std::vector<std::string>& argv);

// True for a superuser's process raised from a player's session (sudo,
// pkexec, su keeps a real uid): such a process never starts the launcher's
// window or the game's page. A root login is not that.
bool RaisedFromAPlayer();

// The full path of `name` found in PATH, or empty.
std::string FindProgram(const std::string& name);

}  // namespace kilnar
