#pragma once
// The keys a launcher trusts for updates: n Ed25519 keys, any `threshold`
// of which must sign a snapshot, and the online key that signs the
// timestamp. A single key with threshold 1 and no timestamp key is the
// launcher of earlier releases, and reads the server as it always did.
//
// The deployment names the set in one text (KILNAR_UPDATE_KEY):
//
//   KEY                      one key, threshold 1
//   K:KEY1,KEY2,...,KEYn     n distinct keys, threshold K (1 <= K <= n)
//
// The timestamp key is a deployment value of its own (KILNAR_TIMESTAMP_KEY).
//
// Signatures. "Thaldris.snapshot.sig" keeps one bare signature, as launchers
// of earlier releases read it. The others stand in
// "Thaldris.snapshot.sigs":
//
//   kilnar-signatures 1
//   sig KEY SIGNATURE          one a key; SIGNATURE over SnapshotSigningBytes
//
// A snapshot counts when `threshold` distinct keys of the set have a
// signature that holds, in either file; a key that signed twice counts once.
//
// Rotation. A line of "Thaldris.keys" moves from one set to the next:
//
//   keyset FROM_ID K KEY1,...,KEYn TIMESTAMP_KEY SIG1,SIG2,...
//
// FROM_ID is KeySetId of the set it leaves, TIMESTAMP_KEY the new set's
// timestamp key or "-", and each SIG a signature over KeySetStatement by a
// key of the old set or of the new. The move holds when the old set's
// threshold of its keys and the new set's threshold of its keys signed.
// Launchers of earlier releases pass over lines that are not "handover".
//
// Everything here is pure: no files, no network, no clock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kilnar {

inline constexpr std::string_view kSnapshotSignaturesFile = "Thaldris.snapshot.sigs";
inline constexpr std::string_view kSignaturesHeader = "kilnar-signatures 1";
inline constexpr std::string_view kKeySetDomain = "kilnar-keyset-v1\n";
// The most keys a set may name: a rotation line and a signatures file of
// this many keys stay well inside their caps.
inline constexpr int kMaxSetKeys = 16;

struct KeySet {
  std::vector<std::string> keys;  // base64 Ed25519 public keys, distinct, in the order given
  int threshold = 1;              // 1..keys.size()
  std::string timestampKey;       // base64; empty: no timestamp is asked for

  KeySet() = default;
  // One key, threshold 1, no timestamp key: the launcher of earlier releases.
  KeySet(std::string key) : keys{std::move(key)} {}  // NOLINT: implicit on purpose
  KeySet(std::vector<std::string> k, int t, std::string ts = {})
      : keys(std::move(k)), threshold(t), timestampKey(std::move(ts)) {}
  bool operator==(const KeySet&) const = default;
  bool Contains(std::string_view key) const;
  // Well formed: 1..kMaxSetKeys distinct public keys, 1 <= threshold <= n,
  // a timestamp key that is a public key or empty.
  bool Valid() const;
};

// The deployment's text (above) as a set, without a timestamp key; nothing
// when it is not one.
std::optional<KeySet> ParseKeySetSpec(std::string_view spec);
bool IsKeySetSpec(std::string_view spec);
// The text ParseKeySetSpec reads back: "KEY" for one key with threshold 1,
// "K:KEY1,...,KEYn" otherwise. The timestamp key is not in it.
std::string KeySetSpec(const KeySet& set);
// What a rotation line names the set it leaves by: the SHA-256 (hex) of
// KeySetSpec with the keys in sorted order, a space, and the timestamp key
// or "-". The order the keys are listed in does not change it.
std::string KeySetId(const KeySet& set);

// --- Signatures (implemented with the snapshot's threshold check) --------

struct KeySignature {
  std::string key;        // base64 public key
  std::string signature;  // base64
};
struct SignaturesParse {
  std::optional<std::vector<KeySignature>> signatures;  // nothing when malformed
  std::string error;
  int line = 0;
};
SignaturesParse ParseSignatures(std::string_view text);
std::string SerialiseSignatures(const std::vector<KeySignature>& signatures);

// The distinct keys of `set` whose signature over `snapshotText` holds:
// `bareSignature` (the ".sig" file's, tried against every key of the set)
// and each of `signatures` by the key it names.
std::vector<std::string> KeysThatSigned(const KeySet& set, std::string_view snapshotText,
                                        std::string_view bareSignature, const std::vector<KeySignature>& signatures);

// --- Rotation ------------------------------------------------------------

// The bytes each signature of a rotation line covers.
std::string KeySetStatement(const std::string& fromId, const KeySet& to);

struct KeySetMove {
  std::string fromId;
  KeySet to;
  std::vector<std::string> signatures;
  int line = 0;
};
// The "keyset" lines of a "Thaldris.keys" text that are well formed (their
// signatures are not judged here); other lines are passed over.
// Each line "keyset FROM_ID K KEY1,...,KEYn TIMESTAMP_KEY SIG1,...": FROM_ID
// 64 lower-case hex digits, the new set Valid, 1..2*kMaxSetKeys signatures
// each 64 bytes in base64, no control character.
std::vector<KeySetMove> ParseKeySetMoves(std::string_view chainText);
// Whether `move` leaves `from` (its FROM_ID is KeySetId(from)) and is signed
// by from.threshold distinct keys of `from` and move.to.threshold distinct
// keys of move.to (a key in both sets counts in each).
bool KeySetMoveHolds(const KeySet& from, const KeySetMove& move);
// The sets reached from `trusted` along the keyset lines, in order: each a
// move from the set before it that the old set's threshold and its own
// threshold signed. A set is reached once.
std::vector<KeySet> FollowKeySets(std::string_view chainText, const KeySet& trusted);

}  // namespace kilnar
