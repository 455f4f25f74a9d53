#include "page/page_commands.h"

#include <gtest/gtest.h>

#include "app/deployment.h"

namespace kilnar {
namespace {

Deployment TestDeployment() {
  Deployment d;
  d.webServer = "http://127.0.0.1:8080";
  d.vkOAuth = "http://127.0.0.1:8080";
  d.vkAppId = "1000000";
  d.vkWidgetPrefix = "https://vk.com/widget";
  return d;
}

TEST(PageCommands, TheTableInItsOrder) {
  const Deployment d = TestDeployment();
  const std::string own = "http://127.0.0.1:8080/ThaldrisLoader/index2.html";
  using C = PageCommand;
  struct Case {
    std::string url;
    C command;
    bool cancel;
  };
  const Case cases[] = {
      {own + "#play", C::Play, false},
      {own + "#playBeta", C::Play, false},
      {own + "#playRU", C::Play, false},
      {own + "#VK#OK", C::SignInOk, false},  // OK comes first
      {own + "#VK", C::SignInVk, false},
      {own + "#create?account=a@b&", C::Create, false},
      {own + "#login?newaccount=a&newpassword=b&store=1", C::Login, false},
      {own, C::OwnPage, false},
      {"http://127.0.0.1:8080/community.html", C::Foreign, true},  // not a launcher page
      {"https://vk.com/widget_community.php", C::OwnPage, false},
      {"http://forum.example/", C::Foreign, true},
      // Commands from a foreign origin are no commands.
      {"http://evil.example/#play", C::Foreign, true},
      {"http://evil.example/page?x=#login?newaccount=a&newpassword=b&", C::Foreign, true},
      {"http://127.0.0.1:8081/ThaldrisLoader/x#play", C::Foreign, true},  // other port: the marker differs too
      {"https://127.0.0.1:8080/ThaldrisLoader/x#play", C::Foreign, true},  // other scheme
      {"http://user@127.0.0.1:8080/ThaldrisLoader/#play", C::Foreign, true},
      {"http://127.0.0.1:8080/ThaldrisLoaderX/index2.html", C::Foreign, true},
      {"https://vk.com.evil.example/widget_community.php", C::Foreign, true},
      {"https://evil.example/https://vk.com/widget", C::Foreign, true},
      {"javascript:alert(1)", C::Foreign, true},
      {"file:///etc/passwd", C::Foreign, true},
  };
  for (const auto& c : cases) {
    const PageAction a = ClassifyNavigation(c.url, d);
    EXPECT_EQ(a.command, c.command) << c.url;
    EXPECT_EQ(a.cancel, c.cancel) << c.url;
  }
}

// Who navigates decides whether a command counts; where a refused command
// goes follows the last rows, and only a click in the main frame leaves for
// the desktop's browser.
TEST(PageCommands, OnlyTheOwnMainFrameCommands) {
  const Deployment d = TestDeployment();
  const std::string own = "http://127.0.0.1:8080/ThaldrisLoader/index2.html";
  const std::string login = own + "#login?newaccount=a&newpassword=b&store=1";
  const std::string widget = "https://vk.com/widget_comments.php";
  using C = PageCommand;
  struct Case {
    const char* name;
    std::string url;
    NavigationSource source;
    C command;
    bool openInBrowser;
  };
  const Case cases[] = {
      {"main frame, own document", login, {true, false, own}, C::Login, false},
      {"main frame, link click", own + "#play", {true, true, own}, C::Play, false},
      {"a frame", login, {false, false, own}, C::OwnPage, false},
      {"a frame, clicked", login, {false, true, own}, C::OwnPage, false},
      {"main frame showing a widget", login, {true, true, widget}, C::OwnPage, false},
      {"main frame showing a foreign page", login, {true, false, "http://evil.example/"}, C::OwnPage, false},
      {"first load, no document yet", login, {true, false, ""}, C::OwnPage, false},
      {"foreign link clicked in the main frame", "http://forum.example/", {true, true, own}, C::Foreign, true},
      {"foreign address, no click", "http://forum.example/", {true, false, own}, C::Foreign, false},
      {"foreign address from a frame, clicked", "http://forum.example/", {false, true, own}, C::Foreign, false},
      {"no web address", "mailto:a@b", {true, true, own}, C::Foreign, false},
  };
  for (const auto& c : cases) {
    const PageAction a = ClassifyNavigation(c.url, d, c.source);
    EXPECT_EQ(a.command, c.command) << c.name;
    EXPECT_EQ(a.openInBrowser, c.openInBrowser) << c.name;
  }
}

TEST(PageCommands, FrameRequestsToTheWebServer) {
  const Deployment d = TestDeployment();
  const std::string own = "http://127.0.0.1:8080/ThaldrisLoader/index2.html#login?newaccount=a&";
  struct Case {
    std::string url;
    std::string initiator;
    bool launcherKind;  // a main-frame load of a kind the launcher makes
    bool allowed;
  };
  const Case cases[] = {
      {own, "", true, true},                         // the launcher's own load, or history
      {own, "", false, false},                       // a sandboxed frame's opaque origin reads as none
      {own, "http://127.0.0.1:8080", true, true},    // the page itself
      {own, "http://127.0.0.1:8080", false, true},   // the page's own frame
      {own, "https://vk.com", true, false},          // a widget sends the page to the web server
      {own, "https://vk.com", false, false},         // a widget loads an own page into itself
      {own, "http://127.0.0.1:8081", true, false},   // another port is another origin
      {"https://vk.com/widget_comments.php", "https://vk.com", false, true},
      {"http://forum.example/", "https://vk.com", true, true},  // not ours to judge: the page rules cancel it
  };
  for (const auto& c : cases)
    EXPECT_EQ(FrameRequestAllowed(c.url, c.initiator, c.launcherKind, d), c.allowed)
        << c.url << " from " << c.initiator << (c.launcherKind ? " (a launcher's kind of load)" : "");
}

TEST(PageCommands, ValueRule) {
  const Deployment d = TestDeployment();
  const std::string own = "http://127.0.0.1:8080/ThaldrisLoader/index2.html";
  struct Case {
    std::string fragment;
    std::optional<std::string> login;
    std::optional<std::string> password;
    std::optional<bool> store;
  };
  const Case cases[] = {
      {"#login?newaccount=a&newpassword=b&store=1", "a", "b", true},
      {"#login?newaccount=a&newpassword=b&store=0", "a", "b", false},
      {"#login?newaccount=a&newpassword=b&", "a", "b", std::nullopt},  // no "&store=": unchanged
      {"#login?x=1&newpassword=b&", std::nullopt, "b", std::nullopt},  // no login key: unchanged
      {"#login?newaccount=a&newpassword=b", "a", "", std::nullopt},   // no "&" after the value
      {"#login?newaccount=&newpassword=b&", "", "b", std::nullopt},
      {"#login?newaccount=a%20b&newpassword=x&", "a%20b", "x", std::nullopt},  // not decoded
      // Any length: the session judges it (SessionTest.EveryDoorGetsTheLengthRule).
      {"#login?newaccount=" + std::string(128, 'l') + "&newpassword=p&", std::string(128, 'l'), "p", std::nullopt},
      {"#login?newaccount=" + std::string(127, 'l') + "&newpassword=p&", std::string(127, 'l'), "p", std::nullopt},
  };
  for (const auto& c : cases) {
    const PageAction a = ClassifyNavigation(own + c.fragment, d);
    EXPECT_EQ(a.command, PageCommand::Login) << c.fragment;
    EXPECT_EQ(a.login, c.login) << c.fragment;
    EXPECT_EQ(a.password, c.password) << c.fragment;
    EXPECT_EQ(a.storePassword, c.store) << c.fragment;
  }
  const PageAction withoutAccount = ClassifyNavigation(own + "#create", d);
  EXPECT_EQ(withoutAccount.command, PageCommand::Create);
  EXPECT_FALSE(withoutAccount.hasAccountKey);
  const PageAction noAmp = ClassifyNavigation(own + "#create?account=a@b", d);
  EXPECT_TRUE(noAmp.hasAccountKey);
  EXPECT_EQ(noAmp.login, "");  // the request goes out with an empty login
}

TEST(PageCommands, PageUrls) {
  const Deployment d = TestDeployment();
  const std::string w = d.webServer;
  EXPECT_EQ(StartPageUrl(w, false), w + "/ThaldrisLoader/loading.html");
  EXPECT_EQ(StartPageUrl(w, true), w + "/ThaldrisLoader/beta.html");
  EXPECT_EQ(InstallPageUrl(w), w + "/ThaldrisLoader/ss.html");
  EXPECT_EQ(CommunityPageUrl(w), w + "/community.html");
  EXPECT_EQ(RefreshPageUrl(w, 42, false, true, "a", "b"), w + "/ThaldrisLoader/index2.html?RUPing=42&outdated=1");
  EXPECT_EQ(RefreshPageUrl(w, -1, true, false, "demo", "pw"),
            w + "/ThaldrisLoader/index2.html?RUPing=-1&account=demo&password=pw");
  EXPECT_EQ(RefreshPageUrl(w, 7, true, true, "demo", "pw"),
            w + "/ThaldrisLoader/index2.html?RUPing=7&logged=1&account=demo&password=pw");
  // A value cannot add a key or a command.
  EXPECT_EQ(RefreshPageUrl(w, 0, true, false, "a&logged=1", "x#play"),
            w + "/ThaldrisLoader/index2.html?RUPing=0&account=a%26logged%3D1&password=x%23play");
  EXPECT_EQ(OkSignInUrl(d), w + "/api/ok_auth.php");
  EXPECT_EQ(VkSignInUrl(d), w + "/authorize?client_id=1000000&redirect_uri=" + w +
                                "/api/vk_auth.php&v=5.14&response_type=code");
}

TEST(PageCommands, SocialTitles) {
  EXPECT_EQ(ReadSocialTitle("Вход"), std::nullopt);
  EXPECT_EQ(ReadSocialTitle(""), std::nullopt);
  const auto ok = ReadSocialTitle("1:demo pass with spaces");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->accepted);
  EXPECT_EQ(ok->login, "demo");
  EXPECT_EQ(ok->password, "pass with spaces");
  const auto refused = ReadSocialTitle("0 whatever follows");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->accepted);
  const auto noSpace = ReadSocialTitle("1:demo");
  ASSERT_TRUE(noSpace);
  EXPECT_TRUE(noSpace->accepted);
  EXPECT_EQ(noSpace->login, std::nullopt);
  EXPECT_EQ(ReadSocialTitle("1")->login, std::nullopt);
}

TEST(PageCommands, PasswordRecoveryFormCheck) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"ab@cde", true},  {"a@bcde", false}, {"ab@cd", false}, {"abcdefg", false},
      {"@@abcd", false}, {"@a@bcd", true},  {"иван@почта", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PasswordRecoveryAddressLooksValid(c.text), c.valid) << c.text;
}

TEST(PageCommands, ProgressText) {
  EXPECT_EQ(ProgressPercentText(0.07f), " 7.00%");
  EXPECT_EQ(ProgressPercentText(1.0f), "100.00%");
  EXPECT_EQ(ProgressPercentText(0.455f), "45.50%");
  EXPECT_EQ(ProgressPercentText(0.05f), " 5.00%");
}

}  // namespace
}  // namespace kilnar
