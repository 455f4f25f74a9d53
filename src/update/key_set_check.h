#pragma once
// The launcher's side of k of n: the snapshot judged by the trusted key set,
// with the other keys' signatures ("Thaldris.snapshot.sigs") and the
// rotations of "Thaldris.keys" fetched only when the bare ".sig" does not
// reach the threshold, so a launcher of one key against a site whose ".sig"
// holds asks for nothing more than before.

#include <string>
#include <string_view>
#include <variant>

#include "update/snapshot.h"
#include "update/snapshot_check.h"
#include "update/update_thread.h"

namespace kilnar {

// AcceptSnapshot of `text` under `trust`, in this order until the threshold
// is reached: the bare signature alone; with the ".sigs" file's signatures
// (a 404 is none; past its cap, malformed or refused: the step's answer);
// then with "Thaldris.keys" fetched: its handovers (one trusted key), then
// its keyset lines (TrustAfterRotation: the newest reached set that the
// snapshot's signatures bear out, serials reset as it says). `channelUrl`
// ends in '/'. Either the acceptance (any verdict), or the step to end
// EstablishSnapshot with, ctx.refusal set where it says so.
std::variant<SnapshotAcceptance, SnapshotStep> AcceptUnderKeySet(UpdateContext& ctx, const std::string& channelUrl,
                                                                 std::string_view text, std::string_view bareSignature,
                                                                 const SnapshotTrust& trust, long long now);

}  // namespace kilnar
