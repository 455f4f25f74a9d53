#pragma once
// What the patch chain still has to download, as far as the signed snapshot
// tells it: the whole update's size for an honest time left. Pure: no files,
// no network.

#include <optional>
#include <string_view>

#include "update/snapshot.h"

namespace kilnar {

// The chain stops counting after this many steps: a list that long is
// nothing a time left can be promised for.
inline constexpr int kMaxPlannedSteps = 1000;

// The signed bytes of every archive the chain will download after the one of
// `current` (the version whose archive runs now), following `list` as the
// update does (LookUpNextVersion, jumps included: they download nothing). 0
// when the chain ends right after `current` or `current` is not listed.
// Nothing when the total cannot be known: no snapshot, an archive on the way
// that the snapshot does not list, a version that cannot name a file, a
// chain that comes back to a version it passed, one longer than
// kMaxPlannedSteps, or a sum past what a long long holds.
std::optional<long long> BytesAfter(std::string_view list, std::string_view current, const Snapshot* snapshot);

}  // namespace kilnar
