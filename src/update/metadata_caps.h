#pragma once
// The most bytes each metadata file of the update folder may hold, fixed by
// its format: a server (or whoever stands between it and the player) can
// make the launcher read no more than this of it, however long the answer
// runs. A fetch ends as soon as a file passes its cap, while the bytes are
// still arriving, never after reading the whole answer; what arrived is
// dropped and the reason (MetadataPastCapText) says which file and which cap.
//
// One table, plain data; every fetch of a metadata file takes its cap from
// here. The figures:
//   - the snapshot: it lists every file of the channel and, for each
//     archive, one 71-byte "piece" line per MiB. A large site (a 50 GiB full
//     package and 1,000 patches of 150 MiB each, with their lists, digests,
//     manifests and delta lists) makes a snapshot of about 14.7 MB; 32 MiB
//     leaves twice that.
//   - its signature: one base64 Ed25519 signature is 88 bytes and a line
//     end; 4 KiB leaves room for several in one file.
//   - the other keys' signatures: at most 16 lines of 138 bytes (a key, a
//     signature) after a 20-byte header, about 2.2 KB; 16 KiB leaves room
//     for records a later publisher adds.
//   - Kilnar.ver: one version of at most 63 characters.
//   - a version list: one short line a version; 1 MiB is many thousand.
//   - an archive's .md5: 32 hex digits, perhaps a name after them.
//   - a manifest, a delta list: their own formats' limits.
//   - the key chain and the timestamp: a few lines each; the timestamp's
//     signature, as the snapshot's.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/language.h"

namespace kilnar {

enum class MetadataFile {
  Snapshot,           // "Thaldris.snapshot"
  SnapshotSignature,  // "Thaldris.snapshot.sig"
  SnapshotSignatures,  // "Thaldris.snapshot.sigs"
  KeyChain,           // "Thaldris.keys"
  Timestamp,          // "Thaldris.timestamp"
  TimestampSignature, // "Thaldris.timestamp.sig"
  LauncherVersion,    // "Kilnar.ver"
  VersionList,        // "ThaldrisE.ver", "Thaldris.ver" (signed or not)
  Digest,             // "Thaldris_N.md5"
  Manifest,           // a version's manifest (the content way)
  DeltaList,          // a version's delta list (the content way)
};

struct MetadataCap {
  MetadataFile file;
  std::string_view name;  // as the reason names it
  std::size_t bytes;      // the most a file may hold; one byte more ends the fetch
};

inline constexpr MetadataCap kMetadataCaps[] = {
    {MetadataFile::Snapshot, "Thaldris.snapshot", 32u << 20},
    {MetadataFile::SnapshotSignature, "Thaldris.snapshot.sig", 4u << 10},
    {MetadataFile::SnapshotSignatures, "Thaldris.snapshot.sigs", 16u << 10},
    {MetadataFile::KeyChain, "Thaldris.keys", 64u << 10},
    {MetadataFile::Timestamp, "Thaldris.timestamp", 4u << 10},
    {MetadataFile::TimestampSignature, "Thaldris.timestamp.sig", 4u << 10},
    {MetadataFile::LauncherVersion, "Kilnar.ver", 2u << 10},
    {MetadataFile::VersionList, "version list", 1u << 20},
    {MetadataFile::Digest, "MD5 file", 255},
    {MetadataFile::Manifest, "manifest", 64u << 20},
    {MetadataFile::DeltaList, "delta list", 8u << 20},
};

constexpr const MetadataCap& MetadataCapOf(MetadataFile file) {
  for (const MetadataCap& cap : kMetadataCaps)
    if (cap.file == file) return cap;
  return kMetadataCaps[0];  // unreachable: the table has every file (see the test)
}
constexpr std::size_t MetadataBytes(MetadataFile file) { return MetadataCapOf(file).bytes; }

// What a text fetch of `file` is given (FetchTextDetailed's capacity): its
// cap and one byte more, so that a body past the cap is told from one that
// ends right at it, and the fetch stops there.
constexpr std::size_t MetadataFetchCapacity(MetadataFile file) { return MetadataBytes(file) + 2; }
// Whether `received` bytes of `file` are past its cap.
constexpr bool PastMetadataCap(MetadataFile file, std::size_t received) { return received > MetadataBytes(file); }

// The reason a file past its cap gives: the player's (and kilnar-cli's)
// text, naming the file as the server holds it and the cap.
inline constexpr std::string_view kMetadataPastCap =
    N_("Файл {file} длиннее, чем допускает его формат ({bytes} байт): загрузка прервана");
std::string MetadataPastCapText(std::string_view serverName, MetadataFile file);
// The same for a bound below the cap that a file's form sets (a signed size,
// the unsigned manifest's lower bound).
std::string MetadataPastCapText(std::string_view serverName, std::size_t bytes);

}  // namespace kilnar
