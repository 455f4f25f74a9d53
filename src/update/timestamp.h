#pragma once
// The timestamp: a short text, signed often by an online key, that names the
// snapshot of the moment by its size and SHA-256. A launcher that holds a
// timestamp key fetches it before the snapshot, so a server (or a mirror, or
// the network between) that keeps showing an older, genuine folder is caught
// once the timestamp's expiry passes: hours, not the snapshot's days.
//
// Format ("Thaldris.timestamp"; every line ends in '\n', fields separated by
// one space, at most MetadataBytes(MetadataFile::Timestamp)):
//
//   kilnar-timestamp 1
//   serial 17                 grows with every timestamp
//   expires 1767225600        Unix seconds (UTC); void from then on
//   signed-at 1767139200      Unix seconds (UTC): when it was signed
//   snapshot SIZE SHA256      the snapshot it vouches for
//
// A record whose keyword this launcher does not know (lower-case letters,
// digits and '-') is passed over: a later publisher's, signed with the rest.
//
// "Thaldris.timestamp.sig" holds the timestamp key's base64 signature over
// "kilnar-timestamp-v1\n" followed by the exact bytes of the timestamp.
//
// Everything here is pure: no files, no network, no clock.

#include <optional>
#include <string>
#include <string_view>

namespace kilnar {

inline constexpr std::string_view kTimestampFile = "Thaldris.timestamp";
inline constexpr std::string_view kTimestampSignatureFile = "Thaldris.timestamp.sig";
inline constexpr std::string_view kTimestampHeader = "kilnar-timestamp 1";
inline constexpr std::string_view kTimestampDomain = "kilnar-timestamp-v1\n";

struct Timestamp {
  unsigned long long serial = 0;
  long long expires = 0;   // Unix seconds
  long long signedAt = 0;  // Unix seconds
  long long snapshotSize = 0;
  std::string snapshotSha256;  // 64 lower-case hex digits
};

struct TimestampParse {
  std::optional<Timestamp> timestamp;  // nothing when malformed
  std::string error;
  int line = 0;
};
TimestampParse ParseTimestamp(std::string_view text);
std::optional<std::string> SerialiseTimestamp(const Timestamp& timestamp);

std::optional<std::string> SignTimestamp(const std::string& privatePem, std::string_view timestampText);
bool TimestampSignatureHolds(const std::string& publicKeyBase64, std::string_view timestampText,
                             std::string_view signatureBase64);

enum class TimestampVerdict {
  Accepted,
  BadSignature,
  Malformed,
  LowerSerial,  // older than one accepted before
  Expired,
};

struct TimestampAcceptance {
  TimestampVerdict verdict = TimestampVerdict::Malformed;
  std::string reason;  // empty when accepted
  std::optional<Timestamp> timestamp;
  unsigned long long serial = 0;  // when accepted: what to remember
  long long floor = 0;            // when accepted: the clock floor to remember
};

// The launcher's rule, as AcceptSnapshot's: the signature by `key` over the
// exact bytes first, then the form; the same serial again is taken, a lower
// one is not; expiry judged at JudgedTime(now, max(floor, signedAt)); the
// floor raised (RaisedFloor) by a timestamp of a higher serial.
TimestampAcceptance AcceptTimestamp(std::string_view text, std::string_view signatureBase64, const std::string& key,
                                    unsigned long long trustedSerial, long long floor, long long now);

// Why `snapshotText` is not the snapshot the timestamp names, or nothing.
std::optional<std::string> TimestampRefusesSnapshot(const Timestamp& timestamp, std::string_view snapshotText);

}  // namespace kilnar
