#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <ctime>
#include <chrono>
#include <thread>
#include <mutex>

#include "net/curl_setup.h"
#include "net/http_answer.h"
#include "platform/trace.h"

namespace kilnar {
namespace {

struct CurlHandle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  CurlHandle() {
    CurlGlobalInit();
    curl = curl_easy_init();
  }
  ~CurlHandle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
};

// The shared settings (net/curl_setup.h), the header list kept with the handle.
void CommonOptions(CurlHandle& h, const std::string& url, const std::vector<std::string>& extraHeaders = {},
                   bool cacheable = false) {
  curl_slist_free_all(h.headers);
  h.headers = SetCommonOptions(h.curl, url, extraHeaders, cacheable);
}

// Runs the transfer, looking at the stop check at least every 100 ms
// whatever the server does: libcurl's own progress callback may wait a whole
// second between calls while nothing arrives. `stopped` tells whether the
// check ended it.
constexpr int kStopPollMs = 100;

CURLcode Perform(CurlHandle& h, const StopCheck& stop, bool& stopped) {
  stopped = false;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, h.curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      break;
    }
    if (stop && stop()) {
      stopped = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, kStopPollMs, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, h.curl);
  curl_multi_cleanup(multi);
  return result;
}

// ---- FetchText ------------------------------------------------------------

struct TextSink {
  std::string text;
  std::size_t room;
  bool full = false;
};

}  // namespace

long long TextFetchLimitMs(long long bytesArrived) {
  return kTextFetchMs + std::max<long long>(0, bytesArrived) * 1000 / kTextFetchBytesPerSecondFloor;
}

namespace {

size_t OnText(char* data, size_t, size_t size, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  const std::size_t take = std::min(size, sink->room - sink->text.size());
  sink->text.append(data, take);
  if (sink->text.size() >= sink->room) {
    sink->full = true;
    return take == size ? size : 0;  // full: stop the transfer, keep what we have
  }
  return size;
}

size_t OnTextHeader(char* data, size_t, size_t size, void* user) {
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  static_cast<HttpAnswer*>(user)->TakeHeaderLine(line);
  return size;
}

// One stream's answer as it arrives: the request's callbacks, what the
// headers said of the encoding, and the pace of a capped body.
struct StreamState {
  const StreamRequest* request;
  const StopCheck* stop;
  HttpAnswer answer;
  bool refusedEncoding = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  long long bytes = 0;
};

size_t OnStreamHeader(char* data, size_t, size_t size, void* user) {
  auto* state = static_cast<StreamState*>(user);
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  state->answer.TakeHeaderLine(line);
  if (state->request->onHeader) state->request->onHeader(line);
  return size;
}

// A body under a speed cap. libcurl's own cap (CURLOPT_MAX_RECV_SPEED_LARGE)
// is checked between its read loops, and one loop may drain a whole socket
// buffer on loopback or a fast link: so each piece is also paced here,
// against the time the bytes so far should have taken. While the callback
// waits libcurl reads nothing, and the sender is held back by TCP itself.
size_t OnStreamBody(char* data, size_t, size_t size, void* user) {
  auto* body = static_cast<StreamState*>(user);
  const StreamRequest* request = body->request;
  // Encoded bytes are never handed over as the file's: their offsets are
  // not the file's, whatever the answer's status says.
  if (!request->decode && body->answer.Encoded()) {
    body->refusedEncoding = true;
    return 0;
  }
  if (request->onBody && !request->onBody(data, size)) return 0;
  const long long cap = request->maxBytesPerSecond;
  if (cap <= 0) return size;
  body->bytes += static_cast<long long>(size);
  const auto due = body->start + std::chrono::microseconds(body->bytes * 1000000 / cap);
  for (auto now = std::chrono::steady_clock::now(); now < due; now = std::chrono::steady_clock::now()) {
    if (*body->stop && (*body->stop)()) break;  // the transfer loop ends it at once
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(50)));
  }
  return size;
}

}  // namespace

