#pragma once
// The update of a game folder that the player may not write: the player's
// launcher goes on as the player, and only `kilnar-cli -C <folder> update
// --progress=json [--limit-rate BYTES]` runs elevated (through pkexec). Its progress lines come
// back through a pipe. pkexec clears the environment, so the elevated update
// uses the deployment built into kilnar-cli, never one the player's
// environment names.

#include <functional>
#include <string>
#include <vector>

#include "app/language.h"
#include "session/progress_line.h"

namespace kilnar {

struct ElevatedUpdate {
  std::string elevator;    // absolute path of pkexec (or the tests' stand-in)
  std::string cliProgram;  // absolute path of kilnar-cli
  std::string gameDir;     // made absolute here
  // The player's download cap, bytes a second, passed on as --limit-rate;
  // 0 (or less): none.
  long long maxBytesPerSecond = 0;
  // The player's language: pkexec clears the environment, so it goes on
  // the command line ("--lang=en"); nothing for Russian, the default.
  Language language = Language::Russian;
};

// The arguments the elevator is given: kilnar-cli and its command line for
// `absoluteGameDir`, with the cap when there is one.
std::vector<std::string> ElevatedArguments(const ElevatedUpdate& job, const std::string& absoluteGameDir);

struct ElevatedResult {
  bool started = false;
  int exitCode = -1;  // kilnar-cli's exit code; -1 when it did not end normally
  std::string error;
};

// Runs the elevated update and hands each progress line to `onLine`. `stop`
// is asked about a few times a second: true closes the pipe (the elevated
// update ends at its next line, by SIGPIPE) and waits a short while for it.
ElevatedResult RunElevatedUpdate(const ElevatedUpdate& job, const std::function<void(const ProgressLine&)>& onLine,
                                 const std::function<bool()>& stop);

}  // namespace kilnar
