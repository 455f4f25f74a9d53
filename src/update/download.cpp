#include "update/download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>
#include <deque>
#include <map>
#include <mutex>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "net/file_sink.h"
#include "net/http_answer.h"
#include "net/http_client.h"
#include "net/resume_decision.h"
#include "net/resume_marker.h"
#include "net/retry_policy.h"
#include "net/url.h"
#include "platform/trace.h"

namespace kilnar {
namespace {

enum class Step {
  Pending,   // no answer decided yet
  Write,     // answer accepted, writing
  Complete,  // nothing left to transfer
  Retry,     // try again after the pause
  Restart,   // our resume marker was wrong: start again from offset 0 at once
  Fail,      // give up: -1
  WrongFile,  // the source announced or delivered another file than the expected one
};

struct Download {
  std::string url;  // this attempt's source
  const std::string& destination;
  FileSink& sink;
  ResumeMarker& marker;
  UpdateReporter& reporter;
  const DownloadOptions& options;

  // Per attempt.
  HttpAnswer answer;
  std::string validator;  // the one kept beside the archive, sent as If-Range
  long long offset = 0;   // O: where this attempt writes from
  long long size = -1;    // S
  long long end = -1;     // where this answer's data ends: S, or the end of a shorter range
  long long done = 0;     // D
  long long bytesThisAttempt = 0;
  Step step = Step::Pending;
  bool writeFailed = false;
  bool stopped = false;
  bool noSpace = false;
  long long missing = 0;
  std::vector<unsigned char> chunk;
  std::size_t chunkFill = 0;
  // What the length file counts, and when it was written; -1: not this attempt.
  long long marked = -1;
  std::chrono::steady_clock::time_point markedTime;
  long long handedToDisk = 0;  // written data up to here was handed to the disk

  // Slow retrieval: (when, bytes received so far) over the last window.
  std::deque<std::pair<std::chrono::steady_clock::time_point, long long>> samples;
  long long received = 0;
  bool slow = false;

  // For the whole call.
  long long expectedSize = -1;
  bool alternatives = false;  // another source to go to: slow retrieval moves on

