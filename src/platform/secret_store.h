#pragma once
// The desktop's keyring: the Secret Service on the player's D-Bus session
// bus (whatever provides it), through libsecret.
//
// Our items carry the schema "org.dravenholt.Kilnar.Login" and two
// attributes: "store", the identity of the settings store the login belongs
// to (its database path, so two stores never share a password), and "login".
// The secret is the password as text ("text/plain").
//
// Every call says whether it happened, and none waits longer than its
// deadline: the call runs on a worker of its own with a cancellable, and a
// peer that does not answer in time (a hung provider, a bus that accepts and
// never speaks) is given up on. Each call holds GLib's session connection
// only for its own time, so a bus that went away or came back is met as it
// is now; the loss of the bus never ends the launcher.
//
// No call ever prompts the player: a collection that is locked is refused,
// not unlocked, since a prompt may have no one to answer it.
//
// Who can reach these items: the session bus admits only the user it
// belongs to, so another local user can neither plant an item for us nor
// read ours. Programs of the same user can; the keyring is the user's.
//
// Error codes:
//   Unsupported  no Secret Service here: no session bus, or nothing on it
//                that provides the service;
//   Unreachable  it did not answer within the deadline, or the bus failed;
//   Refused      it answered, and will not serve without a prompt (the
//                default collection is locked or missing), or refused.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kilnar {

inline constexpr std::string_view kLoginSecretSchema = "org.dravenholt.Kilnar.Login";

// How long one keyring call may take. The default is generous for a desktop
// that is busy starting, and short enough not to be taken for a hang.
inline constexpr std::chrono::milliseconds kSecretDeadline{3000};

// Stores `secret` for (store, login) in the default collection, replacing
// an item with the same attributes.
Result<void> StoreLoginSecret(std::string_view store, std::string_view login, std::string_view secret,
                              std::chrono::milliseconds deadline = kSecretDeadline);

// The secret of (store, login): nothing when no unlocked item has it. The
// bytes are as stored; the caller judges whether they are a password.
Result<std::optional<std::string>> LookUpLoginSecret(std::string_view store, std::string_view login,
                                                     std::chrono::milliseconds deadline = kSecretDeadline);

// Removes every item of `store`, whatever its login. Succeeds when none is
// left; a locked item that would need a prompt is Refused.
Result<void> RemoveLoginSecrets(std::string_view store, std::chrono::milliseconds deadline = kSecretDeadline);

// The session bus address the calls use: DBUS_SESSION_BUS_ADDRESS, else the
// user's runtime folder's "bus" socket. Nothing when neither is there: then
// no bus is started for us (a launched bus would outlive the launcher).
std::optional<std::string> SessionBusAddress();

}  // namespace kilnar
