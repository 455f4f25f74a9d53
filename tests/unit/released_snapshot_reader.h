#pragma once
// The snapshot reader of the launchers released before records of later
// publishers were passed over, kept word for word (names aside) as they read:
// any record they do not know makes the snapshot malformed. What the current
// publisher writes must still read with it, or those players stop updating.

#include <charconv>
#include <string>
#include <string_view>

#include "crypto/signature.h"
#include "update/snapshot.h"

namespace kilnar::released {
namespace {

bool IsDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A name the format can carry: not empty, no control character (the line
// end among them). Spaces are allowed: the size and digest are the last two
// fields of a file record.
bool IsWritableName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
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

bool IsMirrorUrlAsReleased(std::string_view s) {
  return IsWritableName(s) && s.find(' ') == std::string_view::npos && s.back() == '/' &&
         (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0);
}


SnapshotParse ParseSnapshotAsReleased(std::string_view text) {
  SnapshotParse result;
  Snapshot s;
  int lineNo = 0;
  bool haveSerial = false, haveExpires = false, haveSuccessor = false;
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
      if (!IsMirrorUrlAsReleased(rest)) return fail("a mirror must be an http or https URL ending in '/'");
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
      if (!IsWritableName(f.name)) return fail("a file without a usable name");
      if (!ParseNumber(size, f.size)) return fail("the size of " + f.name + " is no number");
      if (!IsDigest(sha)) return fail("the SHA-256 of " + f.name + " is not 64 lower-case hex digits");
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
      if (!IsDigest(rest)) return fail("a piece's SHA-256 is not 64 lower-case hex digits");
      SnapshotFile& f = s.files.back();
      if (static_cast<long long>(f.pieces.size()) >= PieceCount(f.size))
        return fail("more pieces than the size of " + f.name + " holds");
      f.pieces.emplace_back(rest);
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

}  // namespace
}  // namespace kilnar::released