  Download(const std::string& d, FileSink& s, ResumeMarker& m, UpdateReporter& r, const DownloadOptions& o)
      : destination(d), sink(s), marker(m), reporter(r), options(o) {
    chunk.resize(kChunkSize);
  }
};

Step StepOf(ResumeVerdict verdict) {
  switch (verdict) {
    case ResumeVerdict::Fresh:
    case ResumeVerdict::Resume:
      return Step::Write;
    case ResumeVerdict::Complete:
      return Step::Complete;
    case ResumeVerdict::Restart:
      return Step::Restart;
    case ResumeVerdict::Retry:
      return Step::Retry;
    case ResumeVerdict::Fail:
      break;
  }
  return Step::Fail;
}

// Whether the disk takes what this answer brings, before a byte of it is
// written: the resource's size plus what the caller needs besides, less what
// the archive already holds (a resumed archive was given its full size when
// it started; a fresh start replaces the old file). A file system that
// cannot tell its free space is not held against the download.
bool RoomFor(Download& d) {
  const long long free = d.sink.FreeBytes();
  if (free < 0) return true;
  // A signed unpacked size may stand near the 64-bit limit: the sum stops
  // there rather than wrap to a need of nothing.
  const long long besides = std::max<long long>(0, d.options.spaceBesides);
  const long long wanted = besides > LLONG_MAX - d.size ? LLONG_MAX : d.size + besides;
  const long long need = std::max<long long>(0, wanted - d.sink.AllocatedBytes());
  if (need <= free) return true;
  Trace("download: %lld bytes needed, %lld free", need, free);
  d.noSpace = true;
  d.missing = need - free;
  d.step = Step::Fail;
  return false;
}

// Writes the length file for what is written so far, once that is on the
// disk. `force`: whatever the time; otherwise at the first chunk of an
// attempt and then every kMarkEveryMs.
bool Mark(Download& d, bool force) {
  if (d.done <= 0 || d.done == d.marked) return true;
  if (d.done - d.handedToDisk >= kWritebackBytes) {
    d.sink.StartWriteback(d.handedToDisk, d.done);
    d.handedToDisk = d.done;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!force && d.marked >= 0 && now - d.markedTime < std::chrono::milliseconds(kMarkEveryMs)) return true;
  if (!d.sink.Sync()) {
    Trace("download: the disk did not take the data: %s", std::strerror(errno));
    return false;
  }
  if (!d.marker.WriteLength(d.done)) {
    Trace("download: cannot rewrite the length file: %s", std::strerror(errno));
    return false;
  }
  d.marked = d.done;
  d.markedTime = now;
  return true;
}

// Acts on the answer, once its headers are in.
void Decide(Download& d) {
  const ResumeDecision decision = DecideResume(d.answer, d.offset, d.validator);
  if (!decision.note.empty()) Trace("download: %s", decision.note.c_str());
  // A file of known size is taken only from an answer that announces that
  // size: an endless body, or one of another length, is not this file.
  // Only an answer whose body would be taken is judged: a Restart first
  // drops the resume marker and asks again.
  const bool answered = decision.verdict == ResumeVerdict::Fresh || decision.verdict == ResumeVerdict::Resume ||
                        decision.verdict == ResumeVerdict::Complete;
  if (d.expectedSize >= 0 && answered && (!decision.sized || decision.size != d.expectedSize)) {
    Trace("download: %s announces %lld bytes, not %lld", d.url.c_str(), decision.sized ? decision.size : -1LL,
          d.expectedSize);
    d.step = Step::WrongFile;
    return;
  }
  const bool fresh = decision.verdict == ResumeVerdict::Fresh;
  if (fresh && d.offset > 0) {
    // Written from 0: the marker goes first so that a crash cannot splice
    // two versions.
    d.marker.RemoveLength();
    d.offset = 0;
  }
  d.step = StepOf(decision.verdict);
  d.size = d.step == Step::Fail ? -1 : decision.size;
  d.end = decision.end;
  if (d.step != Step::Write && d.step != Step::Complete) return;
  if (d.step == Step::Complete) d.done = d.offset;
  d.reporter.OnTransfer({d.offset, d.size, d.options.bytesAfter});
  if (d.step == Step::Write && !RoomFor(d)) return;
  // The complete file too is opened: it is given its size (an earlier answer
  // may have announced more) and hashed whole.
  if (!d.sink.Begin(d.offset, d.size) || (fresh && !d.marker.WriteValidator(d.answer.Validator()))) {
    Trace("download: cannot write %s: %s", d.destination.c_str(), std::strerror(errno));
    d.writeFailed = true;
    d.step = Step::Fail;
    return;
  }
  if (d.options.onWritten) d.options.onWritten(d.offset);
  if (d.step == Step::Complete) return;
  d.done = d.offset;
  d.step = d.done == d.size ? Step::Complete : Step::Write;
}

// Writes the buffered chunk, then moves the resume marker past it.
bool CommitChunk(Download& d) {
  if (d.chunkFill == 0) return true;
  const auto r = static_cast<long long>(d.chunkFill);
  if (!d.sink.Write(d.chunk.data(), d.chunkFill, d.done)) {
    Trace("download: write failed: %s", std::strerror(errno));
    d.writeFailed = true;
    // What was written before stays counted for a later resume.
    Mark(d, true);
    return false;
  }
  d.chunkFill = 0;
  d.done += r;
  if (d.options.onWritten) d.options.onWritten(d.done);
  d.reporter.OnTransfer({d.done, d.size, d.options.bytesAfter});
  if (d.done == d.size) {
    if (d.options.keepMarker) {
      if (!Mark(d, true)) {
        d.writeFailed = true;
        return false;
      }
    } else {
      d.marker.RemoveLength();
    }
  } else if (!Mark(d, false)) {
    d.writeFailed = true;
    return false;
  }
  d.bytesThisAttempt += r;
  if (d.reporter.StopRequested()) {
    d.stopped = true;
    return false;
  }
  return true;
}

// Takes the body up to the end of this answer's range and not a byte more:
// a server that keeps sending past it (no Content-Length, or one larger than
// its Content-Range) is cut off there.
bool OnBody(Download& d, const char* data, std::size_t size) {
  if (d.step == Step::Pending) Decide(d);
  if (d.step != Step::Write) return false;  // nothing (more) to take: end the transfer
  std::size_t used = 0;
  while (used < size) {
    const long long target = std::min<long long>(kChunkSize, d.end - d.done);
    if (target <= 0) break;
    const std::size_t take = std::min<std::size_t>(size - used, static_cast<std::size_t>(target) - d.chunkFill);
    std::memcpy(d.chunk.data() + d.chunkFill, data + used, take);
    d.chunkFill += take;
    used += take;
    if (static_cast<long long>(d.chunkFill) == target && !CommitChunk(d)) return false;
  }
  if (d.done == d.size) d.step = Step::Complete;
  return used == size;
}

// Whether the attempt has received less than kSlowRetrievalBytesPerSecond
// over the last kSlowRetrievalSeconds; looked at every 100 ms at least.
bool TooSlow(Download& d) {
  const auto now = std::chrono::steady_clock::now();
  const auto window = std::chrono::seconds(kSlowRetrievalSeconds);
  d.samples.emplace_back(now, d.received);
  // Keep the newest sample at least a window old, and nothing older.
  while (d.samples.size() > 1 && now - d.samples[1].first >= window) d.samples.pop_front();
  if (now - d.samples.front().first < window) return false;
  return d.received - d.samples.front().second < kSlowRetrievalBytesPerSecond * kSlowRetrievalSeconds;
}

// One attempt. Returns the step that ends it.
Step Attempt(Download& d) {
  d.answer = HttpAnswer();
  d.step = Step::Pending;
  d.writeFailed = false;
  d.bytesThisAttempt = 0;
  d.chunkFill = 0;
  d.size = d.end = -1;
  d.marked = -1;
  d.handedToDisk = 0;
  d.validator.clear();
  d.offset = d.marker.ReadLength();
  if (d.offset > 0) {
    if (d.sink.ResumableSize() < d.offset) {
      Trace("download: resume marker without its file; starting afresh");
      d.offset = 0;
    } else if (d.marker.ReadValidator(d.validator) == ResumeMarker::ValidatorState::Unusable) {
      // Which version the partial file holds can no longer be told.
      Trace("download: the saved validator is unusable; starting afresh");
      d.offset = 0;
    }
  }

  StreamRequest request;
  request.url = d.url;
  if (d.offset > 0 && !d.validator.empty()) request.headers.push_back("If-Range: " + d.validator);
  request.rangeFrom = d.offset;
  request.cacheable = true;
  request.maxBytesPerSecond = d.options.maxBytesPerSecond;
  d.samples.clear();
  d.received = 0;
  d.slow = false;
  request.onHeader = [&d](std::string_view line) { d.answer.TakeHeaderLine(line); };
  request.onBody = [&d](const char* data, std::size_t size) {
    d.received += static_cast<long long>(size);
    return OnBody(d, data, size);
  };
  // A stop request also ends a transfer that is waiting for data, and so
  // does slow retrieval when there is another source to go to. Answers
  // without a body are decided after it.
  const StreamResult transfer = Stream(request, [&d] {
    if (d.reporter.StopRequested()) return true;
    d.slow = d.alternatives && TooSlow(d);
    return d.slow;
  });
  if (transfer.stopped && !d.slow) d.stopped = true;
  if (d.slow) Trace("download: %s is too slow; moving on", d.url.c_str());
  if (d.step == Step::Pending && d.answer.status != 0) Decide(d);

  Step result = d.step;
  if (d.step == Step::Write) {
    // The transfer ended before the last byte. Keep every whole byte that
    // came, and let the marker count it.
    if (!d.writeFailed && !d.stopped) CommitChunk(d);
    if (!d.writeFailed && d.done < d.size && !Mark(d, true)) d.writeFailed = true;
    if (d.writeFailed || d.stopped) {
      result = Step::Fail;
    } else if (d.done == d.size) {
      result = Step::Complete;
    } else {
      // A body that ended early (the connection closed, cleanly or not), a
      // range shorter than asked, or a failed read: resume from what is kept.
      Trace("download: %s at %lld of %lld; will resume", transfer.clean ? "the answer ended" : transfer.error.c_str(),
            d.done, d.size);
      result = Step::Retry;
    }
  } else if (d.step == Step::Pending) {
    Trace("download: %s: %s; will retry", d.url.c_str(), transfer.error.c_str());
    result = Step::Retry;
  }
  d.sink.End();
  return result;
}


// When each source last failed, process-wide: a later download (the next
// patch) starts with the sources that worked.
class SourceHealth {
 public:
  static SourceHealth& Instance() {
    static SourceHealth health;
    return health;
  }
  void Failed(const std::string& url) {
    std::lock_guard lock(m_mutex);
    m_failedAt[KeyOf(url)] = std::chrono::steady_clock::now();
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_failedAt.clear();
  }
  void Worked(const std::string& url) {
    std::lock_guard lock(m_mutex);
    m_failedAt.erase(KeyOf(url));
  }
  // Indexes into `urls`: those without a recent failure first, each group in
  // the given order.
  std::vector<std::size_t> Order(const std::vector<std::string>& urls) {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::size_t> healthy, failed;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      const auto it = m_failedAt.find(KeyOf(urls[i]));
      const bool recent = it != m_failedAt.end() && now - it->second < std::chrono::seconds(kFailedSourceCoolDownSeconds);
      (recent ? failed : healthy).push_back(i);
    }
    healthy.insert(healthy.end(), failed.begin(), failed.end());
    return healthy;
  }

