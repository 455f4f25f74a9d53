// kilnar-cli repair: the installed game checked against its signed manifest,
// what is missing or damaged fetched by the chunk and put back. Each file put
// back was checked against its SHA-256 before its rename, and the files left
// alone were intact at the check: the folder is not read a second time.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/deployment.h"
#include "cli/commands.h"
#include "cli/session_printer.h"
#include "cli/transfer_options.h"
#include "content/repair.h"
#include "net/retry_policy.h"
#include "platform/codepage.h"
#include "session/progress_line.h"
#include "update/rate_limit.h"

namespace kilnar::cli {
namespace {

// As update's codes where they mean the same. While checking, as verify's:
// a folder that cannot be read or holds no installed version (Disk, Invalid)
// is 4, a manifest that cannot be had or trusted (Unreachable, NotInForm,
// Signature, Refused) is 2.
int ExitCodeOfError(ErrorCode code, bool checking) {
  switch (code) {
    case ErrorCode::Stopped: return kExitStopped;
    case ErrorCode::Unreachable: return kExitUnreachable;
    case ErrorCode::NotWritable: return kExitNotWritable;
    case ErrorCode::Disk:
    case ErrorCode::Invalid: return checking ? kExitNotWritable : kExitFailed;
    case ErrorCode::NotInForm:
    case ErrorCode::Signature:
    case ErrorCode::Refused: return checking ? kExitUnreachable : kExitFailed;
    default: return kExitFailed;
  }
}

}  // namespace

const Command kRepairCommand{
    "repair", "fetch and put back the game's missing or damaged files",
    "usage: kilnar-cli repair [--progress=json] [--limit-rate RATE] [--mirror=URL]...\n"
    "\n"
    "Checks the installed game against its version's manifest (as verify\n"
    "does), prints what it will fetch (files, chunks, bytes), fetches only the\n"
    "chunks that are intact nowhere in the game folder, from the web server\n"
    "and then the mirrors, checks each against its SHA-256, rebuilds each\n"
    "damaged or missing file beside the game (.kilnar-repair), checks the\n"
    "rebuilt file against its SHA-256 and renames it into place. A file the\n"
    "game itself rewrites is only put back when it is missing. Nothing outside\n"
    "the manifest is touched. Ctrl-C stops after the current chunk: every file\n"
    "stays whole, old or new, and the next repair goes on without fetching\n"
    "again the chunks already fetched. Repair needs an update key: only a\n"
    "manifest that the signed snapshot vouches for is repaired from.\n"
    "\n"
    "--limit-rate RATE caps the download speed, in bytes a second, with K, M\n"
    "or G for 1024, 1024^2, 1024^3; 0 is no cap (the default).\n"
    "--progress=json prints one JSON object a line instead (the plan and the\n"
    "result go to standard error); the last line holds the exit code as\n"
    "\"result\".\n"
    "--mirror=URL (repeatable) names a base URL, ending in '/', that also\n"
    "serves the channel's chunks; tried in order after the web server.\n"
    "\n"
    "exit codes: 0 the game is intact (every damaged or missing file put\n"
    "back, each checked as it was rebuilt; or nothing to repair); 1 the repair\n"
    "failed (a chunk served with other bytes, too little disk space, a folder\n"
    "that is not empty where a file belongs, no update key, a game updated\n"
    "since the check); 2 the server unreachable, or, as for verify, no manifest\n"
    "for the installed version or one the signed snapshot does not vouch for;\n"
    "4 the game folder not readable or not writable, or no installed version;\n"
    "64 a malformed option; 130 stopped. Why it failed goes to standard error.\n",
    RunRepair};

int RunRepair(const Args& args) {
  auto parsed = ParseTransferOptions("repair", args);
  if (parsed.exitCode) return *parsed.exitCode;
  if (const auto bad = UseRetryPauseFromEnvironment("repair")) return *bad;
  const ProgressFormat format = parsed.options.format;
  const long long maxBytesPerSecond = parsed.options.maxBytesPerSecond;
  std::vector<std::string> mirrors = std::move(parsed.options.mirrors);
  // What a person reads: on standard output, or beside the JSON lines.
  std::FILE* text = format == ProgressFormat::Text ? stdout : stderr;
  const auto finish = [&](int code) {
    if (format == ProgressFormat::Json) {
      ProgressLine last;
      last.ms = CommandMs();
      last.result = code;
      std::printf("%s\n", FormatProgressLine(last).c_str());
    }
    return code;
  };
  if (CurrentDeployment().updateKey.empty()) {
    std::fprintf(stderr, "kilnar-cli: repair needs an update key: without one nothing vouches for the files\n");
    return finish(kExitFailed);
  }

  SessionOptions options;
  options.archiveMirrors = std::move(mirrors);
  options.maxBytesPerSecond = maxBytesPerSecond;
  auto session = OpenSession(std::move(options), MakePrinter(format));
  const auto failed = [&](const Error& e, const char* what, bool checking) {
    if (e.code == ErrorCode::Stopped) {
      std::fprintf(stderr, "kilnar-cli: stopped\n");
    } else {
      std::fprintf(stderr, "kilnar-cli: %s: %s: %s\n", what, ErrorCodeName(e.code), e.message.c_str());
    }
    return finish(ExitCodeOfError(e.code, checking));
  };

  auto check = session->RunVerify();
  if (!check) return failed(check.error(), "the check failed", true);
  if (check->report.Intact()) {
    std::fprintf(text, "Nothing to repair: the game files are intact (%s).\n",
                 FromLegacy(check->content.version).c_str());
    return finish(kExitOk);
  }
  const Manifest& manifest = check->content.manifest;
  for (const Damage& d : check->report.damage) std::fprintf(text, "%s\n", DescribeDamage(manifest, d).c_str());
  const RepairPlan plan = PlanRepair(manifest, check->report);
  // Said before a byte is fetched.
  std::fprintf(text, "To repair: %zu files (%lld bytes); to fetch: %zu chunks, %lld bytes.\n", plan.files.size(),
               plan.rebuilt, plan.chunks, plan.bytes);
  std::fflush(text);

  auto repaired = session->RunRepair(*check);
  if (!repaired) return failed(repaired.error(), "the repair failed", false);
  // Every planned file was rebuilt, found equal to the manifest's SHA-256
  // and renamed into place, or the repair failed above; the files not
  // planned were intact at the check.
  if (repaired->files != plan.files.size()) {
    std::fprintf(stderr, "kilnar-cli: the repair put back %zu of %zu files\n", repaired->files, plan.files.size());
    return finish(kExitFailed);
  }
  std::fprintf(text, "Repaired %zu files; fetched %zu chunks, %lld bytes.\n", repaired->files,
               repaired->chunksFetched, repaired->bytesFetched);
  std::fprintf(text, "The game files are intact (%s): each file put back was checked against its SHA-256.\n",
               FromLegacy(manifest.version).c_str());
  return finish(kExitOk);
}

}  // namespace kilnar::cli
