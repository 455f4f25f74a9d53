#pragma once
// The studio's side of updates: building patch and launcher archives, the
// signing key, and a check of a whole server folder read as the launcher
// reads it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "content/chunk_codec.h"
#include "content/chunker.h"
#include "update/key_set.h"

namespace kilnar {

// How long a snapshot holds unless told otherwise: 30 days. A server that
// keeps serving one valid old state (a freeze) is noticed by then; every
// patch, launcher and sign writes a new one, so a studio that publishes or
// re-signs (a daily `sign` job) within a month never sees it run out.
inline constexpr long long kDefaultSnapshotLifetime = 30LL * 86400;

// What a new snapshot carries beside the folder's files.
struct SnapshotOptions {
  // Seconds from now; none: it never expires (asked for explicitly).
  std::optional<long long> expiresIn = kDefaultSnapshotLifetime;
  std::string successorKey;            // base64 public key named as the next signer; empty: none
  // Base URLs (http or https, ending in '/') that also serve the archives;
  // none: the previous snapshot's list stays. An empty list removes them.
  std::optional<std::vector<std::string>> mirrors;
  // Gives each archive its `unpacked` size. Launchers released before that
  // record refuse a snapshot that has one, so it is asked for; once a
  // snapshot has it, every later one keeps it.
  bool unpackedSizes = false;
};

// The zstd level deltas are made at. Measured here: a 256 MiB file with 1%
// of it overwritten in 8 places gives the same delta at levels 3 and 9
// (2.71 MB: the changed bytes), in 3.1 s and 6.7 s; a 20 MiB program with
// small changes spread through it gives 19.1 KB, 18.5 KB and 14.3 KB at
// levels 3, 9 and 19, in 3.4 s, 10 s and 132 s. Level 19 would take many
// minutes for each large changed file of a publish; 9 is the chunks' level.
inline constexpr int kDeltaZstdLevel = 9;

// What a publish wrote, or why it stopped (the error names what it had
// written by then, if anything).
struct Published {
  std::vector<std::string> warnings;
  std::vector<std::string> written;  // files written into the site, chunks aside
  std::size_t newChunks = 0;         // chunks written into "chunks/"
  long long newChunkBytes = 0;       // their stored bytes
  std::size_t newDeltas = 0;         // deltas written into "deltas/"
  long long newDeltaBytes = 0;       // their bytes
};
using PublishResult = Result<Published>;

// The channel folder of a site: SITE/ThaldrisLoader/Beta.
std::string ChannelDir(const std::string& siteDir);

// The lines of a list, without their line ends; a last line without one
// counts too.
std::vector<std::string> Lines(const std::string& text);

// The whole file; empty when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);

// Replaces `path` whole: a temporary file, then a rename. False when it did not.
bool WriteAtomically(const std::filesystem::path& path, const std::string& content);

// The content form of a version (content/manifest.h): which files the game
// rewrites, and how files are cut.
struct ContentOptions {
  // Patterns of the files the game rewrites (MatchesRewrite); none: those
  // of the newest listed version's manifest (patch list, then fresh list),
  // else of the manifest written last, else kDefaultRewrites. A pattern that
  // a manifest cannot carry (empty, a line end) is refused.
  std::optional<std::vector<std::string>> rewrites;
  ChunkLimits limits = kDefaultChunkLimits;
  int level = kChunkZstdLevel;
  unsigned threads = 0;  // workers that pack chunks; 0: one per core
  // Per-file deltas (content/delta.h) from the previous version's files to
  // this version's; false: none, and no delta list.
  bool deltas = true;
  // The previous version, whose manifest must be here; none: the one
  // PreviousContentVersion chooses.
  std::optional<std::string> deltaFrom;
  int deltaLevel = kDeltaZstdLevel;
};

// What the game rewrites unless the studio says otherwise: its settings.
inline const std::vector<std::string> kDefaultRewrites = {"Data/Config/cfg.ini"};

// A 7z patch (LZMA2, no executable filter: a coder set the launcher reads) of
// every file of newDir that oldDir lacks or holds with other bytes, as
// "Thaldris_<version>" with its ".md5" (and ".sig" with a key), and the
// version appended to the patch list. Refuses a version the list already
// holds, or one that occurs inside a listed text: the launcher finds versions
// by a plain substring search. Files deleted since oldDir are warnings: an
// archive cannot delete them. A patch in which nothing changed is refused
// (Empty): an archive that yields no entry is a failed unpack for the
// launcher.
// With a key, the version's content form is written too (PublishContent of
// newDir, checked before the patch is written: a folder it refuses publishes
// nothing), and the folder's snapshot is written anew once, afterwards,
// listing the patch and the manifest in one serial step. Without a key only
// the patch is written, as launchers of every release read it.
PublishResult PublishPatch(const std::string& oldDir, const std::string& newDir, const std::string& version,
                           const std::string& siteDir, const std::string& privateKeyPem,
                           const SnapshotOptions& snapshot = {}, const ContentOptions& content = {});


// "Thaldris_<version>.manifest" for the whole of gameDir (the launcher's own
// files left out, see content/manifest.h), and every chunk it names that the
// channel's "chunks/" folder lacks. A manifest already there for the version
// is kept when it is the same, refused (Invalid) otherwise: a version's
// content never changes; "the same" is the same files, bytes, flags and
// rewrites, however cut. A symbolic link or another non-regular file in
// gameDir is refused: the launcher could not install it. A chunk already
// stored is checked against the bytes it stands for and written anew when it
// differs. Chunks are packed on `content.threads` workers; the manifest's
// order is the files' sorted order whatever. With a key, the folder's
// snapshot is written anew afterwards, listing the manifest; without one a
// warning says that nothing vouches for it yet.
// Unless `content.deltas` is false, the version's delta list and deltas are
// written after the manifest (WriteDeltaForm, publish/content_form.h), from
// `content.deltaFrom` or the previous version (PreviousContentVersion); a
// deltaFrom without a manifest here is refused before anything is written.
PublishResult PublishContent(const std::string& gameDir, const std::string& version, const std::string& siteDir,
                             const std::string& privateKeyPem, const SnapshotOptions& snapshot = {},
                             const ContentOptions& content = {});

// "Kilnar_<version>.7z" holding buildDir's "Kilnar", and "Kilnar.ver" with no
// line end.
PublishResult PublishLauncher(const std::string& buildDir, const std::string& version, const std::string& siteDir,
                              const std::string& privateKeyPem, const SnapshotOptions& snapshot = {});

// "Thaldris.snapshot" and its ".sig" for the folder as it stands on disk now:
// the version lists, "Kilnar.ver", every archive the lists name and the
// current launcher archive, each read and hashed again. The serial is the
// previous snapshot's + 1 (1 when there is none); its mirrors are kept. An
// existing snapshot that cannot be read is an error: its serial is unknown,
// and a lower one would be refused by every launcher that saw it. So is one
// whose serial is the highest a serial can be: the next would wrap to 0.
PublishResult WriteSnapshot(const std::string& siteDir, const std::string& privateKeyPem,
                            const SnapshotOptions& options);

// How long a timestamp holds unless told otherwise: a day. Renewed every
// hour or so by a job on the server, it lets a launcher notice within a day
// a server that keeps showing an old state.
inline constexpr long long kDefaultTimestampLifetime = 86400;

// "Thaldris.timestamp" and its ".sig" for the snapshot on disk, signed with
// the timestamp key: the previous timestamp's serial + 1 (1 when there is
// none), the signing time, an expiry `expiresIn` (> 0) seconds on, and the
// snapshot's size and SHA-256. No snapshot, or a previous timestamp that
// cannot be read (its serial is unknown), is an error. The text is written
// before its signature (see the source for what a launcher in between sees).
PublishResult WriteTimestamp(const std::string& siteDir, const std::string& timestampKeyPem,
                             long long expiresIn = kDefaultTimestampLifetime);

// "30d", "12h", "90s": a whole number and its unit, as seconds. "0s" makes
// a snapshot that is void at once.
std::optional<long long> ParseDuration(const std::string& text);

// A new key pair: the private key written with mode 0600 (never over an
// existing file), the public key's base64 returned.
Result<std::string> WriteNewKeyPair(const std::string& privatePath);

struct SiteProblem {
  std::string file;  // relative to the channel folder
  int line = 0;      // 0: the whole file
  std::string message;
};

// Everything in a server folder that would make the launcher go wrong.
// Includes CheckSnapshot's problems, with `publicKeyBase64`. The archives'
// own ".sig" files are for launchers that read no snapshot and hold the
// first key: after a key rotation, `archiveKeyBase64` names that key (empty:
// the same key).
// With `deepContent`, CheckContent's deep check too.
std::vector<SiteProblem> CheckSite(const std::string& siteDir, const std::string& publicKeyBase64,
                                   const std::string& archiveKeyBase64 = {}, bool deepContent = false);

// The content form in the channel: every "*.manifest" reads as a manifest
// (ParseManifest) and names the version its file name names; every chunk it
// names is stored, as a regular file of the size the manifest gives (the
// same size wherever it is named). `deep` also unpacks every distinct chunk
// once, on every core, and checks that its bytes have the SHA-256 of its
// name. Every "*.deltas" reads as a delta list (ParseDeltaList) and names
// the version its file name names; every delta it names is stored, a
// regular file of the size it gives; `deep` also checks its SHA-256.
std::vector<SiteProblem> CheckContent(const std::string& siteDir, bool deep);

// What prune removed.
struct Pruned {
  std::vector<std::string> kept;     // manifests kept
  std::vector<std::string> removed;  // manifests and chunks removed
  long long freedBytes = 0;
  std::vector<std::string> warnings;
  std::vector<std::string> written;  // the snapshot, when re-signed
};

// Keeps the manifests of the newest `keep` (>= 1) versions of the patch
// list that have one, and every manifest of a version no list names (one
// published ahead of its patch); removes the other manifests, then re-signs
// the snapshot so that it no longer names them, then removes every chunk
// (and leftover temporary file) under "chunks/" that no kept manifest names,
// and the folders left empty. A kept manifest's chunks are never touched, so
// no snapshot, old or new, names a manifest whose chunks are gone while it
// is kept. The delta lists of versions whose manifest goes are removed with
// the manifests, and every file under "deltas/" that no kept list names with
// the chunks. Refused before anything is removed: a manifest that does not
// read (its chunks are unknown), a kept delta list that does not, and a
// folder with a snapshot but no key (the snapshot would go on naming removed
// manifests).
Result<Pruned> PruneContent(const std::string& siteDir, int keep, const std::string& privateKeyPem,
                            const SnapshotOptions& snapshot = {});

// The snapshot against the folder: its form, its signature (with a key),
// each listed file's size, SHA-256 and pieces, the files a launcher fetches
// that it does not list, and its expiry. Without a key a missing snapshot is
// no problem.
// `publicKeyBase64` may be a key set's text (KILNAR_UPDATE_KEY's forms):
// the snapshot then needs its threshold of distinct keys over ".sig" and
// ".sigs", and a problem says how many hold and how many are needed.
std::vector<SiteProblem> CheckSnapshot(const std::string& siteDir, const std::string& publicKeyBase64);

// The timestamp against the folder: its form, its signature (with a key),
// its expiry at `clockNow` and whether it is about to expire (less than a
// quarter of its lifetime left), and whether it names the snapshot on disk;
// also a snapshot past its cap. Without a key a missing timestamp is no
// problem.
std::vector<SiteProblem> CheckTimestamp(const std::string& siteDir, const std::string& timestampKeyBase64,
                                        long long clockNow);
// k of n (publish_signatures.cpp).
// This key's signature over the snapshot as it stands (same text, same
// serial) added to "Thaldris.snapshot.sigs", written atomically: this key's
// earlier line replaced, lines of other keys whose signature no longer holds
// (an earlier snapshot's) dropped. Refused: no snapshot, one that does not
// read, a ".sigs" that does not read, a key that cannot sign.
PublishResult AddSnapshotSignature(const std::string& siteDir, const std::string& privateKeyPem);
// This key's signature added to the "keyset" line of "Thaldris.keys" moving
// from `from` to `to` (the line made when there is none; this key's earlier
// signature on it replaced; every other line kept as it stands), written
// atomically. A warning says when the thresholds are not reached yet.
// Refused: a set not Valid, the same set, a key in neither set.
PublishResult AddKeySetSignature(const std::string& siteDir, const std::string& privateKeyPem, const KeySet& from,
                                 const KeySet& to);
// The "keyset" lines of "Thaldris.keys" that are out of form, or that leave
// a known set (`trusted`, or one another line moves to) without the
// thresholds of both sets.
std::vector<SiteProblem> CheckKeySetMoves(const std::string& siteDir, const std::optional<KeySet>& trusted);

}  // namespace kilnar
