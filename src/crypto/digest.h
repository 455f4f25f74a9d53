#pragma once
// Digests over OpenSSL: MD5 (the server's ".md5" files and the sign-in) and
// SHA-256 (signed updates), as lower-case hexadecimal.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kilnar {

// MD5 of a file's bytes, 32 lower-case hex digits; nothing when it cannot be read.
std::optional<std::string> FileMd5Hex(const std::string& path);
// MD5 of the bytes of a text (already in the legacy code page where a peer hashes it).
std::string TextMd5Hex(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);

// A running digest, fed piece by piece.
class Hasher {
 public:
  enum class Kind { Md5, Sha256 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Reset();
  void Update(const void* data, std::size_t size);
  std::string FinalHex();  // also resets

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

std::string ToHex(const unsigned char* bytes, std::size_t size);

}  // namespace kilnar
