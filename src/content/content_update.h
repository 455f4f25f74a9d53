#pragma once
// Updating a game folder straight to a version by its content form: from
// what is on the disk to the target version's files, fetching only the
// chunks no installed file holds, or a file's delta where the player holds
// exactly the file it starts from and it costs fewer bytes.
//
// The staging folder ".kilnar-content" (ours alone, 0700, on the game
// folder's file system) holds fetched chunks and deltas under their names
// (each checked before it got its name), and the files being built. Every
// built file is checked against the manifest's SHA-256 before it is renamed
// into place; "Data/game.ver" is written last, after the files the installed
// manifest lists and the target does not are removed. A kill at any moment
// leaves every game file whole, old or new, and the next run completes the
// update with what the staging folder kept. Files neither manifest names are
// the player's, and stay.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "content/delta.h"
#include "content/manifest.h"
#include "update/update_thread.h"

namespace kilnar {

inline constexpr std::string_view kContentStagingFolder = ".kilnar-content";

// A version's content form as the server has it, trusted through the signed
// snapshot (exactly the size and SHA-256 it lists).
struct VersionContent {
  Manifest manifest;
  std::optional<DeltaList> deltas;  // when the snapshot lists the version's delta list
};

// Fetches `version`'s manifest, and its delta list when the snapshot lists
// one (a delta list that fails its check is dropped with a trace: deltas are
// an economy, not a need). Needs ctx.snapshot (Refused without). Errors:
// Unreachable (not listed, or did not arrive), Signature (differs from the
// snapshot), NotInForm (no manifest, or of another version), Stopped.
Result<VersionContent> FetchVersionContent(UpdateContext& ctx, const std::string& version);

struct ContentPlan {
  std::string from;  // the installed version; empty for a fresh install
  std::string to;    // the target version

  struct FileBuild {
    std::size_t file = 0;  // index into the target manifest's files
    // Built from a delta applied to the installed file `oldFile` (index into
    // the installed manifest's files); otherwise from chunks.
    std::optional<Delta> delta;
    std::size_t oldFile = 0;
  };
  std::vector<FileBuild> build;          // new or changed files, in target order
  std::vector<std::string> remove;       // paths the installed manifest lists and the target does not
  std::vector<ManifestChunk> fetch;      // distinct chunks to fetch, in the order first needed
  long long bytes = 0;                   // what the content way fetches: chunks' packed sizes plus deltas'
  long long rebuilt = 0;                 // the built files' sizes together
};

// Pure: what taking the folder from `installed` (nullptr: a fresh install)
// to `target` needs. A file the same in both (path, SHA-256, mode) is not
// built; a file the game rewrites is built only when the installed manifest
// does not name it. A chunk any installed file holds (by its hash) is taken
// from the disk; a delta is taken for a file when the installed file at the
// same path is its FROM and it is smaller than the chunks it spares.
ContentPlan PlanContentUpdate(const Manifest* installed, const Manifest& target, const DeltaList* deltas);

enum class UpdateWay { Chain, Content };

struct WayChoice {
  UpdateWay way = UpdateWay::Chain;
  long long contentBytes = -1;
  long long chainBytes = -1;  // -1: the snapshot does not size every archive
};

// A fresh install takes the content way while it costs at most this much
// more than the chain, in percent: a whole install cut into chunks packs a
// little worse than one solid archive (each chunk is compressed alone), but
// its pieces arrive in parallel and are checked, and resumed, one by one.
inline constexpr long long kFreshInstallAllowancePercent = 5;

// Pure: the content way when it fetches fewer bytes than the chain's
// archives (for a fresh install, at most kFreshInstallAllowancePercent
// more); the chain on a tie, and when the chain's bytes are not known.
WayChoice ChooseWay(long long contentBytes, long long chainBytes, bool freshInstall = false);

struct ContentUpdated {
  std::size_t files = 0;          // built and put in place
  std::size_t removed = 0;        // files of the installed version that the target does not have
  // Such files that could not be removed (each path traced): the target is
  // whole, "Data/game.ver" names it, and the old files stay beside it.
  std::size_t notRemoved = 0;
  std::size_t chunksFetched = 0;
  std::size_t deltasFetched = 0;
  long long bytesFetched = 0;
};

// Carries out `plan` in ctx.gameDir under the folder's update lock, with
// ctx.reporter's stop and progress (Downloading with TransferEvent over the
// plan's bytes, then Unpacking over the rebuilt bytes), ctx.maxBytesPerSecond,
// ctx.archiveMirrors and the snapshot's mirrors. Invalid when the installed
// version is no longer plan.from (checked under the lock): the plan is stale,
// and no other way of the same plan may be taken either. The local chunks
// and installed files are hashed before use (the folder may have changed since
// the plan); a chunk found changed is fetched instead. Ends by writing
// "Data/game.ver" with plan.to.
Result<ContentUpdated> UpdateByContent(UpdateContext& ctx, const Manifest* installed, const VersionContent& target,
                                       const ContentPlan& plan);

}  // namespace kilnar
