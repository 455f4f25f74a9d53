// The launcher's own update: "Kilnar.ver" names the newest launcher; a newer
// one than ours is downloaded, checked, put in place by a single rename over
// the old one, and started.

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "net/http_client.h"
#include "platform/codepage.h"
#include "platform/folder_files.h"
#include "platform/trace.h"
#include "update/launcher_version.h"
#include "update/metadata_caps.h"
#include "update/pass_steps.h"
#include "update/server_files.h"
#include "update/snapshot_check.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

constexpr int kLauncherFetchTries = 10;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Makes the backup a second name of the launcher (a hard link), or a copy
// where the file system takes no link. The launcher itself is never moved:
// at every moment "Kilnar" is there; the backup is replaced whole or not at
// all.
bool BackUpLauncher(const std::string& executable, const std::string& backup) {
  std::string why;
  if (SecondName(executable, backup, why)) return true;
  Trace("update: cannot back the launcher up: %s", why.c_str());
  return false;
}

// Downloads the launcher's archive, up to kArchiveAttempts times while a
// signed one keeps differing from its signature. The archive, or why not.
Fetched FetchLauncherArchive(UpdateContext& ctx, const std::string& url, const std::string& version,
                             const std::string& path, const SnapshotFile* signedEntry) {
  UpdateReporter& r = *ctx.reporter;
  RetryBackoff backoff;
  for (int attempt = 1;; ++attempt) {
    Fetched fetched = Downloaded(
        DownloadFile(SignedSources(ctx, url, LauncherServerName(version), signedEntry), path, r,
                     OptionsOf(ctx, signedEntry)),
        r);
    // Nothing of the archive is parsed before it is the signed one.
    if (fetched.outcome && signedEntry != nullptr && !DownloadHolds(*signedEntry, *fetched.outcome, path))
      fetched.outcome = Fail(ErrorCode::Signature, "the launcher's archive differs from the snapshot");
    if (fetched.outcome || !WorthAnotherAttempt(fetched.outcome.error().code) || attempt >= kArchiveAttempts)
      return fetched;
    if (!PauseUnlessStopped(backoff.NextPauseMs(), StopOf(r))) return {Fail(ErrorCode::Stopped, "stopped"), 0};
  }
}

}  // namespace

bool RestoreLauncherBackup(const std::string& gameDir) {
  const std::string executable = gameDir + "/" + std::string(kLauncherExecutable);
  const std::string backup = gameDir + "/" + std::string(kLauncherBackup);
  if (PathExists(executable) || !IsRegularFile(backup)) return false;
  std::string why;
  if (!RenameOver(backup, executable, why)) {
    Trace("update: cannot put the launcher backup back: %s", why.c_str());
    return false;
  }
  Trace("update: the launcher was missing; its backup is back in place");
  return true;
}

