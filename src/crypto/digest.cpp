/*
 * Computes MD5 and SHA-256 digests as lower-case hex over OpenSSL's EVP interface. Hasher keeps an
 * EVP context and the chosen algorithm behind a private State. Every FinalHex ends the digest and
 * starts a fresh one, so the same Hasher can be fed again. The one-shot helpers build a Hasher,
 * feed it once and finalize it; the file helper streams the file in 1 MiB reads.
 */
#include "crypto/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <vector>

namespace kilnar {

struct Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
};

Hasher::Hasher(Kind kind) : m_state(std::make_unique<State>()) {
  m_state->ctx = EVP_MD_CTX_new();
  m_state->md = kind == Kind::Md5 ? EVP_md5() : EVP_sha256();
  // The digest is started here, so Update may follow construction directly.
  Reset();
}

Hasher::~Hasher() { EVP_MD_CTX_free(m_state->ctx); }

void Hasher::Reset() { EVP_DigestInit_ex(m_state->ctx, m_state->md, nullptr); }

void Hasher::Update(const void* data, std::size_t size) { EVP_DigestUpdate(m_state->ctx, data, size); }

std::string Hasher::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(m_state->ctx, digest, &length);
  // Starting over makes the next Update begin a new digest.
  Reset();
  return ToHex(digest, length);
}

std::string ToHex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first: the byte 0xa5 becomes "a5".
    hex.push_back(kHex[bytes[i] >> 4]);
    hex.push_back(kHex[bytes[i] & 15]);
  }
  return hex;
}

std::optional<std::string> FileMd5Hex(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Hasher md5(Hasher::Kind::Md5);
  std::vector<unsigned char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read of zero bytes is the end of the file; any failed read gives nothing, never a digest
    // of part of the file.
    if (n == 0) break;
    if (n < 0) {
      ok = false;
      break;
    }
    md5.Update(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return md5.FinalHex();
}

std::string TextMd5Hex(std::string_view bytes) {
  Hasher md5(Hasher::Kind::Md5);
  md5.Update(bytes.data(), bytes.size());
  return md5.FinalHex();
}

std::string Sha256Hex(std::string_view bytes) {
  Hasher sha(Hasher::Kind::Sha256);
  sha.Update(bytes.data(), bytes.size());
  return sha.FinalHex();
}

}  // namespace kilnar
