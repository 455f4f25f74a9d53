#pragma once
// libarchive's 7z reader, as the unpacker opens it: over a file, over memory,
// or over an ArchiveBytes whose bytes may still be on their way; and what
// its refusals mean (ArchiveReadError, in update/extract.h).

#include <string>

#include "base/result.h"
#include "update/extract.h"

struct archive;

namespace kilnar {

// A reader of 7z only, whatever the file's name says. The caller frees it
// (archive_read_free).
archive* NewSevenZipReader();

// Why a reader would not open: no 7z signature, or no readable file. Traced.
Error NotOpened(archive* a);

// libarchive's view of an ArchiveBytes: a position, moved by reads and
// seeks. Lives as long as the reader reads through it.
struct ArchiveCursor {
  ArchiveBytes* bytes = nullptr;
  long long position = 0;
};

// Opens `a` over `cursor`'s bytes. libarchive's answer (ARCHIVE_OK when open).
int OpenOnBytes(archive* a, ArchiveCursor& cursor);

}  // namespace kilnar
