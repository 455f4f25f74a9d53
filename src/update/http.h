#pragma once
// The launcher's two HTTP operations, over libcurl. Both block the calling
// thread. The proxy comes from the environment (http_proxy, https_proxy,
// no_proxy), as libcurl reads it; TLS certificates are verified.

#include <cstddef>
#include <optional>
#include <string>

#include "update/update_reporter.h"

namespace kilnar {

// Capacities the callers use: version lists and account answers, MD5 files.
inline constexpr std::size_t kTextCapacity = 2048;
inline constexpr std::size_t kChecksumCapacity = 256;

// Fetches a short text. Nothing when no connection could be made or the
// server answered with an HTTP error (4xx, 5xx): an error page is never taken
// for the text. Otherwise the body's first capacity - 1 bytes; the rest of a
// longer body is dropped. A transfer that fails part-way yields what arrived.
std::optional<std::string> FetchText(const std::string& url, std::size_t capacity);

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
// absolute), resuming where an earlier call stopped: a 4-byte length file
// beside it ("x.zip" -> "x.len") counts the bytes already written and flushed.
// Retries every second after connection and read failures, and after 5xx
// answers, until done or until the stop flag is set. Gives up (-1, files kept
// for a later resume) on a 4xx answer, a size it cannot learn, a write
// failure, a connection closed early, or a stop. The status line shows the
// text it found there, followed by the size and the speed texts. With
// `sha256`, the file's SHA-256 is computed on the way (for signed updates).
DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             bool sha256 = false);

// "Patch/x.zip" -> "Patch/x.len"; a name without an extension gets ".len".
std::string LengthFilePath(const std::string& destination);

}  // namespace kilnar
