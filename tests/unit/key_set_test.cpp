#include "update/key_set.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/signature.h"
#include "update/key_rotation.h"
#include "update/snapshot.h"

namespace kilnar {
namespace {

struct Keys {
  std::vector<KeyPair> pairs;
  Keys() {
    for (int i = 0; i < 8; ++i) pairs.push_back(*GenerateKeyPair());
  }
  const std::string& pub(int i) const { return pairs[i].publicBase64; }
  const std::string& pem(int i) const { return pairs[i].privatePem; }
  KeySet Set(int k, std::vector<int> which, std::string ts = {}) const {
    KeySet s;
    s.threshold = k;
    for (int i : which) s.keys.push_back(pub(i));
    s.timestampKey = std::move(ts);
    return s;
  }
};

const Keys& K() {
  static const Keys keys;
  return keys;
}

std::string Sig(int key, const std::string& statement) { return *SignStatement(K().pem(key), statement); }

// A keyset line leaving `from` for `to`, signed by `signers` (signatures
// joined in that order).
std::string Line(const KeySet& from, const KeySet& to, const std::vector<int>& signers, std::string fromId = {}) {
  if (fromId.empty()) fromId = KeySetId(from);
  const std::string statement = KeySetStatement(fromId, to);
  std::string line = "keyset " + fromId + " " + std::to_string(to.threshold) + " ";
  for (std::size_t i = 0; i < to.keys.size(); ++i) line += (i > 0 ? "," : "") + to.keys[i];
  line += " " + (to.timestampKey.empty() ? std::string("-") : to.timestampKey) + " ";
  for (std::size_t i = 0; i < signers.size(); ++i) line += (i > 0 ? "," : "") + Sig(signers[i], statement);
  return line + "\n";
}

TEST(Signatures, WritesAndReadsBack) {
  const std::vector<KeySignature> sigs = {{K().pub(0), Sig(0, "x")}, {K().pub(1), Sig(1, "y")}};
  const std::string text = SerialiseSignatures(sigs);
  EXPECT_EQ(text.substr(0, 20), "kilnar-signatures 1\n");
  const SignaturesParse parsed = ParseSignatures(text);
  ASSERT_TRUE(parsed.signatures) << parsed.error;
  ASSERT_EQ(parsed.signatures->size(), 2u);
  EXPECT_EQ((*parsed.signatures)[1].key, K().pub(1));
  EXPECT_EQ((*parsed.signatures)[1].signature, sigs[1].signature);
  EXPECT_TRUE(ParseSignatures("kilnar-signatures 1\n").signatures);  // none yet
}

TEST(Signatures, ReadStrictly) {
  const std::string head = "kilnar-signatures 1\n";
  const std::string a = "sig " + K().pub(0) + " " + Sig(0, "x") + "\n";
  const std::string b = "sig " + K().pub(1) + " " + Sig(1, "x") + "\n";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    int line;
  };
  std::vector<Case> cases = {
      {"a later record", head + "signed-by studio\n" + a, true, 0},
      {"empty", "", false, 0},
      {"no line end", head + a.substr(0, a.size() - 1), false, 0},
      {"another header", "kilnar-signatures 2\n" + a, false, 1},
      {"a bare signature", Sig(0, "x") + "\n", false, 1},
      {"a CR", head + a.substr(0, a.size() - 1) + "\r\n", false, 2},
      {"a key twice", head + a + b + a, false, 4},
      {"not a key", head + "sig AAAA " + Sig(0, "x") + "\n", false, 2},
      {"a short signature", head + "sig " + K().pub(0) + " AAAA\n", false, 2},
      {"a signature with space around", head + "sig " + K().pub(0) + "  " + Sig(0, "x") + "\n", false, 2},
      {"a field more", head + "sig " + K().pub(0) + " " + Sig(0, "x") + " x\n", false, 2},
      {"an upper-case record", head + "Sig x\n", false, 2},
  };
  std::string many = head;
  for (int i = 0; i <= kMaxSetKeys; ++i) {
    const KeyPair pair = *GenerateKeyPair();
    many += "sig " + pair.publicBase64 + " " + *SignStatement(pair.privatePem, "x") + "\n";
  }
  cases.push_back({"more than the most keys", many, false, kMaxSetKeys + 2});
  for (const Case& c : cases) {
    const SignaturesParse p = ParseSignatures(c.text);
    EXPECT_EQ(p.signatures.has_value(), c.ok) << c.what << ": " << p.error;
    if (!c.ok) {
      EXPECT_FALSE(p.error.empty()) << c.what;
      EXPECT_EQ(p.line, c.line) << c.what;
    }
  }
}

// The snapshot's count: distinct keys of the set whose signature holds.
TEST(Signatures, CountDistinctKeysOfTheSet) {
  const std::string snap = "kilnar-snapshot 1\nserial 3\n";
  const KeySet set = K().Set(2, {0, 1, 2});
  auto s = [&](int key) { return KeySignature{K().pub(key), *SignSnapshot(K().pem(key), snap)}; };
  const std::string bare0 = *SignSnapshot(K().pem(0), snap);
  struct Case {
    const char* what;
    std::string bare;
    std::vector<KeySignature> sigs;
    std::size_t signers;
  };
  const std::vector<Case> cases = {
      {"k-1", bare0, {}, 1},
      {"the bare one again in .sigs", bare0, {s(0)}, 1},
      {"one key twice in .sigs", "", {s(1), s(1)}, 1},
      {"a key outside the set", bare0, {s(5)}, 1},
      {"a key's name over another's signature", bare0, {{K().pub(1), s(5).signature}}, 1},
      {"k", bare0, {s(2)}, 2},
      {"all three", bare0, {s(1), s(2)}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(KeysThatSigned(set, snap, c.bare, c.sigs).size(), c.signers) << c.what;
}

TEST(KeySetMoves, ParsePassesOverOtherLines) {
  const KeySet from = K().Set(2, {0, 1, 2});
  const KeySet to = K().Set(2, {0, 1, 3}, K().pub(7));
  const std::string good = Line(from, to, {0, 1, 3});
  const std::string text = "handover " + K().pub(0) + " " + K().pub(1) + " AAAA\n" + "keyset short\n" +
                           "keyset " + KeySetId(from) + " 0 " + K().pub(0) + " - " + Sig(0, "x") + "\n" +
                           "keyset " + KeySetId(from) + " 2 " + K().pub(0) + " - " + Sig(0, "x") + "\n" +
                           "keyset " + KeySetId(from) + " 1 " + K().pub(0) + "," + K().pub(0) + " - " + Sig(0, "x") +
                           "\n" + "keyset " + KeySetId(from) + " 1 " + K().pub(0) + " - AAAA\n" +
                           "keyset " + std::string(64, 'G') + " 1 " + K().pub(0) + " - " + Sig(0, "x") + "\n" +
                           "Keyset " + good + good.substr(0, good.size() - 1) + "\r\n" + good;
  const auto moves = ParseKeySetMoves(text);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].line, 10);
  EXPECT_EQ(moves[0].to, to);
  EXPECT_EQ(moves[0].fromId, KeySetId(from));
  EXPECT_EQ(moves[0].signatures.size(), 3u);
}

TEST(KeySetMoves, FollowOnlyWhatBothThresholdsSigned) {
  const KeySet a = K().Set(2, {0, 1, 2});
  const KeySet b = K().Set(2, {0, 1, 3});  // key 2 lost, key 3 in
  const KeySet cs = K().Set(1, {4});
  struct Case {
    const char* what;
    std::string chain;
    std::vector<KeySet> reached;
  };
  const std::vector<Case> cases = {
      {"k old and k new", Line(a, b, {0, 1, 3}), {b}},
      {"the shared keys sign for both sets", Line(a, b, {0, 1}), {b}},
      {"k-1 old", Line(a, b, {2, 3}), {}},
      {"k old, k-1 new", Line(a, K().Set(2, {3, 4}), {0, 1, 3}), {}},
      {"one old key twice", Line(a, K().Set(1, {4}), {0, 0, 4}), {}},
      {"a key in neither set", Line(a, K().Set(1, {4}), {0, 5, 4}), {}},
      {"a wrong FROM_ID", Line(a, b, {0, 1, 3}, KeySetId(K().Set(2, {0, 1, 2}, K().pub(7)))), {}},
      {"a chain of two", Line(b, cs, {0, 1, 4}) + Line(a, b, {0, 1}), {b, cs}},
      {"a loop", Line(a, b, {0, 1}) + Line(b, a, {0, 1}) + Line(b, cs, {0, 1, 4}), {b, cs}},
      {"a line of the new set's own does not lead back", Line(b, a, {0, 1}), {}},
      {"malformed lines passed over", "keyset x\n\nhandover a b c\n" + Line(a, b, {0, 1}), {b}},
  };
  for (const Case& c : cases) EXPECT_EQ(FollowKeySets(c.chain, a), c.reached) << c.what;
}

TEST(KeyRotation, TrustAfterRotation) {
  const KeySet a = K().Set(2, {0, 1, 2}, K().pub(6));
  const KeySet sameKeysNewTs = K().Set(2, {0, 1, 2}, K().pub(7));
  const KeySet newKeysSameTs = K().Set(2, {0, 1, 3}, K().pub(6));
  const KeySet reordered = K().Set(2, {2, 1, 0}, K().pub(6));
  const KeySet cs = K().Set(1, {4}, K().pub(7));
  const SnapshotTrust trust{a, 40, 1000, 9};
  const auto all = [](const KeySet&) { return true; };
  struct Case {
    const char* what;
    std::string chain;
    std::function<bool(const KeySet&)> fits;
    std::optional<SnapshotTrust> after;
  };
  const std::vector<Case> cases = {
      {"no move", "", all, std::nullopt},
      {"keys changed: serial 0", Line(a, newKeysSameTs, {0, 1}), all, SnapshotTrust{newKeysSameTs, 0, 1000, 9}},
      {"timestamp key changed: its serial 0", Line(a, sameKeysNewTs, {0, 1}), all,
       SnapshotTrust{sameKeysNewTs, 40, 1000, 0}},
      // A set's id does not depend on the order of its keys: a "move" to the
      // same keys listed otherwise leads back to the trusted set, which is
      // never reached again.
      {"keys reordered: the same set, no move", Line(a, reordered, {0, 1}), all, std::nullopt},
      {"both changed", Line(a, cs, {0, 1, 4}), all, SnapshotTrust{cs, 0, 1000, 0}},
      {"the newest that fits", Line(a, newKeysSameTs, {0, 1}) + Line(newKeysSameTs, cs, {0, 1, 4}),
       [&](const KeySet& s) { return s == newKeysSameTs; }, SnapshotTrust{newKeysSameTs, 0, 1000, 9}},
      {"none fits", Line(a, cs, {0, 1, 4}), [](const KeySet&) { return false; }, std::nullopt},
      {"k-1 old", Line(a, cs, {0, 4}), all, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto after = TrustAfterRotation(c.chain, trust, c.fits);
    ASSERT_EQ(after.has_value(), c.after.has_value()) << c.what;
    if (!after) continue;
    EXPECT_EQ(after->keys, c.after->keys) << c.what;
    EXPECT_EQ(after->serial, c.after->serial) << c.what;
    EXPECT_EQ(after->floor, c.after->floor) << c.what;
    EXPECT_EQ(after->timestampSerial, c.after->timestampSerial) << c.what;
  }
}

}  // namespace
}  // namespace kilnar
