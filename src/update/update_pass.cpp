// The update pass: the launcher's own update first, then the game's plan
// (update/update_plan.h), worked out from the lists once and walked once.
// Each archive is fetched and checked at most kArchiveAttempts times.

#include <fcntl.h>

#include <algorithm>
#include <optional>

#include "crypto/digest.h"
#include "net/http_client.h"
#include "platform/codepage.h"
#include "platform/folder_files.h"
#include "platform/trace.h"
#include "platform/unique_fd.h"
#include "platform/update_lock.h"
#include "update/content_way.h"
#include "update/launcher_version.h"
#include "update/metadata_caps.h"
#include "update/pass_steps.h"
#include "update/prefetch.h"
#include "update/server_files.h"
#include "update/snapshot_check.h"
#include "update/streamed_apply.h"
#include "update/update_plan.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

using texts::UpdateSubject;

// The patch's MD5 file. A failure that may pass is retried after the growing
// pause: a missing check must not come from a passing fault. The tries are
// bounded as the start-up files' are (a budget of their own): a server that
// keeps failing, or asks for a longer pause than is left, ends in
// Unreachable and the patch is not applied unchecked. Nothing (no MD5 file)
// only when the server says there is no such file (404, 410). An answer in
// an encoding that does not decode (Encoded) or one refused (another 4xx, a
// redirect not followed: Refused) is not "no MD5 file": the patch would be
// unpacked unchecked on a fault the server could make at will; another try
// would meet the same answer. A stop ends in Stopped.
Result<std::optional<std::string>> FetchChecksum(const UpdateContext& ctx, const std::string& url) {
  const UpdateReporter& r = *ctx.reporter;
  RetryBackoff backoff;
  RetryBudget budget(kStartupRetryBudgetMs);
  for (;;) {
    if (!budget.BeginTry()) break;
    TextFetch fetched = FetchTextDetailed(url, MetadataFetchCapacity(MetadataFile::Digest), StopOf(r));
    // Past its cap it is no digest file, and another try brings the same:
    // the fetch ended there, and the archive is not fetched again for it.
    if (fetched.kind == TextFetch::Kind::Text && PastMetadataCap(MetadataFile::Digest, fetched.text.size()))
      return Fail(ErrorCode::NotInForm, MetadataPastCapText(url.substr(url.rfind('/') + 1), MetadataFile::Digest));
    // A cut-short file is a failed try: part of a digest is no digest.
    if (fetched.kind == TextFetch::Kind::Text && fetched.whole) return std::optional<std::string>(std::move(fetched.text));
    if (fetched.kind == TextFetch::Kind::NotFound) return std::optional<std::string>();
    if (fetched.kind == TextFetch::Kind::Stopped || r.StopRequested()) return Fail(ErrorCode::Stopped, "stopped");
    if (fetched.kind == TextFetch::Kind::Encoded)
      return Fail(ErrorCode::Encoded, "the archive's MD5 file came in an encoding that does not decode");
    if (fetched.kind == TextFetch::Kind::Refused)
      return Fail(ErrorCode::Refused, "the archive's MD5 file was refused: " +
                                          (fetched.error ? fetched.error->message : std::string("refused")));
    const auto pause = budget.NextPauseMs(backoff.NextPauseMs(fetched.retryAfterMs), fetched.retryAfterMs);
    if (!pause) break;
    Trace("update: the checksum file did not arrive; will retry");
    if (!PauseUnlessStopped(*pause, StopOf(r))) return Fail(ErrorCode::Stopped, "stopped");
  }
  Trace("update: the checksum file did not arrive; giving up");
  return Fail(ErrorCode::Unreachable, "the archive's MD5 file did not arrive");
}

