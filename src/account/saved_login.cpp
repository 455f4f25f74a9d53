#include "account/saved_login.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "account/account_answers.h"
#include "crypto/base64.h"
#include "platform/codepage.h"
#include "platform/trace.h"
#include "store/settings_store.h"

namespace kilnar {
namespace {

constexpr std::string_view kSealedPrefix = "KX1_";
constexpr std::string_view kMachinePrefix = "WID_";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// The sealed value is longer than the 63 characters of the login's 128-byte
// field; it is read through a field that holds it.
constexpr std::size_t kSealedFieldSize = 512;

int DigitValue(unsigned char c) { return c >= '0' && c <= '9' ? c - '0' : c - 87; }
int UpperDigitValue(unsigned char c) { return c >= '0' && c <= '9' ? c - '0' : c - 55; }
char DigitChar(int v) { return static_cast<char>(v < 10 ? v + 48 : v + 87); }

bool DeriveKey(std::string_view guid, unsigned uid, unsigned char key[32]) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return false;
  std::string ikm(guid);
  std::string salt = "Thaldris saved login v1";
  std::string info = "uid:" + std::to_string(uid);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool ok = EVP_KDF_derive(ctx, key, 32, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

std::string Aad(std::string_view login) { return "Login/Password:" + std::string(login); }

}  // namespace

std::optional<std::string> MachineGuid() {
  const char* override = std::getenv("KILNAR_MACHINE_ID_FILE");
  std::ifstream in(override != nullptr && *override != '\0' ? override : "/etc/machine-id");
  std::string id;
  if (!(in >> id) || id.size() != 32) return std::nullopt;
  for (char& c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

std::string MachineKeyFromGuid(std::string_view guid) {
  std::string key(kZeroKey);
  for (std::size_t i = 0; i < guid.size() && i < key.size(); ++i) key[i] = guid[i] == '-' ? '0' : guid[i];
  return key;
}

std::string MachineKeyScramble(std::string_view text, std::string_view machineKey) {
  std::string key(kZeroKey);
  key.replace(0, std::min(machineKey.size(), key.size()), machineKey.substr(0, key.size()));
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Two key characters per position, both within the key's 53 for every
    // position up to 26.
    const std::size_t a = i % 53;
    const std::size_t b = (i + 26) % 53;
    const int v = DigitValue(static_cast<unsigned char>(text[i])) ^
                  DigitValue(static_cast<unsigned char>(key[a])) ^ DigitValue(static_cast<unsigned char>(key[b]));
    out[i] = DigitChar(v);
  }
  return out;
}

std::string IdentityKeyScramble(std::string_view text, std::string_view identityKey) {
  std::string out(text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char k = i < identityKey.size() ? static_cast<unsigned char>(identityKey[i]) : '0';
    out[i] = DigitChar(DigitValue(static_cast<unsigned char>(text[i])) ^ UpperDigitValue(k));
  }
  return out;
}

std::string SealPassword(std::string_view password, std::string_view guid, unsigned uid, std::string_view login) {
  unsigned char key[32];
  unsigned char nonce[kNonceSize];
  if (!DeriveKey(guid, uid, key) || RAND_bytes(nonce, sizeof nonce) != 1) return {};
  std::string sealed(reinterpret_cast<char*>(nonce), kNonceSize);
  sealed.resize(kNonceSize + password.size() + kTagSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  const std::string aad = Aad(login);
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize, &length,
                              reinterpret_cast<const unsigned char*>(password.data()),
                              static_cast<int>(password.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, nullptr, &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                                sealed.data() + kNonceSize + password.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  return ok ? std::string(kSealedPrefix) + Base64Encode(sealed) : std::string();
}

std::optional<std::string> OpenPassword(std::string_view sealed, std::string_view guid, unsigned uid,
                                        std::string_view login) {
  if (sealed.substr(0, kSealedPrefix.size()) != kSealedPrefix) return std::nullopt;
  const auto raw = Base64Decode(sealed.substr(kSealedPrefix.size()));
  if (!raw || raw->size() < kNonceSize + kTagSize) return std::nullopt;
  unsigned char key[32];
  if (!DeriveKey(guid, uid, key)) return std::nullopt;
  const std::size_t textSize = raw->size() - kNonceSize - kTagSize;
  std::string password(textSize, '\0');
  std::string tag = raw->substr(kNonceSize + textSize);
  const std::string aad = Aad(login);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int length = 0;
  const bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, reinterpret_cast<const unsigned char*>(raw->data())) ==
          1 &&
      EVP_DecryptUpdate(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(password.data()), &length,
                        reinterpret_cast<const unsigned char*>(raw->data()) + kNonceSize,
                        static_cast<int>(textSize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, nullptr, &length) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    OPENSSL_cleanse(password.data(), password.size());
    return std::nullopt;
  }
  return password;
}

void SaveLogin(SettingsStore& store, std::string_view login, std::string_view password, bool storeLogin,
               bool storePassword) {
  // A login that cannot be remembered is not the player's problem now: the
  // store traces the failure, and the sign-in goes on.
  (void)store.WriteSettingText(storeLogin ? login : std::string_view(), "Login", "Name");
  std::string value;
  if (storePassword && FitsAccountField(password)) {
    if (const auto guid = MachineGuid())
      value = SealPassword(password, *guid, ::getuid(), storeLogin ? login : std::string_view());
    else
      Trace("saved login: no machine identity; the password is not remembered");
  }
  (void)store.WriteSettingText(value, "Login", "Password");
}

SavedLogin LoadSavedLogin(SettingsStore& store) {
  SavedLogin saved;
  store.ReadSettingText(saved.login, kAccountFieldSize, "Login", "Name");
  std::string value;
  if (!store.ReadSettingText(value, kSealedFieldSize, "Login", "Password") || value.empty()) return saved;
  const auto guid = MachineGuid();
  if (value.rfind(kSealedPrefix, 0) == 0) {
    if (guid) {
      if (auto opened = OpenPassword(value, *guid, ::getuid(), saved.login)) saved.password = std::move(*opened);
    }
    if (saved.password.empty()) Trace("saved login: the remembered password does not open here");
    return saved;
  }
  // The old formats lived in the 128-byte field: a longer value never was one.
  if (Utf16Length(value) > kAccountFieldSize / 2 - 1) return saved;
  const std::string legacy = ToLegacy(value);
  if (legacy.rfind(kMachinePrefix, 0) == 0) {
    if (guid) saved.password = FromLegacy(MachineKeyScramble(legacy.substr(kMachinePrefix.size()), MachineKeyFromGuid(*guid)));
  } else {
    saved.password = FromLegacy(IdentityKeyScramble(legacy, kZeroKey));
  }
  return saved;
}

}  // namespace kilnar
