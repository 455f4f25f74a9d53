#pragma once
// The remembered login: section "Login" of the settings store, values "Name"
// and "Password". The password is never stored in the clear.
//
// Formats of "Password", newest first:
//   "KX1_" + base64(nonce | AES-256-GCM ciphertext | tag): any password up to
//          127 bytes, bound to this machine and this user; a tampered or
//          foreign value reads as no password. The only format written.
//   "WID_" + MachineKeyScramble(password): read only. It round-trips digits
//          and "a" to "v" only.
//   anything else: IdentityKeyScramble(password), the oldest format, read only.

#include <optional>
#include <string>
#include <string_view>

namespace kilnar {

class SettingsStore;

// The machine's identity as a 36-character GUID ("8-4-4-4-12" hex), from
// /etc/machine-id, or from the file KILNAR_MACHINE_ID_FILE names. Nothing when
// it cannot be read or is malformed.
std::optional<std::string> MachineGuid();

// The 53-character keys of the two old formats.
std::string MachineKeyFromGuid(std::string_view guid);
inline constexpr std::string_view kZeroKey = "00000000000000000000000000000000000000000000000000000";

// Both are their own inverse on the characters they were made for.
std::string MachineKeyScramble(std::string_view text, std::string_view machineKey);
std::string IdentityKeyScramble(std::string_view text, std::string_view identityKey);

// The current format, exposed for the tests. `guid` and `uid` bind the value
// to a machine and a user; `login` binds it to the account it belongs to.
std::string SealPassword(std::string_view password, std::string_view guid, unsigned uid, std::string_view login);
std::optional<std::string> OpenPassword(std::string_view sealed, std::string_view guid, unsigned uid,
                                        std::string_view login);

// After an accepted plain sign-in: "Name" is the login (empty unless
// storeLogin); "Password" the sealed password when storePassword, else empty,
// which forgets a remembered one. Without a machine identity nothing is
// remembered of the password.
void SaveLogin(SettingsStore& store, std::string_view login, std::string_view password, bool storeLogin,
               bool storePassword);

struct SavedLogin {
  std::string login;
  std::string password;  // empty: no automatic sign-in
};
SavedLogin LoadSavedLogin(SettingsStore& store);

}  // namespace kilnar
