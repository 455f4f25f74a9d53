// The studio's side of k-of-n signing: each key adds its own signature to
// the snapshot as it stands ("Thaldris.snapshot.sigs") and to a move to a
// new key set ("keyset" lines of "Thaldris.keys"), one machine after the
// other, without any of them seeing another's private key.

#include <algorithm>
#include <filesystem>

#include "crypto/signature.h"
#include "publish/publish.h"
#include "update/key_set.h"
#include "update/snapshot.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// Adds one key's signature either to the current snapshot's signature list or to a key-set move
// line in the key chain, and checks the chain's moves against their thresholds.
// AddSnapshotSignature keeps the listed signatures of other keys that still verify over the
// snapshot text, appends this key's own, and rewrites the list atomically. AddKeySetSignature
// signs the statement for a from-id and a target set, rebuilds the chain with the first matching
// move line taken out and rewritten, and reports how many keys of each set have signed.
// CheckKeySetMoves walks the chain line by line, pairs each keyset line with its parsed move by
// line number, and flags lines that do not parse and known moves whose thresholds are not met.
std::string ListText(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + items[i];
  return out;
}

// Fields are separated by single spaces, an empty timestamp key is written as "-", and the line
// always ends in a newline; for example, from-id "abc" with threshold 2, keys {A,B,C}, no
// timestamp key and signatures {S1} gives "keyset abc 2 A,B,C - S1\n".
std::string MoveLine(const std::string& fromId, const KeySet& to, const std::vector<std::string>& signatures) {
  return "keyset " + fromId + " " + std::to_string(to.threshold) + " " + ListText(to.keys) + " " +
         (to.timestampKey.empty() ? std::string("-") : to.timestampKey) + " " + ListText(signatures) + "\n";
}

}  // namespace

PublishResult AddSnapshotSignature(const std::string& siteDir, const std::string& privateKeyPem) {
  Published result;
  const fs::path channel = ChannelDir(siteDir);
  const std::string snapshotName(kSnapshotFile), sigsName(kSnapshotSignaturesFile);
  // The public key is derived first so that the old signatures of this key can be recognised and
  // dropped below.
  const auto key = PublicKeyOf(privateKeyPem);
  if (!key) return Fail(ErrorCode::Invalid, "the key cannot sign");
  if (!fs::is_regular_file(channel / snapshotName))
    return Fail(ErrorCode::Invalid, "no " + snapshotName + " to sign: write one first (kilnar-publish sign without --add)");
  const std::string text = ReadAll(channel / snapshotName);
  const SnapshotParse parsed = ParseSnapshot(text);
  if (!parsed.snapshot) return Fail(ErrorCode::NotInForm, snapshotName + " cannot be read (" + parsed.error + ")");
  std::vector<KeySignature> signatures;
  // With no signature list yet, the list starts empty and ends up holding only this key's
  // signature.
  if (fs::exists(channel / sigsName)) {
    const SignaturesParse existing = ParseSignatures(ReadAll(channel / sigsName));
    if (!existing.signatures)
      return Fail(ErrorCode::NotInForm, sigsName + " cannot be read (" + existing.error +
                                            (existing.line > 0 ? ", line " + std::to_string(existing.line) : "") +
                                            "); remove it and add every signature again");
    // Signatures of an earlier snapshot hold for nothing now: dropped.
    for (const KeySignature& s : *existing.signatures)
      if (s.key != *key && SnapshotSignatureHolds(s.key, text, s.signature)) signatures.push_back(s);
  }
  // The limit is checked after this key's own earlier signature is dropped, so a key re-signing a
  // full list that already holds it is not refused.
  if (static_cast<int>(signatures.size()) >= kMaxSetKeys)
    return Fail(ErrorCode::Invalid, sigsName + " holds " + std::to_string(kMaxSetKeys) + " signatures already");
  const auto signature = SignSnapshot(privateKeyPem, text);
  if (!signature) return Fail(ErrorCode::Invalid, "the key cannot sign");
  // This key's signature goes last, and since its earlier one was filtered out, it appears once.
  signatures.push_back({*key, *signature});
  if (!WriteAtomically(channel / sigsName, SerialiseSignatures(signatures)))
    return Fail(ErrorCode::Disk, "cannot write " + sigsName);
  result.written.push_back(sigsName + " (" + std::to_string(signatures.size()) + " signature(s) of serial " +
                           std::to_string(parsed.snapshot->serial) + ")");
  return result;
}

