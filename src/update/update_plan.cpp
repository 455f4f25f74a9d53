#include "update/update_plan.h"

#include <climits>
#include <set>
#include <unordered_map>

#include "update/server_files.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

// Between what happened and the version it happened at; the first
// occurrence in a message is this one.
constexpr std::string_view kVersionMark = ": ";

Error PlanError(ErrorCode code, std::string_view what, std::string_view version) {
  // The version goes last, after kVersionMark: PlanErrorVersion reads it back.
  return Error{code, std::string(what) + std::string(kVersionMark) + std::string(version)};
}

}  // namespace

long long UpdatePlan::BytesAfter(std::size_t index) const {
  long long total = 0;
  for (std::size_t i = index + 1; i < steps.size(); ++i) {
    const PlanStep& step = steps[i];
    if (step.kind != PlanStep::Kind::Archive) continue;
    if (step.size < 0 || step.size > LLONG_MAX - total) return -1;
    total += step.size;
  }
  return total;
}

const PlanStep* UpdatePlan::NextArchive(std::size_t index) const {
  for (std::size_t i = index + 1; i < steps.size(); ++i)
    if (steps[i].kind == PlanStep::Kind::Archive) return &steps[i];
  return nullptr;
}

Result<UpdatePlan> PlanUpdate(std::optional<std::string_view> freshList, std::string_view patchList,
                              std::string_view installed, const Snapshot* snapshot) {
  std::unordered_map<std::string_view, long long> sizes;
  if (snapshot != nullptr)
    for (const auto& f : snapshot->files) sizes.emplace(f.name, f.size);
  UpdatePlan plan;
  std::set<std::string, std::less<>> met{std::string(installed)};
  std::string at(installed);
  bool fresh = freshList.has_value();
  // Every step adds a version not met before, and each is a piece of the
  // lists: the walk ends.
  for (;;) {
    const std::string_view list = fresh ? *freshList : patchList;
    VersionStep step = LookUpNextVersion(list, at);
    switch (step.kind) {
      case VersionStep::Kind::NotListed:
        plan.finalVersion = at;
        return plan;
      case VersionStep::Kind::EndOfChain:
        if (!fresh) {
          plan.finalVersion = at;
          return plan;
        }
        // The fresh install is done; the patches go on from its last version.
        fresh = false;
        continue;
      case VersionStep::Kind::Refused:
        return tl::unexpected(PlanError(ErrorCode::Invalid, "the list names a text that cannot be a version",
                                        step.version));
      case VersionStep::Kind::Jump:
      case VersionStep::Kind::Next:
        break;
    }
    if (!met.insert(step.version).second)
      return tl::unexpected(PlanError(ErrorCode::Loop, "the chain meets this version twice", step.version));
    PlanStep planned;
    planned.version = step.version;
    planned.fresh = fresh;
    if (step.kind == VersionStep::Kind::Jump) {
      planned.kind = PlanStep::Kind::Jump;
    } else {
      planned.kind = PlanStep::Kind::Archive;
      planned.serverName = PatchServerName(step.version);
      if (const auto entry = sizes.find(planned.serverName); entry != sizes.end() && entry->second >= 0)
        planned.size = entry->second;
    }
    at = step.version;
    plan.steps.push_back(std::move(planned));
  }
}

std::string PlanErrorVersion(const Error& error) {
  const auto mark = error.message.find(kVersionMark);
  if (mark == std::string::npos) return {};
  return error.message.substr(mark + kVersionMark.size());
}

}  // namespace kilnar
