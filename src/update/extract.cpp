#include "update/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/trace.h"
#include "platform/unique_fd.h"

namespace kilnar {
namespace {

// Splits an entry name into its components. "\" separates too, as on the
// Windows machines that build patches. Refuses what could leave the folder.
bool SplitName(const std::string& name, std::vector<std::string>& parts, std::string& why) {
  parts.clear();
  if (name.empty()) {
    why = "an entry without a name";
    return false;
  }
  if (name.front() == '/' || name.front() == '\\' ||
      (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))) {
    why = "an absolute name: " + name;
    return false;
  }
  std::string part;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const char c = i < name.size() ? name[i] : '/';
    if (c == '/' || c == '\\') {
      if (part == "..") {
        why = "a name with a \"..\" component: " + name;
        return false;
      }
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
    } else if (static_cast<unsigned char>(c) < 0x20) {
      why = "a name with a control character";
      return false;
    } else {
      part.push_back(c);
    }
  }
  if (parts.empty()) {
    why = "an entry whose name is only separators: " + name;
    return false;
  }
  return true;
}

// Opens (creating when missing) the folder chain `parts[0..count)` below
// `root`, never following a symbolic link.
Fd OpenFolders(int root, const std::vector<std::string>& parts, std::size_t count, std::string& why) {
  Fd dir(::dup(root));
  for (std::size_t i = 0; i < count; ++i) {
    // A new folder gets 0777 under the umask, whatever the archive says;
    // an existing one keeps its mode.
    if (::mkdirat(dir.fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
      why = "cannot create the folder " + parts[i] + ": " + std::strerror(errno);
      return Fd();
    }
    Fd next(::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      why = errno == ELOOP || errno == ENOTDIR ? "a name through a link or a file: " + parts[i]
                                               : "cannot open the folder " + parts[i] + ": " + std::strerror(errno);
      return Fd();
    }
    dir = std::move(next);
  }
  return dir;
}

// The permission bits a file is created with. The kernel applies the umask
// at creation, atomically and without reading the process-wide mask, so
// nothing is ever more open than the umask allows; setuid, setgid and sticky
// bits are never asked for.
//
// libarchive 3.6.2 reports an entry that carries no POSIX mode (7-Zip on
// Windows stores none, nor does `7zz a -mtr=off`) as 0666, or 0444 when its
// read-only attribute is set; it exposes nothing else that tells such an
// entry apart. Such an entry keeps the bits of the file it replaces, so a
// patch made on Windows leaves the game's executables executable; a new file
// gets 0666. An entry that really stores 0666 or 0444 is treated the same:
// the only difference is that the replaced file's execute bits survive.
// Read-only stays read-only either way.
mode_t CreationMode(mode_t archivePerm, const struct stat* replaced) {
  const mode_t perm = archivePerm & 0777;
  const bool readOnly = (perm & 0222) == 0;
  const bool noPosixMode = perm == 0666 || perm == 0444;
  mode_t mode = perm;
  if (noPosixMode) {
    mode = replaced != nullptr ? replaced->st_mode & 0777 : 0666;
    if (readOnly) mode &= ~mode_t{0222};
  }
  // The launcher must always be able to read what it unpacked.
  return mode | S_IRUSR;
}

std::string TempName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char name[40];
  std::snprintf(name, sizeof name, ".kilnar-%016llx.tmp", static_cast<unsigned long long>(rng()));
  return name;
}

class Extractor {
 public:
  Extractor(archive* a, int root) : m_archive(a), m_root(root) {}

