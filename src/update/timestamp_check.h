#pragma once
// The launcher's side of the timestamp (update/timestamp.h): fetched before
// the snapshot when the trusted set has a timestamp key, verified with that
// key, and what it vouches for handed to the snapshot's step, which then
// takes only the snapshot of the size and SHA-256 it names.

#include <optional>

#include "update/snapshot.h"
#include "update/timestamp.h"
#include "update/update_thread.h"

namespace kilnar {

enum class TimestampStep {
  Accepted,
  Refused,      // ctx.refusal says why
  Unreachable,  // the server could not be reached within the pass's retries
  Stopped,
  PastCap,      // the timestamp or its signature ran past its cap; ctx.refusal says which
};

// Fetches "Thaldris.timestamp" and its signature (each at most its metadata
// cap, never from a cache; up to 10 tries while the server cannot be reached,
// within ctx.startupRetries) and applies AcceptTimestamp with
// trust.keys.timestampKey, trust.timestampSerial, trust.floor and ctx.clock.
// When the signature does not hold, "Thaldris.keys" is fetched and the trust
// moved along its keyset lines (TrustAfterRotation) to a set whose
// timestamp key signed it. Accepted: `trust` holds the moved set (if any),
// the timestamp serial and the raised floor, in memory only (the caller
// stores them with the snapshot's), and `timestamp` is set. Otherwise
// neither is changed. A server with no timestamp is refused: a launcher
// that holds a timestamp key never goes without one.
TimestampStep EstablishTimestamp(UpdateContext& ctx, SnapshotTrust& trust, std::optional<Timestamp>& timestamp);

}  // namespace kilnar
