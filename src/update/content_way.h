#pragma once
// The update pass's other way: from what is on the disk straight to the
// newest version by its content (content/content_update.h), taken when the
// snapshot vouches for the manifests it needs and it fetches fewer bytes
// than the chain of archives.

#include <string>

#include "base/result.h"
#include "update/update_plan.h"
#include "update/update_thread.h"

namespace kilnar {

struct ContentWayStep {
  enum class Kind {
    NotTaken,  // the chain runs, exactly as without the content way
    Done,      // the game is at plan.finalVersion; the pass ends as after the chain
    FellBack,  // the content way's parts did not come, and no game file changed: the chain runs
    Failed,    // the pass ends on `error`, as a failed archive ends it
  };
  Kind kind = Kind::NotTaken;
  Error error;
};

// Chooses the way by the bytes each fetches (under ctx.way), says which
// (trace, status line, WayEvent), and takes the content way when chosen.
// Needs a key and the accepted snapshot; a fresh install (the default
// version, no "Data/game.ver") needs only the final version's manifest.
//
// The content way falls back to the chain (FellBack, ctx.way Auto only) when
// a chunk or delta never arrived or never arrived whole (Unreachable,
// Digest, Refused, Signature while fetching): every part is fetched and
// checked before any file is built, so no game file has changed then. Once
// the files are being built every failure ends the pass, as do Stopped,
// NoSpace and NotWritable at any time: the chain would meet the same disk.
ContentWayStep TakeContentWay(UpdateContext& ctx, const UpdatePlan& plan);

// The chain's bytes: the signed sizes of the plan's archives together; -1
// when one of them is not sized. An archive part-fetched in "Patch/" counts
// whole (the content way must beat the chain's full price to be taken).
long long ChainBytes(const UpdatePlan& plan);

}  // namespace kilnar
