// Any answer of the account service, read as each of the four requests.
#include <string_view>

#include "account/account_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto plain = kilnar::ReadPlainSignInAnswer(answer);
  if (!kilnar::FitsAccountField(plain.server)) __builtin_trap();
  const auto portal = kilnar::ReadPortalSignInAnswer(answer);
  if (portal.accepted && (!kilnar::FitsAccountField(portal.login) || !kilnar::FitsAccountField(portal.password)))
    __builtin_trap();
  const auto created = kilnar::ReadCreateAccountAnswer(answer);
  if (!kilnar::FitsAccountField(created.password)) __builtin_trap();
  (void)kilnar::ReadPasswordRequestAnswer(answer);
  return 0;
}
