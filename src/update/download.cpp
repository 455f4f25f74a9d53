#include "update/download.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "net/file_sink.h"
#include "net/resume_marker.h"
#include "net/retry_policy.h"
#include "platform/trace.h"
#include "update/download_attempt.h"
#include "update/download_sources.h"

namespace kilnar {
namespace {

using download::Download;
using download::Step;

DownloadOutcome Failed(ErrorCode code, std::string message, long long missing = 0) {
  Trace("download: gives up: %s", message.c_str());
  DownloadOutcome outcome;
  outcome.missing = missing;
  outcome.error = Error{code, std::move(message)};
  return outcome;
}

// Why every source of a round refused the file: the kind they share, or
// Refused when they differ.
ErrorCode RefusalOf(const std::vector<ErrorCode>& codes) {
  if (codes.empty()) return ErrorCode::Refused;
  for (const ErrorCode c : codes)
    if (c != codes.front()) return ErrorCode::Refused;
  return codes.front();
}

}  // namespace

DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             bool sha256, long long expectedSize) {
  return DownloadFile(DownloadSources{{url}, expectedSize, {}}, destination, reporter, sha256);
}

DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             const DownloadOptions& options) {
  return DownloadFile(DownloadSources{{url}, -1, {}}, destination, reporter, options);
}

DownloadOutcome DownloadFile(const DownloadSources& sources, const std::string& destination,
                             UpdateReporter& reporter, bool sha256) {
  DownloadOptions options;
  options.sha256 = sha256;
  return DownloadFile(sources, destination, reporter, options);
}

void RemoveResumeMarker(const std::string& destination) {
  std::optional<FileSink> sink = FileSink::Open(destination, false);
  std::optional<ResumeMarker> marker = sink ? ResumeMarker::Open(sink->Folder(), sink->Name()) : std::nullopt;
  if (!marker) return;
  marker->RemoveLength();
  marker->WriteValidator({});
}

