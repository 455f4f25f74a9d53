#pragma once
// What a download needs to know of an HTTP answer, read from its header lines.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace kilnar {

struct HttpAnswer {
  long status = 0;              // 0 until a status line arrived
  long long contentLength = -1;  // -1: none, or not a number
  // "Content-Range: bytes A-B/T"; -1 where absent.
  long long rangeStart = -1, rangeEnd = -1, rangeTotal = -1;
  bool rangeUnsatisfied = false;  // "Content-Range: bytes */T" (T in rangeTotal)
  std::string etag, lastModified, date;
  std::string retryAfter;  // the "Retry-After" value as it came
  // The "Content-Encoding" values, lower case, every line's joined with ", "
  // in the order they came; empty when none.
  std::string contentEncoding;

  // Whether the body is sent encoded (gzip, deflate, br, zstd, anything but
  // "identity", in any of the listed codings): its bytes, its Content-Length
  // and its Content-Range are then those of the encoded stream, not of the
  // file.
  bool Encoded() const;

  // Takes one header line without its line end. A status line forgets the
  // answer read so far: a redirect or a 100 Continue came first. Lines it
  // does not know, and values it cannot read, are ignored.
  void TakeHeaderLine(std::string_view line);

  // The validator to keep for a later If-Range: a strong ETag, else a
  // Last-Modified that is itself strong, that is at least a second older than
  // the answer's Date (a file changed twice within its last second would look
  // the same). Empty when the answer has neither.
  std::string Validator() const;

  // How long a 429 or 503 answer asks the client to wait, in milliseconds;
  // nothing for another status or an unreadable value. See ParseRetryAfterMs.
  std::optional<long long> RetryAfterMs(std::time_t now) const;
};

// A "Retry-After" value in milliseconds: whole seconds ("120"), or an HTTP
// date counted from the answer's own `date` when that is readable (the
// server's clock against itself) and from `now` otherwise. A date in the past
// is 0. Nothing for anything else (a sign, a fraction, trailing text). Huge
// values saturate near 10^15 ms; the caller bounds what it waits.
std::optional<long long> ParseRetryAfterMs(const std::string& value, const std::string& date, std::time_t now);

// The time an HTTP date names; -1 when the text is not one.
std::time_t ParseHttpDate(const std::string& text);

// What a kept validator may be: a strong entity tag or an HTTP date, in
// printable ASCII, at most this long. Anything else is no validator.
inline constexpr std::size_t kMaxValidator = 200;
bool UsableValidator(const std::string& value);

}  // namespace kilnar
