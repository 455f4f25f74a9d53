/*
 * Reads HTTP header lines into an HttpAnswer one at a time and derives from it the encoding check,
 * an If-Range validator and a Retry-After delay. Dates go through libcurl's curl_getdate, which
 * yields -1 for unreadable text, so every date check tests for a negative result. A status line
 * resets the struct, so only the last answer of a redirect chain remains.
 */
#include "net/http_answer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace kilnar {
namespace {

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool HttpAnswer::Encoded() const {
  // Every coding listed counts, in whichever header line it came: one that
  // is not "identity" makes the body something other than the file's bytes.
  std::size_t from = 0;
  // Looping while from <= size still visits the empty token after a trailing comma, which is
  // skipped. For example, "identity, gzip" yields "identity" and then "gzip", and returns true.
  while (from <= contentEncoding.size()) {
    std::size_t comma = contentEncoding.find(',', from);
    if (comma == std::string::npos) comma = contentEncoding.size();
    std::string token = contentEncoding.substr(from, comma - from);
    token.erase(0, token.find_first_not_of(" \t"));
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
    if (!token.empty() && token != "identity") return true;
    from = comma + 1;
  }
  return false;
}

std::time_t ParseHttpDate(const std::string& text) { return curl_getdate(text.c_str(), nullptr); }

bool UsableValidator(const std::string& value) {
  if (value.empty() || value.size() > kMaxValidator) return false;
  for (const char c : value)
    if (c < 0x20 || c > 0x7E) return false;
  if (value.front() == '"') {
    // A strong entity tag: one quoted string, no quote inside.
    return value.size() >= 2 && value.back() == '"' && value.find('"', 1) == value.size() - 1;
  }
  // A weak tag is never sent with If-Range; anything else must be a date.
  return value.rfind("W/", 0) != 0 && ParseHttpDate(value) >= 0;
}

void HttpAnswer::TakeHeaderLine(std::string_view text) {
  const std::string line(text);
  if (line.rfind("HTTP/", 0) == 0) {
    *this = HttpAnswer();
    const auto space = line.find(' ');
    // The status is the number after the first space, so "HTTP/1.1 206 Partial Content" gives 206,
    // and a line with no space leaves 0.
    if (space != std::string::npos) status = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return;
  const std::string name = Lower(line.substr(0, colon));
  std::string value = line.substr(colon + 1);
  value.erase(0, value.find_first_not_of(" \t"));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (name == "content-encoding") {
    // Repeated lines combine into one list (as HTTP joins any repeated
    // field); keeping only the last would let "identity" hide a "gzip".
    if (!contentEncoding.empty()) contentEncoding += ", ";
    contentEncoding += Lower(value);
  } else if (name == "content-length") {
    char* end = nullptr;
    const long long v = std::strtoll(value.c_str(), &end, 10);
    // A value with no leading digits leaves end at the start and is ignored, as is a negative
    // number. contentLength then keeps its earlier value.
    if (end != value.c_str() && v >= 0) contentLength = v;
  } else if (name == "content-range") {
    long long a = -1, b = -1, total = -1;
    if (std::sscanf(value.c_str(), "bytes %lld-%lld/%lld", &a, &b, &total) == 3) {
      rangeStart = a;
      rangeEnd = b;
      rangeTotal = total;
    } else if (std::sscanf(value.c_str(), "bytes */%lld", &total) == 1) {
      rangeUnsatisfied = true;
      rangeTotal = total;
    }
  } else if (name == "etag") {
    etag = value;
  } else if (name == "last-modified") {
    lastModified = value;
  } else if (name == "date") {
    date = value;
  } else if (name == "retry-after") {
    retryAfter = value;
  }
}

std::string HttpAnswer::Validator() const {
  if (UsableValidator(etag) && etag.front() == '"') return etag;
  // Both headers are needed for the one-second test. For example, a Last-Modified of 10:00:05 with
  // a Date of 10:00:05 gives nothing, while a Date of 10:00:06 keeps it.
  if (!UsableValidator(lastModified) || lastModified.front() == '"' || date.empty()) return {};
  const std::time_t modified = ParseHttpDate(lastModified);
  const std::time_t now = ParseHttpDate(date);
  return modified >= 0 && now >= 0 && modified < now ? lastModified : std::string();
}

std::optional<long long> ParseRetryAfterMs(const std::string& value, const std::string& date, std::time_t now) {
  constexpr long long kSaturated = 1000000000000LL;  // seconds: far beyond any bound a caller uses
  if (value.empty() || value.size() > kMaxValidator) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(value.front()))) {
    long long seconds = 0;
    for (const char c : value) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      // Each digit step saturates at kSaturated, so no digit string can overflow, and "120" gives
      // 120000 ms.
      seconds = std::min(kSaturated, seconds * 10 + (c - '0'));
    }
    return seconds * 1000;
  }
  const std::time_t at = ParseHttpDate(value);
  if (at < 0) return std::nullopt;
  const std::time_t serverNow = date.empty() ? -1 : ParseHttpDate(date);
  const long long from = serverNow >= 0 ? serverNow : now;
  // For example, a date 90 s after the reference time gives 90000 ms, and a date before it clamps
  // to 0.
  const long long seconds = std::clamp<long long>(static_cast<long long>(at) - from, 0, kSaturated);
  return seconds * 1000;
}

std::optional<long long> HttpAnswer::RetryAfterMs(std::time_t now) const {
  // For any other status, a Retry-After header is ignored.
  if (status != 429 && status != 503) return std::nullopt;
  return ParseRetryAfterMs(retryAfter, date, now);
}

}  // namespace kilnar
