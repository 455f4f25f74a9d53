#include "update/key_rotation.h"

namespace kilnar {

std::optional<SnapshotTrust> TrustAfterRotation(std::string_view chainText, const SnapshotTrust& trust,
                                                const std::function<bool(const KeySet&)>& fits) {
  (void)chainText;
  (void)trust;
  (void)fits;
  return std::nullopt;  // not built yet
}

}  // namespace kilnar
