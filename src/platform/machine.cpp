/*
 * Asks the kernel for the architecture name and the C library for canonical paths.
 */
#include "platform/machine.h"

#include <sys/utsname.h>

#include <climits>
#include <cstdlib>

namespace kilnar {

std::string MachineName() {
  utsname u{};
  return ::uname(&u) == 0 ? u.machine : "";
}

std::string ResolvedPath(const std::string& path) {
  // A null buffer makes realpath allocate the result; it is copied, then freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  const std::string result = resolved != nullptr ? resolved : "";
  std::free(resolved);
  return result;
}

}  // namespace kilnar