DownloadOutcome DownloadFile(const DownloadSources& sources, const std::string& destination,
                             UpdateReporter& reporter, const DownloadOptions& options) {
  if (sources.urls.empty()) return Failed(ErrorCode::Invalid, "no source to download " + destination + " from");
  const bool sha256 = options.sha256;
  const bool checkSha = !sources.expectedSha256.empty();
  std::optional<FileSink> sink = FileSink::Open(destination, sha256 || checkSha);
  std::optional<ResumeMarker> marker = sink ? ResumeMarker::Open(sink->Folder(), sink->Name()) : std::nullopt;
  if (!sink || !marker)
    return Failed(ErrorCode::Disk, "cannot open the folder of " + destination + ": " + std::strerror(errno));
  Download d(destination, *sink, *marker, reporter, options);
  d.expectedSize = sources.expectedSize;
  d.alternatives = sources.urls.size() > 1;
  const auto finish = [&](std::string sha) {
    // A complete archive nobody used yet keeps its marker: it resumes at
    // its end rather than starting again.
    if (!options.keepMarker) {
      d.marker.RemoveLength();
      d.marker.WriteValidator({});
    }
    DownloadOutcome done;
    done.size = d.size;
    if (sha256) done.sha256 = std::move(sha);
    done.md5 = d.sink.Md5Hex();
    done.source = d.url;
    return done;
  };
  if (download::CompleteOnDisk(d, sources)) return finish(sources.expectedSha256);
  const StopCheck stop = [&reporter] { return reporter.StopRequested(); };
  RetryBackoff backoff;
  std::vector<std::size_t> order = SourceOrder(sources.urls);
  std::size_t next = 0;  // in `order`
  // This round: why sources refused the file outright, the shortest
  // Retry-After (nothing once a source asked for none), and whether any
  // source moved the file past `reached`.
  std::vector<ErrorCode> refusals;
  std::optional<long long> retryAfter;
  bool firstFailure = true;
  bool progress = false;
  int roundsWithoutProgress = 0;
  std::string lastFailure;
  int restarts = 0;
  // The furthest the file has stood on the disk: progress is only a byte
  // past it. A server that starts every answer again from byte 0 (a 200
  // that ignores Range, a decoded answer) and then breaks off writes bytes
  // every round without bringing the file any nearer; counting those would
  // reset the bound and the backoff for ever. It starts from what the file
  // held, usable, before the first attempt.
  long long reached = -1;
  for (;;) {
    d.url = sources.urls[order[next]];
    Step v = download::Attempt(d);
    if (reached < 0) reached = d.heldAtStart;
    const bool advanced = d.done > reached;
    if (advanced) {
      reached = d.done;
      progress = true;
    }
    if (v == Step::Complete && !d.stopped && !reporter.StopRequested() && d.done == d.size && d.size >= 0) {
      std::string digest = (sha256 || checkSha) ? d.sink.Sha256Hex() : std::string();
      if (!checkSha || digest == sources.expectedSha256) {
        SourceWorked(d.url);
        return finish(std::move(digest));
      }
      Trace("download: %s delivered bytes whose SHA-256 differs; deleted", d.url.c_str());
      d.marker.RemoveLength();
      d.marker.WriteValidator({});
      if (!d.sink.Remove()) Trace("download: cannot remove %s: %s", destination.c_str(), std::strerror(errno));
      d.failure = Error{ErrorCode::Signature, d.url + " delivered bytes whose SHA-256 differs from the expected"};
      v = Step::WrongFile;
    } else if (v == Step::Complete) {
      // Also when the saved offset already stood at the end: the marker and
      // the validator go, unless the caller keeps the archive resumable.
      if (!options.keepMarker) {
        d.marker.RemoveLength();
        d.marker.WriteValidator({});
      }
      if (reporter.StopRequested() || d.stopped) return Failed(ErrorCode::Stopped, "stopped");
      return Failed(ErrorCode::Unreachable, d.url + ": the saved offset stood at the end; nothing was checked");
    }
    if (v == Step::Fail && d.noSpace)
      return Failed(ErrorCode::NoSpace, std::to_string(d.missing) + " bytes more are needed on the disk", d.missing);
    if (reporter.StopRequested() || d.stopped) return Failed(ErrorCode::Stopped, "stopped");
    if (d.writeFailed)
      return Failed(ErrorCode::Disk, "cannot write " + destination + ": " + std::strerror(errno));
    if (advanced) backoff.Reset();
    // A wrong resume marker restarts at once, from the same source; a server
    // that keeps answering ranges wrongly counts as failing.
    if (v == Step::Restart) {
      d.marker.RemoveLength();
      if (++restarts == 1) continue;
    } else {
      restarts = 0;
    }
    SourceFailed(d.url);
    if (v == Step::Fail || v == Step::WrongFile) {
      refusals.push_back(d.failure ? d.failure->code : ErrorCode::Refused);
      lastFailure = d.failure ? d.failure->message : d.url + ": refused";
    } else {
      lastFailure = d.url + ": no answer, or an answer cut short";
      const std::optional<long long> asked = d.answer.RetryAfterMs(std::time(nullptr));
      if (firstFailure) retryAfter = asked;
      else if (asked && retryAfter) retryAfter = std::min(*asked, *retryAfter);
      else retryAfter.reset();
      firstFailure = false;
    }
    if (++next < order.size()) {
      Trace("download: moving on to the next source");
      continue;
    }
    // Every source failed this round.
    if (refusals.size() == order.size()) return Failed(RefusalOf(refusals), lastFailure);
    roundsWithoutProgress = progress ? 0 : roundsWithoutProgress + 1;
    if (roundsWithoutProgress >= kDownloadRoundsWithoutProgress)
      return Failed(ErrorCode::Unreachable, std::to_string(roundsWithoutProgress) +
                                                " rounds without a new byte; last: " + lastFailure);
    if (!PauseUnlessStopped(backoff.NextPauseMs(retryAfter), stop)) return Failed(ErrorCode::Stopped, "stopped");
    order = SourceOrder(sources.urls);
    next = 0;
    refusals.clear();
    retryAfter.reset();
    firstFailure = true;
    progress = false;
  }
}

}  // namespace kilnar
