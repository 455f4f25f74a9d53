#pragma once
// Files reached through a descriptor of their folder and by leaf name, never
// through a symbolic link: for folders a hostile local user may plant names
// in (Patch/).

#include <cstddef>
#include <string>

namespace kilnar {

// Opens a name that must be a regular file, without following a link and
// without blocking on a fifo planted under it. -1 with errno set otherwise.
int OpenRegularAt(int dir, const std::string& name, int flags);

// A new file under `name`, mode 0644: whatever stood there is unlinked first
// (a link goes, its target stays untouched), and O_EXCL makes sure the file
// opened is the one just created. -1 with errno set when it cannot.
int CreateFreshAt(int dir, const std::string& name, int flags);

// Writes all of `data` at the start of the file. False on a short write.
bool WriteAllAtStart(int fd, const void* data, std::size_t size);

}  // namespace kilnar
