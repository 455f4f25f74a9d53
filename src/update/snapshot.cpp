#include "update/snapshot.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "crypto/digest.h"
#include "crypto/signature.h"

namespace kilnar {
namespace {

// What a record a later publisher may add looks like: a keyword of
// lower-case letters, digits and '-'.
bool IsLaterRecord(std::string_view word) {
  if (word.empty() || word.size() > 32 || word[0] < 'a' || word[0] > 'z') return false;
  for (const char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool IsDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A text the format can carry: not empty, no control character (the line
// end among them).
bool IsWritableText(std::string_view s) {
  return !s.empty() && std::none_of(s.begin(), s.end(), IsControl);
}


// Plain decimal digits, no sign, no leading zero but for 0 itself.
template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty() || s.size() > 20 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

long long PieceCount(long long size) { return (size + kSnapshotPieceSize - 1) / kSnapshotPieceSize; }

}  // namespace

bool IsSnapshotName(std::string_view s) {
  return IsWritableText(s) && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos;
}

bool IsMirrorUrl(std::string_view s) {
  return IsWritableText(s) && s.find(' ') == std::string_view::npos && s.back() == '/' &&
         (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0);
}

const SnapshotFile* Snapshot::Find(std::string_view serverName) const {
  for (const auto& f : files)
    if (f.name == serverName) return &f;
  return nullptr;
}

SnapshotParse ParseSnapshot(std::string_view text) {
  SnapshotParse result;
  Snapshot s;
  int lineNo = 0;
  bool haveSerial = false, haveExpires = false, haveSuccessor = false;
  int signingTimeLine = 0;  // where the signing time's record stands; 0: none yet
  auto fail = [&](const std::string& why) {
    result.error = why;
    result.line = lineNo;
    return result;
  };
  // Checks the piece count of the last file once its pieces are all read.
  auto closeFile = [&]() -> bool {
    if (s.files.empty()) return true;
    const SnapshotFile& f = s.files.back();
    return f.pieces.empty() || static_cast<long long>(f.pieces.size()) == PieceCount(f.size);
  };
  if (text.empty() || text.back() != '\n') return fail("the text does not end in a line end");
  // No record of any kind, known or not, holds a control character: a CR
  // (a line end of another system) or a NUL makes the text malformed.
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
      if (line != kSnapshotHeader) return fail("not a snapshot of this format");
      continue;
    }
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (word != "piece" && !closeFile()) {
      lineNo = s.files.back().line;
      return fail("the pieces do not fit the file's size");
    }
    if (word == "serial") {
      if (haveSerial) return fail("a second serial");
      if (!ParseNumber(rest, s.serial)) return fail("the serial is no number");
      haveSerial = true;
    } else if (word == "expires") {
      long long when = 0;
      if (haveExpires) return fail("a second expiry");
      if (!ParseNumber(rest, when)) return fail("the expiry is no number");
      s.expires = when;
      haveExpires = true;
    } else if (word == "successor-key") {
      if (haveSuccessor) return fail("a second successor key");
      if (!IsPublicKey(std::string(rest)) || rest.find(' ') != std::string_view::npos)
        return fail("the successor key is no public key");
      s.successorKey = std::string(rest);
      haveSuccessor = true;
    } else if (word == "mirror") {
      if (!IsMirrorUrl(rest)) return fail("a mirror must be an http or https URL ending in '/'");
      s.mirrors.emplace_back(rest);
    } else if (word == "file") {
      const std::size_t shaAt = rest.rfind(' ');
      const std::size_t sizeAt =
          shaAt == std::string_view::npos || shaAt == 0 ? std::string_view::npos : rest.rfind(' ', shaAt - 1);
      if (sizeAt == std::string_view::npos) return fail("a file record is \"file NAME SIZE SHA256\"");
      SnapshotFile f;
      f.name = std::string(rest.substr(0, sizeAt));
      f.line = lineNo;
      const std::string_view size = rest.substr(sizeAt + 1, shaAt - sizeAt - 1);
      const std::string_view sha = rest.substr(shaAt + 1);
      if (!IsSnapshotName(f.name)) return fail("a file name must be a plain name in the channel folder");
      if (!ParseNumber(size, f.size)) return fail("the size of " + f.name + " is no number");
      if (!IsDigest(sha)) return fail("the SHA-256 of " + f.name + " is not 64 lower-case hex digits");
      if (f.name == kSigningTimeName) {
        // The signing time, in the one record form every earlier launcher
        // takes (see the header): never a file, so never in `files`.
        if (signingTimeLine != 0) return fail("a second signing time");
        if (sha != kSigningTimeDigest) return fail("the signing time's digest field must be 64 zeros");
        s.signedAt = f.size;
        signingTimeLine = lineNo;
        continue;
      }
      if (s.Find(f.name) != nullptr) return fail(f.name + " is listed twice");
      f.sha256 = std::string(sha);
      s.files.push_back(std::move(f));
    } else if (word == "unpacked") {
      // One for the file on the line before: never after its pieces or for
      // a file further up, so that each file has at most one.
      if (s.files.empty() || s.files.back().line != lineNo - 1)
        return fail("an unpacked size that does not follow its file line");
      SnapshotFile& f = s.files.back();
      if (!ParseNumber(rest, f.unpacked)) return fail("the unpacked size of " + f.name + " is no number");
    } else if (word == "piece") {
      if (s.files.empty()) return fail("a piece before any file");
      if (signingTimeLine == lineNo - 1 || s.files.back().line < signingTimeLine)
        return fail("a piece after the signing time");
      if (!IsDigest(rest)) return fail("a piece's SHA-256 is not 64 lower-case hex digits");
      SnapshotFile& f = s.files.back();
      if (static_cast<long long>(f.pieces.size()) >= PieceCount(f.size))
        return fail("more pieces than the size of " + f.name + " holds");
      f.pieces.emplace_back(rest);
    } else if (IsLaterRecord(word)) {
      // A record of a later publisher, signed with the rest: this launcher
      // has no use for it.
    } else {
      return fail("unknown record \"" + std::string(word) + "\"");
    }
  }
  if (!closeFile()) {
    lineNo = s.files.back().line;
    return fail("the pieces do not fit the file's size");
  }
  lineNo = 0;
  if (!haveSerial) return fail("no serial");
  result.snapshot = std::move(s);
  return result;
}

std::optional<std::string> SerialiseSnapshot(const Snapshot& s) {
  std::string out(kSnapshotHeader);
  out += "\nserial " + std::to_string(s.serial) + "\n";
  if (s.expires) {
    if (*s.expires < 0) return std::nullopt;
    out += "expires " + std::to_string(*s.expires) + "\n";
  }
  if (!s.successorKey.empty()) {
    if (!IsPublicKey(s.successorKey)) return std::nullopt;
    out += "successor-key " + s.successorKey + "\n";
  }
  for (const auto& m : s.mirrors) {
    if (!IsMirrorUrl(m)) return std::nullopt;
    out += "mirror " + m + "\n";
  }
  if (s.signedAt) {
    if (*s.signedAt < 0) return std::nullopt;
    out += "file " + std::string(kSigningTimeName) + " " + std::to_string(*s.signedAt) + " " +
           std::string(kSigningTimeDigest) + "\n";
  }
  for (const auto& f : s.files) {
    if (f.name == kSigningTimeName) return std::nullopt;
    if (!IsSnapshotName(f.name) || f.size < 0 || f.unpacked < -1 || !IsDigest(f.sha256)) return std::nullopt;
    if (!f.pieces.empty() && static_cast<long long>(f.pieces.size()) != PieceCount(f.size)) return std::nullopt;
    out += "file " + f.name + " " + std::to_string(f.size) + " " + f.sha256 + "\n";
    if (f.unpacked >= 0) out += "unpacked " + std::to_string(f.unpacked) + "\n";
    for (const auto& p : f.pieces) {
      if (!IsDigest(p)) return std::nullopt;
      out += "piece " + p + "\n";
    }
  }
  return out;
}

std::vector<std::string> PieceHashes(std::string_view bytes) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += kSnapshotPieceSize)
    pieces.push_back(Sha256Hex(bytes.substr(at, kSnapshotPieceSize)));
  return pieces;
}

