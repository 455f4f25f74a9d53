#include "platform/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace kilnar {

void Trace(const char* format, ...) {
  static const bool enabled = [] {
    const char* v = std::getenv("KILNAR_TRACE");
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  if (!enabled) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "kilnar: %s\n", line);
}

}  // namespace kilnar