// Reads a version list whole, once for the pass; with a key it must be the
// signed one. A list cut short is no list: its missing lines would read as
// "no newer version".
Result<std::string> ReadList(const UpdateContext& ctx, std::string_view name, const std::string& url) {
  const UpdateReporter& r = *ctx.reporter;
  // A signed list is read to one byte past its signed size, an unsigned one
  // to one byte past the list's cap, and neither past the cap: a list that
  // grew past a few KiB is still a list, but none runs for ever.
  const SnapshotFile* signedList = ctx.snapshot ? ctx.snapshot->Find(name) : nullptr;
  const std::size_t capFetch = MetadataFetchCapacity(MetadataFile::VersionList);
  const std::size_t capacity =
      signedList != nullptr && signedList->size >= 0 && static_cast<std::size_t>(signedList->size) + 2 < capFetch
          ? std::max<std::size_t>(kTextCapacity, static_cast<std::size_t>(signedList->size) + 2)
          : capFetch;
  TextFetch fetched = FetchTextDetailed(url, capacity, StopOf(r));
  if (r.StopRequested()) return Fail(ErrorCode::Stopped, "stopped");
  if (fetched.kind == TextFetch::Kind::Encoded)
    return Fail(ErrorCode::Encoded, std::string(name) + " came in an encoding that does not decode");
  if (fetched.kind != TextFetch::Kind::Text || !fetched.whole)
    return Fail(ErrorCode::Unreachable, std::string(name) + " did not arrive");
  // A body that filled the buffer may go on past it: its first part is no
  // list, for the versions after the cut would read as "none newer". Past
  // its signed size it is not the signed list; an unsigned one that long is
  // no list this launcher reads. Another try brings the same. Said before
  // the form is judged, for a cut body's form means nothing.
  if (fetched.full) {
    const std::string why = MetadataPastCapText(name, capacity - 2);
    return signedList != nullptr ? Fail(ErrorCode::Signature, why) : Fail(ErrorCode::NotInForm, why);
  }
  // A page, a compressed body or binary bytes answered for the list is not
  // a list: never "not listed", never "up to date". With a key it is named
  // for what it is before the snapshot would blame tampering.
  if (auto form = CheckVersionListForm(fetched.text); !form) {
    form.error().message = std::string(name) + " is not a version list: " + form.error().message;
    return tl::unexpected(form.error());
  }
  if (!ctx.updateKey.empty()) {
    if (const auto why = SnapshotRefusesText(*ctx.snapshot, name, fetched.text)) return Fail(ErrorCode::Signature, *why);
  }
  return std::move(fetched.text);
}

// One archive of the plan, walked: downloaded (or adopted from the download
// started ahead), checked, unpacked.
class ArchiveStep {
 public:
  ArchiveStep(UpdateContext& ctx, const UpdatePlan& plan, std::size_t index, std::unique_ptr<Prefetch>& prefetch)
      : m_ctx(ctx), m_r(*ctx.reporter), m_plan(plan), m_index(index), m_step(plan.steps[index]),
        m_shown(FromLegacy(m_step.version)), m_prefetch(prefetch) {}

  // Up to kArchiveAttempts tries, with the jittered pause between them.
  Result<void> Run() {
    const bool keyed = !m_ctx.updateKey.empty();
    std::string why;
    m_entry = keyed ? SignedEntry(m_ctx, m_step.serverName, why) : nullptr;
    if (keyed && m_entry == nullptr) return Fail(ErrorCode::Signature, why);
    m_url = *PatchUrl(m_ctx.webServer, m_step.version);
    m_path = m_ctx.Path(*PatchPath(m_step.version));
    RetryBackoff backoff;
    for (int attempt = 1;; ++attempt) {
      m_final = false;
      Result<void> tried = Try();
      if (tried || m_final || !WorthAnotherAttempt(tried.error().code) || attempt >= kArchiveAttempts) {
        if (!tried && !m_final && attempt >= kArchiveAttempts && WorthAnotherAttempt(tried.error().code))
          tried.error().message += " (after " + std::to_string(attempt) + " attempts)";
        return tried;
      }
      Trace("update: attempt %d of %s failed: %s", attempt, m_shown.c_str(), tried.error().message.c_str());
      if (!PauseUnlessStopped(backoff.NextPauseMs(), StopOf(m_r))) return Fail(ErrorCode::Stopped, "stopped");
    }
  }

