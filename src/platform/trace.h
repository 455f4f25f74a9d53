#pragma once
// The debug trace: the launcher's only diagnostic channel. It goes to standard
// error, and only when KILNAR_TRACE is set in the environment. Never pass a
// password, a token, a portal answer, a social sign-in title or a key here.

namespace kilnar {

void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kilnar
