// kilnar-cli verify: the installed game checked against its version's
// manifest, each damage printed, the verdict as the exit code.

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "app/deployment.h"
#include "cli/commands.h"
#include "cli/transfer_options.h"
#include "cli/session_printer.h"
#include "net/retry_policy.h"
#include "platform/codepage.h"
#include "session/progress_line.h"
#include "update/status_texts.h"
#include "update/version_files.h"

namespace kilnar::cli {
namespace {

// Gives each damage kind the word used as the "damage" value of a JSON line; a value outside the
// listed kinds falls through the switch and is called "damaged".
const char* DamageName(DamageKind kind) {
  switch (kind) {
    case DamageKind::Missing: return "missing";
    case DamageKind::NotAFile: return "not-a-file";
    case DamageKind::Unreadable: return "unreadable";
    case DamageKind::WrongSize: return "wrong-size";
    case DamageKind::DamagedChunk: return "damaged-chunk";
    case DamageKind::WrongMode: return "wrong-mode";
  }
  return "damaged";
}

// An indent of -1 keeps each object on a single line, as the one-object-a-line output needs, and
// non-ASCII text stays UTF-8 rather than being escaped.
std::string JsonLine(const nlohmann::ordered_json& j) {
  // A path that is no UTF-8 comes out replaced, never as a broken line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What a check that could not be made means for the caller.
int ExitCodeOfError(ErrorCode code) {
  // Disk and Invalid errors mean the game folder could not be read, so they give kExitNotReadable;
  // any other code, besides a stop, is taken as the manifest not being had.
  switch (code) {
    case ErrorCode::Stopped: return kExitStopped;
    case ErrorCode::Disk:
    case ErrorCode::Invalid: return kExitNotReadable;
    default: return kExitUnreachable;
  }
}

}  // namespace

const Command kVerifyCommand{
    "verify", "check the installed game's files against its version",
    "usage: kilnar-cli verify [--progress=json]\n"
    "\n"
    "Reads every file of the installed version (Data/game.ver) and checks it,\n"
    "chunk by chunk, against the version's manifest from the game web server.\n"
    "Prints each file that is missing, of the wrong size, not a file or not\n"
    "readable, each damaged chunk with its offset in the file, and each whole\n"
    "file whose executable bit is not the published one. Files the\n"
    "game rewrites (its settings) only need to be there. Nothing is written,\n"
    "and no file the manifest does not name is read.\n"
    "\n"
    "With an update key the manifest is taken only as the signed snapshot\n"
    "lists it. Without one the manifest's own hashes are used, and nothing\n"
    "vouches for them: a warning says so.\n"
    "\n"
    "--progress=json prints one JSON object a line instead (see the README):\n"
    "the progress lines of `update`, then one line per damage\n"
    "({\"damage\": \"damaged-chunk\", \"path\": ..., \"chunk\": K, \"offset\": O};\n"
    "\"wrong-size\" has \"size\" and \"expected\"), a summary line (\"files\",\n"
    "\"damaged\", \"read\", \"vouched\"), and last the exit code as \"result\".\n"
    "\n"
    "exit codes: 0 intact, 1 damage found, 2 the manifest could not be had\n"
    "(the server unreachable, no manifest for the installed version, or with a\n"
    "key one the signed snapshot does not vouch for), 4 the game folder cannot\n"
    "be read or holds no installed version, 64 a malformed option, 130\n"
    "stopped.\n"
    "\n"
    "KILNAR_RETRY_PAUSE_MS=N makes every retry pause N ms, as for `update`.\n",
    RunVerify};

int RunVerify(const Args& args) {
  ProgressFormat format = ProgressFormat::Text;
  // Any argument but --progress=json ends the command as a usage error before the session opens;
  // giving the flag twice does no harm.
  for (const auto& a : args) {
    if (a == "--progress=json")
      format = ProgressFormat::Json;
    else
      return UsageError("verify", "unexpected '" + a + "'");
  }
  // When the retry pause from the environment cannot be used, the helper's exit code is returned
  // as is, before any network use.
  if (const auto bad = UseRetryPauseFromEnvironment("verify")) return *bad;
  // The warning goes to stderr, so it never mixes with the JSON lines on stdout.
  const bool keyed = !CurrentDeployment().updateKey.empty();
  if (!keyed)
    std::fprintf(stderr, "kilnar-cli: warning: no update key is set; nothing vouches for the manifest's hashes\n");

  auto session = OpenSession(SessionOptions{}, MakePrinter(format));
  auto check = session->RunVerify();
  const bool json = format == ProgressFormat::Json;
  // Every exit after the session has run goes through finish: in JSON mode the last line carries
  // the exit code as "result", and stdout is flushed before the code is returned.
  const auto finish = [&](int code) {
    if (json) {
      ProgressLine last;
      last.ms = CommandMs();
      last.result = code;
      std::printf("%s\n", FormatProgressLine(last).c_str());
    }
    std::fflush(stdout);
    return code;
  };
  if (!check) {
    const Error& e = check.error();
    // A stop wins over whatever error came with it, whether the error says so or Interrupted()
    // does.
    if (e.code == ErrorCode::Stopped || Interrupted()) return finish(kExitStopped);
    // The explanatory text names the installed version read from the current folder; when it is
    // empty only the code's name and message are printed.
    const std::string text = texts::VerifyFailureText(e.code, FromLegacy(ReadGameVersion(".")));
    if (!text.empty()) std::fprintf(stderr, "kilnar-cli: %s\n", text.c_str());
    std::fprintf(stderr, "kilnar-cli: %s: %s\n", ErrorCodeName(e.code), e.message.c_str());
    return finish(ExitCodeOfError(e.code));
  }

  const Manifest& m = check->content.manifest;
  const VerifyReport& report = check->report;
  // One file can have several damages, for example chunks 2 and 5 both damaged, so damaged files
  // are counted as distinct indices here, not as the number of damages.
  std::set<std::size_t> damagedFiles;
  for (const Damage& d : report.damage) {
    damagedFiles.insert(d.file);
    if (!json) {
      std::printf("%s\n", DescribeDamage(m, d).c_str());
      continue;
    }
    nlohmann::ordered_json j;
    j["ms"] = CommandMs();
    j["damage"] = DamageName(d.kind);
    // An index beyond the manifest's files gives an empty path, and an expected size of 0, rather
    // than reading past the list.
    j["path"] = d.file < m.files.size() ? m.files[d.file].path : std::string();
    if (d.kind == DamageKind::DamagedChunk) {
      j["chunk"] = d.chunk;
      j["offset"] = d.offset;
    }
    if (d.kind == DamageKind::WrongSize) {
      j["size"] = d.actualSize;
      j["expected"] = d.file < m.files.size() ? m.files[d.file].size : 0;
    }
    std::printf("%s\n", JsonLine(j).c_str());
  }
  // The summary comes after every damage line and before finish adds the result line, in the order
  // the help text gives.
  if (json) {
    nlohmann::ordered_json j;
    j["ms"] = CommandMs();
    j["files"] = m.files.size();
    j["damaged"] = damagedFiles.size();
    j["read"] = report.bytesRead;
    j["vouched"] = check->content.vouched;
    std::printf("%s\n", JsonLine(j).c_str());
  } else if (report.Intact()) {
    std::printf("intact: %zu files of %s, %lld bytes read\n", m.files.size(), FromLegacy(m.version).c_str(),
                report.bytesRead);
  } else {
    std::printf("damaged: %zu of %zu files of %s, %lld bytes read\n", damagedFiles.size(), m.files.size(),
                FromLegacy(m.version).c_str(), report.bytesRead);
  }
  // Intact gives 0 and any damage gives 1; failures to check at all were already answered above.
  return finish(report.Intact() ? kExitOk : kExitFailed);
}

}  // namespace kilnar::cli