 private:
  // A source is its scheme and authority: one failing file counts for its server.
  static std::string KeyOf(const std::string& url) {
    const auto scheme = url.find("://");
    const auto slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    return slash == std::string::npos ? url : url.substr(0, slash);
  }
  std::mutex m_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> m_failedAt;
};

bool IsMirrorBase(const std::string& base) {
  return (base.rfind("http://", 0) == 0 || base.rfind("https://", 0) == 0) && base.size() > 8 &&
         base.back() == '/' && base.find_first_of(" \t\r\n\"<>\\^`{|}") == std::string::npos;
}

// A signed file already complete on the disk: its marker counts the signed
// size and its bytes hash to the signed SHA-256 (read once from the disk).
// Nothing is asked of any server for it then: the bytes are the ones the
// snapshot vouches for, wherever they came from. A kill after the download
// (while it was unpacked) costs the next run a read of the file, not a
// request. False whenever anything differs: the file is then downloaded as
// usual, which judges it again.
bool CompleteOnDisk(Download& d, const DownloadSources& sources) {
  if (sources.expectedSize <= 0 || sources.expectedSha256.empty()) return false;
  if (d.marker.ReadLength() != sources.expectedSize || d.sink.ResumableSize() != sources.expectedSize) return false;
  const bool read = d.sink.Begin(sources.expectedSize, sources.expectedSize);
  d.sink.End();
  if (!read || d.sink.Sha256Hex() != sources.expectedSha256) {
    Trace("download: %s is not the signed file; asking the server", d.destination.c_str());
    return false;
  }
  d.size = d.done = sources.expectedSize;
  d.reporter.OnTransfer({d.size, d.size, d.options.bytesAfter});
  if (d.options.onWritten) d.options.onWritten(d.size);
  return true;
}

}  // namespace

