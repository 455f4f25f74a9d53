// kilnar-cli update: the launcher's update pass on a game folder, printed.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/deployment.h"
#include "cli/commands.h"
#include "cli/session_printer.h"
#include "cli/transfer_options.h"
#include "net/retry_policy.h"
#include "session/progress_line.h"
#include "session/game_folder.h"
#include "update/rate_limit.h"

namespace kilnar::cli {

// The update's outcome as the command's exit code.
int ExitCodeOf(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::UpToDate: return kExitOk;
    case UpdateOutcome::Failed: return kExitFailed;
    case UpdateOutcome::Unreachable: return kExitUnreachable;
    case UpdateOutcome::LauncherRestarted: return kExitRestarted;
    case UpdateOutcome::NotWritable:
      std::fprintf(stderr, "kilnar-cli: the game folder must be writable by this user to update it\n");
      return kExitNotWritable;
    case UpdateOutcome::Stopped: return kExitStopped;
    case UpdateOutcome::Refused: return kExitFailed;
  }
  return kExitFailed;
}

const Command kUpdateCommand{
    "update", "bring the launcher and the game up to date",
    "usage: kilnar-cli update [--progress=json] [--limit-rate RATE] [--mirror=URL]...\n"
    "                         [--way=auto|chain|content]\n"
    "\n"
    "Runs the launcher's update pass on the game folder: the launcher's own\n"
    "update, then every game patch from the installed version on. Downloads\n"
    "resume; Ctrl-C stops after the current chunk and keeps what was fetched.\n"
    "\n"
    "--limit-rate RATE caps the download speed, in bytes a second, with K, M\n"
    "or G for 1024, 1024^2, 1024^3 (2M is 2 MiB/s); 0 is no cap (the default).\n"
    "The window's cap is the stored one (settings: Download LimitRate).\n"
    "\n"
    "--progress=json prints one JSON object a line instead, for another\n"
    "program to show (see the README); a new launcher is then installed but\n"
    "not started, and the last line holds the exit code as \"result\".\n"
    "\n"
    "--mirror=URL (repeatable) names a base URL, ending in '/', that also\n"
    "serves the channel's archives; they are tried in order after the web\n"
    "server and checked as every archive is.\n"
    "\n"
    "--way=auto (the default) brings the game, with an update key, straight\n"
    "to the newest version by its content (only the parts of the files the\n"
    "folder lacks) when the server publishes the manifests of both versions\n"
    "and that fetches fewer bytes than the chain of archives; the status says\n"
    "which way and its bytes (and --progress=json's \"way\" line). When the\n"
    "content's parts never come before any file changed, the chain runs.\n"
    "--way=chain always takes the chain of archives; --way=content always the\n"
    "content, and fails (exit 1, the reason on standard error) when it cannot\n"
    "be taken: no update key, or no signed manifest of either version.\n"
    "\n"
    "KILNAR_RETRY_PAUSE_MS=N makes every retry pause N ms instead of the\n"
    "growing, jittered pause (1000: the fixed pause of earlier launchers), for\n"
    "measurements and tests.\n"
    "\n"
    "exit codes: 0 up to date, 1 a download, digest, signature or unpack\n"
    "failure (each archive is tried at most 3 times in a run), a version list\n"
    "that loops or names what cannot be a version, too little disk space,\n"
    "with an update key no valid signed snapshot or no way to store its\n"
    "serial, or an update lock in the game folder (.kilnar-update.lock) that\n"
    "is not a private file of this user (nothing was changed); 64 a malformed\n"
    "option, 2 the server unreachable, 3 a new launcher was installed (and\n"
    "started), 4 the game folder is not writable, 130 stopped. Whenever the\n"
    "game was not brought up to date, the status and its reason go to\n"
    "standard error.\n",
    RunUpdate};

int RunUpdate(const Args& args) {
  // The command does not open the store for the cap: on a first run that
  // would create it before the first download.
  Args rest;
  WayRule way = WayRule::Auto;
  for (const std::string& a : args) {
    if (a.rfind("--way=", 0) != 0) {
      rest.push_back(a);
      continue;
    }
    const std::string name = a.substr(6);
    if (name == "auto") way = WayRule::Auto;
    else if (name == "chain") way = WayRule::Chain;
    else if (name == "content") way = WayRule::Content;
    else return UsageError("update", "'" + name + "' is no way: auto, chain or content");
  }
  auto parsed = ParseTransferOptions("update", rest);
  if (parsed.exitCode) return *parsed.exitCode;
  if (const auto bad = UseRetryPauseFromEnvironment("update")) return *bad;
  const ProgressFormat format = parsed.options.format;
  const long long maxBytesPerSecond = parsed.options.maxBytesPerSecond;
  std::vector<std::string> mirrors = std::move(parsed.options.mirrors);
  if (CurrentDeployment().updateKey.empty())
    std::fprintf(stderr, "kilnar-cli: warning: no update key is set; archives are checked by MD5 only\n");
  RepairLauncher(".");

  SessionOptions options;
  // The new launcher starts the way a player starts it: "Kilnar" in the game
  // folder. With machine-readable progress the caller starts it: that run may
  // be an elevated one, and no window ever runs elevated.
  options.startsNewLauncher = format == ProgressFormat::Text;
  options.archiveMirrors = std::move(mirrors);
  options.maxBytesPerSecond = maxBytesPerSecond;
  options.way = way;
  auto session = OpenSession(std::move(options), MakePrinter(format));
  if (format == ProgressFormat::Text) std::printf("%s\n", GameVersionLabel(".").c_str());
  const UpdateOutcome outcome = session->RunUpdate();
  // Why it did not finish, always: the player's text, then the reason.
  if (const auto failure = session->LastUpdateFailure(); failure && failure->error.code != ErrorCode::Stopped) {
    if (!failure->status.empty()) std::fprintf(stderr, "kilnar-cli: %s\n", failure->status.c_str());
    if (outcome == UpdateOutcome::Refused)
      std::fprintf(stderr, "kilnar-cli: the update was refused: %s\n", session->UpdateRefusal().c_str());
    else
      std::fprintf(stderr, "kilnar-cli: %s: %s\n", ErrorCodeName(failure->error.code),
                   failure->error.message.c_str());
    if (failure->gameFilesInTheWay)
      std::fprintf(stderr,
                   "kilnar-cli: something in the game folder keeps a patch's file out; 'kilnar-cli repair' checks "
                   "the game files and puts back what is damaged\n");
  }
  const int code = ExitCodeOf(outcome);
  if (format == ProgressFormat::Json) {
    ProgressLine last;
    last.ms = CommandMs();
    last.result = code;
    std::printf("%s\n", FormatProgressLine(last).c_str());
  }
  return code;
}

}  // namespace kilnar::cli
