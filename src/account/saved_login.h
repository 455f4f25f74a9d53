#pragma once
// The remembered login: section "Login" of the settings store, values "Name"
// and "Password", and the desktop's keyring (platform/secret_store.h).
//
// Where the password is kept:
//   - with a Secret Service that answers, in the keyring, as the text the
//     player typed (the keyring is the desktop's protected store, and the
//     player can see and remove it there); "Password" then holds "KX1_"
//     alone, which no release opens, and "PasswordInKeyring" is 1. Only that
//     value lets a keyring item be read: whatever an earlier release writes
//     over it (a newer password, or "" to forget) wins over the keyring's;
//   - without one, in "Password", sealed, as below.
// "PasswordInKeyring" 1 means the keyring may hold an item: an empty
// "Password" beside it (forgotten by an earlier release, or a removal that
// failed) has the item removed at the next start. Forgetting empties
// "Password" first, so an item that could not be removed is never read again.
// A password found in "Password" while the keyring answers moves into it:
// written, read back, and only then replaced in the store by "KX1_", so a
// crash on the way loses nothing.
//
// In the settings store the password is never stored in the clear.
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

#include "app/language.h"
#include "base/result.h"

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

// Where SaveLogin left the password.
enum class PasswordKept { Nowhere, Keyring, Store };

// After an accepted plain sign-in: "Name" is the login (empty unless
// storeLogin); the password is kept (keyring first, else sealed in the
// store) when storePassword, else forgotten in both. Without a keyring and
// without a machine identity nothing is remembered of the password.
PasswordKept SaveLogin(SettingsStore& store, std::string_view login, std::string_view password, bool storeLogin,
                       bool storePassword);

// Forgets the login and its password in the store and in the keyring. Fails
// when the store could not be written, or a keyring that answers (or did not
// answer in time) may still hold the password; with no Secret Service at all
// there is nothing to remove there.
Result<void> ForgetLogin(SettingsStore& store);

// Told to the player once per settings store, the first time a password is
// kept in the store for want of a keyring.
inline constexpr std::string_view kPasswordInStoreNotice =
    N_("Связка ключей рабочего стола недоступна: пароль сохранён в настройках загрузчика "
       "в зашифрованном виде и привязан к этому компьютеру.");
// True the first time it is asked for a store, and remembered there; false
// afterwards, and when it cannot be remembered (a notice that would come at
// every start is worse than none).
bool TakeStoreNotice(SettingsStore& store);

struct SavedLogin {
  std::string login;
  std::string password;  // empty: no automatic sign-in
};
// The remembered login and password, from the keyring when the store says
// it is there, else from the store; a stored password moves into the
// keyring when one answers. A keyring item whose value is not a password
// the launcher could have kept (empty, not UTF-8, with a NUL, or longer than
// the 128-byte account field holds) reads as no password.
SavedLogin LoadSavedLogin(SettingsStore& store);

}  // namespace kilnar
