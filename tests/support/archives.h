#pragma once
// Test archives: real ones from 7-Zip, and hand-made hostile ones written
// with libarchive's 7z writer (which stores any name and any entry type).

#include <map>
#include <string>
#include <vector>

namespace kilnar::test {

// Packs `files` (relative name -> content) with `7zz a` and the extra
// switches, e.g. {"-m0=lzma2"}; returns the archive's path (`out`).
std::string SevenZip(const std::string& out, const std::map<std::string, std::string>& files,
                     const std::vector<std::string>& switches);

// One file or folder as it stands on disk when 7-Zip packs it.
struct PackedEntry {
  std::string name;
  std::string content;
  unsigned mode = 0644;  // the full mode on disk, setuid and sticky bits included
  bool folder = false;
};

// Packs `entries` with `7zz a`, each given its mode on disk first, so that
// the archive stores exactly that mode (unless the switches say otherwise).
std::string SevenZipModes(const std::string& out, const std::vector<PackedEntry>& entries,
                          const std::vector<std::string>& switches);

// Rewrites an archive from `7zz a -mhc=off` so that its entries carry Windows
// attributes only, as 7-Zip on Windows stores them: the POSIX mode in the high
// 16 bits and its 0x8000 marker go, the read-only, folder and archive bits
// stay. Throws when the header is not laid out as expected.
void DropPosixModes(const std::string& archive);

struct RawEntry {
  std::string name;
  enum class Type { File, Folder, Symlink, Hardlink, Fifo, CharDevice } type = Type::File;
  std::string content;  // file data, or the link target
  unsigned mode = 0644;
};

// Writes the entries, in order, as a 7z archive with libarchive.
std::string HandMade7z(const std::string& out, const std::vector<RawEntry>& entries);

// A 7z archive's bytes with its start header's next-header size set to 0 and
// its CRC made good again: the reader ends before it has read any header, as
// with some cut headers.
std::string WithoutHeader(std::string archive);

}  // namespace kilnar::test
