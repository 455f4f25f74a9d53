#pragma once
// kilnar-cli's commands. Each takes the arguments after its own name and
// returns the process exit code.

#include <string>
#include <vector>

#include "session/launcher_session.h"

namespace kilnar::cli {

// Exit codes, shared by every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;        // a download, digest, signature, unpack, sign-in or store failure
inline constexpr int kExitUnreachable = 2;   // the game web server could not be reached
inline constexpr int kExitRestarted = 3;     // a new launcher was installed and started
inline constexpr int kExitNotWritable = 4;   // the game folder is not writable
inline constexpr int kExitNoRememberedPassword = 5;
inline constexpr int kExitGameRunning = 6;
inline constexpr int kExitUsage = 64;   // EX_USAGE
inline constexpr int kExitConfig = 78;  // EX_CONFIG: a malformed deployment setting
inline constexpr int kExitStopped = 130;  // interrupted (SIGINT, SIGTERM)

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* summary;
  const char* usage;  // full --help text
  int (*run)(const Args& args);
};

int RunSettings(const Args& args);
int RunVersion(const Args& args);
int RunUpdate(const Args& args);
// The update pass's outcome as an exit code; NotWritable also says why.
int ExitCodeOf(UpdateOutcome outcome);
int RunSignIn(const Args& args);
int RunPlay(const Args& args);
int RunPing(const Args& args);

// Prints "kilnar-cli: message" and a pointer to --help; returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);
bool WantsHelp(const Args& args);

extern const Command kSettingsCommand;
extern const Command kVersionCommand;
extern const Command kUpdateCommand;
extern const Command kSignInCommand;
extern const Command kPlayCommand;
extern const Command kPingCommand;

}  // namespace kilnar::cli
