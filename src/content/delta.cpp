#include "content/delta.h"

namespace kilnar {

const Delta* DeltaList::Find(std::string_view, std::string_view) const { return nullptr; }
std::string DeltaListServerName(std::string_view version) { return "Thaldris_" + std::string(version) + ".deltas"; }
std::string DeltaServerName(std::string_view from, std::string_view to) {
  return "deltas/" + std::string(from.substr(0, 2)) + "/" + std::string(from) + "-" + std::string(to);
}
Result<DeltaList> ParseDeltaList(std::string_view) { return Fail(ErrorCode::Unsupported, "delta lists: not built yet"); }
std::string FormatDeltaList(const DeltaList&) { return {}; }
Result<std::string> MakeDelta(int, long long, int, long long, int) {
  return Fail(ErrorCode::Unsupported, "deltas: not built yet");
}
Result<void> ApplyDelta(int, long long, int, long long, int, long long) {
  return Fail(ErrorCode::Unsupported, "deltas: not built yet");
}

}  // namespace kilnar
