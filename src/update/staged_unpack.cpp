// StagedUnpack (update/extract.h): every entry written to a staging folder
// first, then moved into the game folder by one rename each.

#include <archive.h>

#include <cerrno>
#include <cstring>

#include "platform/folder_tree.h"
#include "platform/trace.h"
#include "update/archive_reader.h"
#include "update/entry_rules.h"
#include "update/entry_writer.h"
#include "update/extract.h"

namespace kilnar {

StagedUnpack::StagedUnpack(std::string path, int staging, int root)
    : m_path(std::move(path)),
      m_staging(staging), m_root(root), m_staged(std::make_unique<Staged>()) {}

std::unique_ptr<StagedUnpack> StagedUnpack::Open(const std::string& stagingDir, const std::string& targetDir,
                                                 std::string& why) {
  Fd root = OpenFolderPath(targetDir);
  if (root.fd < 0) {
    why = "cannot open the target folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  if (!MakeFolderPath(stagingDir, 0700)) {
    why = "cannot make the staging folder: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // Refused, it goes again when it is an empty folder (one made here).
  const auto refuse = [&](std::string reason) -> std::unique_ptr<StagedUnpack> {
    why = std::move(reason);
    RemoveEmptyFolderPath(stagingDir);
    return nullptr;
  };
  Fd staging = OpenFolderPathNoLink(stagingDir);
  FileLook rootLook, stagingLook;
  if (staging.fd < 0 || !LookAtOpen(staging.fd, stagingLook) || !LookAtOpen(root.fd, rootLook))
    return refuse("cannot open the staging folder: " + std::string(std::strerror(errno)));
  if (stagingLook.owner != OwnUser()) return refuse("the staging folder is not ours");
  // Ours alone, whoever left it open: nobody else may swap a staged file.
  if ((stagingLook.mode & 077) != 0 && !SetFolderMode(staging.fd, 0700))
    return refuse("cannot close the staging folder to others: " + std::string(std::strerror(errno)));
  if (stagingLook.stamp.device != rootLook.stamp.device) return refuse("the staging folder is on another file system");
  std::unique_ptr<StagedUnpack> unpack(new StagedUnpack(stagingDir, staging.fd, root.fd));
  staging.fd = root.fd = -1;
  unpack->Clear();
  return unpack;
}

StagedUnpack::~StagedUnpack() {
  Clear();
  {
    Fd staging(m_staging), root(m_root);  // closed here
  }
  RemoveEmptyFolderPath(m_path);  // empty now, unless somebody put something there
}

// Empties the staging folder: whatever an earlier run left there too.
void StagedUnpack::Clear() {
  m_staged->entries.clear();
  RemoveFilesIn(m_staging);
}

ExtractResult StagedUnpack::Stage(ArchiveBytes& bytes) {
  ExtractResult result;
  archive* a = NewSevenZipReader();
  ArchiveCursor cursor{&bytes, 0};
  if (OpenOnBytes(a, cursor) != ARCHIVE_OK)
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
    NotifyPlacing(static_cast<int>(step));
    const Staged::Entry& entry = *order[step];
    const std::string name = JoinedName(entry.parts);
    if (entry.staged.empty()) {
      Fd dir = OpenFolders(m_root, entry.parts, entry.parts.size(), why);
      if (dir.fd < 0) Trace("extract: %s", why.c_str());
      continue;
    }
    FileLook staged;
    if (!LookAt(m_staging, entry.staged, staged) || staged.kind != FileLook::Kind::File ||
        staged.stamp != entry.written) {
      why = "the staged copy of " + name + " is not the one written";
      Trace("extract: %s", why.c_str());
      return Fail(ErrorCode::Disk, why);
    }
    Fd dir = OpenFolders(m_root, entry.parts, entry.parts.size() - 1, why);
    // A link or a file where a folder goes stands in the game folder's way.
    ErrorCode code = dir.fd < 0 && !ThroughLinkOrFile(errno) ? DiskCode(errno) : ErrorCode::Disk;
    FileLook st;
    if (dir.fd >= 0 && LookAt(dir.fd, entry.parts.back(), st) && st.kind == FileLook::Kind::File &&
        (st.mode & 0200) == 0) {
      why = "the existing file is read-only: " + name;
      code = ErrorCode::NotWritable;
      dir = Fd();
    } else if (dir.fd >= 0 && !RenameAt(m_staging, entry.staged, dir.fd, entry.parts.back())) {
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
  NotifyPlacing(static_cast<int>(order.size()));
  m_staged->entries.clear();
  return done;
}

}  // namespace kilnar
