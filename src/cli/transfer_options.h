#pragma once
// The options of the commands that download from the game web server
// (update, repair), parsed once for all of them.

#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/session_printer.h"

namespace kilnar::cli {

struct TransferOptions {
  ProgressFormat format = ProgressFormat::Text;
  long long maxBytesPerSecond = 0;  // 0: no cap
  std::vector<std::string> mirrors;
};

// `--progress=json`, `--limit-rate RATE` (or `=RATE`) and `--mirror=URL`.
// The options, or the exit code of the usage error already printed for
// `command`.
struct ParsedTransferOptions {
  TransferOptions options;
  std::optional<int> exitCode;
};
ParsedTransferOptions ParseTransferOptions(const std::string& command, const Args& args);

// KILNAR_RETRY_PAUSE_MS=N in the environment makes every retry pause N ms.
// Nothing when it is unset or taken; the usage error's exit code otherwise.
std::optional<int> UseRetryPauseFromEnvironment(const std::string& command);

}  // namespace kilnar::cli