  long long missing() const { return m_missing; }

 private:
  std::unique_ptr<Prefetch> StartNext() const {
    const PlanStep* after = m_plan.NextArchive(m_index);
    if (after == nullptr) return nullptr;
    const auto url = PatchUrl(m_ctx.webServer, after->version);
    const auto path = PatchPath(after->version);
    if (!url || !path) return nullptr;
    const SnapshotFile* entry = nullptr;
    if (!m_ctx.updateKey.empty()) {
      std::string why;
      entry = SignedEntry(m_ctx, after->serverName, why);
      if (entry == nullptr) return nullptr;  // the pass refuses it when it gets there
    }
    const std::size_t afterIndex = static_cast<std::size_t>(after - m_plan.steps.data());
    return std::make_unique<Prefetch>(m_r, after->version, SignedSources(m_ctx, *url, after->serverName, entry),
                                      m_ctx.Path(*path), texts::Downloading(FromLegacy(after->version)),
                                      OptionsOf(m_ctx, entry, m_plan.BytesAfter(afterIndex)));
  }

  Result<void> Try() {
    TellStage(m_r, UpdateStage::Downloading, m_shown);
    m_r.SetStatus(texts::Downloading(m_shown));
    const DownloadSources sources = SignedSources(m_ctx, m_url, m_step.serverName, m_entry);
    // A signed archive with its pieces is unpacked as it arrives.
    if (m_entry != nullptr && !m_entry->pieces.empty()) {
      std::string why;
      if (auto staged = StagedUnpack::Open(m_ctx.Path(std::string(kStagingFolder)), m_ctx.gameDir, why)) {
        const StreamedArchive archive{m_step.version, m_path, sources, m_entry, m_plan.BytesAfter(m_index)};
        return ApplyWhileDownloading(m_ctx, archive, *staged, m_prefetch, [this] { return StartNext(); }, m_missing);
      }
      Trace("update: unpacking after the download: %s", why.c_str());
    }
    // A signed archive is fetched up to its signed size and not a byte more.
    // The complete archive keeps its marker until it is unpacked: a kill
    // while it unpacks leaves it to the next run, which unpacks it again
    // from the disk instead of downloading it again.
    DownloadOutcome download;
    if (m_prefetch && m_prefetch->version() == m_step.version && m_prefetch->destination() == m_path) {
      download = m_prefetch->Adopt();
    } else {
      m_prefetch.reset();
      DownloadOptions options = OptionsOf(m_ctx, m_entry, m_plan.BytesAfter(m_index));
      options.keepMarker = true;
      download = DownloadFile(sources, m_path, m_r, options);
    }
    m_prefetch.reset();
    const Fetched fetched = Downloaded(download, m_r);
    m_missing = fetched.missing;
    if (!fetched.outcome) return tl::unexpected(fetched.outcome.error());
    // Nothing of the archive is read before it is the signed one.
    if (m_entry != nullptr && !DownloadHolds(*m_entry, download, m_path))
      return Fail(ErrorCode::Signature, m_entry->name + " differs from the snapshot");
    // The next archive downloads from the moment this one's last byte is in:
    // through the MD5 file's round trip, the digest check and the unpack, the
    // network is never idle. A failure below stops it, resumable.
    if (!m_prefetch) m_prefetch = StartNext();

    // The signed SHA-256 stands above the MD5 file: a signed archive skips it,
    // so a wrong MD5 file cannot make it download again and again.
    const Result<std::optional<std::string>> checksum =
        m_entry != nullptr ? Result<std::optional<std::string>>(std::nullopt)
                           : FetchChecksum(m_ctx, *PatchChecksumUrl(m_ctx.webServer, m_step.version));
    if (m_r.StopRequested()) return Fail(ErrorCode::Stopped, "stopped");
    // The archive stays, complete and marked, for the next run to check; a
    // try more in this pass would meet the same answer, or wait out the same
    // budget again.
    if (!checksum) {
      m_final = true;
      return tl::unexpected(checksum.error());
    }
    if (*checksum && Md5FileCounts(**checksum)) {
      TellStage(m_r, UpdateStage::Verifying, m_shown);
      m_r.SetStatus(texts::VerifyingDigest(m_shown));
      // The digest was taken while the bytes arrived.
      if (CheckMd5File(**checksum, download.md5) != Md5FileVerdict::Matches) {
        // The next try starts again from the first byte.
        DropArchive(m_path);
        m_prefetch.reset();
        m_r.SetStatus(texts::DigestMismatch(m_shown));
        return Fail(ErrorCode::Digest, "the archive's MD5 differs from its MD5 file");
      }
    }

    TellStage(m_r, UpdateStage::Unpacking, m_shown);
    m_r.SetStatus(texts::Unpacking(m_shown));
    const ExtractResult unpacked = ExtractArchive(m_path, m_ctx.gameDir, kGameVersionFile);
    DropArchive(m_path);
    if (!unpacked) {
      // The version does not advance past a patch that never landed, and
      // the next one waits, resumable, for a later run.
      m_prefetch.reset();
      return tl::unexpected(UnpackError(unpacked));
    }
    return {};
  }