std::string SnapshotSigningBytes(std::string_view snapshotText) {
  std::string bytes(kSnapshotDomain);
  bytes += snapshotText;
  return bytes;
}

std::optional<std::string> SignSnapshot(const std::string& privatePem, std::string_view snapshotText) {
  return SignStatement(privatePem, SnapshotSigningBytes(snapshotText));
}

bool SnapshotSignatureHolds(const std::string& publicKeyBase64, std::string_view snapshotText,
                            std::string_view signatureBase64) {
  return VerifySignature(publicKeyBase64, SnapshotSigningBytes(snapshotText), signatureBase64);
}

std::optional<std::string> HandoverLine(const std::string& oldPrivatePem, const std::string& nextKey) {
  const auto from = PublicKeyOf(oldPrivatePem);
  if (!from || !IsPublicKey(nextKey)) return std::nullopt;
  std::string statement(kHandoverDomain);
  statement += *from + " " + nextKey + "\n";
  const auto signature = SignStatement(oldPrivatePem, statement);
  if (!signature) return std::nullopt;
  return "handover " + *from + " " + nextKey + " " + *signature + "\n";
}

KeyChainParse ParseKeyChain(std::string_view text) {
  KeyChainParse chain;
  int lineNo = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view line = text.substr(at, lf - at);
    at = lf + 1;
    ++lineNo;
    std::vector<std::string> fields;
    for (std::size_t f = 0; f <= line.size();) {
      std::size_t space = line.find(' ', f);
      if (space == std::string_view::npos) space = line.size();
      fields.emplace_back(line.substr(f, space - f));
      f = space + 1;
    }
    if (fields.size() != 4 || fields[0] != "handover" || !IsPublicKey(fields[1]) || !IsPublicKey(fields[2])) {
      chain.problems.emplace_back(lineNo, "a line is \"handover OLD_KEY NEW_KEY SIGNATURE\"");
      continue;
    }
    std::string statement(kHandoverDomain);
    statement += fields[1] + " " + fields[2] + "\n";
    if (!VerifySignature(fields[1], statement, fields[3])) {
      chain.problems.emplace_back(lineNo, "the handover is not signed by the old key");
      continue;
    }
    chain.handovers.push_back({fields[1], fields[2], lineNo});
  }
  return chain;
}

