#pragma once
// The account service's requests and how its plain-text answers read. Pure
// functions: the sign-in and the dialogs call them, the tests call them
// without a server.
//
// Answers are told apart by case-sensitive prefixes. Values put into request
// URLs are the legacy-code-page bytes the Windows peers expect, percent-encoded.

#include <string>
#include <string_view>

#include "app/player_texts.h"

namespace kilnar {

// The fields that hold a login, a password or a server are 128 bytes in the
// legacy code page: at most 127 bytes of text.
inline constexpr std::size_t kAccountFieldSize = 128;

// True when the text's legacy form fits a 128-byte field.
bool FitsAccountField(std::string_view utf8);

std::string PlainSignInUrl(std::string_view webServer, std::string_view login, std::string_view password);
std::string PortalSignInUrl(std::string_view webServer, std::string_view personId, std::string_view token);
std::string CreateAccountUrl(std::string_view webServer, std::string_view login);
std::string RequestPasswordUrl(std::string_view webServer, std::string_view address);
std::string ForumSignInUrl(std::string_view forumServer, std::string_view login, std::string_view password);

// MD5 of the password's legacy-code-page bytes, as the peers compute it.
std::string PasswordDigest(std::string_view password);

struct PlainAnswer {
  bool accepted = false;
  std::string server;  // from the ninth character on; empty: use the main game server
};
// Refused: begins with "error". Accepted otherwise; the first eight characters
// are skipped, whatever they are. An answer of eight characters or fewer, or
// one whose address does not fit the field, names no usable address.
PlainAnswer ReadPlainSignInAnswer(std::string_view answer);

struct PortalAnswer {
  bool accepted = false;
  std::string login;     // between the first and the last ":"
  std::string password;  // after the last ":"
};
// "head:login:password". Refused: begins with "error", has fewer than two ":",
// or a login or password that does not fit its field.
PortalAnswer ReadPortalSignInAnswer(std::string_view answer);

struct CreateAnswer {
  enum class Kind { Created, Exists, Failed } kind = Kind::Failed;
  std::string password;  // after the last ":"
};
// "error exists", "error", or created with the password after the last ":".
// A created answer without a ":" or with a password that does not fit its
// field cannot be signed in with: it reads as failed.
CreateAnswer ReadCreateAccountAnswer(std::string_view answer);

enum class PasswordRequestResult { Sent, NoSuchAccount, Refused, NoConnection };
PasswordRequestResult ReadPasswordRequestAnswer(std::string_view answer);


}  // namespace kilnar
