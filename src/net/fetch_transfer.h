#pragma once
// One transfer of the parallel fetch (net/parallel_fetch.h): the slot that
// carries it, and libcurl's callbacks that judge its answer and write its
// body into the file's part file. Only a 200 of exactly the file's length,
// not encoded, is written; an error answer's body is read and dropped
// (bounded), so that its connection stays usable; a body that would run
// past the size is refused.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "net/http_answer.h"
#include "platform/unique_fd.h"

namespace kilnar::fetch {

using Clock = std::chrono::steady_clock;

// How one source's attempt at one file ended.
enum class Outcome {
  Done,       // the file stands under its name
  Transient,  // no answer, a reset, a stall, a 5xx, a body cut short: worth another round
  Refused,    // a 4xx, another length, an encoded answer, a body longer than announced
  Digest,     // the caller's check refused the bytes
  Disk,       // the part file could not be written: a hard error for the whole fetch
};

// One transfer in progress: the file it is for, and what its answer has
// shown so far.
struct Slot {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  bool busy = false;
  std::size_t item = 0;
  std::string url;
  Fd part;
  long long size = 0;
  long long written = 0;
  long long errorBody = 0;
  HttpAnswer answer;    // the head, once judged
  bool judged = false;  // the answer's head was looked at (first body byte)
  bool headed = false;  // a line of the answer's head arrived
  bool paused = false;  // held back for the speed cap
  bool errorPage = false;  // not a 200: its body is read and dropped
  std::optional<Outcome> verdict;  // set when the answer itself failed the file
  std::string why;
  Clock::time_point lastActivity{};
  Clock::time_point windowStart{};
  long long windowBytes = 0;
  bool alternatives = false;
  long long* arrived = nullptr;  // the fetch's body bytes, all transfers together
  // The speed cap (bytes per second, 0: none) and when its count began: a
  // body that comes while the fetch is ahead of it is held back, not taken.
  long long cap = 0;
  Clock::time_point capStart{};
};

// The last answer's head, from libcurl's own header store.
HttpAnswer AnswerOf(CURL* curl);

// libcurl's header and write callbacks; `user` is the Slot.
size_t OnHeader(char* data, size_t, size_t size, void* user);
size_t OnBody(char* data, size_t, size_t size, void* user);

// Judges the answer whose body is starting (or ended empty): sets `answer`,
// and `verdict` with `why` when it is not the file.
void Judge(Slot& s);

}  // namespace kilnar::fetch
