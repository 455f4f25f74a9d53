#include "app/deployment.h"

#include <gtest/gtest.h>

#include <map>

#include "crypto/base64.h"

namespace kilnar {
namespace {

// The i-th of some distinct public keys (32 bytes in base64).
std::string Pub(int i) { return Base64Encode(std::string(32, static_cast<char>('a' + i))); }
std::string List(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += (out.empty() ? "" : ",") + Pub(i);
  return out;
}

DeploymentResult LoadWith(const std::map<std::string, std::string>& vars) {
  return LoadDeployment([&](const char* name) -> const char* {
    const auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(Deployment, CompiledDefaultsAreValid) {
  const auto result = LoadWith({});
  ASSERT_TRUE(result.deployment) << result.error;
  EXPECT_EQ(result.deployment->codepage, "windows-1251");
}

TEST(Deployment, EnvironmentOverridesAndNormalises) {
  const auto result = LoadWith({{"KILNAR_WEB_SERVER", "http://127.0.0.1:8123/"},
                                {"KILNAR_GAME_SERVER", "10.0.0.7"},
                                {"KILNAR_VK_APP_ID", "42"}});
  ASSERT_TRUE(result.deployment) << result.error;
  EXPECT_EQ(result.deployment->webServer, "http://127.0.0.1:8123");
  EXPECT_EQ(result.deployment->WebHost(), "127.0.0.1:8123");
  EXPECT_EQ(result.deployment->gameServer, "10.0.0.7");
  EXPECT_EQ(result.deployment->vkAppId, "42");
}

// The web engine reports hosts in lower case and drops default ports: a
// setting written otherwise would never match a page.
TEST(Deployment, BaseUrlsAreCanonical) {
  struct Case {
    const char* setting;
    const char* canonical;
  };
  for (const Case c : {Case{"http://Game.Example.com", "http://game.example.com"},
                       Case{"http://game.example.com:80", "http://game.example.com"},
                       Case{"https://Game.Example.com:443/", "https://game.example.com"},
                       Case{"http://game.example.com:443", "http://game.example.com:443"},
                       Case{"https://game.example.com:80", "https://game.example.com:80"},
                       Case{"http://[::1]:80", "http://[::1]"},
                       Case{"http://game.example.com:0080", "http://game.example.com"},
                       Case{"http://game.example.com:08080", "http://game.example.com:8080"},
                       Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080"}}) {
    EXPECT_EQ(CanonicalBaseUrl(c.setting), c.canonical) << c.setting;
    const auto result = LoadWith({{"KILNAR_WEB_SERVER", c.setting}});
    ASSERT_TRUE(result.deployment) << result.error;
    EXPECT_EQ(result.deployment->webServer, c.canonical) << c.setting;
  }
  const auto widget = LoadWith({{"KILNAR_VK_WIDGET_PREFIX", "https://VK.com:443/Widget"}});
  ASSERT_TRUE(widget.deployment) << widget.error;
  EXPECT_EQ(widget.deployment->vkWidgetPrefix, "https://vk.com/Widget");
}

TEST(Deployment, MalformedValueIsAnErrorNamingTheVariable) {
  struct Case {
    const char* variable;
    const char* value;
  };
  const Case cases[] = {
      {"KILNAR_WEB_SERVER", "www.thaldris.example"},          // no scheme
      {"KILNAR_WEB_SERVER", "ftp://host"},                    // not http(s)
      {"KILNAR_WEB_SERVER", "http://host/path"},              // base URL only
      {"KILNAR_WEB_SERVER", "http://user@host"},              // no user info
      {"KILNAR_WEB_SERVER", "http://host:0"},
      {"KILNAR_WEB_SERVER", "http://host:70000"},
      {"KILNAR_WEB_SERVER", "http://host:"},
      {"KILNAR_WEB_SERVER", "http://ho st"},
      {"KILNAR_WEB_SERVER", "http://host?x=1"},
      {"KILNAR_WEB_SERVER", ""},
      {"KILNAR_FORUM_SERVER", "forum"},
      {"KILNAR_GAME_SERVER", "1.2.3"},
      {"KILNAR_GAME_SERVER", "1.2.3.256"},
      {"KILNAR_GAME_SERVER", "1.2.3.4.5"},
      {"KILNAR_GAME_SERVER", "01.2.3.4"},
      {"KILNAR_GAME_SERVER", "game.example"},
      {"KILNAR_GAME_SERVER", "1..2.3"},
      {"KILNAR_VK_OAUTH", "oauth.vk.com"},
      {"KILNAR_VK_APP_ID", "12a"},
      {"KILNAR_VK_APP_ID", ""},
      {"KILNAR_VK_WIDGET_PREFIX", "http://vk.com/widget"},     // must be https
      {"KILNAR_VK_WIDGET_PREFIX", "https://vk.com"},            // needs a path
      {"KILNAR_CODEPAGE", "no-such-codepage"},
  };
  for (const auto& c : cases) {
    const auto result = LoadWith({{c.variable, c.value}});
    EXPECT_FALSE(result.deployment) << c.variable << "=" << c.value;
    EXPECT_NE(result.error.find(c.variable), std::string::npos) << result.error;
  }
  // The update key set.
  const std::string keySets[] = {
      List(0, 3),                          // a list without its threshold
      "0:" + List(0, 3),                   // K = 0
      "4:" + List(0, 3),                   // K > n
      "2:" + Pub(0) + "," + Pub(1) + "," + Pub(0),  // a key twice
      "1:" + List(0, 17),                  // more than 16
      "2:" + List(0, 2) + ",",             // an empty key
      "2:" + Pub(0) + ",AAAA",             // not a key
      "02:" + List(0, 3),                  // a leading zero
      "-1:" + List(0, 3),
      "2 :" + List(0, 3),
      "2:",
      "x" + Pub(0),
  };
  for (const auto& value : keySets) {
    const auto result = LoadWith({{"KILNAR_UPDATE_KEY", value}});
    EXPECT_FALSE(result.deployment) << value;
    EXPECT_NE(result.error.find("KILNAR_UPDATE_KEY"), std::string::npos) << result.error;
  }
}

TEST(Deployment, AcceptedForms) {
  for (const char* url : {"http://host", "https://host:443", "http://[::1]:8080", "http://a-b.example/"})
    EXPECT_TRUE(IsBaseUrl(url)) << url;
  EXPECT_TRUE(IsDottedIpv4("0.0.0.0"));
  EXPECT_TRUE(IsDottedIpv4("255.255.255.255"));
  for (const std::string& keys : {Pub(0), "1:" + Pub(0), "2:" + List(0, 3), "3:" + List(0, 3), "16:" + List(0, 16),
                                  "1:" + List(0, 16)}) {
    const auto result = LoadWith({{"KILNAR_UPDATE_KEY", keys}, {"KILNAR_TIMESTAMP_KEY", Pub(20)}});
    ASSERT_TRUE(result.deployment) << keys << ": " << result.error;
    EXPECT_EQ(result.deployment->updateKey, keys);
  }
}

}  // namespace
}  // namespace kilnar