  UpdateContext& m_ctx;
  UpdateReporter& m_r;
  const UpdatePlan& m_plan;
  const std::size_t m_index;
  const PlanStep& m_step;
  const std::string m_shown;
  std::unique_ptr<Prefetch>& m_prefetch;
  const SnapshotFile* m_entry = nullptr;
  std::string m_url;
  std::string m_path;
  long long m_missing = 0;
  bool m_final = false;  // the try's failure is not one another try may mend
};

// Ends a pass that could not take the game folder's update lock: nothing
// was changed, and the installed version may be played.
UpdateOutcome RefuseUnlocked(UpdateContext& ctx, const std::string& why) {
  ctx.refusal = why;
  ctx.error = Error{ErrorCode::NotWritable, why};
  return EndAsConnectionError(ctx, UpdateOutcome::Refused, texts::kUpdateLockRefused);
}

// Ends a pass whose list could not be read or planned.
UpdateOutcome EndOnList(UpdateContext& ctx, const Error& error) {
  switch (error.code) {
    case ErrorCode::Stopped:
      ctx.error = error;
      return UpdateOutcome::Stopped;
    case ErrorCode::Signature:
      return Refuse(ctx, error.message);
    case ErrorCode::Unreachable:
      // Whether patches wait cannot be told: not "up to date". The installed
      // version may be played, as after any connection failure.
      ctx.error = error;
      return EndAsConnectionError(ctx, UpdateOutcome::Unreachable);
    default:
      return EndFailed(ctx, UpdateSubject::List, error, FromLegacy(PlanErrorVersion(error)));
  }
}

// The plan from the lists: the fresh-install list first when the installed
// version is the default one, then the patch list. Each list is read once,
// and the patch list only when it is needed: a fresh install that the
// fresh-install list does not lead to its end is done without it.
Result<UpdatePlan> MakePlan(UpdateContext& ctx) {
  const ServerFiles files = ServerFileUrls(ctx.webServer);
  const Snapshot* snapshot = ctx.snapshot ? &*ctx.snapshot : nullptr;
  std::optional<std::string> fresh;
  if (ctx.gameVersion == kDefaultGameVersion) {
    auto list = ReadList(ctx, kFreshListFile, files.freshListUrl);
    if (!list) return tl::unexpected(list.error());
    fresh = std::move(*list);
    auto alone = PlanUpdate(std::nullopt, *fresh, ctx.gameVersion, snapshot);
    if (!alone) return alone;
    if (LookUpNextVersion(*fresh, alone->finalVersion).kind != VersionStep::Kind::EndOfChain) {
      for (auto& step : alone->steps) step.fresh = true;
      return alone;
    }
  }
  auto patches = ReadList(ctx, kPatchListFile, files.patchListUrl);
  if (!patches) return tl::unexpected(patches.error());
  const auto freshView = fresh ? std::optional<std::string_view>(*fresh) : std::nullopt;
  return PlanUpdate(freshView, *patches, ctx.gameVersion, snapshot);
}

}  // namespace

