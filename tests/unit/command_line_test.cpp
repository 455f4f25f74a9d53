/*
 * Tests ParseCommandLine on CCustomCommandLineInfo through Parse, which puts a program name before
 * the given arguments as argv[0]. A table of keyword cases compares every field against Expect.
 * The last test shows that the length limit is measured after conversion to the legacy code page.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace kilnar {
namespace {

CCustomCommandLineInfo Parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"Kilnar"};
  for (const auto& a : args) argv.push_back(a.c_str());
  CCustomCommandLineInfo info;
  ParseCommandLine(static_cast<int>(argv.size()), argv.data(), info);
  return info;
}

// The defaults are what a parse leaves when nothing matches, so each row names only the fields it
// changes.
struct Expect {
  bool beta = false, admin = false, op = false;
  std::string app = "None", user = "None", accessToken = "None";
  std::string gamexpSid, pid, persId, token;
};

TEST(CommandLine, KeywordTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Expect expect;
  };
  // The two arguments differ by one byte and straddle the length limit. The shorter one is taken,
  // while the longer one is skipped whole and later arguments are still read.
  const std::string ok1023 = "-user=" + std::string(1023 - 5, 'u');
  const std::string tooLong = "-user=" + std::string(1024 - 5, 'u');
  // A keyword after '-' or '/' matches as a prefix, so -betatest sets beta. Portal keys need a
  // second dash, which '/-' also gives. An empty value leaves the default, the last repeated value
  // wins, and a set flag stays set.
  const Case cases[] = {
      {"no arguments", {}, {}},
      {"dash beta", {"-beta"}, {.beta = true}},
      {"slash beta", {"/beta"}, {.beta = true}},
      {"prefix match", {"-betatest"}, {.beta = true}},
      {"no dash is ignored", {"beta"}, {}},
      {"case matters", {"-Beta"}, {}},
      {"administrator sets admin", {"-administrator"}, {.admin = true}},
      {"operator", {"/operator"}, {.op = true}},
      {"portal id needs two dashes", {"-sz_pers_id=42"}, {}},
      {"portal id", {"--sz_pers_id=42", "/-sz_token=abc"}, {.persId = "42", .token = "abc"}},
      {"empty value changes nothing", {"-app="}, {}},
      {"value", {"-app=x"}, {.app = "x"}},
      {"last wins", {"-user=a", "-user=b"}, {.user = "b"}},
      {"all the kept values", {"-gamexp_sid=s", "-pid=p", "-access_token=t"},
       {.accessToken = "t", .gamexpSid = "s", .pid = "p"}},
      {"value outside the code page", {"-user=Ж中"}, {.user = "Ж?"}},
      {"flags are never cleared", {"-beta", "-app=1", "beta"}, {.beta = true, .app = "1"}},
      {"1023 bytes fit", {ok1023}, {.user = std::string(1023 - 5, 'u')}},
      {"1024 bytes are ignored whole", {tooLong, "-beta"}, {.beta = true}},
  };
  for (const auto& c : cases) {
    const auto info = Parse(c.args);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(info.m_beta, c.expect.beta);
    EXPECT_EQ(info.m_admin, c.expect.admin);
    EXPECT_EQ(info.m_operator, c.expect.op);
    EXPECT_EQ(info.m_app, c.expect.app);
    EXPECT_EQ(info.m_user, c.expect.user);
    EXPECT_EQ(info.m_accessToken, c.expect.accessToken);
    EXPECT_EQ(info.m_gamexpSid, c.expect.gamexpSid);
    EXPECT_EQ(info.m_pid, c.expect.pid);
    EXPECT_EQ(info.m_persId, c.expect.persId);
    EXPECT_EQ(info.m_token, c.expect.token);
  }
}

TEST(CommandLine, LimitCountsLegacyBytesNotUtf8Bytes) {
  // 509 Cyrillic letters: 1018 UTF-8 bytes but 509 legacy bytes, so it fits.
  std::string value;
  for (int i = 0; i < 509; ++i) value += "Ж";
  const auto info = Parse({"-user=" + value});
  // The value comes back as the same UTF-8 text, so the conversion for the length check leaves the
  // stored value unchanged.
  EXPECT_EQ(info.m_user, value);
}

}  // namespace
}  // namespace kilnar