LauncherStep CheckLauncherUpdate(UpdateContext& ctx) {
  UpdateReporter& r = *ctx.reporter;
  LauncherStep step;
  const auto end = [&step](UpdateOutcome outcome) {
    step.end = outcome;
    return step;
  };
  TellStage(r, UpdateStage::Launcher);
  const ServerFiles files = ServerFileUrls(ctx.webServer);
  std::optional<std::string> server;
  // Tries spread out as every retry is, so that launchers started during an
  // outage do not all come back in the same second.
  RetryBackoff backoff;
  for (int i = 0; i < kLauncherFetchTries && !server && !r.StopRequested(); ++i) {
    // No try starts once the pass's wait for its start-up files is spent.
    if (!ctx.startupRetries.BeginTry()) break;
    TextFetch fetched =
        FetchTextDetailed(files.launcherVersionUrl, MetadataFetchCapacity(MetadataFile::LauncherVersion), StopOf(r));
    // Past its cap it is no version; the fetch has ended there, and another
    // try brings the same.
    if (fetched.kind == TextFetch::Kind::Text && PastMetadataCap(MetadataFile::LauncherVersion, fetched.text.size()))
      return end(EndFailed(ctx, texts::UpdateSubject::LauncherVersion,
                           Error{ErrorCode::NotInForm, MetadataPastCapText(kLauncherVersionFile, MetadataFile::LauncherVersion)}));
    // Only the whole file is a version: a body cut short (a closed
    // connection, the time limit) is a failed try like any other.
    if (fetched.kind == TextFetch::Kind::Text && fetched.whole) {
      server = std::move(fetched.text);
    } else if (fetched.kind == TextFetch::Kind::Encoded) {
      // Another try brings the same encoding: the server is set up so.
      return end(EndFailed(ctx, texts::UpdateSubject::LauncherVersion,
                           Error{ErrorCode::Encoded, "Kilnar.ver came in an encoding that does not decode"}));
    } else if (!r.StopRequested()) {
      r.SetStatus(std::string(Tr(texts::kConnectionError)));
      const auto pause =
          ctx.startupRetries.NextPauseMs(backoff.NextPauseMs(fetched.retryAfterMs), fetched.retryAfterMs);
      if (i + 1 >= kLauncherFetchTries || !pause) break;
      PauseUnlessStopped(*pause, StopOf(r));
    }
  }
  // The tries are bounded in count and in time: after them the installed
  // version may be played, as after any other failure to reach the server.
  if (!server) {
    if (r.StopRequested()) {
      ctx.error = Error{ErrorCode::Stopped, "stopped"};
      return end(UpdateOutcome::Stopped);
    }
    ctx.error = Error{ErrorCode::Unreachable, "Kilnar.ver did not arrive"};
    return end(EndAsConnectionError(ctx, UpdateOutcome::Unreachable));
  }
  // A page or binary bytes answered for the version is no version: taken
  // as one, it would differ from ours and start a self-update.
  if (auto form = CheckLauncherVersionForm(*server); !form) {
    form.error().message = "Kilnar.ver is not a version: " + form.error().message;
    return end(EndFailed(ctx, texts::UpdateSubject::LauncherVersion, form.error()));
  }
  const bool keyed = !ctx.updateKey.empty();
  if (keyed) {
    const auto why = ctx.snapshot ? SnapshotRefusesText(*ctx.snapshot, kLauncherVersionFile, *server)
                                  : std::optional<std::string>("no verified snapshot");
    if (why) return end(Refuse(ctx, *why));
  }
  if (LauncherIsCurrent(ctx.launcherVersion, *server)) return step;
  // Only a newer launcher replaces this one: a genuine old one, served again
  // (an old signed snapshot, an old mirror), would bring back old code. The
  // package's launcher stays the oldest the player runs.
  if (!LauncherMayReplace(*server, ctx.launcherVersion, ctx.launcherFloor)) {
    Trace("update: the server's launcher %s is not newer than %s (package floor: %s); kept",
          FromLegacy(*server).c_str(), FromLegacy(ctx.launcherVersion).c_str(),
          ctx.launcherFloor.empty() ? "none" : ctx.launcherFloor.c_str());
    return step;
  }

  const std::string& version = *server;
  step.version = FromLegacy(version);
  // The launcher's failures: the old launcher is in place, and the game's
  // chain runs before the pass ends on it.
  const auto failed = [&](ErrorCode code, std::string message) {
    Trace("update: the launcher's update failed: %s", message.c_str());
    step.failure = Error{code, std::move(message)};
    r.SetStatus(texts::FailureText(texts::UpdateSubject::Launcher, code, step.version));
    return step;
  };
  if (!EnsureWriteAccess(ctx)) {
    // Told to the player, and still NotWritable: a caller may run the pass
    // again with the rights it lacks.
    EndFailed(ctx, texts::UpdateSubject::Launcher,
              Error{ErrorCode::NotWritable, "the game folder takes no file from this user"}, step.version);
    return end(UpdateOutcome::NotWritable);
  }
  r.SetStatus(std::string(Tr(texts::kLauncherDownload)));
  const auto url = LauncherArchiveUrl(ctx.webServer, version);
  const auto path = LauncherArchivePath(version);
  if (!url || !path) return failed(ErrorCode::Invalid, "the server's launcher version cannot name an archive");
  std::string why;
  const SnapshotFile* signedEntry = keyed ? SignedEntry(ctx, LauncherServerName(version), why) : nullptr;
  if (keyed && signedEntry == nullptr) return end(Refuse(ctx, why));
  MakeFolder(ctx.Path("Patch"));
  const Fetched fetched = FetchLauncherArchive(ctx, *url, version, ctx.Path(*path), signedEntry);
  if (!fetched.outcome) {
    const ErrorCode code = fetched.outcome.error().code;
    if (code == ErrorCode::Stopped || r.StopRequested()) {
      ctx.error = Error{ErrorCode::Stopped, "stopped"};
      return end(UpdateOutcome::Stopped);
    }
    if (code == ErrorCode::NoSpace) {
      failed(code, fetched.outcome.error().message);
      r.SetStatus(texts::NoSpace(step.version, fetched.missing));
      return step;
    }
    return failed(code, fetched.outcome.error().message);
  }

  r.SetStatus(std::string(Tr(texts::kLauncherUpdating)));
  r.LauncherArchiveReady();
  Sleep(100);

  // The old launcher stays under its name throughout: the backup is a second
  // name of it, and unpacking puts the new one in place by a single rename
  // over it. A kill at any moment leaves the old launcher or the new one.
  const std::string executable = ctx.Path(std::string(kLauncherExecutable));
  const std::string backup = ctx.Path(std::string(kLauncherBackup));
  const std::optional<FileId> old = IdOf(executable);
  if (old && !BackUpLauncher(executable, backup)) return failed(ErrorCode::Disk, "the launcher cannot be backed up");
  const ExtractResult unpacked = ExtractArchive(ctx.Path(*path), ctx.gameDir);
  const std::optional<FileId> now = IdOf(executable);
  const bool replaced = now && now != old;
  // The new launcher must be one the desktop entry can start; an archive
  // that brought none, or a broken one, counts as a broken archive.
  if (!unpacked || !replaced || !Runnable(executable)) {
    Error error = !unpacked ? UnpackError(unpacked)
                  : !replaced ? Error{ErrorCode::Empty, "the launcher archive holds no launcher"}
                              : Error{ErrorCode::Damaged, "the new launcher is no executable file"};
    if (old && replaced) {
      // Back by one rename over whatever the archive put there.
      if (!RenameOver(backup, executable, why)) Trace("update: cannot put the old launcher back: %s", why.c_str());
    } else if (old) {
      RemoveName(backup);  // the launcher never changed: no backup, as before the update
    }
    return failed(error.code, std::move(error.message));
  }
  const bool started = ctx.startLauncher && ctx.startLauncher(executable);
  if (!started) Trace("update: the new launcher did not start");
  r.Quit();
  r.SetStatus(std::string(Tr(texts::kLauncherRestart)));
  Sleep(1000);
  return end(UpdateOutcome::LauncherRestarted);
}

}  // namespace kilnar
