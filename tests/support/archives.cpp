/*
 * Builds test 7z archives in three ways: by running the 7zz program on files laid out in a scratch
 * folder, by writing entries directly with libarchive's 7z writer, and by patching an existing
 * archive's bytes. The 7zz helpers write into `out`.tmp.7z and rename it to `out` only after 7zz
 * succeeds. The byte patchers rely on the 32-byte start header: the next-header offset at byte 12,
 * its size at 20, its CRC at 28, and at 8 the CRC of bytes 12..31. Any change to the header bytes
 * must therefore be followed by recomputing both CRCs, header CRC first.
 */
#include "support/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar::test {

// Names in `files` are relative, and 7zz runs inside the scratch folder, so the archive stores
// them exactly as given; the map's order sets the command-line order.
std::string SevenZip(const std::string& out, const std::map<std::string, std::string>& files,
                     const std::vector<std::string>& switches) {
  const std::string src = out + ".src";
  // Clears what an earlier failed run may have left.
  std::filesystem::remove_all(src);
  std::vector<std::string> argv = {"7zz", "a", "-t7z", "-bd", "-bso0", "-bsp0"};
  argv.insert(argv.end(), switches.begin(), switches.end());
  // Packing into a temporary name means `out` never holds a half-written archive.
  const std::string tmp = out + ".tmp.7z";
  argv.push_back(tmp);
  for (const auto& [name, content] : files) {
    const auto full = std::filesystem::path(src) / name;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    // Scripts stand in for programs; 7-Zip keeps the mode.
    if (content.rfind("#!", 0) == 0)
      std::filesystem::permissions(full, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_exec,
                                   std::filesystem::perm_options::add);
    // A script is recognised by a leading "#!" and gets execute bits for every class.
    argv.push_back(name);
  }
  ProcessOptions options;
  options.cwd = src;
  const auto r = RunProcess(argv, options);
  // stderr is put first in the message, then stdout.
  if (r.exitCode != 0) throw std::runtime_error("7zz failed: " + r.err + r.out);
  std::filesystem::rename(tmp, out);
  std::filesystem::remove_all(src);
  return out;
}

// Unlike SevenZip, it can pack empty folders and any mode, including modes that stop the owner
// writing or listing.
std::string SevenZipModes(const std::string& out, const std::vector<PackedEntry>& entries,
                          const std::vector<std::string>& switches) {
  namespace fs = std::filesystem;
  const fs::path src = out + ".src";
  fs::remove_all(src);
  fs::create_directories(src);
  std::vector<std::string> argv = {"7zz", "a", "-t7z", "-bd", "-bso0", "-bsp0"};
  argv.insert(argv.end(), switches.begin(), switches.end());
  const std::string tmp = out + ".tmp.7z";
  argv.push_back(tmp);
  for (const auto& e : entries) {
    const auto full = src / e.name;
    if (e.folder) {
      fs::create_directories(full);
    } else {
      fs::create_directories(full.parent_path());
      std::ofstream(full, std::ios::binary) << e.content;
    }
    argv.push_back(e.name);
  }
  // Modes last, folders after the files in them, so that nothing read-only
  // stands in the way of writing.
  for (const auto& e : entries)
    if (!e.folder && ::chmod((src / e.name).c_str(), e.mode) != 0) throw std::runtime_error("chmod " + e.name);
  // Folders are walked in reverse, so a folder listed after its parent gets its mode first, before
  // the parent might lose search rights.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->folder && ::chmod((src / it->name).c_str(), it->mode) != 0) throw std::runtime_error("chmod " + it->name);
  ProcessOptions options;
  options.cwd = src.string();
  const auto r = RunProcess(argv, options);
  // Gives the owner all rights back before removal, whether or not 7zz succeeded, so remove_all is
  // not blocked by the modes set above.
  for (const auto& e : fs::recursive_directory_iterator(src))
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
  fs::remove_all(src);
  // Checked only after cleanup, so a failure leaves no scratch folder behind.
  if (r.exitCode != 0) throw std::runtime_error("7zz failed: " + r.err + r.out);
  fs::rename(tmp, out);
  return out;
}

