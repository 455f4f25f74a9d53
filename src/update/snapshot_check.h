#pragma once
// The launcher's side of the signed snapshot: fetching it first, verifying it
// with the trusted key, and remembering what it accepted.
//
// What it remembers lives in the per-user settings store, section
// "UpdateTrust", one text value per deployment key: the key name is the
// SHA-256 (hex) of the deployment key's base64 text, the value
// "SERIAL" or "SERIAL SUCCESSOR_KEY": the highest serial accepted, and the
// successor key a snapshot signed by the trusted key named, trusted from then
// on instead of the deployment key. One value, so one write changes both.
// Beside it, under the same name followed by ".floor", the clock floor: the
// highest signing time accepted (Unix seconds). A separate value, so that a
// launcher of an earlier release, which reads only the first, still reads it;
// it is written after the serial, and a launcher that cannot write it uses
// nothing of the snapshot, as for the serial.

#include <optional>
#include <string>
#include <string_view>

#include "store/settings_store.h"
#include "update/snapshot.h"
#include "update/update_thread.h"

namespace kilnar {

inline constexpr std::string_view kTrustSection = "UpdateTrust";

std::string TrustStoreKey(const std::string& deploymentKey);
std::string FloorStoreKey(const std::string& deploymentKey);
// The deployment key and serial 0 when nothing (usable) is stored; floor 0
// when no usable floor is stored.
SnapshotTrust LoadSnapshotTrust(SettingsStore* store, const std::string& deploymentKey);
StoreResult SaveSnapshotTrust(SettingsStore* store, const std::string& deploymentKey, const SnapshotTrust& trust);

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
