#pragma once
// What this machine is. POSIX here; another system gets its own file.

#include <string>

namespace kilnar {

// The machine's architecture as the kernel names it ("x86_64", "aarch64",
// ...); empty when it cannot be asked.
std::string MachineName();

// `path` made absolute, with every link, "." and ".." resolved; empty when
// it cannot be (a missing name on the way, among others).
std::string ResolvedPath(const std::string& path);

}  // namespace kilnar
