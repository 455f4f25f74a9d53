#pragma once
// A whole open file seen as memory (mmap): read without copying it, or
// written in place. POSIX here; another system gets its own file.
//
// A mapping of a file that shrinks under it faults on the pages past the new
// end: map only files the caller owns or has just checked, and reserve the
// blocks of a file before writing it through a map (ReserveFileSpace), since
// a write to a hole on a full disk faults instead of failing.

#include <cstddef>

namespace kilnar {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;

  // The first `size` bytes of `fd`, read-only (`writable` false) or shared
  // and writable. True when mapped (a size of 0 maps nothing and succeeds,
  // with data() null); false, errno set, when not.
  bool Map(int fd, std::size_t size, bool writable);
  // Unmaps; what was written through the map stays in the file.
  void Unmap();
  // Tells the system the map is read front to back once. A hint.
  void AdviseSequential() const;

  unsigned char* data() const { return m_data; }
  std::size_t size() const { return m_size; }

 private:
  unsigned char* m_data = nullptr;
  std::size_t m_size = 0;
};

// Gives the open file `fd` its first `size` bytes as allocated blocks (the
// file grows to `size` when shorter), so that writing them cannot run out of
// space. False, errno set (ENOSPC when the disk cannot hold them), when not.
bool ReserveFileSpace(int fd, long long size);

}  // namespace kilnar
