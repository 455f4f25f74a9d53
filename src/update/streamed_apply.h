#pragma once
// A signed archive with its pieces, unpacked as it arrives: into a staging
// folder while it downloads, into the game folder only once the whole
// archive matched the snapshot. Internal to update/.

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "update/download.h"
#include "update/extract.h"
#include "update/prefetch.h"
#include "update/snapshot.h"
#include "update/update_thread.h"

namespace kilnar {

// Where a patch unpacked while it downloads waits, in Patch/, until the
// whole archive is verified.
inline constexpr std::string_view kStagingFolder = "Patch/Staged";

struct StreamedArchive {
  std::string version;  // legacy code page
  std::string path;     // the archive's file
  DownloadSources sources;
  const SnapshotFile* entry = nullptr;  // its signed entry, with pieces
  long long bytesAfter = -1;            // what the plan downloads after it
};

// Downloads `archive` and unpacks it, on a thread of its own, as its
// verified pieces arrive, into `staged`; `startNext` starts the next
// archive's download once this one's is complete (into `prefetch`, which
// may also hold this archive's download already begun). Nothing, or why it
// failed: Stopped, NoSpace (`missing` set), Refused (the download gave up),
// Signature (the whole archive differs), Damaged (the unpack failed) or Disk
// (the commit failed). The archive stays resumable when its download did not
// end.
Result<void> ApplyWhileDownloading(UpdateContext& ctx, const StreamedArchive& archive, StagedUnpack& staged,
                                   std::unique_ptr<Prefetch>& prefetch,
                                   const std::function<std::unique_ptr<Prefetch>()>& startNext, long long& missing);

}  // namespace kilnar
