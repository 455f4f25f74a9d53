#pragma once
// Checking an installed game folder against its version's manifest: every
// file the manifest names, read once, chunk by chunk, on every core, one
// reader per file so that each file is read in order. Nothing outside the
// manifest is read or touched (the player's screenshots and logs stay as they
// are), nothing is followed through a symbolic link, and nothing is written.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "content/manifest.h"

namespace kilnar {

enum class DamageKind {
  Missing,       // no such file
  NotAFile,      // a folder, a symbolic link or another kind of file in its place
  Unreadable,    // it cannot be opened or read
  WrongSize,     // its size differs (its chunks are still checked as far as it goes)
  DamagedChunk,  // a chunk's bytes differ from the manifest's
  WrongMode,     // every byte holds, but its owner-execute bit is not the manifest's
};

struct Damage {
  std::size_t file = 0;    // index into Manifest::files
  DamageKind kind = DamageKind::Missing;
  std::size_t chunk = 0;   // DamagedChunk: index into the file's chunks
  long long offset = -1;   // DamagedChunk: where that chunk starts in the file
  long long actualSize = -1;  // WrongSize: the size found
};

struct VerifyReport {
  // In manifest order; for one file, its chunks in order.
  std::vector<Damage> damage;
  // Per manifest file, per chunk: whether the bytes on the disk at the
  // chunk's offset are that chunk (read back and hashed). All false for a
  // file that is missing, not a file or unreadable; empty for a file the game
  // rewrites that was found in place (not read).
  std::vector<std::vector<bool>> intact;
  long long bytesRead = 0;
  std::size_t filesRead = 0;

  bool Intact() const { return damage.empty(); }
};

// What the readers' buffers may take together.
inline constexpr long long kVerifyBufferBudget = 32LL << 20;

struct VerifyOptions {
  // 0: one per core. Either way no more than kVerifyBufferBudget allows for
  // the manifest's longest chunk (each reader holds one), and at least one.
  unsigned readers = 0;
  // Bytes read so far of those to read (the non-rewritten files' sizes); from
  // any reader thread, never concurrently.
  std::function<void(long long done, long long total)> onProgress;
  // Set: the readers stop at the next chunk and the check ends Stopped.
  const std::atomic<bool>* stop = nullptr;
};

// Checks `gameDir` against `manifest`. Ends with an Error: Disk when the
// folder itself cannot be opened or listed, Stopped when asked to stop.
// A file the game rewrites counts only when it is missing (or not a file).
Result<VerifyReport> VerifyFolder(const std::string& gameDir, const Manifest& manifest,
                                  const VerifyOptions& options = {});

// One line for the command line and logs: "Data/a.pak: chunk 3 at offset
// 3145728 damaged", "Data/b.pak: missing", "Data/c.pak: 12 bytes, not 4096",
// "Bin64/game: not executable", "Data/d.pak: executable, should not be".
std::string DescribeDamage(const Manifest& manifest, const Damage& damage);

}  // namespace kilnar
