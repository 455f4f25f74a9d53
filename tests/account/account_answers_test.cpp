/*
 * Tests the functions that read the account server's text answers and the functions that build
 * account URLs. Each reader takes a raw answer body and returns the fields that the cases pin
 * down, including edge cases such as empty answers and fields of 128 bytes or more, which are
 * refused. The URL cases show logins and tokens sent as percent-encoded legacy code page bytes,
 * and passwords sent as MD5 digests.
 */
#include "account/account_answers.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"

namespace kilnar {
namespace {

// Case matters: only the two answers that begin with a lowercase "error" are refused, so "Error"
// and an empty answer count as accepted, each with no address.
TEST(AccountAnswers, PlainSignIn) {
  struct Case {
    const char* answer;
    bool accepted;
    std::string server;
  };
  const Case cases[] = {
      {"success:10.1.2.3", true, "10.1.2.3"},
      {"12345678game.example", true, "game.example"},  // any eight characters are skipped
      {"error", false, ""},
      {"error: bad password", false, ""},
      {"Error", true, ""},  // case matters; eight characters or fewer name no address
      {"", true, ""},
      {"success:", true, ""},
  };
  for (const auto& c : cases) {
    const auto read = ReadPlainSignInAnswer(c.answer);
    EXPECT_EQ(read.accepted, c.accepted) << c.answer;
    EXPECT_EQ(read.server, c.server) << c.answer;
  }
  // An address that does not fit the 128-byte field is no address.
  EXPECT_EQ(ReadPlainSignInAnswer("success:" + std::string(127, 'a')).server, std::string(127, 'a'));
  EXPECT_EQ(ReadPlainSignInAnswer("success:" + std::string(128, 'a')).server, "");
}

// Three colon-separated parts are the fewest accepted: "::" passes with an empty login and
// password, while "ok:only-one" does not. A login or password of 128 bytes refuses the whole
// answer.
TEST(AccountAnswers, PortalSignIn) {
  struct Case {
    const char* answer;
    bool accepted;
    const char* login;
    const char* password;
  };
  const Case cases[] = {
      {"ok:demo:secret", true, "demo", "secret"},
      {"ok:a:b:secret", true, "a:b", "secret"},  // four parts: the two middle ones are the login
      {"error", false, "", ""},
      {"no colons at all", false, "", ""},
      {"ok:only-one", false, "", ""},
      {"::", true, "", ""},
  };
  for (const auto& c : cases) {
    const auto read = ReadPortalSignInAnswer(c.answer);
    EXPECT_EQ(read.accepted, c.accepted) << c.answer;
    EXPECT_EQ(read.login, c.login) << c.answer;
    EXPECT_EQ(read.password, c.password) << c.answer;
  }
  EXPECT_FALSE(ReadPortalSignInAnswer("ok:" + std::string(128, 'l') + ":pw").accepted);
  EXPECT_FALSE(ReadPortalSignInAnswer("ok:login:" + std::string(128, 'p')).accepted);
}

// "error exists" followed by anything is Exists, but "error not" alone is Refused rather than
// NoSuchAccount. A created answer whose password fills 128 bytes is Failed.
TEST(AccountAnswers, CreateAndPasswordRequest) {
  using K = CreateAnswer::Kind;
  EXPECT_EQ(ReadCreateAccountAnswer("error exists").kind, K::Exists);
  EXPECT_EQ(ReadCreateAccountAnswer("error existsXYZ").kind, K::Exists);
  EXPECT_EQ(ReadCreateAccountAnswer("error").kind, K::Failed);
  EXPECT_EQ(ReadCreateAccountAnswer("created without a colon").kind, K::Failed);
  EXPECT_EQ(ReadCreateAccountAnswer("created:" + std::string(128, 'p')).kind, K::Failed);
  const auto created = ReadCreateAccountAnswer("created:a:pw42");
  EXPECT_EQ(created.kind, K::Created);
  EXPECT_EQ(created.password, "pw42");

  EXPECT_EQ(ReadPasswordRequestAnswer("sent"), PasswordRequestResult::Sent);
  EXPECT_EQ(ReadPasswordRequestAnswer("error not exists"), PasswordRequestResult::NoSuchAccount);
  EXPECT_EQ(ReadPasswordRequestAnswer("error"), PasswordRequestResult::Refused);
  EXPECT_EQ(ReadPasswordRequestAnswer("error not"), PasswordRequestResult::Refused);
}

TEST(AccountAnswers, UrlsCarryLegacyBytesPercentEncoded) {
  const std::string web = "http://127.0.0.1:1";
  // "Тест" in windows-1251 is D2 E5 F1 F2.
  EXPECT_EQ(PasswordDigest("Тест"), TextMd5Hex("\xD2\xE5\xF1\xF2"));
  // A character outside the legacy code page becomes "?" before hashing, so its digest equals that
  // of "?".
  EXPECT_EQ(PasswordDigest("中"), TextMd5Hex("?"));
  EXPECT_EQ(PlainSignInUrl(web, "a&b=c%d e", "pw"),
            web + "/account/login.php?login=a%26b%3Dc%25d%20e&pass=" + TextMd5Hex("pw"));
  EXPECT_EQ(PortalSignInUrl(web, "42", "t&k"), web + "/account/loginMailru.php?id=42&token=t%26k");
  EXPECT_EQ(CreateAccountUrl(web, "иван@x"), web + "/account/createaccount.php?login=%E8%E2%E0%ED%40x");
  EXPECT_EQ(RequestPasswordUrl(web, "a@b"), web + "/account/getpassword.php?login=a%40b");
  EXPECT_EQ(ForumSignInUrl("http://forum", "demo", "pw"), "http://forum/login.html?lg=demo&pw=" + TextMd5Hex("pw"));
}

}  // namespace
}  // namespace kilnar
