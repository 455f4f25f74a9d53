#pragma once
// The few file-system questions and moves the update asks of the system:
// whether a folder takes new files, whether two looks at a path saw the same
// file, whether a file can be run, and a second name for a file. POSIX here;
// another system gets its own file.

#include <optional>
#include <string>

namespace kilnar {

// Whether the folder takes a new file: a temporary file of a name of its own
// (created, never opened through an existing name or link), removed at once.
// The superuser passes the same test.
bool FolderTakesFiles(const std::string& dir);

// Makes the folder `dir` when it is missing (permissions 0755 before the
// umask). True when it is there afterwards as a folder.
bool MakeFolder(const std::string& dir);

// Whether anything (a link included, not followed) has the name `path`.
bool PathExists(const std::string& path);
// Whether `path` names a regular file (a link is not followed).
bool IsRegularFile(const std::string& path);

// Which file a name stood for: equal ids are the same file.
struct FileId {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const FileId&) const = default;
};
// The id of the file `path` names (a link is not followed), or nothing.
std::optional<FileId> IdOf(const std::string& path);

// A regular file (not through a link) this process may execute.
bool Runnable(const std::string& path);

// Makes `to` a second name of the regular file `from`: a hard link, or, on a
// file system that takes none, a copy (flushed, without set-id bits and
// without write for group and others, as platform/file_copy makes it). `to`
// is replaced whole or not at all. False with `error` set when it failed;
// `to` is then as it was.
bool SecondName(const std::string& from, const std::string& to, std::string& error);

// Removes the name `path` (a file or a link). True when it is gone,
// including when it was never there.
bool RemoveName(const std::string& path);

// Renames `from` over `to`; false with `error` set when it failed.
bool RenameOver(const std::string& from, const std::string& to, std::string& error);

}  // namespace kilnar
