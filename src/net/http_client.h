#pragma once
// The launcher's HTTP client, over libcurl: a short text fetched whole, and a
// streamed GET for downloads. Both block the calling thread and look at the
// caller's stop check while they wait. The proxy comes from the environment
// (http_proxy, https_proxy, no_proxy), as libcurl reads it; TLS certificates
// are verified. Texts (lists, version and checksum files, signatures, the
// account service) are asked for from the server, never from a cache
// ("Cache-Control: no-cache", "Pragma: no-cache"); a stream may be marked
// cacheable instead (archives: immutable, named by version and verified after
// the download), so that a caching tier or a CDN can serve it. Redirects are
// followed, to other hosts too, at most 5 and over http and https only; a
// redirect elsewhere (file:, ftp:, ...) fails the request. A request gives up
// after 30 s without a connection or kStallSeconds without data; a text
// fetch, in all, after TextFetchLimitMs.
//
// Compressed answers. A text is asked for with every encoding libcurl
// decodes (gzip, deflate, br, zstd) and taken decoded: its caps (capacity,
// time limit) count decoded bytes. A stream asks for "identity" only: its
// offsets and lengths must be those of the file. An encoded stream answer
// (a server that compresses whatever it is asked) is refused with
// ErrorCode::Encoded unless the request takes it decoded (`decode`); then
// the caller must not take its Content-Length or Content-Range for the
// file's (HttpAnswer::Encoded tells). An encoding libcurl cannot decode, or
// a body that does not decode, is ErrorCode::Encoded.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kilnar {

// Capacities the callers use: account answers (and the least a version list
// is given), MD5 files, unsigned version lists (a list of many hundred
// versions stays far below it).
inline constexpr std::size_t kTextCapacity = 2048;
inline constexpr std::size_t kChecksumCapacity = 256;
inline constexpr std::size_t kListCapacity = 1 << 20;

// A connection that delivers nothing for this long is a failed read.
inline constexpr long kStallSeconds = 30;

// The longest one text fetch may take, connection included: kTextFetchMs,
// plus one second for each kTextFetchBytesPerSecondFloor bytes that
// arrived. The stall check alone does not end a server that drips a byte
// every few seconds after announcing a long body: one try of a 2 KiB text
// would last a quarter of an hour. A text is a few KiB at most (the signed
// snapshot, the one large text, a few hundred KiB in practice), so 30 s is
// ample on any link the game itself could use; a text that keeps arriving
// at the floor's rate or faster is given the time it needs.
inline constexpr long long kTextFetchMs = 30000;
inline constexpr long long kTextFetchBytesPerSecondFloor = 64 * 1024;
// That limit when `bytesArrived` bytes of the body are in (negative: 0).
long long TextFetchLimitMs(long long bytesArrived);

// Asked at least every 100 ms while an operation waits, and after every piece
// of data: true ends the operation.
using StopCheck = std::function<bool()>;

// A text fetch, told apart by what the caller may do next.
struct TextFetch {
  enum class Kind {
    Text,         // an answer below 400: `text` holds the body's first capacity - 1 bytes
    NotFound,     // 404 or 410: the server says there is no such file
    Refused,      // any other 4xx, or a redirect that was not followed
    Unavailable,  // no connection, no answer, 30 s of silence, a 5xx, 408 or 429: worth a retry;
                  // also a time limit passed before the status arrived
    Stopped,      // the stop check ended it
    Encoded,      // the body came in an encoding that could not be decoded, or did not decode
  };
  Kind kind = Kind::Unavailable;
  // Why it is not a whole text: set unless kind is Text and `whole`. Codes:
  // Stopped, Unreachable (no answer, 5xx, 408, 429, cut short, out of time),
  // Refused (4xx, a redirect not followed), Encoded.
  std::optional<Error> error;
  std::string text;
  // Text: the body arrived to its end, or filled the buffer. False when the
  // transfer failed part-way or ran out of time (TextFetchLimitMs): `text`
  // is then a cut-short body, never to be taken for the file.
  bool whole = false;
  // Text: the body filled the buffer (capacity - 1 bytes), so more may have
  // followed that was never read. A caller that needs the whole file (a
  // version list) takes such a text as cut short; one that reads only a
  // head (an account answer) may take it.
  bool full = false;
  long status = 0;     // the HTTP status; 0 when none arrived
  // What a 429 or 503 asked for with "Retry-After", in milliseconds.
  std::optional<long long> retryAfterMs;
};
TextFetch FetchTextDetailed(const std::string& url, std::size_t capacity, const StopCheck& stop = {});

// Fetches a short text. Nothing when no connection could be made, the server
// answered with an HTTP error (4xx, 5xx; an error page is never taken for the
// text) or the stop check ended it. Otherwise the body's first capacity - 1
// bytes; the rest of a longer body is dropped. A transfer that fails part-way
// (or runs out of time) yields nothing either: a cut-short answer is never
// taken for the text.
std::optional<std::string> FetchText(const std::string& url, std::size_t capacity, const StopCheck& stop = {});

// One GET whose answer is handed over as it arrives. Answers with an error
// status reach the callbacks too: the caller judges every answer itself.
struct StreamRequest {
  std::string url;
  std::vector<std::string> headers;  // extra request headers, "Name: value"
  long long rangeFrom = 0;           // > 0: a plain "Range: bytes=N-", never libcurl's own resume
  long long rangeTo = -1;            // >= 0: "Range: bytes=FROM-TO" (both ends included), from 0 too
  // Sent without the no-cache headers: for immutable files only.
  bool cacheable = false;
  long long maxBytesPerSecond = 0;   // > 0: the body arrives no faster than this, on average
  // An encoded answer (Content-Encoding other than identity, sent although
  // "Accept-Encoding: identity" was asked) is handed over decoded by libcurl.
  // False: such an answer's body is refused (ErrorCode::Encoded) before a
  // byte of it reaches onBody.
  bool decode = false;
  // Every header line without its line end. A status line ("HTTP/...")
  // starts a new answer (after a redirect or a 100 Continue).
  std::function<void(std::string_view line)> onHeader;
  // A piece of the body. False ends the transfer (as a failed write).
  std::function<bool(const char* data, std::size_t size)> onBody;
};
struct StreamResult {
  bool clean = false;    // the transfer ran to the end of the answer
  bool stopped = false;  // the stop check ended it
  // Set unless clean: Stopped, Encoded (refused or undecodable body), or
  // Unreachable (connection, reset, stall, onBody ended it); the message is
  // libcurl's text.
  std::optional<Error> error;
};
StreamResult Stream(const StreamRequest& request, const StopCheck& stop);

}  // namespace kilnar
