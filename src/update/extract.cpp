#include "update/extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "platform/trace.h"
#include "platform/unique_fd.h"
#include "platform/update_lock.h"

namespace kilnar {
namespace {

// Told of each entry put in place; see SetCommitObserver.
std::function<void(int step)> g_commitObserver;

// The code of a failed write, rename or folder: the disk is full, the folder
// takes no file from us, or the write failed otherwise.
ErrorCode DiskCode(int err) {
  if (err == ENOSPC || err == EDQUOT) return ErrorCode::NoSpace;
  if (err == EACCES || err == EPERM || err == EROFS) return ErrorCode::NotWritable;
  return ErrorCode::Disk;
}

// The 7z coder ids that libarchive 3.6 names in its refusals, by the names
// 7-Zip gives them.
std::string CoderName(unsigned long id) {
  static const struct {
    unsigned long id;
    const char* name;
  } kCoders[] = {
      {0x00, "Copy"},          {0x03, "Delta"},        {0x04, "BCJ"},         {0x05, "PPC"},
      {0x06, "IA64"},          {0x07, "ARM"},          {0x08, "ARMT"},        {0x09, "SPARC"},
      {0x0A, "ARM64"},         {0x0B, "RISCV"},        {0x21, "LZMA2"},       {0x030101, "LZMA"},
      {0x03030103, "BCJ"},     {0x0303011B, "BCJ2"},   {0x03030205, "PPC"},   {0x03030401, "IA64"},
      {0x03030501, "ARM"},     {0x03030701, "ARMT"},   {0x03030805, "SPARC"}, {0x030401, "PPMd"},
      {0x040108, "Deflate"},   {0x040109, "Deflate64"}, {0x040202, "BZip2"},  {0x04F71101, "Zstandard"},
      {0x04F71102, "Brotli"},  {0x04F71104, "LZ4"},    {0x06F10701, "AES-256"},
  };
  for (const auto& coder : kCoders)
    if (coder.id == id) return coder.name;
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lX", id);
  return std::string("the coder ") + hex;
}

}  // namespace

Error ArchiveReadError(const char* libarchiveMessage) {
  const std::string text = libarchiveMessage != nullptr ? libarchiveMessage : "";
  unsigned long first = 0, second = 0;
  // libarchive's 7z reader names a coder it lacks by its id, and calls some
  // of them damage; these are archives 7-Zip reads fine.
  if (std::sscanf(text.c_str(), "Unexpected codec ID: %lX", &first) == 1 ||
      std::sscanf(text.c_str(), "Unknown codec ID: %lX", &first) == 1)
    return {ErrorCode::Unsupported, "the archive uses the coder " + CoderName(first) + ", which the reader does not have"};
  if (std::sscanf(text.c_str(), "Unsupported filter %lx for %lx", &first, &second) == 2)
    return {ErrorCode::Unsupported, "the archive uses the filter " + CoderName(first) + " over " + CoderName(second) +
                                        ", which the reader does not have"};
  if (text.find("encrypted") != std::string::npos || text.rfind("Crypto codec", 0) == 0)
    return {ErrorCode::Unsupported, "the archive is encrypted: " + text};
  if (text.find("many filters") != std::string::npos || text.find("not supported") != std::string::npos ||
      text.rfind("Unsupported", 0) == 0)
    return {ErrorCode::Unsupported, "the archive uses what the reader does not have: " + text};
  return {ErrorCode::Damaged, "damaged archive: " + (text.empty() ? std::string("its reader ended early") : text)};
}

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
  // The lock a running update holds: a file put over it would end the lock
  // for every launcher that comes after.
  if (parts.size() == 1 && parts[0] == kUpdateLockFileName) {
    why = "an entry named as the update lock: " + name;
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

// Looks the file at `parts` up in place without creating or following
// anything: 1 and `st` when a regular file stands there, 0 when nothing
// does (or a link or a special file, which the rename replaces), -1 when a
// folder stands there or the name passes through a link or a file.
int LookUp(int root, const std::vector<std::string>& parts, struct stat& st, std::string& why) {
  Fd dir(::dup(root));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) {
      if (errno == ENOENT) return 0;
      why = errno == ELOOP || errno == ENOTDIR ? "a name through a link or a file: " + parts[i]
                                               : "cannot open the folder " + parts[i] + ": " + std::strerror(errno);
      return -1;
    }
    dir = std::move(next);
  }
  if (::fstatat(dir.fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    why = "a folder stands where the archive brings a file: " + parts.back();
    return -1;
  }
  return S_ISREG(st.st_mode) ? 1 : 0;
}

std::string JoinedName(const std::vector<std::string>& parts) {
  std::string name;
  for (const auto& part : parts) name += (name.empty() ? "" : "/") + part;
  return name;
}

}  // namespace

