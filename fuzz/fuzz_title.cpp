// Any page title seen by the social sign-in window.
#include <string_view>

#include "page/page_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto result = kilnar::ReadSocialTitle(std::string_view(reinterpret_cast<const char*>(data), size));
  if (result && result->login.has_value() != result->password.has_value()) __builtin_trap();
  return 0;
}
