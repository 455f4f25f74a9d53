// Fetching the installed version's manifest, and checking the game by it.
//
// With a key the manifest is taken only as the signed snapshot lists it: its
// entry gives the most that is read and the SHA-256 the text must have, so a
// server (or anyone between) can neither swap the manifest nor make the
// launcher read more than the studio published. Without a key it is read up
// to kMaxUnsignedManifestSize and trusted for its own form only: the caller says so.

#include "content/game_content.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "net/http_client.h"
#include "net/retry_policy.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/folder_tree.h"
#include "platform/unique_fd.h"
#include "platform/update_lock.h"
#include "update/metadata_caps.h"
#include "update/snapshot_check.h"
#include "update/status_texts.h"
#include "update/update_reporter.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

void Tell(UpdateContext& ctx, UpdateStage stage, const std::string& version) {
  if (ctx.reporter == nullptr) return;
  StageEvent event;
  event.stage = stage;
  event.version = FromLegacy(version);
  ctx.reporter->OnStage(event);
}

bool StopAsked(const UpdateContext& ctx) { return ctx.reporter != nullptr && ctx.reporter->StopRequested(); }

StopCheck StopOf(const UpdateContext& ctx) {
  return [&ctx] { return StopAsked(ctx); };
}

}  // namespace

// Tries of a content file at most, as of the snapshot.
constexpr int kManifestFetchTries = 10;

// The text: retried while the server cannot be reached, at most
// kManifestFetchTries times and within the start-up files' budget
// (ctx.startupRetries), as the update's own start-up files are. A cut-short
// body is a failed try, never a manifest.
Result<std::string> FetchContentText(UpdateContext& ctx, const std::string& url, const std::string& name,
                                     std::size_t capacity, std::string_view what) {
  RetryBackoff backoff;
  for (int tries = 0; tries < kManifestFetchTries; ++tries) {
    if (!ctx.startupRetries.BeginTry()) break;
    TextFetch fetched = FetchTextDetailed(url, capacity, StopOf(ctx));
    if (fetched.kind == TextFetch::Kind::Stopped || StopAsked(ctx)) return Fail(ErrorCode::Stopped, "stopped");
    if (fetched.kind == TextFetch::Kind::Text && fetched.whole) {
      if (fetched.full) return Fail(ErrorCode::NotInForm, MetadataPastCapText(name, capacity - 2));
      return std::move(fetched.text);
    }
    if (fetched.kind == TextFetch::Kind::NotFound)
      return Fail(ErrorCode::Unreachable,
                  "the server has no " + std::string(what) + " for this version (" + name + ")");
    if (fetched.kind == TextFetch::Kind::Encoded)
      return Fail(ErrorCode::Encoded, name + " came in an encoding that does not decode");
    if (fetched.kind == TextFetch::Kind::Refused)
      return Fail(ErrorCode::Refused,
                  name + " was refused: " + (fetched.error ? fetched.error->message : std::string("refused")));
    const auto pause = ctx.startupRetries.NextPauseMs(backoff.NextPauseMs(fetched.retryAfterMs), fetched.retryAfterMs);
    if (!pause) break;
    if (!PauseUnlessStopped(*pause, StopOf(ctx))) return Fail(ErrorCode::Stopped, "stopped");
  }
  return Fail(ErrorCode::Unreachable, name + " did not arrive: the server cannot be reached");
}

