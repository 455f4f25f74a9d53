#include "update/update_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/trace.h"
#include "update/digest.h"
#include "update/extract.h"
#include "update/http.h"
#include "update/signature.h"
#include "update/status_texts.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

constexpr int kLauncherFetchTries = 10;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool MoveReplacing(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

void MakePatchFolder(const UpdateContext& ctx) { ::mkdir(ctx.Path("Patch").c_str(), 0755); }

// Checks the detached signature of a downloaded archive whose server file
// name is `name`. Without a key there is nothing to check.
bool SignatureHolds(const UpdateContext& ctx, const std::string& archiveUrl, const std::string& name,
                    std::string_view version, const std::string& sha256) {
  if (ctx.updateKey.empty()) return true;
  const auto signature = FetchText(archiveUrl + ".sig", kChecksumCapacity);
  if (!signature) {
    Trace("update: no signature for %s", FromLegacy(name).c_str());
    return false;
  }
  if (!VerifySignature(ctx.updateKey, SignatureStatement(name, version, sha256), *signature)) {
    Trace("update: bad signature for %s", FromLegacy(name).c_str());
    return false;
  }
  return true;
}

// Whether the folder takes a new file, for a game folder without a launcher
// executable to move back and forth (kilnar-cli on a bare game folder).
bool FolderTakesFiles(const std::string& dir) {
  const std::string probe = dir + "/.kilnar-write-test";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace

bool RestoreLauncherBackup(const std::string& gameDir) {
  const std::string executable = gameDir + "/" + std::string(kLauncherExecutable);
  const std::string backup = gameDir + "/" + std::string(kLauncherBackup);
  if (Exists(executable) || !Exists(backup)) return false;
  if (!MoveReplacing(backup, executable)) {
    Trace("update: cannot put the launcher backup back");
    return false;
  }
  Trace("update: the launcher was missing; its backup is back in place");
  return true;
}

bool EnsureWriteAccess(UpdateContext& ctx, bool* restarted) {
  UpdateReporter& r = *ctx.reporter;
  if (restarted != nullptr) *restarted = false;
  MakePatchFolder(ctx);
  const std::string executable = ctx.Path(std::string(kLauncherExecutable));
  const std::string backup = ctx.Path(std::string(kLauncherBackup));
  bool writable = false;
  if (Exists(executable)) {
    const bool away = MoveReplacing(executable, backup);
    const bool back = away && MoveReplacing(backup, executable);
    if (away && !back) {
      // Moved aside but not back: try once more; the start-up check puts it
      // back at the latest.
      MoveReplacing(backup, executable);
    }
    writable = away && back;
  } else {
    writable = FolderTakesFiles(ctx.gameDir) && FolderTakesFiles(ctx.Path("Patch"));
  }
  if (writable || IsSuperuser()) return true;

  r.MessageBox(std::string(texts::kElevationText), std::string(texts::kElevationCaption));
  const bool started = ctx.startLauncher && ctx.startLauncher(executable, true);
  if (restarted != nullptr) *restarted = started;
  r.Quit();
  return false;
}

int CheckLauncherUpdate(UpdateContext& ctx, UpdateOutcome& outcome) {
  UpdateReporter& r = *ctx.reporter;
  const ServerFiles files = ServerFileUrls(ctx.webServer);
  std::optional<std::string> server;
  for (int i = 0; i < kLauncherFetchTries && !server; ++i) {
    server = FetchText(files.launcherVersionUrl, kTextCapacity);
    if (!server) r.SetStatus(std::string(texts::kConnectionError));
  }
  if (!server) {
    outcome = UpdateOutcome::Unreachable;
    return 0;
  }
  if (LauncherIsCurrent(ctx.launcherVersion, *server)) return 2;

  bool restarted = false;
  if (!EnsureWriteAccess(ctx, &restarted)) {
    outcome = restarted ? UpdateOutcome::LauncherRestarted : UpdateOutcome::NotWritable;
    return 0;
  }
  r.SetStatus(std::string(texts::kLauncherDownload));
  const std::string& version = *server;
  const auto url = LauncherArchiveUrl(ctx.webServer, version);
  const auto path = LauncherArchivePath(version);
  if (!url || !path) {
    Trace("update: the server's launcher version cannot name an archive");
    return 2;
  }
  MakePatchFolder(ctx);
  r.ShowProgress(true);
  const DownloadOutcome download = DownloadFile(*url, ctx.Path(*path), r, !ctx.updateKey.empty());
  if (download.size < 0) return 2;

  r.SetStatus(std::string(texts::kLauncherUpdating));
  r.LauncherArchiveReady();
  Sleep(100);
  if (!SignatureHolds(ctx, *url, "Kilnar_" + version + ".7z", version, download.sha256)) {
    r.SetStatus(std::string(texts::kArchiveError));
    ::unlink(ctx.Path(*path).c_str());
    Sleep(1000);
    return 1;
  }

  const std::string executable = ctx.Path(std::string(kLauncherExecutable));
  const std::string backup = ctx.Path(std::string(kLauncherBackup));
  MoveReplacing(executable, backup);
  const ExtractResult unpacked = ExtractArchive(ctx.Path(*path), ctx.gameDir);
  // An archive that unpacked but brought no launcher would leave none at all.
  if (!unpacked.ok || !Exists(executable)) {
    if (unpacked.ok) Trace("update: the launcher archive holds no %s", std::string(kLauncherExecutable).c_str());
    r.SetStatus(std::string(texts::kArchiveError));
    MoveReplacing(backup, executable);
    Sleep(1000);
    return 1;
  }
  const bool started = ctx.startLauncher && ctx.startLauncher(executable, false);
  if (!started) Trace("update: the new launcher did not start");
  r.Quit();
  r.SetStatus(std::string(texts::kLauncherRestart));
  Sleep(1000);
  outcome = UpdateOutcome::LauncherRestarted;
  return 0;
}

UpdateOutcome UpdateThreadProc(UpdateContext& ctx) {
  UpdateReporter& r = *ctx.reporter;
  r.UpdateStarted();
  UpdateOutcome outcome = UpdateOutcome::Failed;
  if (CheckLauncherUpdate(ctx, outcome) == 0) return outcome;

  r.SetStatus(std::string(texts::kChecking));
  bool fresh = ctx.gameVersion == kDefaultGameVersion;
  if (fresh) r.ShowInstallPage();
  const ServerFiles files = ServerFileUrls(ctx.webServer);

  auto fail = [&](const std::string& status, UpdateOutcome why) {
    r.SetStatus(status);
    return r.StopRequested() ? UpdateOutcome::Stopped : why;
  };

  for (;;) {
    const auto list = FetchText(fresh ? files.freshListUrl : files.patchListUrl, kTextCapacity);
    if (!list) break;
    const VersionStep step = LookUpNextVersion(*list, ctx.gameVersion);
    if (step.kind == VersionStep::Kind::NotListed) break;
    if (step.kind == VersionStep::Kind::Jump) {
      ctx.gameVersion = step.version;
      continue;
    }
    if (step.kind == VersionStep::Kind::EndOfChain) {
      if (!fresh) break;
      fresh = false;
      continue;
    }
    if (step.kind == VersionStep::Kind::Refused) {
      Trace("update: the list names a version that cannot be a file name");
      return fail(std::string(texts::kDownloadError), UpdateOutcome::Failed);
    }
    const std::string& next = step.version;
    const std::string shown = FromLegacy(next);

    bool restarted = false;
    if (!EnsureWriteAccess(ctx, &restarted))
      return restarted ? UpdateOutcome::LauncherRestarted : UpdateOutcome::NotWritable;
    r.SetStatus(texts::Downloading(shown));
    r.SetProgressRange(100);
    r.SetProgressPos(0);
    MakePatchFolder(ctx);
    const std::string url = *PatchUrl(ctx.webServer, next);
    const std::string path = ctx.Path(*PatchPath(next));
    r.ShowProgress(true);

    const DownloadOutcome download = DownloadFile(url, path, r, !ctx.updateKey.empty());
    if (download.size < 0) return fail(std::string(texts::kDownloadError), UpdateOutcome::Failed);

    const auto checksum = FetchText(*PatchChecksumUrl(ctx.webServer, next), kChecksumCapacity);
    if (checksum && checksum->size() >= 32 && checksum->size() <= 60) {
      r.SetStatus(texts::VerifyingDigest(shown));
      const auto digest = FileMd5Hex(path);
      if (!digest || digest->compare(0, 32, *checksum, 0, 32) != 0) {
        r.SetStatus(texts::DigestMismatch(shown));
        Sleep(1000);
        if (r.StopRequested()) return UpdateOutcome::Stopped;
        continue;  // the same patch again, from its first byte
      }
    }

    // Nothing of the archive is parsed before its signature holds.
    if (!SignatureHolds(ctx, url, "Thaldris_" + next, next, download.sha256)) {
      ::unlink(path.c_str());
      return fail(texts::DigestMismatch(shown), UpdateOutcome::Failed);
    }

    r.SetStatus(texts::Unpacking(shown));
    const ExtractResult unpacked = ExtractArchive(path, ctx.gameDir);
    if (!unpacked.ok) {
      // The version does not advance past a patch that never landed.
      ::unlink(path.c_str());
      return fail(std::string(texts::kDownloadError), UpdateOutcome::Failed);
    }
    ::unlink(path.c_str());
    ctx.gameVersion = next;
    r.SetVersionLabel(VersionLabel(next));
  }

  r.SetStatus(texts::UpToDate(FromLegacy(ctx.gameVersion)));
  r.EnablePlay();
  r.ShowProgress(false);
  ctx.gameReady = true;
  r.RefreshPage();
  return UpdateOutcome::UpToDate;
}

}  // namespace kilnar
