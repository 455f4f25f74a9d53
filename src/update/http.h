#pragma once
// The launcher's two HTTP operations, over libcurl. Both block the calling
// thread. The proxy comes from the environment (http_proxy, https_proxy,
// no_proxy), as libcurl reads it; TLS certificates are verified.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "update/download_files.h"
#include "update/update_reporter.h"

namespace kilnar {

// Capacities the callers use: version lists and account answers, MD5 files.
inline constexpr std::size_t kTextCapacity = 2048;
inline constexpr std::size_t kChecksumCapacity = 256;

// Asked about once a second while an operation waits, and after every piece
// of data: true ends the operation.
using StopCheck = std::function<bool()>;

// A text fetch, told apart by what the caller may do next.
struct TextFetch {
  enum class Kind {
    Text,         // an answer below 400: `text` holds the body's first capacity - 1 bytes
    NotFound,     // 404 or 410: the server says there is no such file
    Refused,      // any other 4xx
    Unavailable,  // no connection, no answer, 30 s of silence, a 5xx, 408 or 429: worth a retry
    Stopped,      // the stop check ended it
  };
  Kind kind = Kind::Unavailable;
  std::string text;
  bool whole = false;  // Text: the body arrived to its end, or filled the buffer
  long status = 0;     // the HTTP status; 0 when none arrived
};
TextFetch FetchTextDetailed(const std::string& url, std::size_t capacity, const StopCheck& stop = {});

// Fetches a short text. Nothing when no connection could be made, the server
// answered with an HTTP error (4xx, 5xx; an error page is never taken for the
// text) or the stop check ended it. Otherwise the body's first capacity - 1
// bytes; the rest of a longer body is dropped. A transfer that fails part-way
// yields what arrived.
std::optional<std::string> FetchText(const std::string& url, std::size_t capacity, const StopCheck& stop = {});

// Download constants.
inline constexpr long long kChunkSize = 40960;
inline constexpr long long kProgressUnit = 655360;
inline constexpr int kRetryPauseMs = 1000;
// A connection that delivers nothing for this long is a failed read.
inline constexpr long kStallSeconds = 30;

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
// signed updates). The files are handled as download_files.h says: never
// through a symbolic link.
DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             bool sha256 = false);

}  // namespace kilnar
