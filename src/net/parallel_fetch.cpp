#include "net/parallel_fetch.h"

namespace kilnar {

Result<FetchTotals> FetchAll(int, const std::vector<FetchItem>&, const FetchOptions&) {
  return Fail(ErrorCode::Unsupported, "parallel fetch: not built yet");
}

}  // namespace kilnar
