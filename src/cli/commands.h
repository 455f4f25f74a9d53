#pragma once
// kilnar-cli's commands. Each takes the arguments after its own name and
// returns the process exit code.

#include <string>
#include <vector>

#include "app/exit_codes.h"
#include "session/launcher_session.h"

namespace kilnar::cli {

// Exit codes, shared by every command (app/exit_codes.h, where the launcher
// reads the elevated update's back).
using kilnar::kExitConfig;
using kilnar::kExitFailed;
using kilnar::kExitGameRunning;
using kilnar::kExitNoRememberedPassword;
using kilnar::kExitNotReadable;
using kilnar::kExitNotWritable;
using kilnar::kExitOk;
using kilnar::kExitRestarted;
using kilnar::kExitStopped;
using kilnar::kExitUnreachable;
using kilnar::kExitUsage;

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
int RunRepair(const Args& args);
// The update pass's outcome as an exit code; NotWritable also says why.
int ExitCodeOf(UpdateOutcome outcome);
int RunSignIn(const Args& args);
int RunForget(const Args& args);
int RunPlay(const Args& args);
int RunPing(const Args& args);
int RunVerify(const Args& args);

// Prints "kilnar-cli: message" and a pointer to --help; returns kExitUsage.
int UsageError(const std::string& command, const std::string& message);
bool WantsHelp(const Args& args);

extern const Command kSettingsCommand;
extern const Command kVersionCommand;
extern const Command kUpdateCommand;
extern const Command kRepairCommand;
extern const Command kSignInCommand;
extern const Command kForgetCommand;
extern const Command kPlayCommand;
extern const Command kPingCommand;
extern const Command kVerifyCommand;

}  // namespace kilnar::cli
