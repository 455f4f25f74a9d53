#pragma once
// Following the studio's key rotations: the launcher's trust moved along the
// "keyset" lines of "Thaldris.keys" (update/key_set.h) to the newest set that
// the file in hand bears out, with the serials of the roles whose keys
// changed started again (a compromised old key may have pushed them to any
// height; what the new keys sign from now on is what counts).

#include <functional>
#include <optional>
#include <string_view>

#include "update/snapshot.h"

namespace kilnar {

// The trust after moving from trust.keys along the keyset lines of
// `chainText` (FollowKeySets) to the newest reached set for which `fits`
// holds (the snapshot in hand reaches its threshold; the timestamp in hand
// is signed by its timestamp key). In it: the snapshot serial is 0 when the
// keys or the threshold changed, the timestamp serial 0 when the timestamp
// key changed, the clock floor kept. Nothing when no reached set fits.
std::optional<SnapshotTrust> TrustAfterRotation(std::string_view chainText, const SnapshotTrust& trust,
                                                const std::function<bool(const KeySet&)>& fits);

}  // namespace kilnar
