#include "update/chain_plan.h"

#include <climits>
#include <set>
#include <string>
#include <unordered_map>

#include "update/server_files.h"
#include "update/version_files.h"

namespace kilnar {

std::optional<long long> BytesAfter(std::string_view list, std::string_view current, const Snapshot* snapshot) {
  if (snapshot == nullptr) return std::nullopt;
  // The sizes by name, looked up once a step: a long chain stays cheap.
  std::unordered_map<std::string_view, long long> sizes;
  for (const auto& f : snapshot->files) sizes.emplace(f.name, f.size);
  std::set<std::string> passed{std::string(current)};
  std::string at(current);
  long long total = 0;
  for (int steps = 0; steps < kMaxPlannedSteps; ++steps) {
    const VersionStep step = LookUpNextVersion(list, at);
    switch (step.kind) {
      case VersionStep::Kind::NotListed:
      case VersionStep::Kind::EndOfChain:
        return total;
      case VersionStep::Kind::Refused:
        return std::nullopt;
      case VersionStep::Kind::Jump:
        break;
      case VersionStep::Kind::Next: {
        const auto entry = sizes.find(PatchServerName(step.version));
        if (entry == sizes.end() || entry->second < 0 || entry->second > LLONG_MAX - total) return std::nullopt;
        total += entry->second;
        break;
      }
    }
    // A chain that comes back would never end: no total to promise.
    if (!passed.insert(step.version).second) return std::nullopt;
    at = step.version;
  }
  return std::nullopt;
}

}  // namespace kilnar
