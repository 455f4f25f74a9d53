#pragma once
// The update's downloads into Patch/: the HTTP client's streamed GET written
// through the file sink, with the resume marker kept beside it, shown on the
// update's status line and bar.

#include <string>

#include "update/update_reporter.h"

namespace kilnar {

// Download constants.
inline constexpr long long kChunkSize = 40960;
inline constexpr long long kProgressUnit = 655360;
inline constexpr int kRetryPauseMs = 1000;

// The resume marker is rewritten at most this often while data arrives (and
// always at the end of an attempt), each time after the data it counts is on
// the disk: a crash loses at most this much, never claims more. Between two
// markers the written data is handed to the disk every kWritebackBytes, so
// that the marker's wait for it stays short.
inline constexpr int kMarkEveryMs = 1000;
inline constexpr long long kWritebackBytes = 8LL << 20;

struct DownloadOutcome {
  long long size = -1;  // the resource's size; -1 on failure or stop
  std::string sha256;   // of the whole file, when size >= 0 and it was asked for
  std::string md5;      // of the whole file, when size >= 0
  // Set when the answer announced more than the disk holds: nothing was
  // written. `missing` is how many bytes more the disk would need.
  bool noSpace = false;
  long long missing = 0;
};

struct DownloadOptions {
  bool sha256 = false;
  // A cap on the transfer, bytes a second; 0: none.
  long long maxBytesPerSecond = 0;
  // Bytes the disk must hold besides the archive (what it unpacks to, when
  // that is known before the download).
  long long spaceBesides = 0;
  // A complete download keeps its marker (the length file at the full size,
  // and the validator), so that an archive nobody used yet resumes, rather
  // than restarts, at the next call. The caller drops it with
  // RemoveResumeMarker once it used the archive.
  bool keepMarker = false;
};

// Downloads `url` to `destination` (relative to the working directory or
// absolute; its folder must exist), resuming where an earlier call stopped:
// a 4-byte length file beside it ("x.zip" -> "x.len") counts the bytes
// already written and flushed, and the answer's validator kept beside it
// ("x.validator") goes with the resume as If-Range, so that a file changed on
// the server starts again from 0 instead of being spliced from two versions.
// Never reads past the end of the range asked for, whatever the server sends.
// Retries every second after connection and read failures (a body that ends
// before its announced length among them) and after 5xx answers, until done
// or until the stop flag is set. Gives up (-1, files kept for a later resume)
// on a 4xx answer, a size it cannot learn, a write failure, or a stop. The
// status line shows the text it found there, followed by the size and the
// speed texts. With `sha256`, the file's SHA-256 is computed on the way (for
// signed updates). The files are handled as net/file_sink.h and
// net/resume_marker.h say: never through a symbolic link.
DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             bool sha256 = false);
// The same with every option. Before a byte is written the free space of the
// destination's file system is checked against what the answer announces
// (less what the archive already holds there) plus `spaceBesides`; when it
// is short, the transfer ends at once with `noSpace`.
DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             const DownloadOptions& options);

// Removes the length file and the validator kept beside `destination`.
void RemoveResumeMarker(const std::string& destination);

}  // namespace kilnar
