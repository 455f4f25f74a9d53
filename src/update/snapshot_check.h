#pragma once
// The launcher's side of the signed snapshot: fetching it first, verifying it
// with the trusted key, and remembering what it accepted.
//
// What it remembers lives in the per-user settings store, section
// "UpdateTrust", under a name made of the deployment's key text
// (KILNAR_UPDATE_KEY: one key, or "K:KEY1,...") by SHA-256 (hex), call it H:
//   H            "SERIAL" or "SERIAL SUCCESSOR_KEY": the highest snapshot
//                serial accepted, and the successor key a snapshot signed by
//                the trusted key named, trusted from then on instead of the
//                deployment key (the form launchers of earlier releases read
//                and write).
//   H.floor      the clock floor: the highest signing time accepted (Unix
//                seconds).
//   H.set        "SPEC TIMESTAMP_KEY SERIAL TIMESTAMP_SERIAL" (KeySetSpec,
//                the timestamp key or "-"): the set a rotation moved to and
//                the serials accepted under it, in one value, so that no
//                crash pairs the new set with the old serials; empty or
//                missing: the deployment's set (or H's successor key). While
//                it is set, H and H.timestamp keep what the deployment's keys
//                accepted.
//   H.timestamp  the highest timestamp serial accepted.
// Separate values, so that a launcher of an earlier release, which reads
// only H (and H.floor), still reads them. A deployment that names a set
// where it named one of its keys before, with nothing stored under its own
// H, goes on from the highest serials and floor stored for those keys. A
// launcher that cannot write them uses nothing of the snapshot, as for the
// serial.

#include <optional>
#include <string>
#include <string_view>

#include "store/settings_store.h"
#include "update/snapshot.h"
#include "update/update_thread.h"

namespace kilnar {

inline constexpr std::string_view kTrustSection = "UpdateTrust";

// `updateKey` is the deployment's key text, `timestampKey` its timestamp key.
std::string TrustStoreKey(const std::string& updateKey);
std::string FloorStoreKey(const std::string& updateKey);
std::string SetStoreKey(const std::string& updateKey);
std::string TimestampStoreKey(const std::string& updateKey);
// The deployment's set and serials 0 when nothing (usable) is stored; each
// value that cannot be read counts as missing.
SnapshotTrust LoadSnapshotTrust(SettingsStore* store, const std::string& updateKey, const std::string& timestampKey);
StoreResult SaveSnapshotTrust(SettingsStore* store, const std::string& updateKey, const std::string& timestampKey,
                              const SnapshotTrust& trust);

enum class SnapshotStep {
  Accepted,
  Refused,
  // The snapshot holds, but its serial (or successor key) cannot be stored:
  // an older snapshot would be taken later, so nothing of it is used.
  NotRemembered,
  Unreachable,
  Stopped,
  // The snapshot, its signature or the key chain ran past its metadata cap:
  // the fetch was ended there, and ctx.refusal is the player's text saying
  // which file and which cap.
  PastCap,
};

// Fetches "Thaldris.snapshot" and its signature (each at most its
// metadata cap, metadata_caps.h, never from a cache), up to 10 times while the server cannot be
// reached, and applies AcceptSnapshot with the stored trust and ctx.clock.
// Accepted: ctx.snapshot is set and the new trust is stored (or was stored
// already). Refused and NotRemembered: ctx.refusal says why, ctx.snapshot is
// not set. A missing store (null) cannot remember either.
SnapshotStep EstablishSnapshot(UpdateContext& ctx);

// Why the fetched text of the server file `name` may not be used under the
// snapshot, or nothing when it may: it must be listed with its size and
// SHA-256.
std::optional<std::string> SnapshotRefusesText(const Snapshot& snapshot, std::string_view name, std::string_view text);

}  // namespace kilnar
