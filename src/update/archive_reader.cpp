#include "update/archive_reader.h"

#include <archive.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/trace.h"

namespace kilnar {
namespace {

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

la_ssize_t ReadBytes(archive* a, void* data, const void** buffer) {
  auto& cursor = *static_cast<ArchiveCursor*>(data);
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
  auto& cursor = *static_cast<ArchiveCursor*>(data);
  const long long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? cursor.position : cursor.bytes->Size();
  const long long to = base + offset;
  if (to < 0 || to > cursor.bytes->Size()) return ARCHIVE_FATAL;
  cursor.position = to;
  return to;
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

archive* NewSevenZipReader() {
  archive* a = archive_read_new();
  // 7z only, whatever the extension says.
  archive_read_support_format_7zip(a);
  archive_read_support_filter_none(a);
  return a;
}

Error NotOpened(archive* a) {
  const char* e = archive_error_string(a);
  Error error{ErrorCode::Damaged, std::string("not a readable 7z archive: ") + (e != nullptr ? e : "unknown error")};
  Trace("extract: %s", error.message.c_str());
  return error;
}

int OpenOnBytes(archive* a, ArchiveCursor& cursor) {
  archive_read_set_callback_data(a, &cursor);
  archive_read_set_read_callback(a, ReadBytes);
  archive_read_set_seek_callback(a, SeekBytes);
  return archive_read_open1(a);
}

}  // namespace kilnar