Result<InstalledContent> FetchInstalledContent(UpdateContext& ctx) {
  InstalledContent content;
  if (FileSizeOf(ctx.Path(std::string(kGameVersionFile))) < 0)
    return Fail(ErrorCode::Invalid, "no installed version (Data/game.ver)");
  content.version = ReadGameVersion(ctx.gameDir);
  if (!IsUsableVersion(content.version))
    return Fail(ErrorCode::Invalid, "the installed version '" + FromLegacy(content.version) + "' is no version");
  Tell(ctx, UpdateStage::Checking, content.version);

  const std::string name = ManifestServerName(content.version);
  // Without a signed size to hold it to, a manifest is read only up to what
  // a real game's needs: the parse holds it all in memory.
  std::size_t capacity = kMaxUnsignedManifestSize + 2;
  const SnapshotFile* entry = nullptr;
  if (!ctx.updateKey.empty()) {
    switch (EstablishSnapshot(ctx)) {
      case SnapshotStep::Accepted: break;
      case SnapshotStep::Stopped: return Fail(ErrorCode::Stopped, "stopped");
      case SnapshotStep::Unreachable:
        return Fail(ErrorCode::Unreachable, "the signed snapshot did not arrive: the server cannot be reached");
      case SnapshotStep::Refused:
      case SnapshotStep::PastCap:
      case SnapshotStep::NotRemembered: return Fail(ErrorCode::Signature, "no valid signed snapshot: " + ctx.refusal);
    }
    entry = ctx.snapshot->Find(name);
    if (entry == nullptr) return Fail(ErrorCode::Signature, "the snapshot does not vouch for " + FromLegacy(name));
    if (entry->size < 0 || static_cast<unsigned long long>(entry->size) > kMaxManifestSize)
      return Fail(ErrorCode::Signature, "the snapshot lists " + FromLegacy(name) + " larger than a manifest may be");
    // One byte past the signed size shows a longer body for what it is.
    capacity = static_cast<std::size_t>(entry->size) + 2;
  }

  const auto url = PatchUrl(ctx.webServer, content.version);
  if (!url) return Fail(ErrorCode::Invalid, "no URL for the installed version");
  auto text = FetchContentText(ctx, *url + std::string(kManifestSuffix), FromLegacy(name), capacity);
  if (!text) {
    if (entry != nullptr && text.error().code == ErrorCode::NotInForm) text.error().code = ErrorCode::Signature;
    return tl::unexpected(text.error());
  }
  if (entry != nullptr) {
    if (const auto why = SnapshotRefusesText(*ctx.snapshot, name, *text)) return Fail(ErrorCode::Signature, *why);
  }
  auto manifest = ParseManifest(*text);
  if (!manifest) {
    manifest.error().message = FromLegacy(name) + " is no manifest: " + manifest.error().message;
    return tl::unexpected(manifest.error());
  }
  if (manifest->version != content.version)
    return Fail(ErrorCode::NotInForm, FromLegacy(name) + " is the manifest of " + FromLegacy(manifest->version) +
                                          ", not of the installed " + FromLegacy(content.version));
  content.manifest = std::move(*manifest);
  content.vouched = entry != nullptr;
  if (content.vouched) content.snapshot = ctx.snapshot;  // a repair fetches the chunks from its mirrors too
  return content;
}

namespace {

Result<GameCheck> CheckGameFolder(UpdateContext& ctx) {
  // A folder that cannot be read is told as such before anything is fetched.
  if (OpenFolderPath(ctx.gameDir).fd < 0) return Fail(ErrorCode::Disk, "cannot open the game folder " + ctx.gameDir);
  if (ctx.reporter != nullptr) ctx.reporter->SetStatus(std::string(Tr(texts::kVerifyingFiles)));
  auto content = FetchInstalledContent(ctx);
  if (!content) return tl::unexpected(content.error());
  // An update changes the folder file by file as it goes: it is read only
  // while none runs. The lock is the update's own; a folder this user may
  // not write has none to take (no update of this user's runs there), and a
  // lock in a place that is not a private file does not keep a check, which
  // only reads, from being made.
  const UpdateLock lock = HoldUpdateLock(ctx.gameDir, StopOf(ctx));
  const Fd held(lock.fd);
  if (lock.state == UpdateLock::State::Stopped) return Fail(ErrorCode::Stopped, "stopped");
  // Another launcher may have updated the folder meanwhile: while we waited
  // for its lock, or from start to end while the manifest was on its way.
  // With the lock held the version can no longer move, so one more fetch is
  // the most it takes; no file is read by another version's manifest.
  if (lock.waited || ReadGameVersion(ctx.gameDir) != content->version) {
    content = FetchInstalledContent(ctx);
    if (!content) return tl::unexpected(content.error());
  }

  Tell(ctx, UpdateStage::Verifying, content->version);
  // The readers look at this flag between chunks; the reporter's own stop is
  // carried over to it with each progress report.
  std::atomic<bool> stop{StopAsked(ctx)};
  VerifyOptions options;
  options.stop = &stop;
  options.onProgress = [&](long long done, long long total) {
    if (StopAsked(ctx)) stop.store(true);
    if (ctx.reporter != nullptr) ctx.reporter->OnTransfer(TransferEvent{done, total, -1});
  };
  auto report = VerifyFolder(ctx.gameDir, content->manifest, options);
  if (!report) return tl::unexpected(report.error());
  return GameCheck{std::move(*content), std::move(*report)};
}

}  // namespace

Result<GameCheck> CheckGame(UpdateContext& ctx) {
  auto check = CheckGameFolder(ctx);
  if (ctx.reporter == nullptr) return check;
  // The status the player is left with: the verdict, or why there is none.
  if (check) {
    std::set<std::size_t> damaged;
    for (const Damage& d : check->report.damage) damaged.insert(d.file);
    ctx.reporter->SetStatus(texts::VerifyResult(FromLegacy(check->content.version), damaged.size()));
  } else if (const std::string text =
                 texts::VerifyFailureText(check.error().code, FromLegacy(ReadGameVersion(ctx.gameDir)));
             !text.empty()) {
    ctx.reporter->SetStatus(text);
  }
  return check;
}

}  // namespace kilnar
