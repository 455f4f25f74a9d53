#include "update/key_rotation.h"

#include <algorithm>

#include "update/key_set.h"

namespace kilnar {
namespace {

bool SameKeys(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b;
}

}  // namespace

std::optional<SnapshotTrust> TrustAfterRotation(std::string_view chainText, const SnapshotTrust& trust,
                                                const std::function<bool(const KeySet&)>& fits) {
  const std::vector<KeySet> reached = FollowKeySets(chainText, trust.keys);
  for (auto set = reached.rbegin(); set != reached.rend(); ++set) {
    if (!fits(*set)) continue;
    SnapshotTrust moved = trust;
    moved.keys = *set;
    // What the old keys signed may have been pushed to any serial by whoever
    // held one of them; the new keys start their own count.
    if (!SameKeys(set->keys, trust.keys.keys) || set->threshold != trust.keys.threshold) moved.serial = 0;
    if (set->timestampKey != trust.keys.timestampKey) moved.timestampSerial = 0;
    return moved;
  }
  return std::nullopt;
}

}  // namespace kilnar
