#pragma once
// The file a download writes: the archive in its folder (Patch/), reached
// through the folder's descriptor and by leaf name, never through a symbolic
// link. A fresh archive is always a file created here (O_EXCL); a resumed one
// must be a regular file with one name only. The MD5 of the whole file, and
// with hashing on its SHA-256, are computed on the way, so that nobody has to
// read the archive again to check it.

#include <memory>
#include <optional>
#include <string>

#include "crypto/digest.h"

namespace kilnar {

class FileSink {
 public:
  // Opens the destination's folder (relative to the working directory or
  // absolute). Nothing when it cannot be opened, or the name has no leaf.
  static std::optional<FileSink> Open(const std::string& destination, bool sha256);
  ~FileSink();
  FileSink(FileSink&& other) noexcept;
  FileSink& operator=(FileSink&&) = delete;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  int Folder() const { return m_dir; }
  const std::string& Name() const { return m_archive; }

  // The size of the archive when it is a regular file of ours to resume
  // (one name only); -1 otherwise.
  long long ResumableSize() const;
  // The bytes the archive already holds on disk under its name (blocks
  // allocated), 0 when there is none.
  long long AllocatedBytes() const;
  // The bytes the folder's file system still gives to this user; -1 when it
  // cannot tell.
  long long FreeBytes() const;

  // Starts an attempt that writes from `offset` on a resource of `size`
  // bytes. At 0: a new archive under the name, whatever stood there, given
  // its full size up front (a full disk shows now, not half-way). Past 0: the
  // existing archive, sized again (the resource may have another size than
  // the attempt that sized it), and its first `offset` bytes read once to
  // bring the digests up to them. False (errno set) when the file cannot be
  // had.
  bool Begin(long long offset, long long size);
  // Writes all of `data` at `at`, the next byte after what was written
  // before. False (errno set) on a short write.
  bool Write(const unsigned char* data, std::size_t size, long long at);
  // Everything written so far is on the disk (fdatasync), so that a resume
  // marker may count it. False (errno set) when the disk did not take it.
  bool Sync();
  // Starts writing [from, to) to the disk without waiting for it, so that a
  // later Sync has little left to wait for.
  void StartWriteback(long long from, long long to);
  // Ends the attempt; the file stays.
  void End();
  // Removes the archive's name from its folder (after End): bytes that
  // turned out not to be the file. False (errno set) when it stays.
  bool Remove();
  // The SHA-256 of everything written since Begin(0, ...) or hashed again by
  // Begin; empty without hashing.
  std::string Sha256Hex();
  // The MD5 of the same bytes.
  std::string Md5Hex();

 private:
  FileSink(int dir, std::string archive, bool sha256);

  int m_dir = -1;
  int m_fd = -1;
  std::string m_archive;
  std::unique_ptr<Hasher> m_sha;  // null without hashing
  std::unique_ptr<Hasher> m_md5;
};

}  // namespace kilnar
