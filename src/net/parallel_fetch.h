#pragma once
// Many small files of known size fetched at once, over a few keep-alive
// connections (HTTP/2 where the server offers it over TLS), into one folder:
// the chunks and deltas of an update by content. Each file has its sources
// (the web server first, then the mirrors), in the order the process-wide
// source health gives (update/download_sources.h). A file is written under
// "<name>.part", checked by the caller's `check`, and only then renamed to
// `name`: a file under its own name is always one that passed the check, so
// a later run re-fetches none of them. A file that arrives partly is fetched
// again whole (they are small: nothing is resumed within one).
//
// Every answer is checked for what it claims to be before its body is taken:
// a 200 with exactly the expected length, not encoded (a Content-Encoding is
// refused; none is asked for). A source that answers otherwise, stalls, or
// serves bytes the check refuses counts as failed (SourceFailed) and the
// file is asked of the next one. Retries are bounded: a file gives up after
// kFetchRoundsWithoutProgress rounds over its sources in which no file of
// the whole fetch completed, with the download's growing pause between
// rounds (net/retry_policy.h, KILNAR_RETRY_PAUSE_MS honoured as the
// download honours it).

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace kilnar {

inline constexpr int kFetchConnections = 4;
inline constexpr int kFetchRoundsWithoutProgress = 5;

struct FetchItem {
  std::vector<std::string> urls;  // the same file at each source, primary first
  long long size = 0;             // exact; an answer of another length is refused
  std::string name;               // the file's name in the folder: one component, no '/'
};

struct FetchOptions {
  int connections = kFetchConnections;
  // A cap over all the transfers together, bytes a second; 0: none.
  long long maxBytesPerSecond = 0;
  // Bytes the caller will also write to this file system after the fetch
  // (the rebuilt files): the disk check before the first request wants room
  // for the files still to fetch plus these. Short of it: NoSpace, with
  // FetchTotals-free error message naming how much more is needed, and
  // nothing requested.
  long long spaceBesides = 0;
  // Polled often (every 100 ms at least, and between files): true ends the
  // fetch with Stopped; files complete so far stay under their names.
  std::function<bool()> stop;
  // Called on the fetching thread with the arrived file open for reading
  // (`fd`, at offset 0, exactly `size` bytes long): true keeps it. False
  // means the source served other bytes: the file is removed and fetched
  // again from the next source.
  std::function<bool(std::size_t index, int fd)> check;
  // Progress, on the fetching thread: bytes of files that passed the check,
  // plus bytes of files still arriving (may go back when one is refused).
  std::function<void(long long bytes)> onBytes;
  // A file passed its check and stands under its name (on the fetching
  // thread): a caller may start using it at once.
  std::function<void(std::size_t index)> onDone;
};

struct FetchTotals {
  std::size_t files = 0;       // fetched now (files already under their names are not fetched)
  long long bytes = 0;         // their sizes together
  std::size_t alreadyThere = 0;  // found under their names and passed the check again
};

// Fetches every item not already in `folderFd` under its name (an existing
// one is checked again first, and fetched anew when it fails). Errors:
// Stopped; NoSpace; Unreachable (a file no source delivered in time);
// Digest (every source served bytes the check refused, for one file);
// Refused (every source refused one file: 4xx, wrong length, encoded);
// Disk (a file could not be written, or its part file was replaced by
// another writer while it was checked: the caller holds the folder's lock);
// Invalid (an item's name is not one plain file name, names repeat, or it
// has no size or no source: nothing is requested).
Result<FetchTotals> FetchAll(int folderFd, const std::vector<FetchItem>& items, const FetchOptions& options);

}  // namespace kilnar
