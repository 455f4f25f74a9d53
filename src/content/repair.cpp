// Repairing a game folder from the content form.
// (Placeholder until the rebuild lands: every call answers Unsupported.)

#include "content/repair.h"

namespace kilnar {

RepairPlan PlanRepair(const Manifest&, const VerifyReport&) { return {}; }

Result<Repaired> RepairFolder(UpdateContext&, const Manifest&, const VerifyReport&, const RepairPlan&) {
  return Fail(ErrorCode::Unsupported, "not built yet");
}

}  // namespace kilnar
