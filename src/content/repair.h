#pragma once
// Repairing an installed game folder from the content form: only the chunks
// that are neither intact in place nor intact elsewhere in the folder are
// fetched (from the web server and the mirrors, with the update's retries,
// resume, speed cap and disk check), each checked against its name before it
// is used. Each damaged or missing file is rebuilt in staging
// (".kilnar-repair/" in the game folder) from intact local chunks and fetched
// ones, checked against the file's SHA-256, and renamed into place: a kill at
// any moment leaves every file whole, old or new, and the next run goes on
// with the chunks already fetched. Nothing outside the manifest is touched,
// and the install is never deleted.

#include <string>
#include <vector>

#include "base/result.h"
#include "content/manifest.h"
#include "content/verify.h"
#include "update/update_thread.h"

namespace kilnar {

inline constexpr std::string_view kRepairFolder = ".kilnar-repair";

struct RepairPlan {
  std::vector<std::size_t> files;  // manifest indexes of the files to rebuild
  std::size_t chunks = 0;          // distinct chunks to fetch
  long long bytes = 0;             // their stored (compressed) sizes together
  long long rebuilt = 0;           // the rebuilt files' sizes together
};

// What the report's damage needs. Pure: a chunk intact anywhere in the
// folder (by its hash) is not fetched.
RepairPlan PlanRepair(const Manifest& manifest, const VerifyReport& report);

struct Repaired {
  std::size_t files = 0;
  std::size_t chunksFetched = 0;
  long long bytesFetched = 0;
};

// Carries out `plan` in ctx.gameDir, under the folder's update lock, with
// ctx.reporter's stop, progress (Downloading, then Unpacking as the files are
// rebuilt) and ctx.maxBytesPerSecond, ctx.archiveMirrors and ctx.snapshot's
// mirrors. Needs ctx.updateKey and a vouched manifest (Refused otherwise).
Result<Repaired> RepairFolder(UpdateContext& ctx, const Manifest& manifest, const VerifyReport& report,
                              const RepairPlan& plan);

}  // namespace kilnar
