#pragma once
// The signed snapshot of the update folder: one text that names, for one
// moment of the server, the size and SHA-256 of the version lists, the
// launcher version file and every archive they reach, with a serial that
// grows with every publish and an optional expiry. One Ed25519 signature over
// it binds the whole folder, so that nobody between the studio and the
// player can serve an older state, a mix of two states, or a list that steps
// back to an old archive.
//
// Format ("Thaldris.snapshot", UTF-8 for the keywords, names in the legacy
// code page as the server holds them; every line ends in '\n', fields are
// separated by one space):
//
//   kilnar-snapshot 1
//   serial 42
//   expires 1767225600            optional, Unix seconds (UTC); void from then on
//   successor-key BASE64          optional, the Ed25519 key that signs from now on
//   mirror URL                    optional, repeatable; a base URL ending in '/'
//   file NAME SIZE SHA256         one a file, names unique
//   unpacked SIZE                 optional, right after its file line: the
//                                 bytes the archive unpacks to (its regular
//                                 files), so that the disk check can count them
//   piece SHA256                  after a file line: none, or one per 1 MiB piece
//                                 of that file in order (the last may be short)
//   file Thaldris.signing-time SECONDS 000...0
//                                 optional: not a file of the folder but the
//                                 moment the publisher signed (Unix seconds,
//                                 UTC) in the SIZE field, with 64 zeros for
//                                 the digest. It rides in a file record because
//                                 launchers released before later records were
//                                 passed over refuse any other new record, and
//                                 take this one for a file no list names, which
//                                 they never fetch. ParseSnapshot takes it out
//                                 of `files` into `signedAt`.
//
// "Thaldris.snapshot.sig" holds the base64 signature over the bytes
// "kilnar-snapshot-v1\n" followed by the exact bytes of the snapshot, so a
// snapshot signature can never pass for an archive statement or the reverse.
//
// A key rotation also leaves a line in "Thaldris.keys", the chain of
// handovers, kept for good so that a launcher that missed the snapshot
// naming the successor can still follow:
//
//   handover OLD_KEY NEW_KEY SIGNATURE
//
// SIGNATURE is OLD_KEY's base64 signature over "kilnar-handover-v1\n" OLD_KEY
// " " NEW_KEY "\n". A launcher follows it only from the key it trusts, one
// signed step at a time, and only when the snapshot does not verify with
// that key.
//
// Everything here is pure: no files, no network, no clock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/key_set.h"

