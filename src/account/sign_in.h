#pragma once
// The account service seen from the launcher: the sign-in, account creation,
// the password request and the forum sign-in.

#include <string>

#include "account/account_answers.h"
#include "account/account_reporter.h"
#include "account/account_state.h"

namespace kilnar {

class SettingsStore;

struct AccountContext {
  AccountState& state;
  AccountReporter& reporter;
  SettingsStore& store;
  std::string webServer;
  std::string forumServer;
  std::string gameServer;  // the main game server
  std::string appName = "Kilnar";
  int retryPauseMs = 1000;
};

// One sign-in, on a thread of its own: it retries every second while the
// server cannot be reached, until the launcher closes. Ends with the page
// refresh. With a portal person id it signs in through the portal and
// remembers nothing; otherwise with login and password, remembered on success.
// Returns true when the sign-in was accepted.
bool SignIn(AccountContext& ctx, bool reportRefusal);

// Asks for a new account for the address in the state's login. Shows its own
// message boxes on failure. True when the account was created: its password
// is in the state, and the caller starts a sign-in thread with SignIn(true).
bool CreateAccount(AccountContext& ctx);

PasswordRequestResult RequestPassword(AccountContext& ctx, const std::string& address);

// Opens the forum's sign-in page in the desktop's browser.
void OpenForumSignIn(AccountContext& ctx);

}  // namespace kilnar
