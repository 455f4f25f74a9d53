#pragma once
// Unpacks one update archive (7z, whatever its file name says) into the game
// folder.
//
// Entries are written in archive order, each under a temporary name in its
// folder and renamed into place once complete, so a failure never leaves a
// truncated file where a good one stood. Files written before a failure stay:
// there is no rollback. Nothing is ever written outside the target folder:
// absolute names, ".." components, links, devices and fifos are refused, and
// so is any name that would pass through an existing symbolic link.
//
// Modes: the umask always applies, and nothing is made setuid, setgid or
// sticky. A file with a POSIX mode in the archive gets that mode; one without
// (as 7-Zip on Windows packs) keeps the permission bits of the file it
// replaces, or gets 0666, under the umask either way. Read-only in the
// archive comes out without write bits. New folders get 0777 under the umask;
// existing folders keep their modes.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kilnar {

struct Extracted {
  int entries = 0;  // entries written (or staged, or moved into place)
};

// What an unpack did, or why it did not. The codes a caller sees:
//   Empty        the archive yields no entry: a 7z that names no header, or a
//                header that lists nothing. An update archive always brings
//                at least one file, so this is never a finished unpack;
//   Damaged      not a 7z archive, a header or a body cut short or altered,
//                a CRC mismatch (libarchive's warnings count as damage), and
//                an archive longer than its start header that still yields
//                nothing (its header was cut);
//   Unsupported  a coder, filter or encryption the reader does not have; the
//                message names it ("ARM64", "Deflate64", ...), as the archive
//                may be sound and another reader may take it;
//   Invalid      an entry refused for its name or type;
//   NoSpace, Disk, NotWritable
//                the game folder did not take a file.
using ExtractResult = Result<Extracted>;

// Unpacks `archivePath` into the folder `targetDir`. Fails when the archive
// cannot be read, is not a 7z archive, is damaged, yields no entry, uses a
// coder the reader lacks, holds a refused entry, or an output file cannot be
// written. An existing file without write permission is not replaced: that
// fails too.
// `last` names an entry ("Data/game.ver") put in place only after every
// other one succeeded, so that a failure part-way never advances it.
ExtractResult ExtractArchive(const std::string& archivePath, const std::string& targetDir,
                             std::string_view last = {});

// The same over an archive in memory (for the tools and the fuzzer).
ExtractResult ExtractArchiveFromMemory(const void* data, std::size_t size, const std::string& targetDir);

// What a message of libarchive's 7z reader means: Unsupported, with the
// coder named, for a coder, filter or encryption it lacks; Damaged for the
// rest. libarchive 3.6 calls some sound archives damaged (BCJ over PPMd):
// those stay Damaged, as nothing in the message tells them apart.
Error ArchiveReadError(const char* libarchiveMessage);

// Random access to an archive's bytes, which may still be on their way.
class ArchiveBytes {
 public:
  virtual ~ArchiveBytes() = default;
  virtual long long Size() const = 0;
  // Points `data` at the bytes from `offset` on (at least one byte, unless
  // `offset` is the end) and returns how many; they stay valid until the
  // next call. -1 when they cannot be had, with `why`.
  virtual long long ReadAt(long long offset, const unsigned char*& data, std::string& why) = 0;
};

// An unpack in two steps: every entry is first written to a staging folder,
// and only Commit moves them into the game folder, by one rename each in
// archive order. Until then the game folder is not touched (no file, no
// folder). The staging folder (one of ours, emptied before use) must be on
// the game folder's file system. What is staged and not committed is removed
// with this object, and so is the folder. Entries are judged as ExtractArchive judges them, at
// both steps.
class StagedUnpack {
 public:
  // Nothing when the staging folder cannot be made ours, or lies on another
  // file system than `targetDir` (`why` says which).
  static std::unique_ptr<StagedUnpack> Open(const std::string& stagingDir, const std::string& targetDir,
                                            std::string& why);
  ~StagedUnpack();
  StagedUnpack(const StagedUnpack&) = delete;
  StagedUnpack& operator=(const StagedUnpack&) = delete;

  // Reads the archive through `bytes` and writes its entries to the staging
  // folder. Call once. An archive that yields no entry fails here, as it
  // does unpacked in place.
  ExtractResult Stage(ArchiveBytes& bytes);
  // Moves the staged entries into place, the one named `last` after all
  // others. A name the archive holds twice ends as its last copy, as
  // unpacking in place leaves it; of `last` only that copy is moved, so the
  // file changes once, at the very end. A failure part-way leaves the
  // entries before it in place (as ExtractArchive would) and says so. A
  // staged file that is not the one the stage wrote is never moved.
  ExtractResult Commit(std::string_view last = {});

  struct Staged;  // what Stage put aside (the unpacker's own)

 private:
  StagedUnpack(std::string path, int staging, int root);
  void Clear();

  const std::string m_path;
  int m_staging = -1;
  int m_root = -1;
  std::unique_ptr<Staged> m_staged;
};

// For crash tests: `observer` is called, on the unpacking thread, before
// each entry an unpack puts in place (StagedUnpack::Commit, or
// ExtractArchive as it goes) with the number put there before it, and once
// more after the last. Empty: nothing is called. Set it before any unpack
// runs.
void SetCommitObserver(std::function<void(int step)> observer);

}  // namespace kilnar
