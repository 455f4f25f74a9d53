// The download commands' shared options.

#include "cli/transfer_options.h"

#include <cstdlib>

#include "net/retry_policy.h"
#include "update/rate_limit.h"

namespace kilnar::cli {

ParsedTransferOptions ParseTransferOptions(const std::string& command, const Args& args) {
  ParsedTransferOptions parsed;
  TransferOptions& o = parsed.options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string> rate;
    if (a == "--progress=json") {
      o.format = ProgressFormat::Json;
    } else if (a == "--limit-rate") {
      if (i + 1 == args.size()) {
        parsed.exitCode = UsageError(command, "--limit-rate needs a RATE");
        return parsed;
      }
      rate = args[++i];
    } else if (a.rfind("--limit-rate=", 0) == 0) {
      rate = a.substr(13);
    } else if (a.rfind("--mirror=", 0) == 0) {
      o.mirrors.push_back(a.substr(9));
    } else {
      parsed.exitCode = UsageError(command, "unexpected '" + a + "'");
      return parsed;
    }
    if (rate) {
      const auto bytes = ParseRate(*rate);
      if (!bytes) {
        parsed.exitCode = UsageError(command, "'" + *rate + "' is not a RATE (bytes a second, K, M or G)");
        return parsed;
      }
      o.maxBytesPerSecond = *bytes;
    }
  }
  return parsed;
}

std::optional<int> UseRetryPauseFromEnvironment(const std::string& command) {
  const char* pause = std::getenv("KILNAR_RETRY_PAUSE_MS");
  if (pause == nullptr) return std::nullopt;
  char* end = nullptr;
  const long long ms = std::strtoll(pause, &end, 10);
  if (*pause == '\0' || *end != '\0' || ms < 0) return UsageError(command, "KILNAR_RETRY_PAUSE_MS is no number of ms");
  UseFixedRetryPause(ms);
  return std::nullopt;
}

}  // namespace kilnar::cli
