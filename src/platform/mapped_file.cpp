// Files as memory: mmap, POSIX.

#include "platform/mapped_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>

namespace kilnar {

MappedFile::~MappedFile() { Unmap(); }

MappedFile::MappedFile(MappedFile&& o) noexcept : m_data(o.m_data), m_size(o.m_size) {
  o.m_data = nullptr;
  o.m_size = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    Unmap();
    m_data = o.m_data;
    m_size = o.m_size;
    o.m_data = nullptr;
    o.m_size = 0;
  }
  return *this;
}

bool MappedFile::Map(int fd, std::size_t size, bool writable) {
  Unmap();
  if (size == 0) return true;
  const int prot = writable ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return false;
  m_data = static_cast<unsigned char*>(p);
  m_size = size;
  return true;
}

void MappedFile::Unmap() {
  if (m_data != nullptr) ::munmap(m_data, m_size);
  m_data = nullptr;
  m_size = 0;
}

void MappedFile::AdviseSequential() const {
  if (m_data != nullptr) ::madvise(m_data, m_size, MADV_SEQUENTIAL);
}

bool ReserveFileSpace(int fd, long long size) {
  if (size <= 0) return true;
  // posix_fallocate answers with the error rather than setting errno. A
  // file system without fallocate gets glibc's emulation, which writes the
  // blocks: slower, equally sure.
  int rc;
  do {
    rc = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (rc == EINTR);
  if (rc != 0) {
    errno = rc;
    return false;
  }
  return true;
}

}  // namespace kilnar