std::vector<std::string> FollowKeyChain(std::string_view text, const std::string& trusted) {
  const KeyChainParse chain = ParseKeyChain(text);
  std::vector<std::string> reached;
  std::string now = trusted;
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& h : chain.handovers) {
      if (h.from != now || h.to == trusted || std::find(reached.begin(), reached.end(), h.to) != reached.end())
        continue;
      reached.push_back(h.to);
      now = h.to;
      moved = true;
      break;
    }
  }
  return reached;
}

SnapshotAcceptance AcceptSnapshot(std::string_view text, std::string_view bareSignature, const SnapshotTrust& trust,
                                  long long now, std::string_view keyChain,
                                  const std::vector<KeySignature>& signatures) {
  SnapshotAcceptance a;
  const std::size_t signers = KeysThatSigned(trust.keys, text, bareSignature, signatures).size();
  if (signers < static_cast<std::size_t>(trust.keys.threshold)) {
    if (trust.keys.keys.size() == 1) {
      const auto reached = FollowKeyChain(keyChain, trust.keys.keys[0]);
      for (auto key = reached.rbegin(); key != reached.rend(); ++key)
        if (SnapshotSignatureHolds(*key, text, bareSignature)) {
          SnapshotTrust handedOver = trust;
          handedOver.keys = KeySet({*key}, 1, trust.keys.timestampKey);
          return AcceptSnapshot(text, bareSignature, handedOver, now);
        }
    }
    a.verdict = SnapshotVerdict::BadSignature;
    a.reason = trust.keys.threshold == 1 && trust.keys.keys.size() == 1
                   ? "the snapshot's signature does not hold for the trusted key (tampered, or signed by another key)"
                   : "the snapshot carries " + std::to_string(signers) + " signature(s) that hold, by distinct keys of the trusted set; " +
                         std::to_string(trust.keys.threshold) + " are needed";
    return a;
  }
  SnapshotParse parsed = ParseSnapshot(text);
  if (!parsed.snapshot) {
    a.verdict = SnapshotVerdict::Malformed;
    a.reason = "the snapshot is malformed: " + parsed.error +
               (parsed.line > 0 ? " (line " + std::to_string(parsed.line) + ")" : "");
    return a;
  }
  const Snapshot& s = *parsed.snapshot;
  if (s.serial < trust.serial) {
    a.verdict = SnapshotVerdict::LowerSerial;
    a.reason = "the snapshot's serial " + std::to_string(s.serial) + " is lower than " + std::to_string(trust.serial) +
               ", accepted before: an older state of the server";
    return a;
  }
  // Its own signing time is signed evidence of the time too: no clock set
  // back makes a snapshot look younger than the moment it was signed.
  const long long judged = JudgedTime(now, std::max(trust.floor, s.signedAt.value_or(0)));
  if (s.expires && judged >= *s.expires) {
    a.verdict = SnapshotVerdict::Expired;
    a.reason = "the snapshot expired at " + std::to_string(*s.expires) + " (Unix time; now " + std::to_string(now) +
               (judged != now ? ", judged at the clock floor " + std::to_string(judged) +
                                    ": the clock is earlier than a signing time already seen"
                              : std::string()) +
               ")";
    return a;
  }
  a.verdict = SnapshotVerdict::Accepted;
  a.trust = trust;
  a.trust.serial = s.serial;
  // A successor key is the hand-over of one key to the next. A set moves
  // only along keyset lines, which its own threshold and the next set's must
  // sign: k keys naming one successor would drop the second condition.
  if (!s.successorKey.empty() && trust.keys.keys.size() == 1)
    a.trust.keys = KeySet({s.successorKey}, 1, trust.keys.timestampKey);
  // Each snapshot raises the floor once, when it is first taken: met again
  // (the same serial, pass after pass), a signing time far ahead must not
  // lift the floor a lead further each time, past the clock, until honest
  // snapshots look expired.
  a.trust.floor = s.serial > trust.serial ? RaisedFloor(trust.floor, s.signedAt, now) : trust.floor;
  a.snapshot = std::move(parsed.snapshot);
  return a;
}

long long JudgedTime(long long clockNow, long long floor) { return clockNow < floor ? floor : clockNow; }

long long RaisedFloor(long long floor, std::optional<long long> signedAt, long long clockNow) {
  if (!signedAt) return floor;
  const long long judged = JudgedTime(clockNow, floor);
  const long long bound = judged > LLONG_MAX - kSigningTimeLeadSeconds ? LLONG_MAX : judged + kSigningTimeLeadSeconds;
  return std::max(floor, std::min(*signedAt, bound));
}

bool SnapshotFileHolds(const SnapshotFile& entry, std::string_view bytes) {
  return static_cast<long long>(bytes.size()) == entry.size && Sha256Hex(bytes) == entry.sha256;
}

}  // namespace kilnar
