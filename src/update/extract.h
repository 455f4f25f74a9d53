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

#include <string>

namespace kilnar {

struct ExtractResult {
  bool ok = false;
  std::string error;  // what failed, for the trace and the tools; empty when ok
  int entries = 0;    // entries written
};

// Unpacks `archivePath` into the folder `targetDir`. Fails when the archive
// cannot be read, is not a 7z archive, is damaged (libarchive's warnings, a CRC
// mismatch among them, count as damage), uses a coder the reader lacks, holds
// a refused entry, or an output file cannot be written. An existing file
// without write permission is not replaced: that fails too.
ExtractResult ExtractArchive(const std::string& archivePath, const std::string& targetDir);

// The same over an archive in memory (for the tools and the fuzzer).
ExtractResult ExtractArchiveFromMemory(const void* data, std::size_t size, const std::string& targetDir);

}  // namespace kilnar
