#pragma once
// What the repair and the update by content share: a staging folder of ours
// in the game folder, the game's files reached one name at a time (never
// through a link), the stored chunks checked against their names, their
// sources (the web server, then the mirrors), and a built file put in place.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "content/manifest.h"
#include "platform/unique_fd.h"
#include "update/update_thread.h"

namespace kilnar {

// A staging folder below the game folder, open.
struct Staging {
  Fd root;     // the game folder
  Fd folder;   // the staging folder itself
  std::string path;  // the staging folder as the kernel names it (through its descriptor)
};

// Opens `gameDir` and, in it, the folder `name` (made 0700 when missing):
// ours alone (closed to others when it was not), on the game folder's file
// system, and addressed from then on by its descriptor, never by its path in
// the game folder, which someone could swap for a link since. Errors: Disk
// (or what DiskCode says of the failure).
Result<Staging> OpenStagingFolder(const std::string& gameDir, std::string_view name);

// The components of a manifest path; false when one is empty.
bool SplitPath(const std::string& path, std::vector<std::string>& parts);

// The regular file at `parts` below `root`, open for reading, reached one
// name at a time and never through a link. Empty when it is anything else.
Fd OpenInFolder(int root, const std::vector<std::string>& parts);
// The same by a manifest path.
Fd OpenGameFile(int root, const std::string& path);

// Exactly `size` bytes from `offset` of `fd` into `out`; false when the
// file is shorter or cannot be read.
bool ReadInto(int fd, char* out, long long size, long long offset);
std::optional<std::string> ReadExactly(int fd, long long size, long long offset);

// What the stored chunk open as `fd` (the whole file) unpacks to, when it
// is exactly the chunk's packed size and unpacks to bytes with its hash.
std::optional<std::string> ChunkFromPacked(int fd, const ManifestChunk& chunk);

// The URLs of the channel file `serverName` ("chunks/ab/...", "deltas/ab/...")
// at the web server, then at ctx.archiveMirrors and the snapshot's mirrors.
std::vector<std::string> ChannelFileSources(const UpdateContext& ctx, const std::string& serverName);

// Renames `staged` (in `stagingFd`) to `path` below `root`: missing folders
// made, never through a link or a file on the way; over a file or a link (the
// link itself, never its target) or an empty folder. Invalid when a folder
// that is not empty, a link or a file stands on the way or in the file's
// place (left as it is); DiskCode's code when the rename fails.
Result<void> PutInPlace(int root, int stagingFd, const std::string& staged, const std::string& path);

}  // namespace kilnar