namespace kilnar {

inline constexpr long long kSnapshotPieceSize = 1 << 20;
inline constexpr std::string_view kSnapshotFile = "Thaldris.snapshot";
inline constexpr std::string_view kSnapshotSignatureFile = "Thaldris.snapshot.sig";
inline constexpr std::string_view kSnapshotDomain = "kilnar-snapshot-v1\n";
inline constexpr std::string_view kSnapshotHeader = "kilnar-snapshot 1";
inline constexpr std::string_view kKeyChainFile = "Thaldris.keys";
inline constexpr std::string_view kHandoverDomain = "kilnar-handover-v1\n";
// The name of the record that carries the signing time, and its digest field.
inline constexpr std::string_view kSigningTimeName = "Thaldris.signing-time";
inline constexpr std::string_view kSigningTimeDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";
// How far past the launcher's own time a signing time may raise the clock
// floor: a snapshot signed on a machine whose clock ran ahead (or by a key
// holder who means harm) moves the floor at most this far past the time the
// launcher can vouch for, so it cannot make every later snapshot look
// expired. Such a snapshot is still taken; only the floor is held back.
inline constexpr long long kSigningTimeLeadSeconds = 3600;

struct SnapshotFile {
  std::string name;
  long long size = 0;
  std::string sha256;               // 64 lower-case hex digits
  std::vector<std::string> pieces;  // empty, or one per kSnapshotPieceSize bytes
  int line = 0;                     // where its "file" record stands; 0 when not parsed
  long long unpacked = -1;          // what the archive unpacks to; -1: not said
};

struct Snapshot {
  unsigned long long serial = 0;
  std::optional<long long> expires;  // Unix seconds
  std::optional<long long> signedAt;  // Unix seconds: when the publisher signed it
  std::string successorKey;          // empty: none
  std::vector<std::string> mirrors;  // base URLs, each ending in '/'
  std::vector<SnapshotFile> files;
  const SnapshotFile* Find(std::string_view serverName) const;  // nullptr when not listed
};

// A name a "file" record can carry: a plain name in the channel folder. Not
// empty, not "." or "..", no '/' or '\\', no control character (NUL, CR, LF
// among them). Anything else is no file of the channel, so a snapshot that
// names it is malformed, and no reader joins it to a folder.
bool IsSnapshotName(std::string_view name);

// A mirror the snapshot can name: an http or https base URL ending in '/',
// with no space or control character.
bool IsMirrorUrl(std::string_view url);

struct SnapshotParse {
  std::optional<Snapshot> snapshot;  // nothing when malformed
  std::string error;                 // why not
  int line = 0;                      // the line at fault; 0: the whole text
};

// Reads a snapshot strictly, except that a record whose keyword this
// launcher does not know (lower-case letters, digits and '-') is passed
// over: a later publisher's, signed with the rest. A record of any other
// form, a repeated one, a missing serial, a field out of form, a file name
// that is not IsSnapshotName, a piece count that does not fit the size, an
// "unpacked" record anywhere but right after its file line, a control
// character anywhere (a CR too, in an unknown record as well), or a text not
// ending in a line end makes it malformed.
SnapshotParse ParseSnapshot(std::string_view text);
// The text ParseSnapshot reads back to the same snapshot (without `line`).
// Nothing when a field cannot be written (a name that is not
// IsSnapshotName, a mirror without its '/', a digest out of form).
std::optional<std::string> SerialiseSnapshot(const Snapshot& snapshot);

// The SHA-256 of each kSnapshotPieceSize piece of `bytes`.
std::vector<std::string> PieceHashes(std::string_view bytes);

// The bytes the signature covers: the domain string, then the snapshot.
std::string SnapshotSigningBytes(std::string_view snapshotText);
std::optional<std::string> SignSnapshot(const std::string& privatePem, std::string_view snapshotText);
bool SnapshotSignatureHolds(const std::string& publicKeyBase64, std::string_view snapshotText,
                            std::string_view signatureBase64);

// What a launcher trusts for one deployment: the set of keys that must have
// signed (the deployment's, a successor key a snapshot named, or a set a
// rotation moved to), the highest snapshot serial it accepted, the clock
// floor (the highest signing time it accepted, 0: none, below which its own
// clock is not believed), and the highest timestamp serial it accepted.
struct SnapshotTrust {
  KeySet keys;
  unsigned long long serial = 0;
  long long floor = 0;
  unsigned long long timestampSerial = 0;
};

// The time an expiry is judged at: the clock, or the floor when the clock
// is earlier (set back by the player, a dead battery, or someone who moved
// it through the network's time service to revive an expired snapshot).
long long JudgedTime(long long clockNow, long long floor);
// The floor after accepting a snapshot signed at `signedAt` (nothing: it
// carries no signing time): never lower than `floor`, and never more than
// kSigningTimeLeadSeconds past the judged time.
long long RaisedFloor(long long floor, std::optional<long long> signedAt, long long clockNow);

enum class SnapshotVerdict {
  Accepted,
  BadSignature,  // tampered, signed by other keys than the trusted ones, or by fewer than the threshold
  Malformed,
  LowerSerial,  // older than one accepted before
  Expired,
};

struct SnapshotAcceptance {
  SnapshotVerdict verdict = SnapshotVerdict::Malformed;
  std::string reason;                // for the trace and kilnar-cli; empty when accepted
  std::optional<Snapshot> snapshot;  // when accepted
  SnapshotTrust trust;               // when accepted: what to remember (serial, successor, floor)
};

// The launcher's rule. The signatures are checked first, over the exact
// bytes: `bareSignature` (the ".sig" file) and `signatures` (the ".sigs"
// file) must hold for trust.keys.threshold distinct keys of trust.keys
// (KeysThatSigned). Then the text is read. The same serial again is accepted
// (the same snapshot fetched once more); a lower one is not. A snapshot with
// an expiry is void from that second on, judged at JudgedTime(now, floor),
// where the floor is the higher of trust.floor and the snapshot's own signing
// time; an accepted one of a higher serial raises the floor (RaisedFloor) in
// the trust to remember (the same serial again leaves it). A successor key
// named by an accepted snapshot becomes the trusted set (that key alone,
// threshold 1) when the trusted set is one key; a set of more moves only
// along keyset lines (key_rotation.h). When a single trusted key's signature does not hold and
// `keyChain` (the text of "Thaldris.keys") is given, the keys reached from
// it along its handovers are tried, the newest first; the one that signed
// becomes the trusted key.
SnapshotAcceptance AcceptSnapshot(std::string_view text, std::string_view bareSignature, const SnapshotTrust& trust,
                                  long long now, std::string_view keyChain = {},
                                  const std::vector<KeySignature>& signatures = {});

// One line of "Thaldris.keys" (with its line end): `nextKey` named by the
// holder of `oldPrivatePem`. Nothing when the key cannot sign or `nextKey`
// is no key.
std::optional<std::string> HandoverLine(const std::string& oldPrivatePem, const std::string& nextKey);
struct Handover {
  std::string from, to;
  int line = 0;
};
struct KeyChainParse {
  std::vector<Handover> handovers;                    // the lines whose signature holds
  std::vector<std::pair<int, std::string>> problems;  // line, what is wrong with it
};
KeyChainParse ParseKeyChain(std::string_view text);
// The keys reached from `trusted`, in order: each by a handover signed by the
// key before it. A key is reached once; `trusted` is not in the result.
std::vector<std::string> FollowKeyChain(std::string_view text, const std::string& trusted);

// Whether `bytes` are the file the snapshot lists as `entry`: size and SHA-256.
bool SnapshotFileHolds(const SnapshotFile& entry, std::string_view bytes);

}  // namespace kilnar