bool EnsureWriteAccess(UpdateContext& ctx) {
  MakeFolder(ctx.Path("Patch"));
  // The launcher is replaced by a rename over it in the game folder, and the
  // downloads land in Patch: both must take new files.
  return FolderTakesFiles(ctx.gameDir) && FolderTakesFiles(ctx.Path("Patch"));
}

UpdateOutcome UpdateThreadProc(UpdateContext& ctx) {
  UpdateReporter& r = *ctx.reporter;
  ctx.error.reset();
  r.UpdateStarted();
  // A second launcher on the same folder waits for the first one's pass,
  // then finds what it left: two would download the same archives and
  // unpack over each other.
  // Never without the lock: a folder that takes no file from us takes no
  // update either, and that pass ends NotWritable at its first write.
  const UpdateLock lock = HoldUpdateLock(ctx.gameDir, StopOf(r));
  const Fd held(lock.fd);
  if (lock.state == UpdateLock::State::Stopped) {
    ctx.error = Error{ErrorCode::Stopped, "stopped"};
    return UpdateOutcome::Stopped;
  }
  if (lock.state == UpdateLock::State::Refused) return RefuseUnlocked(ctx, lock.why);
  // Cleared however the pass ends: the context may be used again.
  struct Held {
    UpdateContext& ctx;
    Held(UpdateContext& c, bool held) : ctx(c) { ctx.holdsUpdateLock = held; }
    ~Held() { ctx.holdsUpdateLock = false; }
  } holding(ctx, lock.state == UpdateLock::State::Held);
  // What was read before the lock is stale whenever another launcher, of
  // this release or an earlier one without the lock, worked on the folder
  // since: read again now that no other can.
  ctx.gameVersion = ReadGameVersion(ctx.gameDir);
  if (ctx.launcherVersionOnDisk) {
    if (auto onDisk = ReadLauncherVersionOf(AT_FDCWD, ctx.Path(std::string(kLauncherExecutable))))
      ctx.launcherVersion = std::move(*onDisk);
  }
  if (!ctx.updateKey.empty()) {
    // The snapshot comes first: every file after it must be as it says.
    ctx.snapshot.reset();
    switch (EstablishSnapshot(ctx)) {
      case SnapshotStep::Accepted: break;
      case SnapshotStep::Refused: return Refuse(ctx, ctx.refusal);
      case SnapshotStep::NotRemembered: return Refuse(ctx, ctx.refusal, texts::kTrustNotSaved);
      case SnapshotStep::PastCap: return Refuse(ctx, ctx.refusal, ctx.refusal);
      case SnapshotStep::Unreachable:
        ctx.error = Error{ErrorCode::Unreachable, "the signed snapshot did not arrive"};
        return UpdateOutcome::Unreachable;
      case SnapshotStep::Stopped:
        ctx.error = Error{ErrorCode::Stopped, "stopped"};
        return UpdateOutcome::Stopped;
    }
  }
  const LauncherStep launcher = CheckLauncherUpdate(ctx);
  if (launcher.end) return *launcher.end;

  TellStage(r, UpdateStage::Checking);
  r.SetStatus(std::string(Tr(texts::kChecking)));
  if (ctx.gameVersion == kDefaultGameVersion) r.ShowInstallPage();
  // The whole plan before any archive: a list that loops, or names what
  // cannot be a file, ends the pass here, with nothing fetched.
  const Result<UpdatePlan> plan = MakePlan(ctx);
  if (!plan) return EndOnList(ctx, plan.error());
  // A folder without the game, whose lists lead to no archive, has nothing
  // to play: not "up to date" at a version that was never installed.
  if (ctx.gameVersion == kDefaultGameVersion && plan->finalVersion == kDefaultGameVersion &&
      std::none_of(plan->steps.begin(), plan->steps.end(),
                   [](const PlanStep& step) { return step.kind == PlanStep::Kind::Archive; }) &&
      !PathExists(ctx.Path(std::string(kGameVersionFile))))
    return EndFailed(ctx, UpdateSubject::List,
                     Error{ErrorCode::Empty, "the version lists lead a fresh install to no archive"},
                     FromLegacy(ctx.gameVersion));

  // With a key, the game may come straight to the newest version by its
  // content, when that fetches fewer bytes; the chain runs otherwise, and
  // after a content way whose parts never came.
  const ContentWayStep byContent = TakeContentWay(ctx, *plan);
  if (byContent.kind == ContentWayStep::Kind::Failed) {
    const UpdateOutcome failed =
        EndFailed(ctx, UpdateSubject::Archive, byContent.error, FromLegacy(plan->finalVersion), -1);
    // As the chain's: a caller may run the pass again with the rights it lacks.
    return byContent.error.code == ErrorCode::NotWritable && failed == UpdateOutcome::Failed ? UpdateOutcome::NotWritable
                                                                                              : failed;
  }
  const bool chainNeeded = byContent.kind != ContentWayStep::Kind::Done;

  // The next archive, downloading while the current one unpacks. Archives
  // are still applied strictly in the plan's order: a step adopts the
  // download ahead only when it is its own. Leaving the walk stops it; its
  // archive stays resumable.
  std::unique_ptr<Prefetch> prefetch;
  for (std::size_t i = 0; chainNeeded && i < plan->steps.size(); ++i) {
    const PlanStep& step = plan->steps[i];
    if (step.kind == PlanStep::Kind::Jump) {
      ctx.gameVersion = step.version;
      continue;
    }
    if (!EnsureWriteAccess(ctx)) {
      prefetch.reset();
      // Told to the player, and still NotWritable: a caller may run the
      // pass again with the rights it lacks.
      EndFailed(ctx, UpdateSubject::Archive,
                Error{ErrorCode::NotWritable, "the game folder takes no file from this user"},
                FromLegacy(step.version));
      return UpdateOutcome::NotWritable;
    }
    ArchiveStep archive(ctx, *plan, i, prefetch);
    const Result<void> applied = archive.Run();
    if (!applied) {
      prefetch.reset();
      if (applied.error().code == ErrorCode::Signature && ctx.snapshot && !ctx.snapshot->Find(step.serverName))
        return Refuse(ctx, applied.error().message);
      return EndFailed(ctx, UpdateSubject::Archive, applied.error(), FromLegacy(step.version), archive.missing());
    }
    ctx.gameVersion = step.version;
    r.SetVersionLabel(VersionLabel(step.version));
  }

  prefetch.reset();
  // What an unpack cut short by a kill left aside goes once nothing is left
  // to unpack.
  if (PathExists(ctx.Path(std::string(kStagingFolder)))) {
    std::string why;
    StagedUnpack::Open(ctx.Path(std::string(kStagingFolder)), ctx.gameDir, why);
  }
  // So does the archive of the installed version: a kill after its unpack
  // put the version file in place, and before the archive went, leaves it.
  if (const auto installed = PatchPath(ctx.gameVersion)) DropArchive(ctx.Path(*installed));
  if (launcher.failure) {
    // The game is current and may be played; the pass still failed, and
    // says so with the launcher's reason, not "up to date".
    r.EnablePlay();
    ctx.gameReady = true;
    r.RefreshPage();
    return EndFailed(ctx, UpdateSubject::Launcher, *launcher.failure, launcher.version);
  }
  TellStage(r, UpdateStage::UpToDate, FromLegacy(ctx.gameVersion));
  r.SetStatus(texts::UpToDate(FromLegacy(ctx.gameVersion)));
  r.EnablePlay();
  ctx.gameReady = true;
  r.RefreshPage();
  return UpdateOutcome::UpToDate;
}

}  // namespace kilnar
