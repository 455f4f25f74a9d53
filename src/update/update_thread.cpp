#include "update/update_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "crypto/digest.h"
#include "net/http_client.h"
#include "net/retry_policy.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "platform/trace.h"
#include "platform/unique_fd.h"
#include "platform/update_lock.h"
#include "update/archive_pieces.h"
#include "update/chain_plan.h"
#include "update/download.h"
#include "update/extract.h"
#include "update/launcher_version.h"
#include "update/prefetch.h"
#include "update/server_files.h"
#include "update/snapshot_check.h"
#include "update/status_texts.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

constexpr int kLauncherFetchTries = 10;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

StopCheck StopOf(const UpdateReporter& r) {
  return [&r] { return r.StopRequested(); };
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void MakePatchFolder(const UpdateContext& ctx) { ::mkdir(ctx.Path("Patch").c_str(), 0755); }

// Ends a pass that could not learn what to update: the connection-error
// status (or `status`), and the installed version may be played.
UpdateOutcome EndAsConnectionError(UpdateContext& ctx, UpdateOutcome outcome,
                                   std::string_view status = texts::kConnectionError) {
  UpdateReporter& r = *ctx.reporter;
  r.OnStage({UpdateStage::Failed, {}, Error{ErrorCode::Unreachable, std::string(status)}});
  r.SetStatus(std::string(status));
  r.EnablePlay();
  ctx.gameReady = true;
  r.RefreshPage();
  return outcome;
}

// Ends a pass of a launcher with a key that may not update: no valid
// snapshot, or a list or "Kilnar.ver" that differs from it. Nothing was
// changed; the installed version may be played, as after a connection
// failure.
UpdateOutcome Refuse(UpdateContext& ctx, const std::string& why,
                     std::string_view status = texts::kConnectionError) {
  Trace("update: refused: %s", why.c_str());
  ctx.refusal = why;
  return EndAsConnectionError(ctx, UpdateOutcome::Refused, status);
}

// Ends a pass that could not take the game folder's update lock: nothing
// was changed, and the installed version may be played.
UpdateOutcome RefuseUnlocked(UpdateContext& ctx, const std::string& why) {
  UpdateReporter& r = *ctx.reporter;
  ctx.refusal = why;
  r.OnStage({UpdateStage::Failed, {}, Error{ErrorCode::Refused, why}});
  r.SetStatus(std::string(texts::kUpdateLockRefused));
  r.EnablePlay();
  ctx.gameReady = true;
  r.RefreshPage();
  return UpdateOutcome::Refused;
}

// The patch's MD5 file. A failure that may pass is retried after the growing
// pause: a missing check must not come from a passing fault. The tries are
// bounded as the start-up files' are (a budget of their own): a server that
// keeps failing, or asks for a longer pause than is left, sets `unreachable`
// and the patch is not applied unchecked. Nothing when the server has no
// such file, refused it, or the stop came.
std::optional<std::string> FetchChecksum(const UpdateContext& ctx, const std::string& url, bool& unreachable) {
  const UpdateReporter& r = *ctx.reporter;
  RetryBackoff backoff;
  RetryBudget budget(kStartupRetryBudgetMs);
  for (;;) {
    if (!budget.BeginTry()) break;
    TextFetch fetched = FetchTextDetailed(url, kChecksumCapacity, StopOf(r));
    // A cut-short file is a failed try: part of a digest is no digest.
    if (fetched.kind == TextFetch::Kind::Text && fetched.whole) return std::move(fetched.text);
    if (fetched.kind != TextFetch::Kind::Unavailable && fetched.kind != TextFetch::Kind::Text) return std::nullopt;
    if (r.StopRequested()) return std::nullopt;
    const auto pause = budget.NextPauseMs(backoff.NextPauseMs(fetched.retryAfterMs), fetched.retryAfterMs);
    if (!pause) break;
    Trace("update: the checksum file did not arrive; will retry");
    if (!PauseUnlessStopped(*pause, StopOf(r))) return std::nullopt;
  }
  Trace("update: the checksum file did not arrive; giving up");
  unreachable = true;
  return std::nullopt;
}

// The signed entry of an archive a launcher with a key may download, or why
// there is none.
const SnapshotFile* SignedEntry(const UpdateContext& ctx, const std::string& serverName, std::string& why) {
  if (!ctx.snapshot) {
    why = "no verified snapshot";
    return nullptr;
  }
  const SnapshotFile* entry = ctx.snapshot->Find(serverName);
  if (entry == nullptr) why = serverName + " is not in the snapshot";
  return entry;
}

// A patch archive that was used, or that may not be used again: the
// archive goes first, so that a kill between the two leaves a marker
// without its file, which the next download of that name starts afresh.
void DropArchive(const std::string& path) {
  ::unlink(path.c_str());
  RemoveResumeMarker(path);
}

// Whether a finished download is the signed file, byte for byte; a file
// that is not goes, so that the next start fetches it afresh.
bool DownloadHolds(const SnapshotFile& entry, const DownloadOutcome& download, const std::string& path) {
  if (download.size == entry.size && download.sha256 == entry.sha256) return true;
  Trace("update: %s differs from the snapshot", entry.name.c_str());
  DropArchive(path);
  return false;
}

// Where an archive may come from, and, when it is signed, what it must be:
// the web server first, then the mirrors given to the launcher and those the
// snapshot names. A mirror serves bytes only; the snapshot judges them.
DownloadSources SignedSources(const UpdateContext& ctx, const std::string& url, const std::string& serverName,
                              const SnapshotFile* entry) {
  std::vector<std::string> mirrors = ctx.archiveMirrors;
  if (ctx.snapshot) mirrors.insert(mirrors.end(), ctx.snapshot->mirrors.begin(), ctx.snapshot->mirrors.end());
  DownloadSources sources{MirrorUrls(url, mirrors, serverName), -1, {}};
  if (entry != nullptr) {
    sources.expectedSize = entry->size;
    sources.expectedSha256 = entry->sha256;
  }
  return sources;
}

// The download's options for this pass. A signed archive's unpacked size
// counts in the disk check: its unpacked files and the archive are on the
// disk together. `bytesAfter`: what the chain downloads after it (-1: not
// known).
DownloadOptions OptionsOf(const UpdateContext& ctx, const SnapshotFile* entry = nullptr, long long bytesAfter = -1) {
  DownloadOptions options;
  options.sha256 = !ctx.updateKey.empty();
  options.maxBytesPerSecond = ctx.maxBytesPerSecond;
  if (entry != nullptr && entry->unpacked > 0) options.spaceBesides = entry->unpacked;
  options.bytesAfter = bytesAfter;
  return options;
}

// The bytes the chain downloads after `version`'s archive, when the signed
// snapshot tells them all; -1 otherwise. A fresh install goes on with the
// patch list, which is not read yet: not known.
long long BytesAfterOf(const UpdateContext& ctx, const std::string& list, const std::string& version, bool fresh) {
  const auto after = fresh ? std::nullopt : BytesAfter(list, version, ctx.snapshot ? &*ctx.snapshot : nullptr);
  return after.value_or(-1);
}

// Starts the download of the patch that follows `current` in `list`, when
// the list names one (and, with a key, the snapshot signs it), for the chain
// to adopt once `current` is applied. `fresh`: `list` is the fresh-install list.
std::unique_ptr<Prefetch> StartPrefetch(const UpdateContext& ctx, const std::string& list, const std::string& current,
                                        bool fresh) {
  const VersionStep after = LookUpNextVersion(list, current);
  // A list that names the same version twice gets no download ahead: it
  // would write the archive being unpacked.
  if (after.kind != VersionStep::Kind::Next || after.version == current) return nullptr;
  const auto url = PatchUrl(ctx.webServer, after.version);
  const auto path = PatchPath(after.version);
  if (!url || !path) return nullptr;
  const std::string serverName = PatchServerName(after.version);
  const SnapshotFile* entry = nullptr;
  if (!ctx.updateKey.empty()) {
    std::string why;
    entry = SignedEntry(ctx, serverName, why);
    if (entry == nullptr) return nullptr;  // the chain refuses it when it gets there
  }
  return std::make_unique<Prefetch>(*ctx.reporter, after.version, SignedSources(ctx, *url, serverName, entry),
                                    ctx.Path(*path), texts::Downloading(FromLegacy(after.version)),
                                    OptionsOf(ctx, entry, BytesAfterOf(ctx, list, after.version, fresh)));
}

// Where a patch unpacked while it downloads waits, in Patch/, until the
// whole archive is verified.
constexpr std::string_view kStagingFolder = "Patch/Staged";

// What became of one patch.
struct Applied {
  bool ok = false;
  std::string status;  // when it failed: what the player sees
  UpdateOutcome outcome = UpdateOutcome::Failed;
};

// Downloads a signed archive and unpacks it, on a thread of its own, as its
// verified pieces arrive, into `staged`; the next patch's download starts
// once this one's is complete. The game folder changes only after the whole
// archive matched the snapshot. The archive stays resumable when its
// download did not end.
Applied ApplyWhileDownloading(UpdateContext& ctx, const std::string& list, bool fresh, const std::string& next,
                              const std::string& path, const DownloadSources& sources, const SnapshotFile& entry,
                              StagedUnpack& staged, std::unique_ptr<Prefetch>& prefetch) {
  UpdateReporter& r = *ctx.reporter;
  const std::string shown = FromLegacy(next);
  std::unique_ptr<Prefetch> current;
  if (prefetch && prefetch->version() == next && prefetch->destination() == path) current = std::move(prefetch);
  prefetch.reset();
  if (!current)
    current = std::make_unique<Prefetch>(r, next, sources, path, texts::Downloading(shown),
                                         OptionsOf(ctx, &entry, BytesAfterOf(ctx, list, next, fresh)));
  // The player sees the download (its sizes, speed and time left) while the
  // unpack keeps up with it, then "unpacking" for what is left of it.
  current->Show();
  ArchivePieces pieces(path, entry, sources.urls, ctx.maxBytesPerSecond, current->arriving(), StopOf(r));
  ExtractResult unpacked;
  std::atomic<bool> unpackEnded{false};
  std::jthread unpacker([&] {
    unpacked = staged.Stage(pieces);
    unpackEnded = true;
  });
  ArrivingFile::Seen seen = current->arriving().Now();
  while (!seen.ended && !unpackEnded) seen = current->arriving().WaitFor(entry.size + 1, seen.generation, 100);
  if (seen.ended && seen.complete) {
    r.OnStage({UpdateStage::Unpacking, shown, {}});
    r.SetStatus(texts::Unpacking(shown));
    prefetch = StartPrefetch(ctx, list, next, fresh);
  }
  unpacker.join();
  // An unpack that failed before the download ended ends it.
  if (!unpacked.has_value()) current->Cancel();
  const DownloadOutcome download = current->Wait();
  if (pieces.fetchedAhead() > 0)
    Trace("update: %d pieces of %s came ahead of the download", pieces.fetchedAhead(), entry.name.c_str());
  const auto failed = [&](std::string status) {
    prefetch.reset();
    return Applied{false, std::move(status), r.StopRequested() ? UpdateOutcome::Stopped : UpdateOutcome::Failed};
  };
  if (r.StopRequested()) return failed({});
  if (download.Is(ErrorCode::NoSpace)) return failed(texts::NoSpace(shown, download.missing));
  // A download that failed on its own keeps its archive for a resume.
  if (unpacked.has_value() || seen.ended) {
    if (download.size < 0) return failed(std::string(texts::kDownloadError));
    if (!DownloadHolds(entry, download, path)) return failed(texts::DigestMismatch(shown));
    if (!prefetch) prefetch = StartPrefetch(ctx, list, next, fresh);
  }
  // The verified archive keeps its marker (complete) until the commit is
  // over: a kill during the commit leaves it for the next run, which stages
  // it again from the disk without downloading a byte, and commits again.
  const ExtractResult committed = unpacked.has_value() ? staged.Commit(kGameVersionFile) : unpacked;
  DropArchive(path);
  // The version does not advance past a patch that never landed, and the
  // next one waits, resumable, for a later run.
  if (!committed.has_value()) return failed(std::string(texts::kDownloadError));
  return Applied{true, {}, UpdateOutcome::UpToDate};
}

// Whether the folder takes a new file: a temporary file of a name of its own
// (mkstemp: created, never opened through an existing name or link), removed
// at once.
bool FolderTakesFiles(const std::string& dir) {
  std::string probe = dir + "/.kilnar-write-test-XXXXXX";
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> IdOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// A launcher the desktop entry can start: a regular file we may execute.
bool Runnable(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0 &&
         ::access(path.c_str(), X_OK) == 0;
}

// Copies `from` (a regular file) to the new file `to`, with its permission
// bits. The copy is complete on disk before this returns true.
bool CopyFile(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  int out = -1;
  bool ok = ::fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  ok = ok && out >= 0;
  std::vector<char> buffer(1 << 16);
  while (ok) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) break;
    ok = n > 0 && ::write(out, buffer.data(), static_cast<std::size_t>(n)) == n;
  }
  ok = ok && ::fchmod(out, st.st_mode & 0777) == 0 && ::fsync(out) == 0;
  if (out >= 0 && ::close(out) != 0) ok = false;
  ::close(in);
  return ok;
}

