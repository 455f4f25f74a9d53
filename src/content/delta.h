#pragma once
// Per-file deltas: a version's file made from an older copy of it, for a
// player who holds exactly that copy. A delta is one zstd frame compressed
// with the old file as its prefix ("patch from", with long-distance
// matching), so a small change to a large file costs about its own size,
// wherever it falls and however it shifts the bytes after it; chunks cannot
// do that for a program rebuilt with small changes spread through it.
//
// Deltas are found by content, never by path: the one from the file whose
// SHA-256 is FROM to the file whose SHA-256 is TO. Server layout, beside the
// content form (content/manifest.h):
//
//   <web server>/ThaldrisLoader/Beta/
//     Thaldris_V.deltas           the delta list of version V (listed in the
//                                 snapshot, like the manifest)
//     deltas/ab/<FROM>-<TO>       a delta; its folder is FROM's first two digits
//
// A delta list names every delta that leads to a file of version V: those
// made when V was published, and those of the version before whose TO is
// still V's file (unchanged since). A launcher that knows no delta list never
// asks for one: the manifest's form is unchanged.
//
// Delta list format (every line ends in '\n', fields separated by one space):
//
//   kilnar-deltas 1
//   version V
//   delta FROM TO SIZE SHA256     FROM and TO: SHA-256 of the old and the new
//                                 file; SIZE and SHA256: the stored delta's
//                                 own size (1..kMaxDeltaSize) and SHA-256;
//                                 no FROM-TO pair twice, FROM != TO
//
// The launcher checks the fetched delta against SIZE and SHA256 before it
// applies it, and the result against TO (the manifest's SHA-256 for the
// file): a damaged old file gives another result, which is never used.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "update/metadata_caps.h"

namespace kilnar {

inline constexpr std::string_view kDeltaListHeader = "kilnar-deltas 1";
inline constexpr std::string_view kDeltaListSuffix = ".deltas";
inline constexpr std::string_view kDeltaFolder = "deltas";
// The launcher reads no larger delta list (about 30,000 deltas).
inline constexpr std::size_t kMaxDeltaListSize = MetadataBytes(MetadataFile::DeltaList);
// Nor applies a larger delta, nor one to or from a larger file.
inline constexpr long long kMaxDeltaSize = 1LL << 30;
inline constexpr long long kMaxDeltaFileSize = 1LL << 31;

struct Delta {
  std::string from;    // SHA-256 of the old file, 64 lower-case hex digits
  std::string to;      // SHA-256 of the new file
  long long size = 0;  // the stored delta's size
  std::string sha256;  // the stored delta's SHA-256
};

struct DeltaList {
  std::string version;
  std::vector<Delta> deltas;

  // The delta from `from` to `to`; nullptr when the list has none.
  const Delta* Find(std::string_view from, std::string_view to) const;
};

// "Thaldris_<version>.deltas", beside the version's manifest.
std::string DeltaListServerName(std::string_view version);
// "deltas/ab/<from>-<to>", relative to the channel folder.
std::string DeltaServerName(std::string_view from, std::string_view to);

// The list in `text`, checked whole (header, every record's form, no pair
// twice, at most kMaxDeltaListSize bytes); NotInForm, with the line, when not.
Result<DeltaList> ParseDeltaList(std::string_view text);
// The text of `list`; ParseDeltaList gives it back.
std::string FormatDeltaList(const DeltaList& list);

// The delta that makes the file open as `newFd` (`newSize` bytes) from the
// one open as `oldFd` (`oldSize` bytes), at zstd `level`, with the window
// and long-distance matching the old file's size asks for. Reads both from
// offset 0 (mapped, not copied). Invalid past kMaxDeltaFileSize.
Result<std::string> MakeDelta(int oldFd, long long oldSize, int newFd, long long newSize, int level);

// Writes to `outFd` (a new, empty file) exactly `outSize` bytes: what the
// delta open as `deltaFd` (`deltaSize` bytes) makes of the old file open as
// `oldFd` (`oldSize` bytes). NotInForm when the delta is no single frame,
// or makes another length; the caller checks the result's SHA-256. Memory
// stays small whatever the sizes: the files are mapped, and the frame is
// decoded straight into the mapped output.
Result<void> ApplyDelta(int oldFd, long long oldSize, int deltaFd, long long deltaSize, int outFd, long long outSize);

}  // namespace kilnar
