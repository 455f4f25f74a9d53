#pragma once
// The content form of one published version: every file of the game folder
// at that version, cut into chunks that are stored once each on the server,
// compressed on their own, under the SHA-256 of their uncompressed bytes:
//
//   <web server>/ThaldrisLoader/Beta/
//     Thaldris_V.manifest       the manifest of version V (listed in the snapshot)
//     chunks/ab/abcdef...       a chunk: one zstd frame; its name is the SHA-256
//                               (64 lower-case hex digits) of what it unpacks to,
//                               its folder the name's first two digits
//
// A chunk's name never changes once written, so a cache may keep it for
// ever; a chunk that two files or two versions share is stored once.
//
// Manifest format (UTF-8 keywords; paths byte for byte as the files are named
// on the disk; every line ends in '\n'; fields separated by one space; the
// path is the rest of its line, so it may hold spaces):
//
//   kilnar-manifest 1
//   version V                       the version, as the lists name it
//   rewrites PATTERN                zero or more: the files the game itself
//                                   rewrites ('*' matches within one path
//                                   component), kept so that the next
//                                   version's manifest inherits them
//   file SIZE SHA256 FLAGS PATH     one a file, paths unique; FLAGS is "-" or
//                                   letters: 'x' executable, 'r' the game
//                                   rewrites it (installed when missing, never
//                                   called damaged)
//   chunk SHA256 LENGTH PACKED      after its file line, in order: the chunk's
//                                   uncompressed length and its stored
//                                   (compressed) size; the lengths add up to
//                                   the file's SIZE, an empty file has none
//
// How the cuts were chosen is no part of the form: a launcher reads a file's
// chunks at the offsets the lengths give, so a publisher may change its
// chunking from one version to the next.
//
// The launcher's own files are never in a manifest (LauncherOwns): "Kilnar",
// "Data/game.ver", everything under "Patch/", and every name starting with
// ".kilnar" at the top of the folder.
//
// Everything here is pure: no files, no network.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "update/metadata_caps.h"

namespace kilnar {

inline constexpr std::string_view kManifestHeader = "kilnar-manifest 1";
inline constexpr std::string_view kManifestSuffix = ".manifest";
inline constexpr std::string_view kChunkFolder = "chunks";
// The launcher reads no larger manifest, signed or not.
inline constexpr std::size_t kMaxManifestSize = MetadataBytes(MetadataFile::Manifest);
// No chunk unpacks to more than this: a reader holds one chunk whole.
inline constexpr long long kMaxChunkLength = 8LL << 20;
// No stored chunk is larger: what zstd makes of kMaxChunkLength bytes at
// worst (ZSTD_COMPRESSBOUND), so that a size read from a manifest can be
// summed and allocated without overflow.
inline constexpr long long kMaxPackedChunk =
    kMaxChunkLength + (kMaxChunkLength >> 8) + ((kMaxChunkLength < (128LL << 10)) ? (((128LL << 10) - kMaxChunkLength) >> 11) : 0);
// The launcher reads no larger manifest that no signed snapshot vouches for
// (no update key, so no size to hold it to). A game of 100,000 files and
// 100 GiB in 1 MiB chunks (paths of 40 bytes) has a manifest of about 29 MiB.
inline constexpr std::size_t kMaxUnsignedManifestSize = 40u << 20;

struct ManifestChunk {
  std::string sha256;   // of the uncompressed bytes, 64 lower-case hex digits
  long long length = 0;  // uncompressed, 1..kMaxChunkLength
  long long packed = 0;  // the stored chunk's size, 1..kMaxPackedChunk
};

struct ManifestFile {
  std::string path;  // relative, '/' between components (IsManifestPath)
  long long size = 0;
  std::string sha256;  // of the whole file
  bool executable = false;
  bool rewritten = false;  // the game rewrites it
  std::vector<ManifestChunk> chunks;
};

struct Manifest {
  std::string version;
  std::vector<std::string> rewrites;  // patterns, as given
  std::vector<ManifestFile> files;

  const ManifestFile* Find(std::string_view path) const;  // nullptr when not listed
};

// "Thaldris_<version>.manifest", beside the version's patch.
std::string ManifestServerName(std::string_view version);
// "chunks/ab/<sha256>", relative to the channel folder.
std::string ChunkServerName(std::string_view sha256);

// A path a manifest may name: relative, components separated by single '/',
// none empty, "." or "..", no '\\', no control character, not longer than
// 4096 bytes; and not one of the launcher's own files.
bool IsManifestPath(std::string_view path);
// The launcher's own files (see above): no manifest names them, and neither
// verify nor repair touches them.
bool LauncherOwns(std::string_view path);
// Whether `path` matches the rewrite pattern: '*' stands for any run of
// bytes without '/'; everything else matches itself.
bool MatchesRewrite(std::string_view pattern, std::string_view path);

// The manifest in `text`, checked whole: header, every record's form, paths,
// hashes, lengths that add up, no path twice (nor a path that is another's
// folder), at most kMaxManifestSize bytes. NotInForm, with the line, when not.
Result<Manifest> ParseManifest(std::string_view text);
// The text of `manifest`; ParseManifest gives it back.
std::string FormatManifest(const Manifest& manifest);

}  // namespace kilnar
