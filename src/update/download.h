#pragma once
// The update's downloads into Patch/: the HTTP client's streamed GET written
// through the file sink, with the resume marker kept beside it. Progress goes
// out as values (UpdateReporter::OnTransfer); the download composes no text
// and reads none.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "update/download_sources.h"
#include "update/update_reporter.h"

namespace kilnar {

// Download constants.
inline constexpr long long kChunkSize = 40960;
inline constexpr int kRetryPauseMs = 1000;  // the first pause; later ones grow (net/retry_policy.h)
// A download gives up (ErrorCode::Unreachable) after this many rounds in a
// row (each round tries every source once) in which no source brought the
// file past the furthest it has stood on the disk: with the growing pause
// between rounds (1 s, then 2, 4, 8 s drawn with jitter) that is about half a
// minute to a minute of a server that fails. A round that moved the file on
// starts the count again, so a link that keeps breaking but moves on is
// followed to the end; bytes that only write again what the file held (an
// answer that starts from 0 each time and breaks off) are no progress.
inline constexpr int kDownloadRoundsWithoutProgress = 5;

// With somewhere else to go, a source that delivers less than this a second,
// on average over any kSlowRetrievalSeconds of an attempt, is left for the
// next one (the bytes it sent are kept). Alone, a source is only left when it
// sends nothing for kStallSeconds.
inline constexpr long kSlowRetrievalBytesPerSecond = 4096;
inline constexpr long kSlowRetrievalSeconds = 5;

// The resume marker is rewritten at most this often while data arrives (and
// always at the end of an attempt), each time after the data it counts is on
// the disk: a crash loses at most this much, never claims more. Between two
// markers the written data is handed to the disk every kWritebackBytes, so
// that the marker's wait for it stays short.
inline constexpr int kMarkEveryMs = 1000;
inline constexpr long long kWritebackBytes = 8LL << 20;

// What a download did. Either the file is complete (no `error`; `size`
// >= 0) or `error` says why not, and `size` is -1:
// - Stopped: the stop flag ended it;
// - Unreachable: no source delivered within kDownloadRoundsWithoutProgress
//   rounds (connection failures, resets, stalls, 5xx, 408, 429);
// - Refused: every source of a round refused it (another 4xx, a size that
//   cannot be taken);
// - Encoded: every source of a round sent it encoded where that cannot be
//   taken (HttpAnswer::Encoded without a known size, an undecodable body);
// - Signature: every source of a round announced or delivered another size
//   or SHA-256 than the expected ones;
// - NoSpace: the answer announced more than the disk holds; nothing was
//   written; `missing` is how many bytes more the disk would need;
// - Disk: the file or its resume marker could not be written.
// The archive and its marker stay for a later resume unless they were
// found to be another file.
struct DownloadOutcome {
  long long size = -1;  // the resource's size; -1 on failure or stop
  std::string sha256;   // of the whole file, when size >= 0 and it was asked for
  std::string md5;      // of the whole file, when size >= 0
  // The URL that delivered it, when size >= 0 (empty when the file was
  // already complete on the disk): a caller that checks the bytes further
  // can count a source that served other bytes as failed (SourceFailed).
  std::string source;
  long long missing = 0;  // with NoSpace
  std::optional<Error> error;

  bool Ok() const { return !error; }
  bool Is(ErrorCode code) const { return error && error->code == code; }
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
  // the chain downloads next); -1: not known. Passed on with every
  // TransferEvent, so that a time left can cover them.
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
// announced length among them) and after 5xx, 408 and 429 answers, pausing as
// net/retry_policy.h says (1 s first, then growing with jitter; an attempt
// that moved the file past its furthest point makes the next failure a first
// one again), for at most kDownloadRoundsWithoutProgress rounds without such
// progress (then Unreachable).
// Gives up (files kept for a later resume) on another 4xx answer, a size it
// cannot learn, a write failure, or a stop; DownloadOutcome says which.
// The request carries no no-cache headers: archives are immutable and checked
// after the download, so a cache may serve them. It asks for the file
// unencoded ("Accept-Encoding: identity"); a server that encodes it anyway is
// decoded only when the file's size is known (`expectedSize`): its
// Content-Length is then not taken for the file's size, and a break in such
// an answer starts again from 0 (a range of an encoded body is not a range of
// the file). Without a known size, an encoded answer is refused (Encoded).
// Progress: OnTransfer with the bytes written and the size, at an attempt's
// start and after each chunk (at most kChunkSize bytes): a front end's model
// paces what it shows.
// With `sha256`, the file's SHA-256 is computed on the way (for
// signed updates). With `expectedSize` (>= 0, the signed size), an answer
// that announces another size is a failure before a byte is written, so a
// server cannot make it fetch or store more than that. The files are
// handled as net/file_sink.h and net/resume_marker.h say: never through a
// symbolic link.
DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             bool sha256 = false, long long expectedSize = -1);

// DownloadFile over several sources. Each attempt goes to one source, in
// order, except that sources which failed in the last
// kFailedSourceCoolDownSeconds (in this process) go after the others. A
// source that answers an HTTP error, resets, stalls (with another source to
// go to: slower than kSlowRetrievalBytesPerSecond), or
// announces a size other than the expected one, is left at once for the
// next; the partial file is kept and resumed there (If-Range tells whether
// it is the same file). Once every source failed in a round the download
// pauses as net/retry_policy.h says (Retry-After counts when every source
// asked for one) and starts a new round, within the bound above; it gives up
// when every source of a round refused the file (4xx, a size it cannot
// take, an encoding it cannot take). A finished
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
// is short, the transfer ends at once with NoSpace.
DownloadOutcome DownloadFile(const DownloadSources& sources, const std::string& destination,
                             UpdateReporter& reporter, const DownloadOptions& options);
DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             const DownloadOptions& options);

// Removes the length file and the validator kept beside `destination`.
void RemoveResumeMarker(const std::string& destination);

}  // namespace kilnar
