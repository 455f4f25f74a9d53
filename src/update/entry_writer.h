#pragma once
// The unpacker's writing side: reads each entry of an open 7z reader, judges
// it (update/entry_rules.h) and writes its file below the game folder, by
// descriptors and one name at a time (platform/folder_tree.h), never through
// a link. In place, each file is written under a temporary name in its folder
// and renamed over the old one when complete; staged, it is written to the
// staging folder and listed for StagedUnpack::Commit.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/folder_tree.h"
#include "platform/unique_fd.h"
#include "update/extract.h"

struct archive;
struct archive_entry;

namespace kilnar {

// What a staged unpack put aside, in archive order: a folder to make, or a
// file of the staging folder to move into place.
struct StagedUnpack::Staged {
  struct Entry {
    std::vector<std::string> parts;
    std::string staged;  // empty: a folder
    FileStamp written;   // the staged file, as written: nothing else is moved
  };
  std::vector<Entry> entries;
  int next = 0;  // the staging folder's next file name
};

// The code of a failed write, rename or folder: the disk is full, the folder
// takes no file from us, or the write failed otherwise.
ErrorCode DiskCode(int err);

// Opens (creating when missing) the folder chain `parts[0..count)` below
// `root`, never following a symbolic link. Empty, with `why` and errno,
// when a folder cannot be made or opened.
Fd OpenFolders(int root, const std::vector<std::string>& parts, std::size_t count, std::string& why);

// Tells the commit observer (SetCommitObserver) that `step` entries are in
// place and the next one goes now.
void NotifyPlacing(int step);

// Failed, traced.
ExtractResult Failed(Error error);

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
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Reads and writes every entry, then puts the held-back one in place.
  ExtractResult Run();

 private:
  // A 7z archive's fixed start: its signature and where its header lies.
  static constexpr long long kStartHeaderSize = 32;

  std::string ArchiveError() const;
  // Before each entry is renamed into place, and after the last.
  void Placing();
  bool WriteEntry(archive_entry* entry, std::string& why);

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

}  // namespace kilnar
