/*
 * Signs and checks update statements with Ed25519 through OpenSSL. Public keys travel as base64 of
 * their 32 raw bytes, signatures as base64 of 64 bytes, and private keys as PEM text.
 * SignatureStatement builds the exact text both sides sign. VerifySignature rebuilds the key from
 * its raw bytes and checks in one step. GenerateKeyPair, PublicKeyOf and SignStatement move PEM
 * through memory BIOs and report public keys through RawPublic.
 */
#include "crypto/signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "crypto/base64.h"

namespace kilnar {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

PKey ReadPrivate(const std::string& pem) {
  // A read-only memory BIO over the PEM text; no password callback, so an encrypted key does not
  // load and the result is empty.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return PKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
}

std::optional<std::string> RawPublic(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t length = sizeof raw;
  // A key whose raw public form is not 32 bytes, or that has none, gives nothing.
  if (EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != 32) return std::nullopt;
  return Base64Encode(std::string_view(reinterpret_cast<char*>(raw), length));
}

}  // namespace

std::string SignatureStatement(std::string_view fileName, std::string_view version, std::string_view sha256Hex) {
  // A fixed first line, then the file, version and hash lines, each ending in a newline; any byte
  // that differs makes a different statement.
  std::string s = "Thaldris update signature v1\nfile: ";
  s += fileName;
  s += "\nversion: ";
  s += version;
  s += "\nsha256: ";
  s += sha256Hex;
  s += "\n";
  return s;
}

bool IsPublicKey(const std::string& publicKeyBase64) {
  const auto raw = Base64Decode(publicKeyBase64);
  return raw && raw->size() == 32;
}

bool VerifySignature(const std::string& publicKeyBase64, std::string_view statement,
                     std::string_view signatureBase64) {
  const auto raw = Base64Decode(publicKeyBase64);
  const auto signature = Base64Decode(signatureBase64);
  // Sizes are checked before any OpenSSL object is built: 32 key bytes and 64 signature bytes.
  if (!raw || raw->size() != 32 || !signature || signature->size() != 64) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw->data()),
                                       raw->size()),
           EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 hashes the message itself and works only through the
  // one-shot DigestVerify call.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                          reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) == 1;
}

std::optional<KeyPair> GenerateKeyPair() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* generated = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &generated) != 1)
    return std::nullopt;
  PKey key(generated, EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::nullopt;
  char* data = nullptr;
  // The data points into the BIO's own buffer; it is copied into the returned string before the
  // BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  auto pub = RawPublic(key.get());
  if (!pub) return std::nullopt;
  return KeyPair{std::string(data, static_cast<std::size_t>(length)), *pub};
}

std::optional<std::string> PublicKeyOf(const std::string& privatePem) {
  PKey key = ReadPrivate(privatePem);
  if (!key) return std::nullopt;
  return RawPublic(key.get());
}

std::optional<std::string> SignStatement(const std::string& privatePem, std::string_view statement) {
  PKey key = ReadPrivate(privatePem);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  unsigned char signature[64];
  // In: the room in the buffer; out: the signature's length, 64 for Ed25519.
  size_t length = sizeof signature;
  if (EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(statement.data()),
                     statement.size()) != 1)
    return std::nullopt;
  return Base64Encode(std::string_view(reinterpret_cast<char*>(signature), length));
}

}  // namespace kilnar
