#include "account/account_answers.h"

#include "crypto/digest.h"
#include "net/url.h"
#include "platform/codepage.h"

namespace kilnar {
namespace {

std::string Query(std::string_view value) { return PercentEncode(ToLegacy(value)); }

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Answers are legacy-code-page bytes.
std::string Text(std::string_view legacy) { return FromLegacy(legacy); }

}  // namespace

bool FitsAccountField(std::string_view utf8) { return ToLegacy(utf8).size() < kAccountFieldSize; }

std::string PlainSignInUrl(std::string_view webServer, std::string_view login, std::string_view password) {
  return std::string(webServer) + "/account/login.php?login=" + Query(login) + "&pass=" + PasswordDigest(password);
}

std::string PortalSignInUrl(std::string_view webServer, std::string_view personId, std::string_view token) {
  return std::string(webServer) + "/account/loginMailru.php?id=" + Query(personId) + "&token=" + Query(token);
}

std::string CreateAccountUrl(std::string_view webServer, std::string_view login) {
  return std::string(webServer) + "/account/createaccount.php?login=" + Query(login);
}

std::string RequestPasswordUrl(std::string_view webServer, std::string_view address) {
  return std::string(webServer) + "/account/getpassword.php?login=" + Query(address);
}

std::string ForumSignInUrl(std::string_view forumServer, std::string_view login, std::string_view password) {
  return std::string(forumServer) + "/login.html?lg=" + Query(login) + "&pw=" + PasswordDigest(password);
}

std::string PasswordDigest(std::string_view password) { return TextMd5Hex(ToLegacy(password)); }

PlainAnswer ReadPlainSignInAnswer(std::string_view answer) {
  PlainAnswer result;
  if (StartsWith(answer, "error")) return result;
  result.accepted = true;
  if (answer.size() > 8 && answer.size() - 8 < kAccountFieldSize) result.server = Text(answer.substr(8));
  return result;
}

PortalAnswer ReadPortalSignInAnswer(std::string_view answer) {
  PortalAnswer result;
  if (StartsWith(answer, "error")) return result;
  const auto first = answer.find(':');
  const auto last = answer.rfind(':');
  if (first == std::string_view::npos || first == last) return result;
  const std::string_view login = answer.substr(first + 1, last - first - 1);
  const std::string_view password = answer.substr(last + 1);
  if (login.size() >= kAccountFieldSize || password.size() >= kAccountFieldSize) return result;
  result = {true, Text(login), Text(password)};
  return result;
}

CreateAnswer ReadCreateAccountAnswer(std::string_view answer) {
  if (StartsWith(answer, "error exists")) return {CreateAnswer::Kind::Exists, {}};
  if (StartsWith(answer, "error")) return {CreateAnswer::Kind::Failed, {}};
  const auto last = answer.rfind(':');
  if (last == std::string_view::npos || answer.size() - last - 1 >= kAccountFieldSize)
    return {CreateAnswer::Kind::Failed, {}};
  return {CreateAnswer::Kind::Created, Text(answer.substr(last + 1))};
}

PasswordRequestResult ReadPasswordRequestAnswer(std::string_view answer) {
  if (StartsWith(answer, "error not exists")) return PasswordRequestResult::NoSuchAccount;
  if (StartsWith(answer, "error")) return PasswordRequestResult::Refused;
  return PasswordRequestResult::Sent;
}

}  // namespace kilnar
