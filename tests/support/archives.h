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

struct RawEntry {
  std::string name;
  enum class Type { File, Folder, Symlink, Hardlink, Fifo, CharDevice } type = Type::File;
  std::string content;  // file data, or the link target
  unsigned mode = 0644;
};

// Writes the entries, in order, as a 7z archive with libarchive.
std::string HandMade7z(const std::string& out, const std::vector<RawEntry>& entries);

}  // namespace kilnar::test
