#include "update/streamed_apply.h"

#include <atomic>
#include <thread>

#include "platform/codepage.h"
#include "platform/trace.h"
#include "update/archive_pieces.h"
#include "update/pass_steps.h"
#include "update/version_files.h"

namespace kilnar {

Result<void> ApplyWhileDownloading(UpdateContext& ctx, const StreamedArchive& archive, StagedUnpack& staged,
                                   std::unique_ptr<Prefetch>& prefetch,
                                   const std::function<std::unique_ptr<Prefetch>()>& startNext, long long& missing) {
  UpdateReporter& r = *ctx.reporter;
  const SnapshotFile& entry = *archive.entry;
  const std::string& path = archive.path;
  const std::string shown = FromLegacy(archive.version);
  std::unique_ptr<Prefetch> current;
  if (prefetch && prefetch->version() == archive.version && prefetch->destination() == path)
    current = std::move(prefetch);
  prefetch.reset();
  if (!current)
    current = std::make_unique<Prefetch>(r, archive.version, archive.sources, path, texts::Downloading(shown),
                                         OptionsOf(ctx, &entry, archive.bytesAfter));
  // The player sees the download (its sizes, speed and time left) while the
  // unpack keeps up with it, then "unpacking" for what is left of it.
  current->Show();
  ArchivePieces pieces(path, entry, archive.sources.urls, ctx.maxBytesPerSecond, current->arriving(), StopOf(r));
  ExtractResult unpacked;
  std::atomic<bool> unpackEnded{false};
  std::jthread unpacker([&] {
    unpacked = staged.Stage(pieces);
    unpackEnded = true;
  });
  ArrivingFile::Seen seen = current->arriving().Now();
  while (!seen.ended && !unpackEnded) seen = current->arriving().WaitFor(entry.size + 1, seen.generation, 100);
  if (seen.ended && seen.complete) {
    TellStage(r, UpdateStage::Unpacking, shown);
    r.SetStatus(texts::Unpacking(shown));
    prefetch = startNext();
  }
  unpacker.join();
  // An unpack that failed before the download ended ends it.
  if (!unpacked) current->Cancel();
  const DownloadOutcome download = current->Wait();
  if (pieces.fetchedAhead() > 0)
    Trace("update: %d pieces of %s came ahead of the download", pieces.fetchedAhead(), entry.name.c_str());
  const auto failed = [&](Error error) -> Result<void> {
    prefetch.reset();
    if (r.StopRequested()) return Fail(ErrorCode::Stopped, "stopped");
    return tl::unexpected(std::move(error));
  };
  if (r.StopRequested()) return failed({ErrorCode::Stopped, "stopped"});
  if (download.Is(ErrorCode::NoSpace)) {
    missing = download.missing;
    return failed({ErrorCode::NoSpace, "the disk cannot hold the archive"});
  }
  // A download that failed on its own keeps its archive for a resume.
  if (unpacked.has_value() || seen.ended) {
    if (const Fetched fetched = Downloaded(download, r); !fetched.outcome) return failed(fetched.outcome.error());
    if (!DownloadHolds(entry, download, path)) return failed({ErrorCode::Signature, entry.name + " differs from the snapshot"});
    if (!prefetch) prefetch = startNext();
  }
  // The verified archive keeps its marker (complete) until the commit is
  // over: a kill during the commit leaves it for the next run, which stages
  // it again from the disk without downloading a byte, and commits again.
  const ExtractResult committed = unpacked.has_value() ? staged.Commit(kGameVersionFile) : unpacked;
  // Only a complete archive goes (one proven another file went above). An
  // unpack that failed while the download was still going (a full disk, a
  // write error) leaves the part that arrived, for the next run to resume.
  if (download.Ok() && download.size >= 0) DropArchive(path);
  // The version does not advance past a patch that never landed, and the
  // next one waits, resumable, for a later run.
  if (!unpacked) return failed(UnpackError(unpacked));
  if (!committed) return failed(UnpackError(committed));
  return {};
}

}  // namespace kilnar