namespace {

// Bitwise reflected CRC-32, one bit per inner step with no table; the mask is all ones exactly
// when the low bit is set.
std::uint32_t Crc32(const unsigned char* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Reads `bytes` bytes little-endian: the bytes 0x10 0x00 give 16.
std::uint64_t Le(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void PutLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

// Works in place on the whole file read into memory and writes it back only once every check has
// passed.
void DropPosixModes(const std::string& archive) {
  std::string bytes = ReadFile(archive);
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  if (bytes.size() < 32 || bytes.compare(0, 6, "7z\xBC\xAF\x27\x1C") != 0) throw std::runtime_error("not a 7z archive");
  // The next header's offset is counted from the end of the 32-byte start header.
  const std::uint64_t offset = Le(data + 12, 8);
  const std::uint64_t size = Le(data + 20, 8);
  // The next header must end exactly at the end of the file.
  if (size < 8 || offset > bytes.size() || 32 + offset + size != bytes.size())
    throw std::runtime_error("unexpected 7z layout");
  unsigned char* header = data + 32 + offset;
  // A first byte of 0x01 marks a plain header; any other value means it is encoded, and its bytes
  // cannot be edited here.
  if (header[0] != 0x01) throw std::runtime_error("the header is packed: build the archive with -mhc=off");
  // 7-Zip writes the attributes last: kAttributes (0x15), its size, "all
  // defined", "not external", one 32-bit value per entry, then two kEnd.
  bool found = false;
  // Tries each possible entry count n until the bytes fit the expected layout; n stops at 31 so
  // that the size byte 2 + 4n (126 at most) stays one byte.
  for (std::uint64_t n = 1; n <= 31 && !found; ++n) {
    if (size < 2 + 4 * n + 4) break;
    // The attribute property's four lead bytes, n values of 4 bytes, then the two end bytes: for n
    // = 3 it starts 18 bytes before the header's end and its size byte is 14.
    unsigned char* property = header + size - 2 - 4 * n - 4;
    if (property[0] != 0x15 || property[1] != 2 + 4 * n || property[2] != 1 || property[3] != 0 ||
        header[size - 2] != 0 || header[size - 1] != 0)
      continue;
    bool allPosix = true;
    // Only rewritten when every entry carries the 0x8000 marker, so a lucky byte match elsewhere
    // is not mistaken for the property.
    for (std::uint64_t i = 0; i < n; ++i) allPosix = allPosix && (Le(property + 4 + 4 * i, 4) & 0x8000) != 0;
    if (!allPosix) continue;
    // Keeps the low 15 bits, dropping both the marker and the POSIX mode above it.
    for (std::uint64_t i = 0; i < n; ++i)
      PutLe32(property + 4 + 4 * i, static_cast<std::uint32_t>(Le(property + 4 + 4 * i, 4) & 0x7FFF));
    found = true;
  }
  if (!found) throw std::runtime_error("no POSIX attributes found at the end of the header");
  // Header CRC first, because it lies inside the 20 bytes the start-header CRC covers.
  PutLe32(data + 28, Crc32(header, size));
  PutLe32(data + 8, Crc32(data + 12, 20));
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

// Return codes of the header and data writes are not checked; only opening the output throws.
std::string HandMade7z(const std::string& out, const std::vector<RawEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  // Stored, not compressed, so the data is written as given.
  archive_write_set_format_option(a, "7zip", "compression", "store");
  if (archive_write_open_filename(a, out.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case RawEntry::Type::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case RawEntry::Type::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case RawEntry::Type::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // A hard link is a regular entry naming its target in `content`, and no data is written for
      // it.
      case RawEntry::Type::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case RawEntry::Type::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case RawEntry::Type::CharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    archive_write_header(a, entry);
    // Data is written only for non-empty regular files.
    if (e.type == RawEntry::Type::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Expects at least the 32-byte start header; the argument is taken by value and the copy is
// returned.
std::string WithoutHeader(std::string archive) {
  // Bytes 20..27 are the next header's size.
  for (int i = 20; i < 28; ++i) archive[i] = 0;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (int i = 12; i < 32; ++i) {
    crc ^= static_cast<unsigned char>(archive[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  // Stores the new start-header CRC little-endian at bytes 8..11.
  for (int i = 0; i < 4; ++i) archive[8 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  return archive;
}

}  // namespace kilnar::test
