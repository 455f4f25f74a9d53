#include "account/saved_login.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <variant>

#include "account/account_answers.h"
#include "crypto/base64.h"
#include "platform/codepage.h"
#include "platform/secret_store.h"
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
// 1: the password is in the keyring (the only state in which it is read
// there). Earlier releases do not know the value and see an empty password.
constexpr std::string_view kInKeyringKey = "PasswordInKeyring";
// "Password" while the keyring holds the password: the sealed form's prefix
// with nothing sealed after it. Every release reads it as no password, and
// never writes it; so whatever an earlier release writes over it (a newer
// password, or "" to forget) is newer than the keyring's item, and wins.
constexpr std::string_view kInKeyringValue = kSealedPrefix;
constexpr std::string_view kNoticeKey = "PasswordInStoreNoticeShown";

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

namespace {

bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t point = 0;
    if (c < 0x80) {
      point = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      point = c & 0x07;
    } else {
      return false;
    }
    if (extra != 0 && i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and points past Unicode are not text.
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (point < kLeast[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// A value that the launcher itself could have put in the keyring.
bool IsKeptPassword(std::string_view value) {
  return !value.empty() && value.find('\0') == std::string_view::npos && ValidUtf8(value) && FitsAccountField(value);
}

bool InKeyring(SettingsStore& store) {
  const auto value = store.ReadStored("Login", kInKeyringKey);
  return value && std::holds_alternative<std::int32_t>(*value) && std::get<std::int32_t>(*value) == 1;
}

// Writes the password to the keyring and reads it back: true only when the
// keyring holds exactly it. Items of other logins of this store go first.
bool PutInKeyring(SettingsStore& store, std::string_view login, std::string_view password) {
  const std::string& id = store.databasePath();
  if (auto removed = RemoveLoginSecrets(id); !removed) {
    Trace("saved login: %s", removed.error().message.c_str());
    return false;
  }
  if (auto stored = StoreLoginSecret(id, login, password); !stored) {
    Trace("saved login: %s", stored.error().message.c_str());
    return false;
  }
  const auto back = LookUpLoginSecret(id, login);
  if (!back || !*back || **back != password) {
    Trace("saved login: the keyring did not give the password back");
    return false;
  }
  return true;
}

// The password in "Password", opened or unscrambled; empty when none.
std::string PasswordFromStoreValue(const std::string& value, const std::string& login) {
  if (value.empty()) return {};
  const auto guid = MachineGuid();
  std::string password;
  if (value.rfind(kSealedPrefix, 0) == 0) {
    if (guid) {
      if (auto opened = OpenPassword(value, *guid, ::getuid(), login)) password = std::move(*opened);
    }
    if (password.empty()) Trace("saved login: the remembered password does not open here");
    return password;
  }
  // The old formats lived in the 128-byte field: a longer value never was one.
  if (Utf16Length(value) > kAccountFieldSize / 2 - 1) return {};
  const std::string legacy = ToLegacy(value);
  if (legacy.rfind(kMachinePrefix, 0) == 0) {
    if (guid)
      password = FromLegacy(MachineKeyScramble(legacy.substr(kMachinePrefix.size()), MachineKeyFromGuid(*guid)));
  } else {
    password = FromLegacy(IdentityKeyScramble(legacy, kZeroKey));
  }
  return password;
}

// The password forgotten in both places. "Password" is emptied first: from
// then on no keyring item is read, whatever happens to the rest. The mark
// stays until the keyring let go of every item, so a later start finishes
// what this one could not.
Result<void> ForgetPassword(SettingsStore& store) {
  std::string value;
  if (!store.ReadSettingText(value, kSealedFieldSize, "Login", "Password")) value.clear();
  const bool mayHold = InKeyring(store) || value == kInKeyringValue;
  const bool cleared = store.WriteSettingText("", "Login", "Password").ok;
  const auto removed = RemoveLoginSecrets(store.databasePath());
  // No keyring at all is no failure, unless this store put the password in one.
  const bool noneLeft = removed || (removed.error().code == ErrorCode::Unsupported && !mayHold);
  if (noneLeft && InKeyring(store)) (void)store.WriteSettingInt(0, "Login", kInKeyringKey);
  if (!cleared) return Fail(ErrorCode::Disk, "saved login: the settings store could not be written");
  if (noneLeft) return {};
  Trace("saved login: %s", removed.error().message.c_str());
  if (removed.error().code == ErrorCode::Unsupported)
    return Fail(ErrorCode::Unreachable,
                "saved login: the desktop's keyring cannot be reached now, and it may still hold the password");
  return removed;
}

}  // namespace

PasswordKept SaveLogin(SettingsStore& store, std::string_view login, std::string_view password, bool storeLogin,
                       bool storePassword) {
  // A login that cannot be remembered is not the player's problem now: the
  // store traces the failure, and the sign-in goes on.
  (void)store.WriteSettingText(storeLogin ? login : std::string_view(), "Login", "Name");
  const std::string_view owner = storeLogin ? login : std::string_view();
  if (!storePassword || !FitsAccountField(password) || password.empty()) {
    (void)ForgetPassword(store);
    return PasswordKept::Nowhere;
  }
  if (IsKeptPassword(password) && PutInKeyring(store, owner, password)) {
    // In this order: a crash between leaves the store's value, which is read
    // and moved into the keyring again.
    if (store.WriteSettingInt(1, "Login", kInKeyringKey).ok &&
        store.WriteSettingText(kInKeyringValue, "Login", "Password").ok)
      return PasswordKept::Keyring;
  }
  // No keyring: the store keeps it, sealed, as earlier releases did.
  std::string value;
  if (const auto guid = MachineGuid())
    value = SealPassword(password, *guid, ::getuid(), owner);
  else
    Trace("saved login: no machine identity; the password is not remembered");
  if (value.empty() || !store.WriteSettingText(value, "Login", "Password").ok) {
    (void)store.WriteSettingText("", "Login", "Password");
    return PasswordKept::Nowhere;
  }
  return PasswordKept::Store;
}

Result<void> ForgetLogin(SettingsStore& store) {
  auto forgotten = ForgetPassword(store);
  if (!store.WriteSettingText("", "Login", "Name").ok)
    return Fail(ErrorCode::Disk, "saved login: the settings store could not be written");
  return forgotten;
}

bool TakeStoreNotice(SettingsStore& store) {
  const auto shown = store.ReadStored("Login", kNoticeKey);
  if (shown && std::holds_alternative<std::int32_t>(*shown) && std::get<std::int32_t>(*shown) == 1) return false;
  return store.WriteSettingInt(1, "Login", kNoticeKey).ok;
}

SavedLogin LoadSavedLogin(SettingsStore& store) {
  SavedLogin saved;
  store.ReadSettingText(saved.login, kAccountFieldSize, "Login", "Name");
  std::string value;
  if (!store.ReadSettingText(value, kSealedFieldSize, "Login", "Password")) value.clear();
  const std::string& id = store.databasePath();

  if (value == kInKeyringValue) {
    const auto found = LookUpLoginSecret(id, saved.login);
    if (found && *found && IsKeptPassword(**found)) {
      saved.password = std::move(**found);
    } else if (found && *found) {
      Trace("saved login: the keyring's item is not a password; ignored");
    } else if (!found) {
      Trace("saved login: %s", found.error().message.c_str());
    }
    return saved;
  }
  if (value.empty()) {
    // The keyring may hold a password that an earlier release forgot (it
    // emptied "Password" and knows nothing of the keyring): it goes now.
    if (InKeyring(store) && RemoveLoginSecrets(id)) (void)store.WriteSettingInt(0, "Login", kInKeyringKey);
    return saved;
  }

  saved.password = PasswordFromStoreValue(value, saved.login);
  // A password of an earlier release moves into the keyring; the store keeps
  // it until the keyring gave it back.
  // A value beside the mark is newer than the keyring's: an earlier release
  // wrote it (or a crash came between the two writes of a move).
  if (!saved.password.empty() && IsKeptPassword(saved.password) && PutInKeyring(store, saved.login, saved.password)) {
    if (store.WriteSettingInt(1, "Login", kInKeyringKey).ok)
      (void)store.WriteSettingText(kInKeyringValue, "Login", "Password");
  }
  return saved;
}

}  // namespace kilnar
