// Unpacking in place (update/extract.h): each entry put where it belongs as
// soon as it is complete.

#include "update/extract.h"

#include <archive.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"
#include "platform/folder_tree.h"
#include "update/archive_reader.h"
#include "update/entry_writer.h"

namespace kilnar {
namespace {

// The reader is freed on every path, even when opening it failed, so callers pass the open's
// return code here instead of checking it themselves.
ExtractResult Run(archive* a, int openRc, long long size, const std::string& targetDir, std::string_view last) {
  ExtractResult result;
  if (openRc != ARCHIVE_OK) {
    result = tl::unexpected<Error>(NotOpened(a));
  } else if (Fd root = OpenFolderPath(targetDir); root.fd < 0) {
    result = Fail(ErrorCode::NotWritable, "cannot open the target folder: " + std::string(std::strerror(errno)));
  } else {
    // The root descriptor stays open until this if statement ends, which is after Run returns and
    // before the reader is freed.
    result = Extractor(a, size, root.fd, last).Run();
  }
  archive_read_free(a);
  return result;
}

}  // namespace

ExtractResult ExtractArchive(const std::string& archivePath, const std::string& targetDir, std::string_view last) {
  archive* a = NewSevenZipReader();
  const int rc = archive_read_open_filename(a, archivePath.c_str(), 1 << 16);
  // A size that cannot be read counts as 0, so an archive yielding nothing is then reported as
  // Empty rather than Damaged.
  const long long known = FileSizeOf(archivePath);
  return Run(a, rc, known >= 0 ? known : 0, targetDir, last);
}

ExtractResult ExtractArchiveFromMemory(const void* data, std::size_t size, const std::string& targetDir) {
  archive* a = NewSevenZipReader();
  const int rc = archive_read_open_memory(a, data, size);
  // With no `last` given, every entry goes into place as soon as it is complete.
  return Run(a, rc, static_cast<long long>(size), targetDir, {});
}

}  // namespace kilnar
