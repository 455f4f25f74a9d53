#include "update/entry_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>

#include "platform/file_io.h"
#include "platform/trace.h"
#include "update/archive_reader.h"
#include "update/entry_rules.h"

namespace kilnar {
namespace {

// Told of each entry put in place; see SetCommitObserver.
std::function<void(int step)> g_commitObserver;

std::string TempName() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char name[40];
  std::snprintf(name, sizeof name, ".kilnar-%016llx.tmp", static_cast<unsigned long long>(rng()));
  return name;
}

// Looks the file at `parts` up in place without creating or following
// anything: 1 and `look` when a regular file stands there, 0 when nothing
// does (or a link or a special file, which the rename replaces), -1 when a
// folder stands there or the name passes through a link or a file.
int LookUp(int root, const std::vector<std::string>& parts, FileLook& look, std::string& why) {
  Fd dir = SameFolder(root);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next = OpenFolderAt(dir.fd, parts[i]);
    if (next.fd < 0) {
      if (NothingThere(errno)) return 0;
      why = ThroughLinkOrFile(errno) ? "a name through a link or a file: " + parts[i]
                                     : "cannot open the folder " + parts[i] + ": " + std::strerror(errno);
      return -1;
    }
    dir = std::move(next);
  }
  if (!LookAt(dir.fd, parts.back(), look)) return 0;
  if (look.kind == FileLook::Kind::Folder) {
    why = "a folder stands where the archive brings a file: " + parts.back();
    return -1;
  }
  return look.kind == FileLook::Kind::File ? 1 : 0;
}

}  // namespace

ErrorCode DiskCode(int err) {
  if (NoRoomLeft(err)) return ErrorCode::NoSpace;
  if (NotAllowed(err)) return ErrorCode::NotWritable;
  return ErrorCode::Disk;
}

Fd OpenFolders(int root, const std::vector<std::string>& parts, std::size_t count, std::string& why) {
  Fd dir = SameFolder(root);
  for (std::size_t i = 0; i < count; ++i) {
    // A new folder gets 0777 under the umask, whatever the archive says;
    // an existing one keeps its mode.
    if (!MakeFolderAt(dir.fd, parts[i], 0777) && !AlreadyThere(errno)) {
      why = "cannot create the folder " + parts[i] + ": " + std::strerror(errno);
      return Fd();
    }
    Fd next = OpenFolderAt(dir.fd, parts[i]);
    if (next.fd < 0) {
      why = ThroughLinkOrFile(errno) ? "a name through a link or a file: " + parts[i]
                                     : "cannot open the folder " + parts[i] + ": " + std::strerror(errno);
      return Fd();
    }
    dir = std::move(next);
  }
  return dir;
}

void NotifyPlacing(int step) {
  if (g_commitObserver) g_commitObserver(step);
}

void SetCommitObserver(std::function<void(int step)> observer) { g_commitObserver = std::move(observer); }

ExtractResult Failed(Error error) {
  Trace("extract: %s", error.message.c_str());
  return tl::unexpected<Error>(std::move(error));
}

Extractor::~Extractor() {
  if (m_held.fd >= 0) RemoveFileAt(m_held.fd, m_heldTmp);
}

ExtractResult Extractor::Run() {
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
    if (!RenameAt(m_held.fd, m_heldTmp, m_held.fd, m_heldLeaf))
      return Failed({DiskCode(errno), "cannot put " + std::string(m_last) + " in place: " + std::strerror(errno)});
    m_held = Fd();
  }
  if (m_staged == nullptr) Placing();
  return done;
}

std::string Extractor::ArchiveError() const {
  const char* e = archive_error_string(m_archive);
  return e != nullptr ? e : "unknown error";
}

void Extractor::Placing() {
  NotifyPlacing(m_placed);
  ++m_placed;
}

bool Extractor::WriteEntry(archive_entry* entry, std::string& why) {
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
  const auto type = archive_entry_filetype(entry);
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
  FileLook look;
  bool replacing = false;
  // What stands in the way in the game folder (a folder where the file
  // goes, a link or a file where a folder goes) is the folder not taking
  // the file, not a fault of the archive: Disk, which the player is told to
  // mend by checking the game files.
  if (m_staged != nullptr) {
    const int found = LookUp(m_root, parts, look, why);
    if (found < 0) {
      m_code = ErrorCode::Disk;
      return false;
    }
    replacing = found == 1;
  } else {
    dir = OpenFolders(m_root, parts, parts.size() - 1, why);
    if (dir.fd < 0) {
      m_code = ThroughLinkOrFile(errno) ? ErrorCode::Disk : DiskCode(errno);
      return false;
    }
    replacing = LookAt(dir.fd, parts.back(), look) && look.kind == FileLook::Kind::File;
  }

  // An existing file without write permission is not replaced, as the
  // Windows build cannot replace a read-only file either. The check is on
  // the mode, not on access(), so it holds for root too.
  if (replacing && (look.mode & 0200) == 0) {
    m_code = ErrorCode::NotWritable;
    why = "the existing file is read-only: " + name;
    return false;
  }

  // Created with its final mode: the descriptor stays writable even when
  // the mode has no write bit, and no chmod later bypasses the umask.
  const unsigned mode = CreationMode(archive_entry_perm(entry), replacing ? &look.mode : nullptr);
  const int outDir = m_staged != nullptr ? m_staging : dir.fd;
  const std::string tmp = m_staged != nullptr ? std::to_string(m_staged->next++) : TempName();
  Fd out = CreateFileAt(outDir, tmp, mode);
  if (out.fd < 0) {
    m_code = DiskCode(errno);
    why = "cannot create " + name + ": " + std::strerror(errno);
    return false;
  }
  auto discard = [&] { RemoveFileAt(outDir, tmp); };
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
      const long long n = WriteAt(out.fd, bytes, size, offset);
      if (n < 0) {
        m_code = DiskCode(errno);
        why = "cannot write " + name + ": " + std::strerror(errno);
        discard();
        return false;
      }
      bytes += n;
      size -= static_cast<std::size_t>(n);
      offset += n;
    }
  }
  // Sparse entries may end in a hole: give the file its full size.
  if (archive_entry_size_is_set(entry) && !SetFileSize(out.fd, archive_entry_size(entry))) {
    m_code = DiskCode(errno);
    why = "cannot size " + name + ": " + std::strerror(errno);
    discard();
    return false;
  }
  FileLook written;
  if (!LookAtOpen(out.fd, written) || !CloseChecked(out)) {
    m_code = DiskCode(errno);
    why = "cannot write " + name + ": " + std::strerror(errno);
    discard();
    return false;
  }
  if (m_staged != nullptr) {
    m_staged->entries.push_back({std::move(parts), tmp, written.stamp});
    return true;
  }
  if (!m_last.empty() && JoinedName(parts) == m_last) {
    // Held back: a failure on a later entry must not leave it new.
    if (m_held.fd >= 0) RemoveFileAt(m_held.fd, m_heldTmp);
    m_held = std::move(dir);
    m_heldTmp = tmp;
    m_heldLeaf = parts.back();
    return true;
  }
  Placing();
  if (!RenameAt(dir.fd, tmp, dir.fd, parts.back())) {
    m_code = DiskCode(errno);
    why = "cannot put " + name + " in place: " + std::strerror(errno);
    discard();
    return false;
  }
  return true;
}

}  // namespace kilnar
