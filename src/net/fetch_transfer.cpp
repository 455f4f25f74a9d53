#include "net/fetch_transfer.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/file_io.h"

namespace kilnar::fetch {
namespace {

// An error page is read to its end (so its connection can be kept) up to
// this much; a longer one ends the transfer.
constexpr long long kErrorBodyBound = 64 * 1024;

}  // namespace

size_t OnHeader(char*, size_t, size_t size, void* user) {
  auto* slot = static_cast<Slot*>(user);
  slot->lastActivity = Clock::now();
  slot->headed = true;
  return size;
}

// The last answer's head as libcurl stored it. Read from libcurl's own
// store rather than from the header callback: a transfer paused for the cap
// may have its head and its first body bytes handed over in either order.
HttpAnswer AnswerOf(CURL* curl) {
  HttpAnswer answer;
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  answer.TakeHeaderLine("HTTP/1.1 " + std::to_string(status));
  for (curl_header* h = curl_easy_nextheader(curl, CURLH_HEADER, -1, nullptr); h != nullptr;
       h = curl_easy_nextheader(curl, CURLH_HEADER, -1, h))
    answer.TakeHeaderLine(std::string(h->name) + ": " + h->value);
  return answer;
}

// Only a 200 of exactly the file's length, not encoded, is written.
void Judge(Slot& s) {
  s.judged = true;
  s.answer = AnswerOf(s.curl);
  long status = 0;
  curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    s.errorPage = true;
    const bool retry = status >= 500 || status == 408 || status == 429 || status == 0;
    s.verdict = retry ? Outcome::Transient : Outcome::Refused;
    s.why = "HTTP " + std::to_string(status);
    return;
  }
  if (s.answer.Encoded()) {
    s.verdict = Outcome::Refused;
    s.why = "the answer is encoded (" + s.answer.contentEncoding + ")";
    return;
  }
  if (s.answer.contentLength != s.size) {
    s.verdict = Outcome::Refused;
    s.why = "the answer announces " + std::to_string(s.answer.contentLength) + " bytes, not " +
            std::to_string(s.size);
  }
}

size_t OnBody(char* data, size_t, size_t size, void* user) {
  auto* s = static_cast<Slot*>(user);
  s->lastActivity = Clock::now();
  if (!s->judged) Judge(*s);
  if (s->verdict) {
    // An error page's body: dropped. A refused file's body: not taken.
    if (s->errorPage) {
      s->errorBody += static_cast<long long>(size);
      return s->errorBody <= kErrorBodyBound ? size : 0;
    }
    return 0;
  }
  // Ahead of the cap: this transfer waits, with the bytes libcurl holds,
  // until the fetch's pace lets it go on. Without it, a part smaller than
  // what one receive takes would arrive whole before any pause.
  if (s->cap > 0 && Clock::now() < s->capStart + std::chrono::microseconds(*s->arrived * 1000000 / s->cap)) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const auto n = static_cast<long long>(size);
  if (n > s->size - s->written) {
    s->verdict = Outcome::Refused;
    s->why = "the body runs past the announced " + std::to_string(s->size) + " bytes";
    return 0;
  }
  if (WriteAt(s->part.fd, data, size, s->written) != n) {
    s->verdict = Outcome::Disk;
    s->why = std::string("cannot write: ") + std::strerror(errno);
    return 0;
  }
  s->written += n;
  s->windowBytes += n;
  *s->arrived += n;
  return size;
}

}  // namespace kilnar::fetch
