#pragma once
// What an archive entry may be called and what mode its file gets: pure
// rules, applied by the unpacker (update/entry_writer.h) to each entry.

#include <string>
#include <vector>

namespace kilnar {

// Splits an entry name into its components. "\" separates too, as on the
// Windows machines that build patches. Refuses (false, `why` set) what could
// leave the folder: an empty or absolute name, a ".." component, a control
// character, a name of separators only, and the update lock's name at the
// top.
bool SplitName(const std::string& name, std::vector<std::string>& parts, std::string& why);

// The components joined by "/", as `last` names an entry.
std::string JoinedName(const std::vector<std::string>& parts);

// The permission bits a file is created with, from the archive's bits and,
// when the entry replaces a regular file, that file's bits (`replaced`
// null: a new file). Never setuid, setgid or sticky; always readable by us.
//
// libarchive 3.6.2 reports an entry that carries no POSIX mode (7-Zip on
// Windows stores none, nor does `7zz a -mtr=off`) as 0666, or 0444 when its
// read-only attribute is set; it exposes nothing else that tells such an
// entry apart. Such an entry keeps the bits of the file it replaces, so a
// patch made on Windows leaves the game's executables executable; a new file
// gets 0666. An entry that really stores 0666 or 0444 is treated the same:
// the only difference is that the replaced file's execute bits survive.
// Read-only stays read-only either way.
unsigned CreationMode(unsigned archivePerm, const unsigned* replaced);

}  // namespace kilnar
