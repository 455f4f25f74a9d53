#pragma once
// The launcher's version as its executable file carries it. Every launcher
// program holds one record: kLauncherVersionTag, then the FileVersion text,
// then a NUL. One launcher reads another's version from the file without
// running it, the way a version resource is read.

#include <optional>
#include <string>
#include <string_view>

namespace kilnar {

inline constexpr std::string_view kLauncherVersionTag = "\001KILNAR-FILE-VERSION\002";

// This program's FileVersion text, read from its own record.
std::string_view OwnFileVersion();

// The version of the launcher program `name` in the folder `dir` (a
// descriptor, or AT_FDCWD), in ReadLauncherVersion's form: the first record
// whose text is 1 to 255 bytes without control characters and ends at a
// control character (a NUL in a program, a line end in a script). Nothing
// when the name is not a regular file (links are not followed, a fifo is not
// waited on), when it holds no such record in its first 256 MiB, or when it
// cannot be read.
std::optional<std::string> ReadLauncherVersionOf(int dir, const std::string& name);

// Orders two launcher versions made of dot-separated decimal numbers, by
// number from the left; a missing number counts as 0 ("1.0" equals
// "1.0.0.0"). -1, 0 or 1; nothing when either is not such a version.
std::optional<int> CompareLauncherVersions(std::string_view a, std::string_view b);

// Whether the launcher `offered` may replace the running launcher `own`: only
// when it is newer by CompareLauncherVersions, and not older than `floor`
// (empty: no floor). A genuine but older launcher never comes back, and a
// version that cannot be ordered never replaces anything: it cannot be shown
// to be newer.
bool LauncherMayReplace(std::string_view offered, std::string_view own, std::string_view floor = {});

}  // namespace kilnar
