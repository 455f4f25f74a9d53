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

struct DownloadOutcome {
  long long size = -1;  // the resource's size; -1 on failure or stop
  std::string sha256;   // of the whole file, when size >= 0 and it was asked for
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
// signed updates). With `expectedSize` (>= 0, the signed size), an answer
// that announces another size is a failure before a byte is written, so a
// server cannot make it fetch or store more than that. The files are
// handled as net/file_sink.h and net/resume_marker.h say: never through a
// symbolic link.
DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             bool sha256 = false, long long expectedSize = -1);

}  // namespace kilnar
