/*
 * Reads, writes, signs and judges timestamps. SigningBytes puts kTimestampDomain before the text
 * for both signing and verifying. AcceptTimestamp runs its checks in a fixed order (signature over
 * the raw bytes, then form, serial and expiry) and reports the serial and clock floor to keep.
 * TimestampRefusesSnapshot then ties an accepted timestamp to one snapshot text by its size and
 * SHA-256. The caller supplies the time.
 */
#include "update/timestamp.h"

#include <algorithm>
#include <charconv>

#include "crypto/digest.h"
#include "crypto/signature.h"
#include "update/snapshot.h"

namespace kilnar {
namespace {

// What a record a later publisher may add looks like (as in the snapshot).
bool IsLaterRecord(std::string_view word) {
  // A keyword of 1 to 32 characters that starts with a lower-case letter, then only lower-case
  // letters, digits or '-'; any other word is an unknown record and fails the parse.
  if (word.empty() || word.size() > 32 || word[0] < 'a' || word[0] > 'z') return false;
  for (const char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool IsDigest(std::string_view s) {
  // Exactly 64 lower-case hex digits; upper-case digits are refused rather than folded.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Bytes below 0x20 and DEL; '\n' also falls in this range, so the caller tests for it first.
bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// Plain decimal digits, no sign, no leading zero but for 0 itself.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  // Leading zeros are refused, so "017" fails while "17" and "0" pass; a value past T's range
  // fails the from_chars check below.
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// The domain line goes before the text, so a signature over these bytes does not verify as one
// over the bare timestamp text, nor the other way round.
std::string SigningBytes(std::string_view text) {
  std::string bytes(kTimestampDomain);
  bytes += text;
  return bytes;
}

}  // namespace

TimestampParse ParseTimestamp(std::string_view text) {
  TimestampParse result;
  Timestamp t;
  int lineNo = 0;
  bool haveSerial = false, haveExpires = false, haveSignedAt = false, haveSnapshot = false;
  auto fail = [&](const std::string& why) {
    result.error = why;
    result.line = lineNo;
    return result;
  };
  // With a final '\n' required, every find('\n') in the second loop finds one, so lf is never npos
  // there.
  if (text.empty() || text.back() != '\n') return fail("the text does not end in a line end");
  // A first pass over all bytes, so a stray control character is reported with its line before any
  // record is read; lines count from 1.
  for (std::size_t at = 0, line = 1; at < text.size(); ++at) {
    if (text[at] == '\n') {
      ++line;
    } else if (IsControl(text[at])) {
      lineNo = static_cast<int>(line);
      return fail(text[at] == '\r' ? "a carriage return (CRLF line ends?)" : "a control character");
    }
  }
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t lf = text.find('\n', at);
    const std::string_view line = text.substr(at, lf - at);
    at = lf + 1;
    ++lineNo;
    if (lineNo == 1) {
      if (line != kTimestampHeader) return fail("not a timestamp of this format");
      continue;
    }
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    // A line with no space gives an empty rest, which ParseNumber refuses.
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word == "serial") {
      // Each known record may appear once; a second one is an error, not an override.
      if (haveSerial) return fail("a second serial");
      if (!ParseNumber(rest, t.serial)) return fail("the serial is no number");
      haveSerial = true;
    } else if (word == "expires") {
      if (haveExpires) return fail("a second expiry");
      if (!ParseNumber(rest, t.expires)) return fail("the expiry is no number");
      haveExpires = true;
    } else if (word == "signed-at") {
      if (haveSignedAt) return fail("a second signing time");
      if (!ParseNumber(rest, t.signedAt)) return fail("the signing time is no number");
      haveSignedAt = true;
    } else if (word == "snapshot") {
      if (haveSnapshot) return fail("a second snapshot record");
      const std::size_t sep = rest.find(' ');
      // The size and the digest are split at the first space; any further space ends up inside the
      // digest part and fails IsDigest.
      if (sep == std::string_view::npos) return fail("a snapshot record is \"snapshot SIZE SHA256\"");
      if (!ParseNumber(rest.substr(0, sep), t.snapshotSize)) return fail("the snapshot's size is no number");
      if (!IsDigest(rest.substr(sep + 1))) return fail("the snapshot's SHA-256 is not 64 lower-case hex digits");
      t.snapshotSha256 = std::string(rest.substr(sep + 1));
      haveSnapshot = true;
    } else if (IsLaterRecord(word)) {
      // A later publisher's record, signed with the rest: no use here.
    } else {
      return fail("unknown record \"" + std::string(word) + "\"");
    }
  }
  lineNo = 0;
  if (!haveSerial) return fail("no serial");
  if (!haveExpires) return fail("no expiry: a timestamp must expire");
  if (!haveSignedAt) return fail("no signing time");
  if (!haveSnapshot) return fail("no snapshot record");
  result.timestamp = std::move(t);
  return result;
}

std::optional<std::string> SerialiseTimestamp(const Timestamp& t) {
  // Refuses values ParseTimestamp would not read back (negative numbers, a bad digest); the serial
  // is unsigned and needs no check.
  if (t.expires < 0 || t.signedAt < 0 || t.snapshotSize < 0 || !IsDigest(t.snapshotSha256)) return std::nullopt;
  std::string out(kTimestampHeader);
  out += "\nserial " + std::to_string(t.serial) + "\n";
  out += "expires " + std::to_string(t.expires) + "\n";
  out += "signed-at " + std::to_string(t.signedAt) + "\n";
  out += "snapshot " + std::to_string(t.snapshotSize) + " " + t.snapshotSha256 + "\n";
  return out;
}

std::optional<std::string> SignTimestamp(const std::string& privatePem, std::string_view timestampText) {
  return SignStatement(privatePem, SigningBytes(timestampText));
}

bool TimestampSignatureHolds(const std::string& publicKeyBase64, std::string_view timestampText,
                             std::string_view signatureBase64) {
  if (publicKeyBase64.empty()) return false;
  return VerifySignature(publicKeyBase64, SigningBytes(timestampText), signatureBase64);
}

TimestampAcceptance AcceptTimestamp(std::string_view text, std::string_view signatureBase64, const std::string& key,
                                    unsigned long long trustedSerial, long long floor, long long now) {
  TimestampAcceptance a;
  // The signature is checked over the exact received bytes before parsing, so the parser is only
  // reached for text the key signed.
  if (!TimestampSignatureHolds(key, text, signatureBase64)) {
    a.verdict = TimestampVerdict::BadSignature;
    a.reason = "the timestamp's signature does not hold for the timestamp key (tampered, or signed by another key)";
    return a;
  }
  TimestampParse parsed = ParseTimestamp(text);
  if (!parsed.timestamp) {
    a.verdict = TimestampVerdict::Malformed;
    a.reason = "the timestamp is malformed: " + parsed.error +
               (parsed.line > 0 ? " (line " + std::to_string(parsed.line) + ")" : "");
    return a;
  }
  const Timestamp& t = *parsed.timestamp;
  // An equal serial passes, so the same timestamp fetched again is taken; only a lower one is
  // refused.
  if (t.serial < trustedSerial) {
    a.verdict = TimestampVerdict::LowerSerial;
    a.reason = "the timestamp's serial " + std::to_string(t.serial) + " is lower than " +
               std::to_string(trustedSerial) + ", accepted before: an older state of the server";
    return a;
  }
  // Its own signing time is signed evidence of the time: no clock set back
  // makes it look younger than the moment it was signed.
  const long long judged = JudgedTime(now, std::max(floor, t.signedAt));
  // Expiry is exclusive: a judged time equal to `expires` already counts as expired.
  if (judged >= t.expires) {
    a.verdict = TimestampVerdict::Expired;
    a.reason = "the timestamp expired at " + std::to_string(t.expires) + " (Unix time; now " + std::to_string(now) +
               (judged != now ? ", judged at the clock floor " + std::to_string(judged) +
                                    ": the clock is earlier than a signing time already seen"
                              : std::string()) +
               "): the server has not renewed it, or shows an old state";
    return a;
  }
  a.verdict = TimestampVerdict::Accepted;
  a.serial = t.serial;
  // Raised once per timestamp, when first taken, as for the snapshot.
  // Bounded by the clock, not by the floor: the timestamp key is online,
  // and one stolen could otherwise lift the floor an hour further with each
  // serial it signs, until the studio's own timestamps look expired long
  // after the key is replaced.
  a.floor = t.serial > trustedSerial ? std::max(floor, RaisedFloor(0, t.signedAt, now)) : floor;
  a.timestamp = std::move(parsed.timestamp);
  return a;
}

std::optional<std::string> TimestampRefusesSnapshot(const Timestamp& t, std::string_view snapshotText) {
  // The cheap size comparison comes first; the SHA-256 is computed only when the sizes agree.
  if (static_cast<long long>(snapshotText.size()) != t.snapshotSize)
    return "the snapshot is not the one the timestamp names (" + std::to_string(snapshotText.size()) +
           " bytes, the timestamp names " + std::to_string(t.snapshotSize) + ")";
  if (Sha256Hex(snapshotText) != t.snapshotSha256)
    return std::string("the snapshot is not the one the timestamp names (its SHA-256 differs)");
  return std::nullopt;
}

}  // namespace kilnar