std::vector<std::string> MirrorUrls(const std::string& primaryUrl, const std::vector<std::string>& mirrorBases,
                                    const std::string& serverName) {
  std::vector<std::string> urls{primaryUrl};
  for (const auto& base : mirrorBases) {
    if (!IsMirrorBase(base)) {
      Trace("download: mirror base refused: %s", base.c_str());
      continue;
    }
    std::string url = base + PercentEncode(serverName);
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }
  return urls;
}

void ForgetSourceFailures() { SourceHealth::Instance().Clear(); }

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
  if (sources.urls.empty()) return {};
  const bool sha256 = options.sha256;
  const bool checkSha = !sources.expectedSha256.empty();
  std::optional<FileSink> sink = FileSink::Open(destination, sha256 || checkSha);
  std::optional<ResumeMarker> marker = sink ? ResumeMarker::Open(sink->Folder(), sink->Name()) : std::nullopt;
  if (!sink || !marker) {
    Trace("download: cannot open the folder of %s: %s", destination.c_str(), std::strerror(errno));
    return {};
  }
  Download d(destination, *sink, *marker, reporter, options);
  d.expectedSize = sources.expectedSize;
  d.alternatives = sources.urls.size() > 1;
  if (CompleteOnDisk(d, sources)) {
    if (!options.keepMarker) {
      d.marker.RemoveLength();
      d.marker.WriteValidator({});
    }
    DownloadOutcome done;
    done.size = d.size;
    if (sha256) done.sha256 = sources.expectedSha256;
    done.md5 = d.sink.Md5Hex();
    return done;
  }
  SourceHealth& health = SourceHealth::Instance();
  const StopCheck stop = [&reporter] { return reporter.StopRequested(); };
  RetryBackoff backoff;
  std::vector<std::size_t> order = health.Order(sources.urls);
  std::size_t next = 0;  // in `order`
  // This round: sources that refused the file outright, and the shortest
  // Retry-After (nothing once a source asked for none).
  std::size_t refusals = 0;
  std::optional<long long> retryAfter;
  bool firstFailure = true;
  int restarts = 0;
  for (;;) {
    d.url = sources.urls[order[next]];
    Step v = Attempt(d);
    if (v == Step::Complete && !d.stopped && !reporter.StopRequested() && d.done == d.size && d.size >= 0) {
      std::string digest = (sha256 || checkSha) ? d.sink.Sha256Hex() : std::string();
      if (!checkSha || digest == sources.expectedSha256) {
        // A complete archive nobody used yet keeps its marker: it resumes
        // at its end rather than starting again.
        if (!options.keepMarker) {
          d.marker.RemoveLength();
          d.marker.WriteValidator({});
        }
        health.Worked(d.url);
        DownloadOutcome done;
        done.size = d.size;
        if (sha256) done.sha256 = std::move(digest);
        done.md5 = d.sink.Md5Hex();
        return done;
      }
      Trace("download: %s delivered bytes whose SHA-256 differs; deleted", d.url.c_str());
      d.marker.RemoveLength();
      d.marker.WriteValidator({});
      ::unlinkat(d.sink.Folder(), d.sink.Name().c_str(), 0);
      v = Step::WrongFile;
    } else if (v == Step::Complete) {
      // Also when the saved offset already stood at the end: the marker and
      // the validator go, unless the caller keeps the archive resumable.
      if (!options.keepMarker) {
        d.marker.RemoveLength();
        d.marker.WriteValidator({});
      }
      return {};
    }
    if (v == Step::Fail && d.noSpace) {
      DownloadOutcome full;
      full.noSpace = true;
      full.missing = d.missing;
      return full;
    }
    if (reporter.StopRequested() || d.stopped || d.writeFailed) return {};
    if (d.bytesThisAttempt > 0) backoff.Reset();
    // A wrong resume marker restarts at once, from the same source; a server
    // that keeps answering ranges wrongly counts as failing.
    if (v == Step::Restart) {
      d.marker.RemoveLength();
      if (++restarts == 1) continue;
    } else {
      restarts = 0;
    }
    health.Failed(d.url);
    if (v == Step::Fail || v == Step::WrongFile) {
      ++refusals;
    } else {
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
    if (refusals == order.size()) return {};
    if (!PauseUnlessStopped(backoff.NextPauseMs(retryAfter), stop)) return {};
    order = health.Order(sources.urls);
    next = 0;
    refusals = 0;
    retryAfter.reset();
    firstFailure = true;
  }
}

}  // namespace kilnar
