#include "update/download_attempt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "net/http_client.h"
#include "net/resume_decision.h"
#include "platform/trace.h"

namespace kilnar::download {
namespace {

// Tells the front end where the transfer stands.
void Transfer(Download& d) { d.reporter.OnTransfer(TransferEvent{d.done, d.size, d.options.bytesAfter}); }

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
    case ResumeVerdict::Encoded:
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
  // Decoded bytes are the file's, but the server can only be asked again
  // for the encoded stream: a break starts again from 0, so no length file
  // short of the end is written for them.
  if (d.encoded && d.done < d.size) return true;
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
  const ResumeDecision decision = DecideResume(d.answer, d.offset, d.validator, d.expectedSize);
  if (!decision.note.empty()) Trace("download: %s", decision.note.c_str());
  if (decision.verdict == ResumeVerdict::Encoded) {
    d.failure = Error{ErrorCode::Encoded, d.url + " answers encoded (" + d.answer.contentEncoding + ")"};
    d.step = Step::Fail;
    return;
  }
  // A file of known size is taken only from an answer that announces that
  // size: an endless body, or one of another length, is not this file.
  // Only an answer whose body would be taken is judged: a Restart first
  // drops the resume marker and asks again.
  const bool answered = decision.verdict == ResumeVerdict::Fresh || decision.verdict == ResumeVerdict::Resume ||
                        decision.verdict == ResumeVerdict::Complete;
  if (d.expectedSize >= 0 && answered && (!decision.sized || decision.size != d.expectedSize)) {
    Trace("download: %s announces %lld bytes, not %lld", d.url.c_str(), decision.sized ? decision.size : -1LL,
          d.expectedSize);
    d.failure = Error{ErrorCode::Signature, d.url + " announces " +
                                                std::to_string(decision.sized ? decision.size : -1LL) +
                                                " bytes, not " + std::to_string(d.expectedSize)};
    d.step = Step::WrongFile;
    return;
  }
  const bool fresh = decision.verdict == ResumeVerdict::Fresh;
  d.encoded = fresh && d.answer.Encoded();
  if ((fresh && d.offset > 0) || d.encoded) {
    // Written from 0: the marker goes first so that a crash cannot splice
    // two versions.
    d.marker.RemoveLength();
    d.offset = 0;
  }
  d.step = StepOf(decision.verdict);
  d.size = d.step == Step::Fail ? -1 : decision.size;
  d.end = decision.end;
  if (d.step == Step::Fail)
    d.failure = Error{ErrorCode::Refused, d.url + ": " + (decision.note.empty() ? "refused" : decision.note)};
  if (d.step != Step::Write && d.step != Step::Complete) return;
  d.done = d.offset;
  Transfer(d);
  if (d.step == Step::Write && !RoomFor(d)) return;
  // The complete file too is opened: it is given its size (an earlier answer
  // may have announced more) and hashed whole.
  // A decoded answer keeps no validator: its own is the encoded stream's.
  const std::string validator = d.encoded ? std::string() : d.answer.Validator();
  if (!d.sink.Begin(d.offset, d.size) || (fresh && !d.marker.WriteValidator(validator))) {
    Trace("download: cannot write %s: %s", d.destination.c_str(), std::strerror(errno));
    d.writeFailed = true;
    d.step = Step::Fail;
    return;
  }
  if (d.options.onWritten) d.options.onWritten(d.offset);
  if (d.step == Step::Complete) return;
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
  Transfer(d);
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

}  // namespace

// One attempt. Returns the step that ends it.
Step Attempt(Download& d) {
  d.answer = HttpAnswer();
  d.step = Step::Pending;
  d.writeFailed = false;
  d.encoded = false;
  d.failure.reset();
  d.bytesThisAttempt = 0;
  d.chunkFill = 0;
  d.size = d.end = -1;
  d.done = 0;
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
  d.heldAtStart = std::max<long long>(0, d.offset);

  StreamRequest request;
  request.url = d.url;
  if (d.offset > 0 && !d.validator.empty()) request.headers.push_back("If-Range: " + d.validator);
  request.rangeFrom = d.offset;
  request.cacheable = true;
  request.maxBytesPerSecond = d.options.maxBytesPerSecond;
  // Only a file of known size is taken decoded (see DecideResume).
  request.decode = d.expectedSize >= 0;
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
  const bool refusedEncoding = transfer.error && transfer.error->code == ErrorCode::Encoded;
  // An encoded answer is judged too: a range of it restarts from 0.
  if (d.step == Step::Pending && d.answer.status != 0) Decide(d);
  const std::string why = transfer.error ? transfer.error->message : std::string("the answer ended");

  Step result = d.step;
  if (refusedEncoding && !d.stopped && (d.step == Step::Pending || d.step == Step::Write)) {
    // An encoded body this download does not take, or one that did not
    // decode: never the file's bytes, from this source.
    Trace("download: %s: %s", d.url.c_str(), why.c_str());
    if (d.step == Step::Write) d.marker.RemoveLength();
    d.failure = transfer.error;
    result = Step::Fail;
  } else if (d.step == Step::Write) {
    // The transfer ended before the last byte. Keep every whole byte that
    // came, and let the marker count it; a stop too keeps them, for the
    // resume.
    if (!d.writeFailed) CommitChunk(d);
    if (!d.writeFailed && d.done < d.size && !Mark(d, true)) d.writeFailed = true;
    if (d.writeFailed || d.stopped) {
      result = Step::Fail;
    } else if (d.done == d.size) {
      result = Step::Complete;
    } else {
      // A body that ended early (the connection closed, cleanly or not), a
      // range shorter than asked, or a failed read: resume from what is kept.
      Trace("download: %s at %lld of %lld; will resume", why.c_str(), d.done, d.size);
      result = Step::Retry;
    }
  } else if (d.step == Step::Pending) {
    Trace("download: %s: %s; will retry", d.url.c_str(), why.c_str());
    result = Step::Retry;
  }
  d.sink.End();
  return result;
}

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
  Transfer(d);
  if (d.options.onWritten) d.options.onWritten(d.size);
  return true;
}

}  // namespace kilnar::download
