// Rotations of the studio's key set, case by case, after the sequences of
// key sets, thresholds and signers that the update-framework conformance
// suite plays against a client's root rotation: each row is the set the
// launcher trusts, the set a "keyset" line moves to, and which keys signed
// that line; the move holds only with the old set's threshold of old keys
// and the new set's threshold of new keys, each key counted once.

#include <gtest/gtest.h>

#include <vector>

#include "crypto/signature.h"
#include "update/key_rotation.h"
#include "update/key_set.h"

namespace kilnar {
namespace {

const std::vector<KeyPair>& Keys() {
  static const std::vector<KeyPair> keys = [] {
    std::vector<KeyPair> k;
    for (int i = 0; i < 10; ++i) k.push_back(*GenerateKeyPair());
    return k;
  }();
  return keys;
}

KeySet SetOf(std::vector<int> indices, int threshold, int timestampKey = -1) {
  KeySet set;
  for (int i : indices) set.keys.push_back(Keys()[i].publicBase64);
  set.threshold = threshold;
  if (timestampKey >= 0) set.timestampKey = Keys()[timestampKey].publicBase64;
  return set;
}

// The "keyset" line moving from `from` to `to`, signed by `signers` in that
// order (a key listed twice signs twice).
std::string MoveLine(const KeySet& from, const KeySet& to, const std::vector<int>& signers) {
  const std::string fromId = KeySetId(from);
  const std::string statement = KeySetStatement(fromId, to);
  std::string line = "keyset " + fromId + " " + std::to_string(to.threshold) + " ";
  for (std::size_t i = 0; i < to.keys.size(); ++i) line += (i > 0 ? "," : "") + to.keys[i];
  line += " " + (to.timestampKey.empty() ? std::string("-") : to.timestampKey) + " ";
  for (std::size_t i = 0; i < signers.size(); ++i)
    line += (i > 0 ? "," : "") + *SignStatement(Keys()[signers[i]].privatePem, statement);
  return line + "\n";
}

struct Step {
  std::vector<int> keys;
  int threshold;
  std::vector<int> signers;  // of the line that moves to this set from the one before
};

struct Case {
  const char* name;
  std::vector<int> trustedKeys;
  int trustedThreshold;
  std::vector<Step> steps;
  int reached;  // how many of the steps the launcher follows
};

TEST(KeyRotationCases, FollowsOnlyMovesBothSetsSigned) {
  const Case cases[] = {
      {"1 of 1, the key replaced", {1}, 1, {{{2}, 1, {2, 1}}}, 1},
      {"1 of 1, with signatures by keys of neither set", {1}, 1, {{{2}, 1, {3, 2, 1, 4}}}, 1},
      {"1 of 1, not signed by the old key", {1}, 1, {{{2}, 1, {2, 3, 4}}}, 0},
      {"1 of 1, not signed by the new key", {1}, 1, {{{2}, 1, {1, 3, 4}}}, 0},
      {"3 of 5, one key replaced", {0, 1, 2, 3, 4}, 3, {{{0, 1, 3, 4, 5}, 3, {0, 4, 1}}}, 1},
      {"3 of 5, one key replaced, signed by only 2 new keys", {0, 1, 2, 3, 4}, 3, {{{0, 1, 3, 4, 5}, 3, {0, 2, 4}}}, 0},
      {"3 of 5, one key replaced, signed by only 2 old keys", {0, 1, 2, 3, 4}, 3, {{{0, 1, 3, 4, 5}, 3, {0, 4, 5}}}, 0},
      {"3 of 5, every key replaced", {0, 1, 2, 3, 4}, 3, {{{5, 6, 7, 8, 9}, 3, {0, 2, 4, 5, 6, 7}}}, 1},
      {"3 of 5, every key replaced in two steps",
       {0, 1, 2, 3, 4},
       3,
       {{{0, 1, 3, 4, 5}, 3, {0, 2, 4, 5}}, {{5, 6, 7, 8, 9}, 3, {0, 4, 5, 6, 7, 1}}},
       2},
      {"the second of two steps short of old keys",
       {0, 1, 2, 3, 4},
       3,
       {{{0, 1, 3, 4, 5}, 3, {0, 2, 4, 5}}, {{5, 6, 7, 8, 9}, 3, {0, 5, 6, 7}}},
       1},
      {"1 of 3 raised to 2 of 3", {1, 2, 3}, 1, {{{1, 2, 3}, 2, {1, 2}}}, 1},
      {"1 of 3 raised to 2 of 3, one signature", {1, 2, 3}, 1, {{{1, 2, 3}, 2, {2}}}, 0},
      {"2 of 3 lowered to 1 of 3", {1, 2, 3}, 2, {{{1, 2, 3}, 1, {1, 2}}}, 1},
      {"2 of 3 lowered to 1 of 3, one signature", {1, 2, 3}, 2, {{{1, 2, 3}, 1, {1}}}, 0},
      {"1 of 1 grown to 2 of 2", {1}, 1, {{{1, 2}, 2, {1, 2}}}, 1},
      {"2 of 3, one key signing twice", {0, 1, 2}, 2, {{{3}, 1, {0, 0, 3}}}, 0},
      {"2 of 3, one key signing twice in a set that needs 2", {0, 1, 2}, 2, {{{3, 4}, 2, {0, 1, 3, 3}}}, 0},
  };
  for (const Case& c : cases) {
    const KeySet trusted = SetOf(c.trustedKeys, c.trustedThreshold);
    std::string chain;
    std::vector<KeySet> sets{trusted};
    for (const Step& s : c.steps) {
      sets.push_back(SetOf(s.keys, s.threshold));
      chain += MoveLine(sets[sets.size() - 2], sets.back(), s.signers);
    }
    const std::vector<KeySet> reached = FollowKeySets(chain, trusted);
    ASSERT_EQ(static_cast<int>(reached.size()), c.reached) << c.name;
    for (int i = 0; i < c.reached; ++i) EXPECT_EQ(reached[i], sets[i + 1]) << c.name << ", step " << i + 1;
  }
}

// Moves that are not from the trusted set, or that lead back to it, lead
// nowhere: the launcher neither jumps into a chain midway nor walks a loop.
TEST(KeyRotationCases, MovesFromOtherSetsAndLoopsLeadNowhere) {
  const KeySet a = SetOf({0, 1, 2}, 2), b = SetOf({3, 4, 5}, 2), c = SetOf({6}, 1);
  // b to c is well signed but starts from b, which nothing moves to.
  EXPECT_TRUE(FollowKeySets(MoveLine(b, c, {3, 4, 6}), a).empty());
  // a to b and b back to a: b is reached once; a, trusted already, is not.
  const std::vector<KeySet> loop = FollowKeySets(MoveLine(a, b, {0, 1, 3, 4}) + MoveLine(b, a, {3, 4, 0, 1}), a);
  ASSERT_EQ(loop.size(), 1u);
  EXPECT_EQ(loop[0], b);
}

// The serials start again for the roles whose keys changed: the snapshot's
// when the set or its threshold did, the timestamp's when its key did.
TEST(KeyRotationCases, SerialsStartAgainForTheRolesWhoseKeysChanged) {
  const KeySet trusted = SetOf({0, 1, 2}, 2, 7);
  struct Row {
    const char* name;
    KeySet to;
    bool snapshotReset, timestampReset;
  } rows[] = {
      {"the offline keys replaced", SetOf({0, 1, 3}, 2, 7), true, false},
      {"the threshold raised", SetOf({0, 1, 2}, 3, 7), true, false},
      {"the timestamp key replaced", SetOf({0, 1, 2}, 2, 8), false, true},
      {"both", SetOf({3, 4}, 2, 9), true, true},
  };
  for (const Row& r : rows) {
    std::vector<int> signers{0, 1};
    for (const std::string& k : r.to.keys)
      for (int i = 0; i < 10; ++i)
        if (Keys()[i].publicBase64 == k) signers.push_back(i);
    const std::string chain = MoveLine(trusted, r.to, signers);
    const SnapshotTrust before{trusted, 900, 1'700'000'000, 5000};
    const auto after = TrustAfterRotation(chain, before, [](const KeySet&) { return true; });
    ASSERT_TRUE(after) << r.name;
    EXPECT_EQ(after->keys, r.to) << r.name;
    EXPECT_EQ(after->serial, r.snapshotReset ? 0u : 900u) << r.name;
    EXPECT_EQ(after->timestampSerial, r.timestampReset ? 0u : 5000u) << r.name;
    EXPECT_EQ(after->floor, 1'700'000'000) << r.name;  // time is not a key's to reset
    // A set the file in hand does not bear out is not moved to.
    EXPECT_FALSE(TrustAfterRotation(chain, before, [](const KeySet&) { return false; })) << r.name;
  }
}

// k keys of a set cannot hand it to one key by naming a successor in a
// snapshot: that would skip the new set's own signatures, which a keyset
// line needs. One trusted key still hands over as before.
TEST(KeyRotationCases, ASuccessorKeyMovesOneKeyOnly) {
  Snapshot s;
  s.serial = 5;
  s.successorKey = Keys()[9].publicBase64;
  const std::string text = *SerialiseSnapshot(s);
  const KeySet set = SetOf({0, 1, 2}, 2);
  const std::vector<KeySignature> second{{Keys()[1].publicBase64, *SignSnapshot(Keys()[1].privatePem, text)}};
  const SnapshotAcceptance bySet =
      AcceptSnapshot(text, *SignSnapshot(Keys()[0].privatePem, text), SnapshotTrust{set, 4}, 1000, {}, second);
  ASSERT_EQ(bySet.verdict, SnapshotVerdict::Accepted) << bySet.reason;
  EXPECT_EQ(bySet.trust.keys, set);
  const SnapshotAcceptance byOne =
      AcceptSnapshot(text, *SignSnapshot(Keys()[0].privatePem, text), SnapshotTrust{SetOf({0}, 1), 4}, 1000);
  ASSERT_EQ(byOne.verdict, SnapshotVerdict::Accepted) << byOne.reason;
  EXPECT_EQ(byOne.trust.keys, KeySet(Keys()[9].publicBase64));
}

// Base64 spells some keys two ways (the unused bits of the last digit): a set
// that names one key under both spellings names it once, and is refused, or
// one signature would count twice.
TEST(KeyRotationCases, OneKeyUnderTwoSpellingsIsOneKey) {
  const std::string a = Keys()[0].publicBase64;
  ASSERT_EQ(a.size(), 44u);
  ASSERT_EQ(a.back(), '=');
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string alias = a;
  alias[42] = alphabet[alphabet.find(alias[42]) ^ 1];
  ASSERT_NE(alias, a);
  ASSERT_TRUE(IsPublicKey(alias));  // the decoder takes it as the same key
  EXPECT_FALSE(ParseKeySetSpec("2:" + a + "," + alias));
  EXPECT_FALSE(KeySet({a, alias}, 1).Valid());
}

}  // namespace
}  // namespace kilnar
