#pragma once
// What a download does with an answer, once its headers are in: a pure
// function of the answer, the offset it asked from and the validator it sent.

#include <string>

#include "net/http_answer.h"

namespace kilnar {

// Sizes and offsets are signed 32-bit: a larger resource is refused.
inline constexpr long long kMaxDownloadSize = 0x7FFFFFFFLL;

enum class ResumeVerdict {
  Fresh,     // write this answer's body from byte 0: the whole file, to a first request, to a
             // resume whose If-Range no longer matched, or from a server that ignores Range
  Resume,    // write this answer's body from the offset asked for
  Complete,  // the offset asked for is already the end: nothing left to transfer
  Restart,   // the answer does not fit what is kept: drop the marker and ask again from 0
  Retry,     // no usable answer (a 5xx, 408, 429, a 3xx that was not followed, ...): try again after a pause
  Fail,      // give up: another 4xx, or a size that is unknown or too large
  Encoded,   // give up on this answer: its body is encoded and the file's size is not known
};

struct ResumeDecision {
  ResumeVerdict verdict = ResumeVerdict::Retry;
  // The answer was taken (Fresh, Resume, Complete, or a Fail for its size)
  // and announced the resource's size: `size`, which the status line shows
  // even when it is refused (-1: none announced).
  bool sized = false;
  long long size = -1;
  long long end = -1;  // where this answer's data ends: `size`, or the end of a shorter range; -1 on a Fail
  std::string note;     // why, for the trace; empty when nothing is worth saying
};

// `offset`: where the request asked to start (0: no Range). `sentValidator`:
// the validator sent with If-Range, empty when none. A 206 counts only when
// it starts exactly at the offset, ends inside the resource, and (when it
// shows a validator of the kind sent) shows the same one: a server that
// ignores If-Range but honours Range would otherwise splice two versions. A
// 416 means "complete" only when it names the offset as the size.
//
// An encoded answer (HttpAnswer::Encoded: the client decodes it) says
// nothing of the file's size or offsets: its Content-Length and
// Content-Range count encoded bytes. A 206 of it is a range of the encoded
// stream, not of the file: Restart from 0. A 200 of it is taken as the
// whole file only when `decodedSize` (>= 0: the size the file must have,
// e.g. the signed one) says how long it is; otherwise it is Encoded.
ResumeDecision DecideResume(const HttpAnswer& answer, long long offset, const std::string& sentValidator,
                            long long decodedSize = -1);

}  // namespace kilnar