PublishResult AddKeySetSignature(const std::string& siteDir, const std::string& privateKeyPem, const KeySet& from,
                                 const KeySet& to) {
  Published result;
  const fs::path channel = ChannelDir(siteDir);
  const std::string chainName(kKeyChainFile);
  if (!fs::is_directory(channel)) return Fail(ErrorCode::Invalid, "no channel folder " + channel.string());
  const auto key = PublicKeyOf(privateKeyPem);
  if (!key) return Fail(ErrorCode::Invalid, "the key cannot sign");
  if (!from.Valid() || !to.Valid()) return Fail(ErrorCode::Invalid, "a key set is not well formed");
  // Moving to the same set would sign a move that changes nothing.
  if (from == to) return Fail(ErrorCode::Invalid, "the new set is the set it leaves");
  if (!from.Contains(*key) && !to.Contains(*key))
    return Fail(ErrorCode::Invalid, "the key is in neither set: its signature would count for nothing");
  const std::string fromId = KeySetId(from);
  // The statement binds the id of the old set to the whole new set, so a signature for one move
  // cannot count for another.
  const std::string statement = KeySetStatement(fromId, to);
  const auto signature = SignStatement(privateKeyPem, statement);
  if (!signature) return Fail(ErrorCode::Invalid, "the key cannot sign");
  // The line for this move, if there is one: its other signatures kept,
  // this key's earlier one replaced; every other line stays as it is.
  const std::string chain = ReadAll(channel / chainName);
  std::string out;
  bool found = false;
  std::vector<std::string> signatures;
  int lineNo = 0;
  const std::vector<KeySetMove> moves = ParseKeySetMoves(chain);
  // Splits on '\n'; a last line without a newline is still visited and gains one in the output,
  // while an empty tail after a final newline is not visited.
  for (std::size_t at = 0; at < chain.size();) {
    std::size_t lf = chain.find('\n', at);
    if (lf == std::string::npos) lf = chain.size();
    const std::string line = chain.substr(at, lf - at);
    at = lf + 1;
    ++lineNo;
    // Parsed moves carry 1-based line numbers, which is how a raw line is tied to its parse.
    const auto move = std::find_if(moves.begin(), moves.end(), [&](const KeySetMove& m) { return m.line == lineNo; });
    // Only the first line for this exact move is taken out; any later duplicate is copied through
    // unchanged.
    if (!found && move != moves.end() && move->fromId == fromId && move->to == to) {
      found = true;
      // A signature that verifies under this key is this key's earlier one and is dropped; every
      // other signature is kept, whether or not any key verifies it.
      for (const std::string& s : move->signatures)
        if (!VerifySignature(*key, statement, s)) signatures.push_back(s);
      continue;  // written anew below, where it stood
    }
    out += line + "\n";
  }
  // Twice the set limit, as signers may come from both the old and the new set.
  if (signatures.size() >= 2 * static_cast<std::size_t>(kMaxSetKeys))
    return Fail(ErrorCode::Invalid, "the move holds the most signatures a line may");
  signatures.push_back(*signature);
  // The rewritten move line goes after every other line, at the end of the chain.
  out += MoveLine(fromId, to, signatures);
  if (!WriteAtomically(channel / chainName, out)) return Fail(ErrorCode::Disk, "cannot write " + chainName);
  // A key counts once if any signature verifies under it; for example, with old keys {A,B,C} at
  // threshold 2 and signatures by A and by a key only in the new set, old is 1.
  const std::size_t old = std::count_if(from.keys.begin(), from.keys.end(), [&](const std::string& k) {
    return std::any_of(signatures.begin(), signatures.end(), [&](const std::string& s) { return VerifySignature(k, statement, s); });
  });
  const std::size_t now = std::count_if(to.keys.begin(), to.keys.end(), [&](const std::string& k) {
    return std::any_of(signatures.begin(), signatures.end(), [&](const std::string& s) { return VerifySignature(k, statement, s); });
  });
  result.written.push_back(chainName + " (the move signed by " + std::to_string(old) + " of " +
                           std::to_string(from.threshold) + " old keys needed, " + std::to_string(now) + " of " +
                           std::to_string(to.threshold) + " new keys needed)");
  // Only a warning: the chain has already been written with the partial signatures.
  if (old < static_cast<std::size_t>(from.threshold) || now < static_cast<std::size_t>(to.threshold))
    result.warnings.push_back("launchers do not follow the move until both thresholds have signed");
  return result;
}

std::vector<SiteProblem> CheckKeySetMoves(const std::string& siteDir, const std::optional<KeySet>& trusted) {
  std::vector<SiteProblem> problems;
  const fs::path channel = ChannelDir(siteDir);
  const std::string chainName(kKeyChainFile);
  const std::string chain = ReadAll(channel / chainName);
  const std::vector<KeySetMove> moves = ParseKeySetMoves(chain);
  int lineNo = 0;
  for (std::size_t at = 0; at < chain.size();) {
    std::size_t lf = chain.find('\n', at);
    if (lf == std::string::npos) lf = chain.size();
    const std::string_view line = std::string_view(chain).substr(at, lf - at);
    at = lf + 1;
    ++lineNo;
    // Other chain lines are not judged here.
    if (!line.starts_with("keyset ")) continue;
    const auto move = std::find_if(moves.begin(), moves.end(), [&](const KeySetMove& m) { return m.line == lineNo; });
    // A keyset line the parser gave no move for is malformed.
    if (move == moves.end()) {
      problems.push_back({chainName, lineNo,
                          "a keyset line is \"keyset FROM_ID K KEY1,...,KEYn TIMESTAMP_KEY SIG1,...\"; launchers pass "
                          "over this one"});
      continue;
    }
    // The set it leaves is known by its id alone: the deployment's, or one
    // another line moves to. A line leaving a set named nowhere is not
    // judged.
    bool holds = false, known = false;
    // The candidate old sets are the trusted one and the target of every move, this line's own
    // included.
    std::vector<KeySet> sets;
    if (trusted) sets.push_back(*trusted);
    for (const KeySetMove& other : moves) sets.push_back(other.to);
    for (const KeySet& set : sets) {
      if (KeySetId(set) != move->fromId) continue;
      known = true;
      // The move holds if any candidate set with that id accepts it.
      holds = holds || KeySetMoveHolds(set, *move);
    }
    // A move whose old id matches no candidate raises no problem.
    if (known && !holds)
      problems.push_back({chainName, lineNo, "the move is not signed by the threshold of the old set and of the new"});
  }
  return problems;
}

}  // namespace kilnar