TextFetch FetchTextDetailed(const std::string& url, std::size_t capacity, const StopCheck& stop) {
  TextFetch result;
  if (capacity == 0) return result;
  CurlHandle h;
  if (h.curl == nullptr) return result;
  CommonOptions(h, url);
  // "": every encoding this libcurl decodes is offered and decoded; the
  // sink sees (and caps) decoded bytes.
  curl_easy_setopt(h.curl, CURLOPT_ACCEPT_ENCODING, "");
  TextSink sink{{}, capacity - 1};
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, OnText);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &sink);
  HttpAnswer answer;
  curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, OnTextHeader);
  curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &answer);
  // The time limit rides on the stop check, which Perform asks at least
  // every 100 ms and after every piece of data.
  const auto start = std::chrono::steady_clock::now();
  bool timedOut = false;
  const StopCheck bounded = [&] {
    if (stop && stop()) return true;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() <
        TextFetchLimitMs(static_cast<long long>(sink.text.size())))
      return false;
    timedOut = true;
    return true;
  };
  bool stopped = false;
  CURLcode rc = Perform(h, bounded, stopped);
  if (stopped && timedOut) {
    stopped = false;
    rc = CURLE_OPERATION_TIMEDOUT;
  }
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &result.status);
  result.retryAfterMs = answer.RetryAfterMs(std::time(nullptr));
  const long status = result.status;
  if (stopped) {
    Trace("fetch: stopped");
    result.kind = TextFetch::Kind::Stopped;
    result.error = Error{ErrorCode::Stopped, "stopped"};
  } else if (status == 0) {
    Trace("fetch: %s", curl_easy_strerror(rc));
    result.kind = TextFetch::Kind::Unavailable;
    result.error = Error{ErrorCode::Unreachable, curl_easy_strerror(rc)};
  } else if (status >= 300 && status < 400) {
    // A redirect that was not followed: to a scheme other than http(s), one
    // too many, or without a target. Its body is never the text.
    Trace("fetch: HTTP %ld not followed: %s", status, curl_easy_strerror(rc));
    result.kind = TextFetch::Kind::Refused;
    result.error = Error{ErrorCode::Refused, "HTTP " + std::to_string(status) + " not followed"};
  } else if (status >= 400) {
    Trace("fetch: HTTP %ld", status);
    result.kind = status == 404 || status == 410                     ? TextFetch::Kind::NotFound
                  : status >= 500 || status == 408 || status == 429 ? TextFetch::Kind::Unavailable
                                                                      : TextFetch::Kind::Refused;
    result.error = Error{result.kind == TextFetch::Kind::Unavailable ? ErrorCode::Unreachable : ErrorCode::Refused,
                         "HTTP " + std::to_string(status)};
  } else if (rc == CURLE_BAD_CONTENT_ENCODING) {
    // An encoding libcurl has no decoder for, or a body that does not
    // decode: what arrived is not the text.
    Trace("fetch: %s (Content-Encoding)", curl_easy_strerror(rc));
    result.kind = TextFetch::Kind::Encoded;
    result.error = Error{ErrorCode::Encoded, curl_easy_strerror(rc)};
  } else {
    if (rc != CURLE_OK && !sink.full) Trace("fetch: %s after %zu bytes", curl_easy_strerror(rc), sink.text.size());
    result.kind = TextFetch::Kind::Text;
    result.whole = rc == CURLE_OK || sink.full;
    result.full = sink.full;
    result.text = std::move(sink.text);
    if (!result.whole)
      result.error = Error{ErrorCode::Unreachable, std::string("cut short: ") + curl_easy_strerror(rc)};
  }
  return result;
}

std::optional<std::string> FetchText(const std::string& url, std::size_t capacity, const StopCheck& stop) {
  TextFetch fetched = FetchTextDetailed(url, capacity, stop);
  if (fetched.kind != TextFetch::Kind::Text || !fetched.whole) return std::nullopt;
  return std::move(fetched.text);
}

StreamResult Stream(const StreamRequest& request, const StopCheck& stop) {
  StreamResult result;
  CurlHandle h;
  if (h.curl == nullptr) {
    result.error = Error{ErrorCode::Unreachable, curl_easy_strerror(CURLE_FAILED_INIT)};
    return result;
  }
  std::vector<std::string> headers = request.headers;
  // Only the file's own bytes have the file's offsets. With `decode`,
  // libcurl's decoders are switched on by the same option (it then also
  // decodes an encoding it was not asked for); without, the header alone
  // is sent and an encoded answer is refused in OnStreamBody.
  if (request.decode)
    curl_easy_setopt(h.curl, CURLOPT_ACCEPT_ENCODING, "identity");
  else
    headers.push_back("Accept-Encoding: identity");
  CommonOptions(h, request.url, headers, request.cacheable);
  StreamState body{&request, &stop};
  curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, OnStreamHeader);
  curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &body);
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, OnStreamBody);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &body);
  // Under a cap, pieces of a twentieth of a second or less, so that the
  // pace is even.
  const long buffer = request.maxBytesPerSecond > 0
                          ? static_cast<long>(std::clamp<long long>(request.maxBytesPerSecond / 20, 16384, 262144))
                          : 262144L;
  curl_easy_setopt(h.curl, CURLOPT_BUFFERSIZE, buffer);
  const std::string range = std::to_string(request.rangeFrom) + "-" +
                            (request.rangeTo >= 0 ? std::to_string(request.rangeTo) : std::string());
  if (request.rangeFrom > 0 || request.rangeTo >= 0) curl_easy_setopt(h.curl, CURLOPT_RANGE, range.c_str());
  if (request.maxBytesPerSecond > 0)
    curl_easy_setopt(h.curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(request.maxBytesPerSecond));
  const CURLcode rc = Perform(h, stop, result.stopped);
  result.clean = rc == CURLE_OK;
  if (result.stopped)
    result.error = Error{ErrorCode::Stopped, "stopped"};
  else if (body.refusedEncoding)
    result.error = Error{ErrorCode::Encoded, "the answer is encoded (" + body.answer.contentEncoding + ")"};
  else if (rc == CURLE_BAD_CONTENT_ENCODING)
    result.error = Error{ErrorCode::Encoded, curl_easy_strerror(rc)};
  else if (rc != CURLE_OK)
    result.error = Error{ErrorCode::Unreachable, curl_easy_strerror(rc)};
  return result;
}

}  // namespace kilnar