// What a staged unpack put aside, in archive order: a folder to make, or a
// file of the staging folder to move into place.
struct StagedUnpack::Staged {
  struct Entry {
    std::vector<std::string> parts;
    std::string staged;  // empty: a folder
    dev_t dev = 0;       // the staged file, as written: nothing else is moved
    ino_t ino = 0;
    timespec changed{};
  };
  std::vector<Entry> entries;
  int next = 0;  // the staging folder's next file name
};

namespace {

class Extractor {
 public:
  // `staged`: entries go to the staging folder `staging` and are listed
  // there; null: each is put in place as soon as it is complete.
  // `last`: in place, the entry of that name is put there only after every
  // other one.
  // `size`: the archive's bytes, to tell an empty archive from a cut one.
  Extractor(archive* a, long long size, int root, std::string_view last, int staging = -1,
            StagedUnpack::Staged* staged = nullptr)
      : m_archive(a), m_size(size), m_root(root), m_last(last), m_staging(staging), m_staged(staged) {}
  ~Extractor() {
    if (m_held.fd >= 0) ::unlinkat(m_held.fd, m_heldTmp.c_str(), 0);
  }

  ExtractResult Run() {
    Extracted done;
    for (;;) {
      archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(m_archive, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return Failed(ArchiveReadError(archive_error_string(m_archive)));
      std::string why;
      if (!WriteEntry(entry, why)) return Failed({m_code, why});
      ++done.entries;
    }
    // libarchive ends without an entry, and without an error, both for an
    // archive that holds nothing and for one whose start header names no
    // header (as when the header was cut and zeroed). Neither is an update.
    if (done.entries == 0) {
      if (m_size > kStartHeaderSize)
        return Failed({ErrorCode::Damaged, "the archive yields no entry, though it is " + std::to_string(m_size) +
                                               " bytes long: its header was cut, or lists nothing"});
      return Failed({ErrorCode::Empty, "the archive holds no entry"});
    }
    if (m_held.fd >= 0) {
      Placing();
      if (::renameat(m_held.fd, m_heldTmp.c_str(), m_held.fd, m_heldLeaf.c_str()) != 0)
        return Failed({DiskCode(errno), "cannot put " + std::string(m_last) + " in place: " + std::strerror(errno)});
      m_held = Fd();
    }
    if (m_staged == nullptr) Placing();
    return done;
  }

 private:
  // A 7z archive's fixed start: its signature and where its header lies.
  static constexpr long long kStartHeaderSize = 32;

  std::string ArchiveError() const {
    const char* e = archive_error_string(m_archive);
    return e != nullptr ? e : "unknown error";
  }

  // Before each entry is renamed into place, and after the last.
  void Placing() {
    if (g_commitObserver) g_commitObserver(m_placed);
    ++m_placed;
  }

  static ExtractResult Failed(Error error) {
    Trace("extract: %s", error.message.c_str());
    return tl::unexpected<Error>(std::move(error));
  }

  bool WriteEntry(archive_entry* entry, std::string& why) {
    const char* utf8 = archive_entry_pathname_utf8(entry);
    const char* raw = archive_entry_pathname(entry);
    const std::string name = utf8 != nullptr ? utf8 : (raw != nullptr ? raw : "");
    std::vector<std::string> parts;
    m_code = ErrorCode::Invalid;
    if (!SplitName(name, parts, why)) return false;
    if (archive_entry_hardlink(entry) != nullptr) {
      why = "a hard link: " + name;
      return false;
    }
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) {
      if (m_staged != nullptr) {
        m_staged->entries.push_back({parts, {}});
        return true;
      }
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
    // The file it replaces, looked up where it stands; in place the folders
    // on the way are made now.
    Fd dir;
    struct stat st {};
    bool replacing = false;
    if (m_staged != nullptr) {
      const int found = LookUp(m_root, parts, st, why);
      if (found < 0) return false;  // a name through a link or a file
      replacing = found == 1;
    } else {
      dir = OpenFolders(m_root, parts, parts.size() - 1, why);
      if (dir.fd < 0) {
        if (errno != ELOOP && errno != ENOTDIR) m_code = DiskCode(errno);
        return false;
      }
      replacing = ::fstatat(dir.fd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }

    // An existing file without write permission is not replaced, as the
    // Windows build cannot replace a read-only file either. The check is on
    // the mode, not on access(), so it holds for root too.
    if (replacing && (st.st_mode & S_IWUSR) == 0) {
      m_code = ErrorCode::NotWritable;
      why = "the existing file is read-only: " + name;
      return false;
    }

    // Created with its final mode: the descriptor stays writable even when
    // the mode has no write bit, and no chmod later bypasses the umask.
    const mode_t mode = CreationMode(archive_entry_perm(entry), replacing ? &st : nullptr);
    const int outDir = m_staged != nullptr ? m_staging : dir.fd;
    const std::string tmp = m_staged != nullptr ? std::to_string(m_staged->next++) : TempName();
    Fd out(::openat(outDir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.fd < 0) {
      m_code = DiskCode(errno);
      why = "cannot create " + name + ": " + std::strerror(errno);
      return false;
    }
    auto discard = [&] { ::unlinkat(outDir, tmp.c_str(), 0); };
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int rc = archive_read_data_block(m_archive, &block, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) {
        // A CRC mismatch arrives as a warning, after the data: still damage.
        // A coder the reader lacks shows only here, at the entry's data.
        const Error read = ArchiveReadError(archive_error_string(m_archive));
        m_code = read.code;
        why = (read.code == ErrorCode::Unsupported ? name + ": " : "damaged entry " + name + ": ") +
              (read.code == ErrorCode::Unsupported ? read.message : ArchiveError());
        discard();
        return false;
      }
      const auto* bytes = static_cast<const char*>(block);
      while (size > 0) {
        const ssize_t n = ::pwrite(out.fd, bytes, size, offset);
        if (n <= 0) {
          m_code = DiskCode(n < 0 ? errno : ENOSPC);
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
      m_code = DiskCode(errno);
      why = "cannot size " + name + ": " + std::strerror(errno);
      discard();
      return false;
    }
    struct stat written {};
    if (::fstat(out.fd, &written) != 0 || ::close(out.fd) != 0) {
      out.fd = -1;
      m_code = DiskCode(errno);
      why = "cannot write " + name + ": " + std::strerror(errno);
      discard();
      return false;
    }
    out.fd = -1;
    if (m_staged != nullptr) {
      m_staged->entries.push_back({std::move(parts), tmp, written.st_dev, written.st_ino, written.st_ctim});
      return true;
    }
    if (!m_last.empty() && JoinedName(parts) == m_last) {
      // Held back: a failure on a later entry must not leave it new.
      if (m_held.fd >= 0) ::unlinkat(m_held.fd, m_heldTmp.c_str(), 0);
      m_held = std::move(dir);
      m_heldTmp = tmp;
      m_heldLeaf = parts.back();
      return true;
    }
    Placing();
    if (::renameat(dir.fd, tmp.c_str(), dir.fd, parts.back().c_str()) != 0) {
      m_code = DiskCode(errno);
      why = "cannot put " + name + " in place: " + std::strerror(errno);
      discard();
      return false;
    }
    return true;
  }

  archive* m_archive;
  long long m_size;
  int m_root;
  std::string_view m_last;
  int m_staging;
  StagedUnpack::Staged* m_staged;
  int m_placed = 0;  // entries renamed into place
  ErrorCode m_code = ErrorCode::Invalid;  // of the failure WriteEntry reports
  // The last entry, written and waiting for its rename.
  Fd m_held;
  std::string m_heldTmp, m_heldLeaf;
};

archive* NewReader() {
  archive* a = archive_read_new();
  // 7z only, whatever the extension says.
  archive_read_support_format_7zip(a);
  archive_read_support_filter_none(a);
  return a;
}

// A reader that would not open: no 7z signature, or no readable file.
Error NotOpened(archive* a) {
  const char* e = archive_error_string(a);
  Error error{ErrorCode::Damaged, std::string("not a readable 7z archive: ") + (e != nullptr ? e : "unknown error")};
  Trace("extract: %s", error.message.c_str());
  return error;
}

ExtractResult Run(archive* a, int openRc, long long size, const std::string& targetDir, std::string_view last) {
  ExtractResult result;
  if (openRc != ARCHIVE_OK) {
    result = tl::unexpected<Error>(NotOpened(a));
  } else if (Fd root(::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root.fd < 0) {
    result = Fail(ErrorCode::NotWritable, "cannot open the target folder: " + std::string(std::strerror(errno)));
  } else {
    result = Extractor(a, size, root.fd, last).Run();
  }
  archive_read_free(a);
  return result;
}

}  // namespace

ExtractResult ExtractArchive(const std::string& archivePath, const std::string& targetDir, std::string_view last) {
  archive* a = NewReader();
  const int rc = archive_read_open_filename(a, archivePath.c_str(), 1 << 16);
  struct stat st {};
  const long long size = ::stat(archivePath.c_str(), &st) == 0 ? st.st_size : 0;
  return Run(a, rc, size, targetDir, last);
}

ExtractResult ExtractArchiveFromMemory(const void* data, std::size_t size, const std::string& targetDir) {
  archive* a = NewReader();
  const int rc = archive_read_open_memory(a, data, size);
  return Run(a, rc, static_cast<long long>(size), targetDir, {});
}

namespace {

// libarchive's view of an ArchiveBytes: a position, moved by reads and seeks.
struct Cursor {
  ArchiveBytes* bytes = nullptr;
  long long position = 0;
};

la_ssize_t ReadBytes(archive* a, void* data, const void** buffer) {
  auto& cursor = *static_cast<Cursor*>(data);
  const unsigned char* block = nullptr;
  std::string why;
  const long long n = cursor.bytes->ReadAt(cursor.position, block, why);
  if (n < 0) {
    archive_set_error(a, EIO, "%s", why.c_str());
    return -1;
  }
  *buffer = block;
  cursor.position += n;
  return static_cast<la_ssize_t>(n);
}

la_int64_t SeekBytes(archive*, void* data, la_int64_t offset, int whence) {
  auto& cursor = *static_cast<Cursor*>(data);
  const long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? cursor.position : cursor.bytes->Size();
  const long long to = base + offset;
  if (to < 0 || to > cursor.bytes->Size()) return ARCHIVE_FATAL;
  cursor.position = to;
  return to;
}

}  // namespace

StagedUnpack::StagedUnpack(std::string path, int staging, int root)
    : m_path(std::move(path)),
      m_staging(staging), m_root(root), m_staged(std::make_unique<Staged>()) {}

std::unique_ptr<StagedUnpack> StagedUnpack::Open(const std::string& stagingDir, const std::string& targetDir,
                                                 std::string& why) {
  Fd root(::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) {
    why = "cannot open the target folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  if (::mkdir(stagingDir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = "cannot make the staging folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // Refused, it goes again when it is an empty folder (one made here).
  const auto refuse = [&](std::string reason) -> std::unique_ptr<StagedUnpack> {
    why = std::move(reason);
    ::rmdir(stagingDir.c_str());
    return nullptr;
  };
  Fd staging(::open(stagingDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat rootStat {}, stagingStat {};
  if (staging.fd < 0 || ::fstat(staging.fd, &stagingStat) != 0 || ::fstat(root.fd, &rootStat) != 0)
    return refuse("cannot open the staging folder: " + std::string(std::strerror(errno)));
  if (stagingStat.st_uid != ::geteuid()) return refuse("the staging folder is not ours");
  // Ours alone, whoever left it open: nobody else may swap a staged file.
  if ((stagingStat.st_mode & 077) != 0 && ::fchmod(staging.fd, 0700) != 0)
    return refuse("cannot close the staging folder to others: " + std::string(std::strerror(errno)));
  if (stagingStat.st_dev != rootStat.st_dev) return refuse("the staging folder is on another file system");
  std::unique_ptr<StagedUnpack> unpack(new StagedUnpack(stagingDir, staging.fd, root.fd));
  staging.fd = root.fd = -1;
  unpack->Clear();
  return unpack;
}

StagedUnpack::~StagedUnpack() {
  Clear();
  ::close(m_staging);
  ::close(m_root);
  ::rmdir(m_path.c_str());  // empty now, unless somebody put something there
}

// Empties the staging folder: whatever an earlier run left there too.
void StagedUnpack::Clear() {
  m_staged->entries.clear();
  DIR* listing = ::fdopendir(::dup(m_staging));
  if (listing == nullptr) return;
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") ::unlinkat(m_staging, name.c_str(), 0);
  }
  ::closedir(listing);
}

ExtractResult StagedUnpack::Stage(ArchiveBytes& bytes) {
  ExtractResult result;
  archive* a = NewReader();
  Cursor cursor{&bytes, 0};
  archive_read_set_callback_data(a, &cursor);
  archive_read_set_read_callback(a, ReadBytes);
  archive_read_set_seek_callback(a, SeekBytes);
  if (archive_read_open1(a) != ARCHIVE_OK)
    result = tl::unexpected<Error>(NotOpened(a));
  else
    result = Extractor(a, bytes.Size(), m_root, {}, m_staging, m_staged.get()).Run();
  archive_read_free(a);
  return result;
}

ExtractResult StagedUnpack::Commit(std::string_view last) {
  Extracted done;
  std::string why;
  // In archive order, with the entry named `last` after all others. An
  // archive may hold that name more than once: only its latest copy is put
  // in place (what unpacking in place, each copy over the one before,
  // leaves), once and at the end; an earlier copy put there mid-way would
  // advance the version file before the files after it.
  std::vector<const Staged::Entry*> order;
  const Staged::Entry* lastOne = nullptr;
  for (const Staged::Entry& entry : m_staged->entries) {
    if (!last.empty() && !entry.staged.empty() && JoinedName(entry.parts) == last) lastOne = &entry;
    else order.push_back(&entry);
  }
  if (lastOne != nullptr) order.push_back(lastOne);
  for (std::size_t step = 0; step < order.size(); ++step) {
    if (g_commitObserver) g_commitObserver(static_cast<int>(step));
    const Staged::Entry& entry = *order[step];
    const std::string name = JoinedName(entry.parts);
    if (entry.staged.empty()) {
      Fd dir = OpenFolders(m_root, entry.parts, entry.parts.size(), why);
      if (dir.fd < 0) Trace("extract: %s", why.c_str());
      continue;
    }
    struct stat staged {};
    if (::fstatat(m_staging, entry.staged.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(staged.st_mode) ||
        staged.st_dev != entry.dev || staged.st_ino != entry.ino || staged.st_ctim.tv_sec != entry.changed.tv_sec ||
        staged.st_ctim.tv_nsec != entry.changed.tv_nsec) {
      why = "the staged copy of " + name + " is not the one written";
      Trace("extract: %s", why.c_str());
      return Fail(ErrorCode::Disk, why);
    }
    Fd dir = OpenFolders(m_root, entry.parts, entry.parts.size() - 1, why);
    ErrorCode code = dir.fd < 0 && errno != ELOOP && errno != ENOTDIR ? DiskCode(errno) : ErrorCode::Invalid;
    struct stat st {};
    if (dir.fd >= 0 && ::fstatat(dir.fd, entry.parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
      why = "the existing file is read-only: " + name;
      code = ErrorCode::NotWritable;
      dir = Fd();
    } else if (dir.fd >= 0 &&
               ::renameat(m_staging, entry.staged.c_str(), dir.fd, entry.parts.back().c_str()) != 0) {
      why = "cannot put " + name + " in place: " + std::strerror(errno);
      code = DiskCode(errno);
      dir = Fd();
    }
    if (dir.fd < 0) {
      Trace("extract: %s", why.c_str());
      return Fail(code, why);
    }
    ++done.entries;
  }
  if (g_commitObserver) g_commitObserver(static_cast<int>(order.size()));
  m_staged->entries.clear();
  return done;
}

void SetCommitObserver(std::function<void(int step)> observer) { g_commitObserver = std::move(observer); }

}  // namespace kilnar
