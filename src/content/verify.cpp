// Checking a game folder against a manifest.
// (Placeholder until the readers land: every call answers Unsupported.)

#include "content/verify.h"

namespace kilnar {

Result<VerifyReport> VerifyFolder(const std::string&, const Manifest&, const VerifyOptions&) {
  return Fail(ErrorCode::Unsupported, "not built yet");
}

std::string DescribeDamage(const Manifest& manifest, const Damage& damage) {
  return manifest.files.at(damage.file).path;
}

}  // namespace kilnar