// Makes the backup a second name of the launcher (a hard link), or a copy
// where the file system takes no link. The launcher itself is never moved:
// at every moment "Kilnar" is there. The backup is made under a spare name
// and renamed into place, so that a crash leaves the old backup or the new.
bool BackUpLauncher(const std::string& executable, const std::string& backup) {
  const std::string spare = backup + ".tmp";
  ::unlink(spare.c_str());
  bool made = ::link(executable.c_str(), spare.c_str()) == 0;
  if (!made && errno != EEXIST && errno != ENOENT) made = CopyFile(executable, spare);
  if (!made || std::rename(spare.c_str(), backup.c_str()) != 0) {
    Trace("update: cannot back the launcher up: %s", std::strerror(errno));
    ::unlink(spare.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool RestoreLauncherBackup(const std::string& gameDir) {
  const std::string executable = gameDir + "/" + std::string(kLauncherExecutable);
  const std::string backup = gameDir + "/" + std::string(kLauncherBackup);
  struct stat st {};
  if (Exists(executable) || ::lstat(backup.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (std::rename(backup.c_str(), executable.c_str()) != 0) {
    Trace("update: cannot put the launcher backup back");
    return false;
  }
  Trace("update: the launcher was missing; its backup is back in place");
  return true;
}

bool EnsureWriteAccess(UpdateContext& ctx) {
  MakePatchFolder(ctx);
  // The launcher is replaced by a rename over it in the game folder, and the
  // downloads land in Patch: both must take new files.
  // The superuser passes the same test.
  return FolderTakesFiles(ctx.gameDir) && FolderTakesFiles(ctx.Path("Patch"));
}

int CheckLauncherUpdate(UpdateContext& ctx, UpdateOutcome& outcome) {
  UpdateReporter& r = *ctx.reporter;
  const ServerFiles files = ServerFileUrls(ctx.webServer);
  std::optional<std::string> server;
  // Tries spread out as every retry is, so that launchers started during an
  // outage do not all come back in the same second.
  RetryBackoff backoff;
  for (int i = 0; i < kLauncherFetchTries && !server && !r.StopRequested(); ++i) {
    // No try starts once the pass's wait for its start-up files is spent.
    if (!ctx.startupRetries.BeginTry()) break;
    TextFetch fetched = FetchTextDetailed(files.launcherVersionUrl, kTextCapacity, StopOf(r));
    // Only the whole file is a version: a body cut short (a closed
    // connection, the time limit) is a failed try like any other.
    if (fetched.kind == TextFetch::Kind::Text && fetched.whole) {
      server = std::move(fetched.text);
    } else if (!r.StopRequested()) {
      r.SetStatus(std::string(texts::kConnectionError));
      const auto pause =
          ctx.startupRetries.NextPauseMs(backoff.NextPauseMs(fetched.retryAfterMs), fetched.retryAfterMs);
      if (i + 1 >= kLauncherFetchTries || !pause) break;
      PauseUnlessStopped(*pause, StopOf(r));
    }
  }
  // The tries are bounded in count and in time: after them the installed
  // version may be played, as after any other failure to reach the server.
  if (!server) {
    outcome = r.StopRequested() ? UpdateOutcome::Stopped : EndAsConnectionError(ctx, UpdateOutcome::Unreachable);
    return 0;
  }
  const bool keyed = !ctx.updateKey.empty();
  if (keyed) {
    const auto why = ctx.snapshot ? SnapshotRefusesText(*ctx.snapshot, kLauncherVersionFile, *server)
                                  : std::optional<std::string>("no verified snapshot");
    if (why) {
      outcome = Refuse(ctx, *why);
      return 0;
    }
  }
  if (LauncherIsCurrent(ctx.launcherVersion, *server)) return 2;
  // Only a newer launcher replaces this one: a genuine old one, served again
  // (an old signed snapshot, an old mirror), would bring back old code. The
  // package's launcher stays the oldest the player runs.
  if (!LauncherMayReplace(*server, ctx.launcherVersion, ctx.launcherFloor)) {
    Trace("update: the server's launcher %s is not newer than %s (package floor: %s); kept",
          FromLegacy(*server).c_str(), FromLegacy(ctx.launcherVersion).c_str(),
          ctx.launcherFloor.empty() ? "none" : ctx.launcherFloor.c_str());
    return 2;
  }

  if (!EnsureWriteAccess(ctx)) {
    outcome = UpdateOutcome::NotWritable;
    return 0;
  }
  const std::string& version = *server;
  r.OnStage({UpdateStage::Launcher, FromLegacy(version), {}});
  r.SetStatus(std::string(texts::kLauncherDownload));
  const auto url = LauncherArchiveUrl(ctx.webServer, version);
  const auto path = LauncherArchivePath(version);
  if (!url || !path) {
    Trace("update: the server's launcher version cannot name an archive");
    return 2;
  }
  std::string why;
  const SnapshotFile* signedEntry = keyed ? SignedEntry(ctx, LauncherServerName(version), why) : nullptr;
  if (keyed && signedEntry == nullptr) {
    outcome = Refuse(ctx, why);
    return 0;
  }
  MakePatchFolder(ctx);
  const DownloadOutcome download = DownloadFile(SignedSources(ctx, *url, LauncherServerName(version), signedEntry),
                                                ctx.Path(*path), r, OptionsOf(ctx, signedEntry));
  if (download.size < 0) {
    if (download.Is(ErrorCode::NoSpace)) r.SetStatus(texts::NoSpace(FromLegacy(version), download.missing));
    if (!r.StopRequested()) return 2;
    outcome = UpdateOutcome::Stopped;
    return 0;
  }

  r.SetStatus(std::string(texts::kLauncherUpdating));
  r.LauncherArchiveReady();
  Sleep(100);
  // Nothing of the archive is parsed before it is the signed one.
  if (signedEntry != nullptr && !DownloadHolds(*signedEntry, download, ctx.Path(*path))) {
    r.SetStatus(std::string(texts::kArchiveError));
    Sleep(1000);
    return 1;
  }

  // The old launcher stays under its name throughout: the backup is a second
  // name of it, and unpacking puts the new one in place by a single rename
  // over it. A kill at any moment leaves the old launcher or the new one.
  const std::string executable = ctx.Path(std::string(kLauncherExecutable));
  const std::string backup = ctx.Path(std::string(kLauncherBackup));
  const std::optional<FileId> old = IdOf(executable);
  if (old && !BackUpLauncher(executable, backup)) {
    r.SetStatus(std::string(texts::kArchiveError));
    Sleep(1000);
    return 1;
  }
  const ExtractResult unpacked = ExtractArchive(ctx.Path(*path), ctx.gameDir);
  const std::optional<FileId> now = IdOf(executable);
  const bool replaced = now && now != old;
  // The new launcher must be one the desktop entry can start; an archive
  // that brought none, or a broken one, counts as a broken archive.
  if (!unpacked.has_value() || !replaced || !Runnable(executable)) {
    if (unpacked.has_value() && !replaced) Trace("update: the launcher archive holds no launcher");
    if (unpacked.has_value() && replaced) Trace("update: the new launcher is no executable file");
    r.SetStatus(std::string(texts::kArchiveError));
    if (old && replaced) {
      // Back by one rename over whatever the archive put there.
      if (std::rename(backup.c_str(), executable.c_str()) != 0)
        Trace("update: cannot put the old launcher back: %s", std::strerror(errno));
    } else if (old) {
      ::unlink(backup.c_str());  // the launcher never changed: no backup, as before the update
    }
    Sleep(1000);
    return 1;
  }
  const bool started = ctx.startLauncher && ctx.startLauncher(executable);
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
  // A second launcher on the same folder waits for the first one's pass,
  // then finds what it left: two would download the same archives and
  // unpack over each other.
  // Never without the lock: a folder that takes no file from us takes no
  // update either, and that pass ends NotWritable at its first write.
  const UpdateLock lock = HoldUpdateLock(ctx.gameDir, StopOf(r));
  const Fd held(lock.fd);
  if (lock.state == UpdateLock::State::Stopped) return UpdateOutcome::Stopped;
  if (lock.state == UpdateLock::State::Refused) return RefuseUnlocked(ctx, lock.why);
  if (lock.waited) ctx.gameVersion = ReadGameVersion(ctx.gameDir);
  UpdateOutcome outcome = UpdateOutcome::Failed;
  const bool keyed = !ctx.updateKey.empty();
  if (keyed) {
    // The snapshot comes first: every file after it must be as it says.
    ctx.snapshot.reset();
    switch (EstablishSnapshot(ctx)) {
      case SnapshotStep::Accepted: break;
      case SnapshotStep::Refused: return Refuse(ctx, ctx.refusal);
      case SnapshotStep::NotRemembered: return Refuse(ctx, ctx.refusal, texts::kTrustNotSaved);
      case SnapshotStep::Unreachable: return UpdateOutcome::Unreachable;
      case SnapshotStep::Stopped: return UpdateOutcome::Stopped;
    }
  }
  if (CheckLauncherUpdate(ctx, outcome) == 0) return outcome;

  r.OnStage({UpdateStage::Checking, {}, {}});
  r.SetStatus(std::string(texts::kChecking));
  bool fresh = ctx.gameVersion == kDefaultGameVersion;
  if (fresh) r.ShowInstallPage();
  const ServerFiles files = ServerFileUrls(ctx.webServer);

  auto fail = [&](const std::string& status, UpdateOutcome why) {
    if (!r.StopRequested()) r.OnStage({UpdateStage::Failed, {}, Error{ErrorCode::Invalid, status}});
    r.SetStatus(status);
    return r.StopRequested() ? UpdateOutcome::Stopped : why;
  };
  // The next patch, downloading while the current one unpacks. The chain
  // still applies patches strictly in order: it adopts the prefetch only for
  // the version the list names next. Leaving the loop stops it; its archive
  // stays resumable.
  std::unique_ptr<Prefetch> prefetch;

  for (;;) {
    const std::string_view listName = fresh ? kFreshListFile : kPatchListFile;
    // A signed list is read whole, however long it grew.
    const SnapshotFile* signedList = keyed ? ctx.snapshot->Find(listName) : nullptr;
    const std::size_t capacity =
        signedList != nullptr ? std::max<std::size_t>(kTextCapacity, static_cast<std::size_t>(signedList->size) + 2)
                              : kTextCapacity;
    // A list cut short is no list: its missing lines would read as "no
    // newer version".
    TextFetch fetchedList = FetchTextDetailed(fresh ? files.freshListUrl : files.patchListUrl, capacity, StopOf(r));
    if (r.StopRequested()) return UpdateOutcome::Stopped;
    std::optional<std::string> list;
    if (fetchedList.kind == TextFetch::Kind::Text && fetchedList.whole) list = std::move(fetchedList.text);
    if (!list) {
      // Whether patches wait cannot be told: not "up to date". The installed
      // version may be played, as after any connection failure.
      prefetch.reset();
      Trace("update: the version list did not arrive");
      return EndAsConnectionError(ctx, UpdateOutcome::Unreachable);
    }
    if (keyed) {
      if (const auto why = SnapshotRefusesText(*ctx.snapshot, listName, *list)) return Refuse(ctx, *why);
    }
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

    if (!EnsureWriteAccess(ctx)) return UpdateOutcome::NotWritable;
    r.OnStage({UpdateStage::Downloading, shown, {}});
    r.SetStatus(texts::Downloading(shown));
    MakePatchFolder(ctx);
    const std::string url = *PatchUrl(ctx.webServer, next);
    const std::string path = ctx.Path(*PatchPath(next));
    std::string why;
    const SnapshotFile* signedEntry = keyed ? SignedEntry(ctx, PatchServerName(next), why) : nullptr;
    if (keyed && signedEntry == nullptr) return Refuse(ctx, why);

    // A signed archive with its pieces is unpacked as it arrives.
    std::unique_ptr<StagedUnpack> staged;
    if (signedEntry != nullptr && !signedEntry->pieces.empty()) {
      staged = StagedUnpack::Open(ctx.Path(std::string(kStagingFolder)), ctx.gameDir, why);
      if (!staged) Trace("update: unpacking after the download: %s", why.c_str());
    }
    if (staged) {
      const Applied applied =
          ApplyWhileDownloading(ctx, *list, fresh, next, path, SignedSources(ctx, url, PatchServerName(next), signedEntry),
                                *signedEntry, *staged, prefetch);
      if (!applied.ok) return applied.outcome == UpdateOutcome::Stopped ? UpdateOutcome::Stopped
                                                                         : fail(applied.status, applied.outcome);
      ctx.gameVersion = next;
      r.SetVersionLabel(VersionLabel(next));
      continue;
    }

    // A signed archive is fetched up to its signed size and not a byte more.
    // The complete archive keeps its marker until it is unpacked: a kill
    // while it unpacks leaves it to the next run, which unpacks it again
    // from the disk instead of downloading it again.
    DownloadOutcome download;
    if (prefetch && prefetch->version() == next && prefetch->destination() == path) {
      download = prefetch->Adopt();
    } else {
      prefetch.reset();
      DownloadOptions options = OptionsOf(ctx, signedEntry, BytesAfterOf(ctx, *list, next, fresh));
      options.keepMarker = true;
      download = DownloadFile(SignedSources(ctx, url, PatchServerName(next), signedEntry), path, r, options);
    }
    prefetch.reset();
    if (download.Is(ErrorCode::NoSpace)) return fail(texts::NoSpace(shown, download.missing), UpdateOutcome::Failed);
    if (download.size < 0) return fail(std::string(texts::kDownloadError), UpdateOutcome::Failed);
    // Nothing of the archive is read before it is the signed one.
    if (signedEntry != nullptr && !DownloadHolds(*signedEntry, download, path))
      return fail(texts::DigestMismatch(shown), UpdateOutcome::Failed);
    // The next archive starts as this one's last byte arrives: the network
    // stays busy through the checksum's round trip and the unpack. It is
    // only a download; the chain adopts it once this patch is applied, and
    // leaving the pass (or a digest mismatch) stops it, resumable.
    prefetch = StartPrefetch(ctx, *list, next, fresh);

    // The signed SHA-256 stands above the MD5 file: a signed archive skips it,
    // so a wrong MD5 file cannot make it download again and again.
    bool checksumUnreachable = false;
    const auto checksum = signedEntry != nullptr
                              ? std::optional<std::string>()
                              : FetchChecksum(ctx, *PatchChecksumUrl(ctx.webServer, next), checksumUnreachable);
    if (r.StopRequested()) return UpdateOutcome::Stopped;
    // The archive stays, complete and marked, for the next run to check.
    if (checksumUnreachable) return fail(std::string(texts::kDownloadError), UpdateOutcome::Failed);
    if (checksum && Md5FileCounts(*checksum)) {
      r.OnStage({UpdateStage::Verifying, shown, {}});
      r.SetStatus(texts::VerifyingDigest(shown));
      // The digest was taken while the bytes arrived.
      if (CheckMd5File(*checksum, download.md5) != Md5FileVerdict::Matches) {
        DropArchive(path);
        r.SetStatus(texts::DigestMismatch(shown));
        Sleep(1000);
        if (r.StopRequested()) return UpdateOutcome::Stopped;
        continue;  // the same patch again, from its first byte
      }
    }

    r.OnStage({UpdateStage::Unpacking, shown, {}});
    r.SetStatus(texts::Unpacking(shown));
    const ExtractResult unpacked = ExtractArchive(path, ctx.gameDir, kGameVersionFile);
    if (!unpacked.has_value()) {
      // The version does not advance past a patch that never landed, and
      // the next one waits, resumable, for a later run.
      prefetch.reset();
      DropArchive(path);
      return fail(std::string(texts::kDownloadError), UpdateOutcome::Failed);
    }
    DropArchive(path);
    ctx.gameVersion = next;
    r.SetVersionLabel(VersionLabel(next));
  }

  prefetch.reset();
  // What an unpack cut short by a kill left aside goes once nothing is left
  // to unpack.
  if (Exists(ctx.Path(std::string(kStagingFolder)))) {
    std::string why;
    StagedUnpack::Open(ctx.Path(std::string(kStagingFolder)), ctx.gameDir, why);
  }
  // So does the archive of the installed version: a kill after its unpack
  // put the version file in place, and before the archive went, leaves it.
  if (const auto installed = PatchPath(ctx.gameVersion)) DropArchive(ctx.Path(*installed));
  r.OnStage({UpdateStage::UpToDate, FromLegacy(ctx.gameVersion), {}});
  r.SetStatus(texts::UpToDate(FromLegacy(ctx.gameVersion)));
  r.EnablePlay();
  ctx.gameReady = true;
  r.RefreshPage();
  return UpdateOutcome::UpToDate;
}

}  // namespace kilnar
