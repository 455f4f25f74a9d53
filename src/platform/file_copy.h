#pragma once
// Copies that are all or nothing: a file is replaced whole or not at all,
// whatever moment the process or the machine stops.

#include <string>

namespace kilnar {

// Puts a copy of the regular file `from` under `name` in the folder `dir` (a
// descriptor): written under a temporary name of its own, flushed to disk,
// renamed over `name`, and the folder flushed. Its permission bits are
// `from`'s without set-id bits and without write for group and others. A
// link at `from` is not followed. False with `error` set when any step
// failed; no temporary file is left then, and `name` is as it was. The
// temporaries of `name` that a killed copy left behind are removed.
bool ReplaceWithCopyAt(const std::string& from, int dir, const std::string& name, std::string& error);

}  // namespace kilnar
