/*
 * Checks and prints key sets (public keys, a signing threshold and an optional timestamp key),
 * reads signature files, and follows signed moves from one set to the next. Starting from a
 * trusted set, FollowKeySets reads the keyset lines (ParseKeySetMoves). It takes each move whose
 * one statement is signed by enough keys of both the old and the new set, and walks only to sets
 * not reached before. KeySetId, a hash of the sorted text form, names each set, so the order in
 * which keys are listed never changes which set a move names. KeysThatSigned and ParseSignatures
 * serve the snapshot side, collecting which keys of a set signed a text.
 */
#include "update/key_set.h"

#include <algorithm>

#include "crypto/base64.h"
#include "crypto/digest.h"
#include "crypto/signature.h"
#include "update/snapshot.h"

namespace kilnar {

// Compares key texts exactly, so a key written in another base64 form is not found here, unlike
// the byte comparison in Valid below.
bool KeySet::Contains(std::string_view key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

bool KeySet::Valid() const {
  // Bounds first: 1 to kMaxSetKeys keys and a threshold between 1 and the key count, e.g. three
  // keys allow thresholds 1, 2 or 3.
  if (keys.empty() || static_cast<int>(keys.size()) > kMaxSetKeys) return false;
  if (threshold < 1 || threshold > static_cast<int>(keys.size())) return false;
  // Distinct by their bytes: base64 has more than one text for some keys
  // (white space, unused trailing bits), and one key named twice would let
  // one signature count twice.
  std::vector<std::string> raw;
  for (const std::string& key : keys) {
    if (!IsPublicKey(key)) return false;
    auto bytes = Base64Decode(key);
    if (!bytes || std::find(raw.begin(), raw.end(), *bytes) != raw.end()) return false;
    raw.push_back(std::move(*bytes));
  }
  return timestampKey.empty() || IsPublicKey(timestampKey);
}

std::optional<KeySet> ParseKeySetSpec(std::string_view spec) {
  KeySet set;
  const std::size_t colon = spec.find(':');
  // Without a colon the spec is one bare key and the set keeps KeySet's default threshold.
  if (colon == std::string_view::npos) {
    if (spec.find(',') != std::string_view::npos) return std::nullopt;  // a list says its threshold
    set.keys = {std::string(spec)};
  } else {
    const std::string_view k = spec.substr(0, colon);
    // One or two digits with no leading zero, so 1 to 99: "2:A,B" gives 2, while "02:A,B" and
    // "100:A,B" are refused.
    if (k.empty() || k.size() > 2 || k[0] == '0') return std::nullopt;
    set.threshold = 0;
    for (char c : k) {
      if (c < '0' || c > '9') return std::nullopt;
      set.threshold = set.threshold * 10 + (c - '0');
    }
    std::string_view rest = spec.substr(colon + 1);
    // The `<=` makes a trailing or doubled comma yield an empty key for Valid to judge; the count
    // check stops an over-long list before all of it is split.
    for (std::size_t at = 0; at <= rest.size();) {
      std::size_t comma = rest.find(',', at);
      if (comma == std::string_view::npos) comma = rest.size();
      set.keys.emplace_back(rest.substr(at, comma - at));
      at = comma + 1;
      if (static_cast<int>(set.keys.size()) > kMaxSetKeys) return std::nullopt;
    }
  }
  if (!set.Valid()) return std::nullopt;
  return set;
}

bool IsKeySetSpec(std::string_view spec) { return ParseKeySetSpec(spec).has_value(); }

std::string KeySetSpec(const KeySet& set) {
  // A 1-of-1 set prints as its bare key, the form ParseKeySetSpec reads without a colon; others
  // print as threshold, colon and keys in their given order.
  if (set.keys.size() == 1 && set.threshold == 1) return set.keys[0];
  std::string out = std::to_string(set.threshold) + ":";
  for (std::size_t i = 0; i < set.keys.size(); ++i) out += (i > 0 ? "," : "") + set.keys[i];
  return out;
}

std::string KeySetId(const KeySet& set) {
  // The keys in sorted order: a set is the same set however its keys are
  // listed, so a move written with "2:B,A,C" leaves the deployment "2:A,B,C".
  KeySet sorted = set;
  std::sort(sorted.keys.begin(), sorted.keys.end());
  // Example: keys B,A,C with threshold 2 and no timestamp key hash the text "2:A,B,C -"; the
  // timestamp key is part of the identity, so changing only it gives a new id.
  return Sha256Hex(KeySetSpec(sorted) + " " + (set.timestampKey.empty() ? std::string("-") : set.timestampKey));
}

std::vector<std::string> KeysThatSigned(const KeySet& set, std::string_view snapshotText,
                                        std::string_view bareSignature, const std::vector<KeySignature>& signatures) {
  std::vector<std::string> signers;
  auto count = [&](const std::string& key) {
    if (std::find(signers.begin(), signers.end(), key) == signers.end()) signers.push_back(key);
  };
  // A bare signature names no key, so it is tried against every key of the set; a listed signature
  // counts only for a key in the set, and count() keeps each signer once even when both forms
  // verify.
  if (!bareSignature.empty())
    for (const std::string& key : set.keys)
      if (SnapshotSignatureHolds(key, snapshotText, bareSignature)) count(key);
  for (const KeySignature& s : signatures)
    if (set.Contains(s.key) && SnapshotSignatureHolds(s.key, snapshotText, s.signature)) count(s.key);
  return signers;
}

}  // namespace kilnar

namespace kilnar {
namespace {

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A record a later publisher may add: a keyword of lower-case letters,
// digits and '-', as the snapshot's.
bool IsLaterRecord(std::string_view word) {
  if (word.empty() || word.size() > 32 || word[0] < 'a' || word[0] > 'z') return false;
  for (const char c : word)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

// Base64 of the 64 bytes of an Ed25519 signature, nothing around it.
bool IsSignatureText(std::string_view s) {
  // 88 characters is the padded base64 length of 64 bytes (22 groups of 4); the decode then
  // confirms the byte count.
  if (s.size() != 88) return false;
  const auto raw = Base64Decode(s);
  return raw && raw->size() == 64;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  // Splits at every single space, so two spaces in a row give an empty field and an empty line
  // gives one empty field; the result is never empty, so fields[0] always exists.
  for (std::size_t f = 0; f <= line.size();) {
    std::size_t space = line.find(' ', f);
    if (space == std::string_view::npos) space = line.size();
    fields.push_back(line.substr(f, space - f));
    f = space + 1;
  }
  return fields;
}

std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= s.size();) {
    std::size_t comma = s.find(',', at);
    if (comma == std::string_view::npos) comma = s.size();
    out.emplace_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// The distinct keys of `set` with a signature among `signatures` over
// `statement`; each signature is tried against each key.
std::size_t DistinctSigners(const KeySet& set, const std::string& statement, const std::vector<std::string>& signatures) {
  std::size_t n = 0;
  for (const std::string& key : set.keys)
    for (const std::string& s : signatures)
      if (VerifySignature(key, statement, s)) {
        ++n;
        break;
      }
  return n;
}

}  // namespace

SignaturesParse ParseSignatures(std::string_view text) {
  SignaturesParse p;
  std::vector<KeySignature> out;
  auto fail = [&p](std::string why, int line) {
    p.error = std::move(why);
    p.line = line;
    return p;
  };
  // With a final line end required, every line, the last included, ends at a found '\n', so lf
  // below is never npos.
  if (text.empty() || text.back() != '\n') return fail("the text does not end in a line end", 0);
  int lineNo = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lf = text.find('\n', at);
    const std::string_view line = text.substr(at, lf - at);
    at = lf + 1;
    ++lineNo;
    if (std::any_of(line.begin(), line.end(), IsControl)) return fail("a control character", lineNo);
    if (lineNo == 1) {
      if (line != kSignaturesHeader) return fail("the first line is not \"" + std::string(kSignaturesHeader) + "\"", 1);
      continue;
    }
    const auto fields = Fields(line);
    // Unknown lower-case keywords are skipped so that texts with later record kinds still parse;
    // anything else, an empty line included, is an error.
    if (fields[0] != "sig") {
      if (IsLaterRecord(fields[0])) continue;  // a later publisher's record
      return fail("a line is \"sig KEY SIGNATURE\"", lineNo);
    }
    if (fields.size() != 3 || !IsPublicKey(std::string(fields[1])) || !IsSignatureText(fields[2]))
      return fail("a line is \"sig KEY SIGNATURE\", a public key and a 64-byte signature in base64", lineNo);
    // A key listed twice fails outright rather than being dropped, and the cap equals the most
    // keys a set may hold.
    for (const KeySignature& s : out)
      if (s.key == fields[1]) return fail("a key signs twice", lineNo);
    if (static_cast<int>(out.size()) == kMaxSetKeys)
      return fail("more than " + std::to_string(kMaxSetKeys) + " signatures", lineNo);
    out.push_back({std::string(fields[1]), std::string(fields[2])});
  }
  p.signatures = std::move(out);
  return p;
}

// Writes the form ParseSignatures reads back: the header, then one sig line per entry in the given
// order.
std::string SerialiseSignatures(const std::vector<KeySignature>& signatures) {
  std::string out(kSignaturesHeader);
  out += '\n';
  for (const KeySignature& s : signatures) out += "sig " + s.key + " " + s.signature + "\n";
  return out;
}

// The text a move is signed over: the domain prefix, the old set's id, then the new set's
// threshold, its keys in listed order (not sorted as in KeySetId) and its timestamp key or "-",
// ending in a line end.
std::string KeySetStatement(const std::string& fromId, const KeySet& to) {
  std::string statement(kKeySetDomain);
  statement += fromId + " " + std::to_string(to.threshold) + " ";
  for (std::size_t i = 0; i < to.keys.size(); ++i) statement += (i > 0 ? "," : "") + to.keys[i];
  statement += " " + (to.timestampKey.empty() ? std::string("-") : to.timestampKey) + "\n";
  return statement;
}

std::vector<KeySetMove> ParseKeySetMoves(std::string_view chainText) {
  std::vector<KeySetMove> moves;
  int lineNo = 0;
  for (std::size_t at = 0; at < chainText.size();) {
    std::size_t lf = chainText.find('\n', at);
    if (lf == std::string_view::npos) lf = chainText.size();
    const std::string_view line = chainText.substr(at, lf - at);
    at = lf + 1;
    ++lineNo;
    // Unlike ParseSignatures, a line that is not a well-formed keyset line is skipped, not
    // reported, and a last line without '\n' is still read.
    if (std::any_of(line.begin(), line.end(), IsControl)) continue;
    const auto fields = Fields(line);
    // Six fields: "keyset", the old set's id as 64 lower-case hex digits, the threshold, the
    // comma-separated keys, the timestamp key or "-", and the comma-separated signatures.
    if (fields.size() != 6 || fields[0] != "keyset" || fields[1].size() != 64) continue;
    const std::string_view k = fields[2];
    if (k.empty() || k.size() > 2 || k[0] == '0' || !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    KeySetMove move;
    move.fromId = std::string(fields[1]);
    if (!std::all_of(move.fromId.begin(), move.fromId.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      continue;
    move.to.threshold = std::stoi(std::string(k));
    move.to.keys = SplitCommas(fields[3]);
    move.to.timestampKey = fields[4] == "-" ? std::string() : std::string(fields[4]);
    // An empty fifth field would otherwise read as "no timestamp key"; only "-" may say that.
    if (fields[4].empty() || !move.to.Valid()) continue;
    move.signatures = SplitCommas(fields[5]);
    // Up to twice kMaxSetKeys signatures, enough for every key of the old set and of the new set
    // to sign once.
    if (move.signatures.size() > 2 * static_cast<std::size_t>(kMaxSetKeys) ||
        !std::all_of(move.signatures.begin(), move.signatures.end(), [](const std::string& s) { return IsSignatureText(s); }))
      continue;
    move.line = lineNo;
    moves.push_back(std::move(move));
  }
  return moves;
}

bool KeySetMoveHolds(const KeySet& from, const KeySetMove& move) {
  // The move must name this exact set by id; e.g. moving from 2-of-3 to 3-of-5 then needs 2
  // signers among the old keys and 3 among the new, all over the same statement.
  if (move.fromId != KeySetId(from)) return false;
  const std::string statement = KeySetStatement(move.fromId, move.to);
  return DistinctSigners(from, statement, move.signatures) >= static_cast<std::size_t>(from.threshold) &&
         DistinctSigners(move.to, statement, move.signatures) >= static_cast<std::size_t>(move.to.threshold);
}

std::vector<KeySet> FollowKeySets(std::string_view chainText, const KeySet& trusted) {
  const std::vector<KeySetMove> moves = ParseKeySetMoves(chainText);
  std::vector<KeySet> reached;
  // The trusted set counts as seen from the start, so a move back to it is never taken.
  std::vector<std::string> seen{KeySetId(trusted)};
  KeySet now = trusted;
  // Each step reaches a set not reached before, so the walk ends after at
  // most one step a line, whatever loops the lines make.
  for (bool moved = true; moved;) {
    moved = false;
    // Scans from the first line again after each step and takes the first move that holds, so when
    // several lead on from one set, their order in the text decides.
    for (const KeySetMove& m : moves) {
      if (!KeySetMoveHolds(now, m)) continue;
      const std::string id = KeySetId(m.to);
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      reached.push_back(m.to);
      now = m.to;
      moved = true;
      break;
    }
  }
  // The sets in the order reached, without `trusted` itself; empty when no move holds.
  return reached;
}

}  // namespace kilnar
