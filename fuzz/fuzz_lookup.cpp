// A version list and a current version: the list, a NUL, the version.
#include <string_view>

#include "update/version_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view list = input.substr(0, nul);
  const std::string_view current = nul == std::string_view::npos ? std::string_view("0.1.0000") : input.substr(nul + 1);
  const auto step = kilnar::LookUpNextVersion(list, current);
  if (step.kind == kilnar::VersionStep::Kind::Next && !kilnar::IsUsableVersion(step.version)) __builtin_trap();
  (void)kilnar::PatchPath(step.version);
  (void)kilnar::PatchUrl("http://h", step.version);
  return 0;
}
