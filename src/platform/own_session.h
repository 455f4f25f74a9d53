#pragma once
// Starting a program that lives on without us: in a session of its own, in a
// folder of its own, with our standard streams, environment and signal mask
// as they are. POSIX here; another system gets its own file. (Spawn in
// platform/process.h gives its children /dev/null for input and an empty
// signal mask; the game has always been started as here, and keeps it.)

#include <string>
#include <vector>

namespace kilnar {

// Starts `program` (a full path; PATH is never searched) with `argv0` and
// then `args` as its arguments, in the folder `cwd`, in a new session, and
// does not wait. 0 when it started, else the system's error number.
int StartInOwnSession(const std::string& program, const std::string& argv0, const std::vector<std::string>& args,
                      const std::string& cwd);

}  // namespace kilnar
