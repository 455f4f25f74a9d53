/*
 * Encodes and decodes standard padded base64 through OpenSSL's block functions. The decoder trims
 * surrounding white space and accepts only whole four-character groups. It then drops the bytes
 * EVP_DecodeBlock counts for padding.
 */
#include "crypto/base64.h"

#include <openssl/evp.h>

#include <cctype>

namespace kilnar {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the terminating NUL
  // EVP_EncodeBlock writes; 5 bytes give 9, and the result is cut to the 8 reported.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  text = Trim(text);
  // Empty or all-blank text gives nothing.
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as data.
  std::size_t length = static_cast<std::size_t>(n);
  // For example "QQ==" is reported as 3 bytes; two '=' bring it to 1.
  if (text.back() == '=') --length;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --length;
  out.resize(length);
  return out;
}

}  // namespace kilnar
