#include "content/content_update.h"

namespace kilnar {

Result<VersionContent> FetchVersionContent(UpdateContext&, const std::string&) {
  return Fail(ErrorCode::Unsupported, "updates by content: not built yet");
}
ContentPlan PlanContentUpdate(const Manifest*, const Manifest& target, const DeltaList*) {
  ContentPlan plan;
  plan.to = target.version;
  return plan;
}
WayChoice ChooseWay(long long contentBytes, long long chainBytes) {
  return WayChoice{UpdateWay::Chain, contentBytes, chainBytes};
}
Result<ContentUpdated> UpdateByContent(UpdateContext&, const Manifest*, const VersionContent&, const ContentPlan&) {
  return Fail(ErrorCode::Unsupported, "updates by content: not built yet");
}

}  // namespace kilnar
