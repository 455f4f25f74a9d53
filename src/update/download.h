#pragma once
// The update's downloads into Patch/: the HTTP client's streamed GET written
// through the file sink, with the resume marker kept beside it, shown on the
// update's status line and bar.

#include <functional>
#include <string>
#include <vector>

#include "update/update_reporter.h"

namespace kilnar {

// Download constants.
inline constexpr long long kChunkSize = 40960;
inline constexpr long long kProgressUnit = 655360;
inline constexpr int kRetryPauseMs = 1000;  // the first pause; later ones grow (net/retry_policy.h)

// With somewhere else to go, a source that delivers less than this a second,
// on average over any kSlowRetrievalSeconds of an attempt, is left for the
// next one (the bytes it sent are kept). Alone, a source is only left when it
// sends nothing for kStallSeconds.
inline constexpr long kSlowRetrievalBytesPerSecond = 4096;
inline constexpr long kSlowRetrievalSeconds = 5;
// A source that failed is tried after the others for this long; never skipped.
inline constexpr int kFailedSourceCoolDownSeconds = 120;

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
  // Told, on the downloading thread, how many bytes from the file's start are
  // written (readable, not necessarily on the disk yet): after each chunk,
  // and when an attempt starts (a smaller figure: it started again).
  std::function<void(long long written)> onWritten;
  // Bytes of the whole update still to come after this file (the archives
  // the chain downloads next); -1: not known. The time left covers them
  // too when known, and this file alone otherwise.
  long long bytesAfter = -1;
};

// Downloads `url` to `destination` (relative to the working directory or
// absolute; its folder must exist), resuming where an earlier call stopped:
// a 4-byte length file beside it ("x.zip" -> "x.len") counts the bytes
// already written and flushed, and the answer's validator kept beside it
// ("x.validator") goes with the resume as If-Range, so that a file changed on
// the server starts again from 0 instead of being spliced from two versions.
// Never reads past the end of the range asked for, whatever the server sends.
// Retries after connection and read failures (a body that ends before its
// announced length among them) and after 5xx, 408 and 429 answers, until done
// or until the stop flag is set, pausing as net/retry_policy.h says (1 s
// first, then growing with jitter; an attempt that wrote bytes makes the next
// failure a first one again). Gives up (-1, files kept for a later resume)
// on another 4xx answer, a size it cannot learn, a write failure, or a stop.
// The request carries no no-cache headers: archives are immutable and checked
// after the download, so a cache may serve them. The
// status line shows the text it found there, followed by the size and the
// speed texts. With `sha256`, the file's SHA-256 is computed on the way (for
// signed updates). With `expectedSize` (>= 0, the signed size), an answer
// that announces another size is a failure before a byte is written, so a
// server cannot make it fetch or store more than that. The files are
// handled as net/file_sink.h and net/resume_marker.h say: never through a
// symbolic link.
DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             bool sha256 = false, long long expectedSize = -1);

// Where one file may be fetched, and what it must be.
struct DownloadSources {
  // Full URLs of the same file: the primary first, then mirrors.
  std::vector<std::string> urls;
  long long expectedSize = -1;  // -1: not known
  std::string expectedSha256;   // lower-case hex; empty: not known
};

// DownloadFile over several sources. Each attempt goes to one source, in
// order, except that sources which failed in the last
// kFailedSourceCoolDownSeconds (in this process) go after the others. A
// source that answers an HTTP error, resets, stalls (with another source to
// go to: slower than kSlowRetrievalBytesPerSecond), or
// announces a size other than the expected one, is left at once for the
// next; the partial file is kept and resumed there (If-Range tells whether
// it is the same file). Once every source failed in a round the download
// pauses as net/retry_policy.h says (Retry-After counts when every source
// asked for one) and starts a new round; it gives up (-1) when every source
// of a round refused the file (4xx, or a size it cannot take). A finished
// file whose size or SHA-256 differ from the expected ones is deleted and the
// next source tried. Archive requests carry no no-cache headers. With both
// an expected size and SHA-256, a file already complete on the disk (its
// marker counts that size, as keepMarker leaves it) whose bytes hash to the
// expected SHA-256 is returned without asking any source.
DownloadOutcome DownloadFile(const DownloadSources& sources, const std::string& destination,
                             UpdateReporter& reporter, bool sha256 = false);

// The same with every option. Before a byte is written the free space of the
// destination's file system is checked against what the answer announces
// (less what the archive already holds there) plus `spaceBesides`; when it
// is short, the transfer ends at once with `noSpace`.
DownloadOutcome DownloadFile(const DownloadSources& sources, const std::string& destination,
                             UpdateReporter& reporter, const DownloadOptions& options);
DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             const DownloadOptions& options);

// Removes the length file and the validator kept beside `destination`.
void RemoveResumeMarker(const std::string& destination);

// The URLs of the file `serverName` on each mirror (base URLs ending in '/'),
// after `primaryUrl`. Bases that are not http(s) URLs ending in '/' are
// skipped; so is a mirror URL equal to the primary.
std::vector<std::string> MirrorUrls(const std::string& primaryUrl, const std::vector<std::string>& mirrorBases,
                                    const std::string& serverName);

// Forgets which sources failed (process-wide): each is tried in its given
// order again. For a new set of mirrors, and for tests.
void ForgetSourceFailures();

}  // namespace kilnar
