#pragma once
// One download attempt: a streamed GET from one source, its answer judged
// (net/resume_decision.h), its body written through the file sink with the
// resume marker kept beside it, and the transfer told as values. The loop
// over sources and rounds (update/download.cpp) runs these; nothing here
// retries or pauses.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/file_sink.h"
#include "net/http_answer.h"
#include "net/resume_marker.h"
#include "update/download.h"

namespace kilnar::download {

enum class Step {
  Pending,   // no answer decided yet
  Write,     // answer accepted, writing
  Complete,  // nothing left to transfer
  Retry,     // try again after the pause
  Restart,   // our resume marker was wrong: start again from offset 0 at once
  Fail,      // give up on this source (`failure` says why), or on the whole download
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
  // What the file on disk held, usable for a resume, when this attempt
  // began (the length file's count, or 0 when it cannot be used).
  long long heldAtStart = 0;
  long long size = -1;    // S
  long long end = -1;     // where this answer's data ends: S, or the end of a shorter range
  long long done = 0;     // D
  long long bytesThisAttempt = 0;
  Step step = Step::Pending;
  bool writeFailed = false;
  bool stopped = false;
  bool encoded = false;  // this answer is decoded: its bytes never count for a resume
  std::optional<Error> failure;  // why this attempt's source gave up (Step::Fail, WrongFile)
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

// One attempt against d.url. Returns the step that ends it: Complete (the
// file is whole on the disk), Retry, Restart (drop the marker and ask again
// from 0), Fail (with d.failure for a source that refused it, or a write
// failure, a stop, no space) or WrongFile (another file than the expected
// one; d.failure says how).
Step Attempt(Download& d);

// A signed file already complete on the disk: its marker counts the signed
// size and its bytes hash to the signed SHA-256 (read once from the disk).
// Nothing is asked of any server for it then: the bytes are the ones the
// snapshot vouches for, wherever they came from. A kill after the download
// (while it was unpacked) costs the next run a read of the file, not a
// request. False whenever anything differs: the file is then downloaded as
// usual, which judges it again.
bool CompleteOnDisk(Download& d, const DownloadSources& sources);

}  // namespace kilnar::download
