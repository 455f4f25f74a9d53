#pragma once
// Reading and writing the bytes of an open file, by its descriptor. POSIX
// here; another system gets its own file. Each call that fails leaves the
// system's error in errno (platform/folder_tree.h says what it means).

#include <cstddef>
#include <string>

#include "platform/unique_fd.h"

namespace kilnar {

// The regular file `path`, open for reading: never through a link at its
// last name, and without blocking on a fifo planted there. Empty when it is
// anything else or cannot be opened.
Fd OpenRegularFile(const std::string& path);
// The same for the name `name` in the folder `dir`.
Fd OpenRegularFileAt(int dir, const std::string& name);

// Reads up to `size` bytes from where the file stands. The count (0 at the
// end); -1 on an error, EINTR included, which the caller may retry.
long long ReadSome(int fd, void* data, std::size_t size);
// Reads up to `size` bytes from `offset`, without moving the file's
// position. The count (0 at the end), or -1.
long long ReadAt(int fd, void* data, std::size_t size, long long offset);
// Writes up to `size` bytes at `offset`. The count; -1 on an error, and -1
// with errno ENOSPC when the file took nothing.
long long WriteAt(int fd, const void* data, std::size_t size, long long offset);
// Gives the file the length `size`, cutting it or adding a hole.
bool SetFileSize(int fd, long long size);
// The file's length, or -1.
long long FileSizeOf(const std::string& path);
// The open file's length, or -1.
long long SizeOfOpen(int fd);
// Tells the system the file will be read once, front to back, so that it
// reads ahead further. A hint: nothing depends on it being taken.
void AdviseSequential(int fd);
// Hands everything written to `fd` to the disk (fsync): a rename after it
// never puts an empty or partial file in place after a crash.
bool SyncToDisk(int fd);
// Closes `file` and says whether the system took everything written to it
// (a network file system reports a failed write only here). `file` is
// empty afterwards either way.
bool CloseChecked(Fd& file);

// Gives the open file `fd` the permission bits `mode`. False, errno set,
// when it did not.
bool SetFileMode(int fd, unsigned mode);

}  // namespace kilnar