  ExtractResult Run() {
    ExtractResult result;
    for (;;) {
      archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(m_archive, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return Fail(result, "damaged archive: " + ArchiveError());
      std::string why;
      if (!WriteEntry(entry, why)) return Fail(result, why);
      ++result.entries;
    }
    result.ok = true;
    return result;
  }

 private:
  std::string ArchiveError() const {
    const char* e = archive_error_string(m_archive);
    return e != nullptr ? e : "unknown error";
  }

  static ExtractResult Fail(ExtractResult& result, const std::string& why) {
    result.ok = false;
    result.error = why;
    Trace("extract: %s", why.c_str());
    return result;
  }

  bool WriteEntry(archive_entry* entry, std::string& why) {
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    const std::string name = utf8 != nullptr ? utf8 : (raw != nullptr ? raw : "");
    std::vector<std::string> parts;
    if (!SplitName(name, parts, why)) return false;
    if (archive_entry_hardlink(entry) != nullptr) {
      why = "a hard link: " + name;
      return false;
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      // Folder entries: create them; a failure shows later, on a file inside.
      Fd dir = OpenFolders(m_root, parts, parts.size(), why);
      if (dir.fd < 0) Trace("extract: %s", why.c_str());
      why.clear();
      return true;
    }
    if (type != AE_IFREG) {
      why = (type == AE_IFLNK ? "a symbolic link: " : "a special file: ") + name;
      return false;
    }
    Fd dir = OpenFolders(m_root, parts, parts.size() - 1, why);
    if (dir.fd < 0) return false;
    const std::string& leaf = parts.back();

    // An existing file without write permission is not replaced, as the
    // Windows build cannot replace a read-only file either. The check is on
    // the mode, not on access(), so it holds for root too.
    struct stat st {};
    const bool replacing = ::fstatat(dir.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (replacing && (st.st_mode & S_IWUSR) == 0) {
      why = "the existing file is read-only: " + name;
      return false;
    }

    // Created with its final mode: the descriptor stays writable even when
    // the mode has no write bit, and no chmod later bypasses the umask.
    const mode_t mode = CreationMode(archive_entry_perm(entry), replacing ? &st : nullptr);
    const std::string tmp = TempName();
    Fd out(::openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) {
      why = "cannot create " + name + ": " + std::strerror(errno);
      return false;
    }
    auto discard = [&] { ::unlinkat(dir.fd, tmp.c_str(), 0); };
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int rc = archive_read_data_block(m_archive, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) {
        // A CRC mismatch arrives as a warning, after the data: still damage.
        why = "damaged entry " + name + ": " + ArchiveError();
        discard();
        return false;
      }
      const auto* bytes = static_cast<const char*>(block);
      while (size > 0) {
        const ssize_t n = ::pwrite(out.fd, bytes, size, offset);
        if (n <= 0) {
          why = "cannot write " + name + ": " + std::strerror(n < 0 ? errno : ENOSPC);
          discard();
          return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
      }
    }
    // Sparse entries may end in a hole: give the file its full size.
    if (archive_entry_size_is_set(entry) && ::ftruncate(out.fd, archive_entry_size(entry)) != 0) {
      why = "cannot size " + name + ": " + std::strerror(errno);
      discard();
      return false;
    }
    if (::close(out.fd) != 0) {
      out.fd = -1;
      why = "cannot write " + name + ": " + std::strerror(errno);
      discard();
      return false;
    }
    out.fd = -1;
    if (::renameat(dir.fd, tmp.c_str(), dir.fd, leaf.c_str()) != 0) {
      why = "cannot put " + name + " in place: " + std::strerror(errno);
      discard();
      return false;
    }
    return true;
  }

  archive* m_archive;
  int m_root;
};

archive* NewReader() {
  archive* a = archive_read_new();
  // 7z only, whatever the extension says.
  archive_read_support_format_7zip(a);
  archive_read_support_filter_none(a);
  return a;
}

ExtractResult Run(archive* a, int openRc, const std::string& targetDir) {
  ExtractResult result;
  if (openRc != ARCHIVE_OK) {
    const char* e = archive_error_string(a);
    result.error = std::string("not a readable 7z archive: ") + (e != nullptr ? e : "unknown error");
    Trace("extract: %s", result.error.c_str());
    archive_read_free(a);
    return result;
  }
  Fd root(::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    result.error = "cannot open the target folder: " + std::string(std::strerror(errno));
    archive_read_free(a);
    return result;
  }
  result = Extractor(a, root.fd).Run();
  archive_read_free(a);
  return result;
}

}  // namespace

ExtractResult ExtractArchive(const std::string& archivePath, const std::string& targetDir) {
  archive* a = NewReader();
  const int rc = archive_read_open_filename(a, archivePath.c_str(), 1 << 16);
  return Run(a, rc, targetDir);
}

ExtractResult ExtractArchiveFromMemory(const void* data, std::size_t size, const std::string& targetDir) {
  archive* a = NewReader();
  const int rc = archive_read_open_memory(a, data, size);
  return Run(a, rc, targetDir);
}

}  // namespace kilnar
