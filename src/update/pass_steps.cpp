#include "update/pass_steps.h"

#include "platform/folder_files.h"
#include "platform/trace.h"

namespace kilnar {

StopCheck StopOf(const UpdateReporter& r) {
  return [&r] { return r.StopRequested(); };
}

void TellStage(UpdateReporter& r, UpdateStage stage, std::string_view shownVersion) {
  StageEvent event;
  event.stage = stage;
  event.version = std::string(shownVersion);
  r.OnStage(event);
}

UpdateOutcome EndAsConnectionError(UpdateContext& ctx, UpdateOutcome outcome, std::string_view status) {
  UpdateReporter& r = *ctx.reporter;
  r.SetStatus(std::string(Tr(status)));
  if (!ctx.error) ctx.error = Error{ErrorCode::Unreachable, "the game web server could not be reached"};
  StageEvent failed;
  failed.stage = UpdateStage::Failed;
  failed.error = *ctx.error;
  r.OnStage(failed);
  r.EnablePlay();
  ctx.gameReady = true;
  r.RefreshPage();
  return outcome;
}

UpdateOutcome Refuse(UpdateContext& ctx, const std::string& why, std::string_view status) {
  Trace("update: refused: %s", why.c_str());
  ctx.refusal = why;
  ctx.error = Error{ErrorCode::Signature, why};
  return EndAsConnectionError(ctx, UpdateOutcome::Refused, status);
}

UpdateOutcome EndFailed(UpdateContext& ctx, texts::UpdateSubject subject, Error error, std::string_view shownVersion,
                        long long missing) {
  UpdateReporter& r = *ctx.reporter;
  if (r.StopRequested() || error.code == ErrorCode::Stopped) {
    ctx.error = Error{ErrorCode::Stopped, "stopped"};
    return UpdateOutcome::Stopped;
  }
  Trace("update: %s", error.message.c_str());
  r.SetStatus(subject == texts::UpdateSubject::Archive ? ArchiveFailureText(error, shownVersion, missing)
                                                       : texts::FailureText(subject, error.code, shownVersion));
  StageEvent failed;
  failed.stage = UpdateStage::Failed;
  failed.version = std::string(shownVersion);
  failed.error = error;
  r.OnStage(failed);
  ctx.gameFilesInTheWay = texts::SuggestsGameCheck(subject, error.code);
  ctx.error = std::move(error);
  return UpdateOutcome::Failed;
}

const SnapshotFile* SignedEntry(const UpdateContext& ctx, const std::string& serverName, std::string& why) {
  if (!ctx.snapshot) {
    why = "no verified snapshot";
    return nullptr;
  }
  const SnapshotFile* entry = ctx.snapshot->Find(serverName);
  if (entry == nullptr) why = serverName + " is not in the snapshot";
  return entry;
}

void DropArchive(const std::string& path) {
  RemoveName(path);
  RemoveResumeMarker(path);
}

bool DownloadHolds(const SnapshotFile& entry, const DownloadOutcome& download, const std::string& path) {
  if (download.size == entry.size && download.sha256 == entry.sha256) return true;
  Trace("update: %s differs from the snapshot", entry.name.c_str());
  DropArchive(path);
  return false;
}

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

DownloadOptions OptionsOf(const UpdateContext& ctx, const SnapshotFile* entry, long long bytesAfter) {
  DownloadOptions options;
  options.sha256 = !ctx.updateKey.empty();
  options.maxBytesPerSecond = ctx.maxBytesPerSecond;
  if (entry != nullptr && entry->unpacked > 0) options.spaceBesides = entry->unpacked;
  options.bytesAfter = bytesAfter;
  return options;
}

Fetched Downloaded(const DownloadOutcome& download, const UpdateReporter& r) {
  if (download.Ok() && download.size >= 0) return {download, 0};
  if (r.StopRequested()) return {Fail(ErrorCode::Stopped, "stopped"), 0};
  // The download tells why it gave up, after its own bounded retries.
  if (download.error) return {tl::unexpected(*download.error), download.Is(ErrorCode::NoSpace) ? download.missing : 0};
  return {Fail(ErrorCode::Refused, "the download gave up"), 0};
}

Error UnpackError(const ExtractResult& unpacked) {
  Error error = unpacked.error();
  error.message = "the archive did not unpack: " + error.message;
  return error;
}

bool WorthAnotherAttempt(ErrorCode code) {
  return code == ErrorCode::Digest || code == ErrorCode::Signature || code == ErrorCode::Unreachable;
}

std::string ArchiveFailureText(const Error& error, std::string_view shownVersion, long long missing) {
  // A negative `missing`: the shortage was not measured (the figure is left out).
  if (error.code == ErrorCode::NoSpace && missing >= 0) return texts::NoSpace(shownVersion, missing);
  return texts::FailureText(texts::UpdateSubject::Archive, error.code, shownVersion);
}

}  // namespace kilnar
