#pragma once
// Signed updates. When the deployment carries an Ed25519 public key, every
// archive the launcher unpacks needs a detached signature beside it on the
// server (the archive's URL + ".sig", base64 text). The signature covers a
// statement of the archive's server file name, its version and its SHA-256,
// so a valid archive cannot be replayed under another name or version.

#include <optional>
#include <string>
#include <string_view>

namespace kilnar {

std::string SignatureStatement(std::string_view fileName, std::string_view version, std::string_view sha256Hex);

// True when `signatureBase64` (white space around it is ignored) is a valid
// Ed25519 signature of `statement` by `publicKeyBase64` (32 raw bytes).
bool VerifySignature(const std::string& publicKeyBase64, std::string_view statement,
                     std::string_view signatureBase64);

// True when the text is the base64 of a 32-byte key.
bool IsPublicKey(const std::string& publicKeyBase64);

// For the studio's tools and the tests.
struct KeyPair {
  std::string privatePem;
  std::string publicBase64;
};
std::optional<KeyPair> GenerateKeyPair();
std::optional<std::string> PublicKeyOf(const std::string& privatePem);
std::optional<std::string> SignStatement(const std::string& privatePem, std::string_view statement);

}  // namespace kilnar
