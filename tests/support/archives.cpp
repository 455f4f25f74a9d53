#include "support/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/process.h"

namespace kilnar::test {

std::string SevenZip(const std::string& out, const std::map<std::string, std::string>& files,
                     const std::vector<std::string>& switches) {
  const std::string src = out + ".src";
  std::filesystem::remove_all(src);
  std::vector<std::string> argv = {"7zz", "a", "-t7z", "-bd", "-bso0", "-bsp0"};
  argv.insert(argv.end(), switches.begin(), switches.end());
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
    argv.push_back(name);
  }
  ProcessOptions options;
  options.cwd = src;
  const auto r = RunProcess(argv, options);
  if (r.exitCode != 0) throw std::runtime_error("7zz failed: " + r.err + r.out);
  std::filesystem::rename(tmp, out);
  std::filesystem::remove_all(src);
  return out;
}

std::string HandMade7z(const std::string& out, const std::vector<RawEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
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
    if (e.type == RawEntry::Type::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace kilnar::test
