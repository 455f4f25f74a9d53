/*
 * Exercises the development HTTP server through curl, run as a child process. The areas covered
 * are static files and byte ranges, fault switches set through Control, the request log, the
 * account, social and forum sign-in endpoints, and the demo-site generator together with
 * kilnar-publish. SetUpTestSuite builds one site folder and one server, which every test in the
 * suite shares; TearDownTestSuite deletes both. TearDown sends "reset" after each test, so fault
 * switches left by one test do not reach the next. Md5Hex makes the lowercase hex digests that the
 * accounts file and the login queries carry.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "support/dev_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

// EVP_Digest fills digest and sets length (16 for MD5). Each byte becomes two lowercase hex
// digits; the three-byte buffer leaves room for snprintf's terminating NUL. For example, byte 0x0a
// becomes "0a".
std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

class DevServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_site = new test::TempDir();
    std::string data;
    // Byte i is i*31 % 251 (i=9 gives 279 % 251 = 28), so the data is not uniform and a range
    // check fails if it returns bytes from the wrong offset.
    for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 31 % 251));
    s_site->Write("ThaldrisLoader/Beta/Thaldris_0.1.0006", data);
    s_site->Write("ThaldrisLoader/Beta/empty", "");
    // "Тест" in windows-1251, as the Windows peers hash it.
    s_site->Write("accounts.txt", "account demo " + Md5Hex("thaldris") + "\n" +
                                      "account \xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD " + Md5Hex("\xD2\xE5\xF1\xF2") + "\n" +
                                      "portal 42 tok demo thaldris\n");
    // The server starts only after every site file is written.
    s_server = new test::DevServer(s_site->str());
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_site;
  }
  void TearDown() override { s_server->Control("reset"); }

  // curl's body, and its status with -w.
  static test::ProcessResult Curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--max-time", "20"});
    return test::RunProcess(args);
  }
  static std::string Get(const std::string& path) { return Curl({s_server->Url(path)}).out; }
  // -o /dev/null drops the body, and -w prints only the status code, so the result is a bare
  // string such as "206".
  static std::string Status(const std::string& path, std::vector<std::string> extra = {}) {
    extra.insert(extra.begin(), {"-o", "/dev/null", "-w", "%{http_code}"});
    extra.push_back(s_server->Url(path));
    return Curl(extra).out;
  }

  // Inline statics that the suite's setup and teardown create and delete. Every test reads them.
  static inline test::TempDir* s_site = nullptr;
  static inline test::DevServer* s_server = nullptr;
};

// Ranges are inclusive: 1000-1999 is 1000 bytes, "99990-" is the last 10 and "-5" is the last 5. A
// start of 100000 equals the file length, so that range cannot be satisfied and gets 416.
TEST_F(DevServerTest, StaticFilesWithRanges) {
  const std::string full = test::ReadFile(s_site->path() / "ThaldrisLoader/Beta/Thaldris_0.1.0006");
  EXPECT_EQ(Get("/ThaldrisLoader/Beta/Thaldris_0.1.0006"), full);
  EXPECT_EQ(Curl({"-r", "1000-1999", s_server->Url("/ThaldrisLoader/Beta/Thaldris_0.1.0006")}).out,
            full.substr(1000, 1000));
  EXPECT_EQ(Curl({"-r", "99990-", s_server->Url("/ThaldrisLoader/Beta/Thaldris_0.1.0006")}).out, full.substr(99990));
  EXPECT_EQ(Curl({"-r", "-5", s_server->Url("/ThaldrisLoader/Beta/Thaldris_0.1.0006")}).out, full.substr(99995));
  EXPECT_EQ(Status("/ThaldrisLoader/Beta/Thaldris_0.1.0006", {"-r", "1000-1999"}), "206");
  EXPECT_EQ(Status("/ThaldrisLoader/Beta/Thaldris_0.1.0006", {"-r", "100000-"}), "416");
  EXPECT_EQ(Status("/ThaldrisLoader/Beta/missing"), "404");
  // --path-as-is sends the ../ segments unchanged, so the server itself must refuse to leave the
  // site folder.
  EXPECT_EQ(Status("/../../etc/passwd", {"--path-as-is"}), "404");

  const auto head = Curl({"-I", s_server->Url("/ThaldrisLoader/Beta/Thaldris_0.1.0006")});
  EXPECT_NE(head.out.find("Content-Length: 100000"), std::string::npos) << head.out;
  EXPECT_EQ(Get("/ThaldrisLoader/Beta/empty"), "");
  EXPECT_NE(Get("/ThaldrisLoader/index2.html").find("#login?newaccount="), std::string::npos);
}

// A new fault on the same path replaces the one before it. The wrong_length body arrives whole,
// which a lingering drop_after=5000 would have cut.
TEST_F(DevServerTest, FaultSwitches) {
  const std::string path = "/ThaldrisLoader/Beta/Thaldris_0.1.0006";
  const std::string full = test::ReadFile(s_site->path() / path.substr(1));

  s_server->Control("fault?path=" + path + "&status=500&times=1");
  EXPECT_EQ(Status(path), "500");
  EXPECT_EQ(Status(path), "200");  // times=1 used up

  s_server->Control("fault?path=" + path + "&ignore_range=1");
  EXPECT_EQ(Status(path, {"-r", "10-"}), "200");
  EXPECT_EQ(Curl({"-r", "10-", s_server->Url(path)}).out, full);

  s_server->Control("fault?path=" + path + "&drop_after=5000");
  const auto dropped = Curl({s_server->Url(path)});
  EXPECT_NE(dropped.exitCode, 0);
  EXPECT_EQ(dropped.out, full.substr(0, 5000));

  // curl still receives every byte yet fails, so the length the server declared differs from the
  // bytes it sent.
  s_server->Control("fault?path=" + path + "&wrong_length=10");
  const auto shortBody = Curl({s_server->Url(path)});
  EXPECT_NE(shortBody.exitCode, 0);  // curl: transfer closed with bytes remaining
  EXPECT_EQ(shortBody.out, full);

  // The server sends 100 bytes and then pauses. The one-second limit expires first, so curl times
  // out holding exactly those bytes.
  s_server->Control("fault?path=" + path + "&stall=3&stall_after=100");
  const auto stalled = Curl({"--max-time", "1", s_server->Url(path)});
  EXPECT_EQ(stalled.exitCode, 28);  // curl: operation timed out
  EXPECT_EQ(stalled.out, full.substr(0, 100));

  s_server->Control("fault?path=" + path + "&status=503&retry_after=7");
  const auto asked = Curl({"-i", s_server->Url(path)});
  EXPECT_NE(asked.out.find("HTTP/1.1 503"), std::string::npos) << asked.out;
  EXPECT_NE(asked.out.find("Retry-After: 7\r\n"), std::string::npos) << asked.out;

  // Without -L curl does not follow the redirect, so the test sees the Location header exactly as
  // the server sent it.
  s_server->Control("fault?path=" + path + "&redirect=file:///etc/passwd");
  const auto moved = Curl({"-i", s_server->Url(path)});
  EXPECT_NE(moved.out.find("HTTP/1.1 302"), std::string::npos) << moved.out;
  EXPECT_NE(moved.out.find("Location: file:///etc/passwd\r\n"), std::string::npos) << moved.out;

  s_server->Control("reset");
  EXPECT_EQ(Status(path), "200");
}

// The request log shows the cache headers a client sent, and when.
TEST_F(DevServerTest, RequestLogShowsCacheHeaders) {
  const std::string path = "/ThaldrisLoader/Beta/empty";
  Curl({"-H", "Cache-Control: no-cache", "-H", "Pragma: no-cache", s_server->Url(path)});
  Curl({s_server->Url(path)});
  const auto seen = s_server->Requests(path);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].cacheControl, "no-cache");
  EXPECT_EQ(seen[0].pragma, "no-cache");
  EXPECT_EQ(seen[1].cacheControl, std::nullopt);
  EXPECT_EQ(seen[1].pragma, std::nullopt);
  // The time is an absolute timestamp, not an offset. Log entries keep request order.
  EXPECT_GT(seen[0].time, 1.7e9);
  EXPECT_LE(seen[0].time, seen[1].time);
}

// pass is the MD5 hex of the password. A good login answers with the server address after
// "success:". A portal id and token answer "ok:login:password". Missing or bad parameters give
// "error", with "exists" or "not exists" added where the account is the reason.
TEST_F(DevServerTest, AccountAnswers) {
  const std::string demoPass = Md5Hex("thaldris");
  struct Case {
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {"/account/login.php?login=demo&pass=" + demoPass, "success:127.0.0.1"},
      {"/account/login.php?login=demo&pass=" + Md5Hex("wrong"), "error"},
      {"/account/login.php?login=nobody&pass=" + demoPass, "error"},
      {"/account/login.php", "error"},
      // Percent-encoded windows-1251 login "иван" and the digest of "Тест".
      {"/account/login.php?login=%E8%E2%E0%ED&pass=" + Md5Hex("\xD2\xE5\xF1\xF2"), "success:127.0.0.1"},
      {"/account/loginMailru.php?id=42&token=tok", "ok:demo:thaldris"},
      {"/account/loginMailru.php?id=42&token=bad", "error"},
      {"/account/createaccount.php?login=demo", "error exists"},
      {"/account/createaccount.php?login=", "error"},
      {"/account/createaccount.php?login=not-an-address", "error"},
      {"/account/getpassword.php?login=demo", "sent"},
      {"/account/getpassword.php?login=ghost@thaldris.example", "error not exists"},
      {"/account/getpassword.php?login=", "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.path), c.answer) << c.path;
}

// The password is whatever follows the last ':' of the "created:" answer. The %40 in the login is
// stored as '@' in accounts.txt, and a second create for the same login is refused.
TEST_F(DevServerTest, CreatedAccountCanSignIn) {
  const std::string created = Get("/account/createaccount.php?login=new%40thaldris.example");
  ASSERT_EQ(created.rfind("created:", 0), 0u) << created;
  const std::string password = created.substr(created.rfind(':') + 1);
  EXPECT_EQ(Get("/account/login.php?login=new%40thaldris.example&pass=" + Md5Hex(password)), "success:127.0.0.1");
  EXPECT_EQ(Get("/account/createaccount.php?login=new%40thaldris.example"), "error exists");
  EXPECT_NE(test::ReadFile(s_site->path() / "accounts.txt").find("new@thaldris.example"), std::string::npos);
}

// A result page's title is "1:login password" on success and "0:" on failure.
TEST_F(DevServerTest, SocialPagesEndOnAResultTitle) {
  EXPECT_NE(Get("/api/ok_auth.php?allow=1&login=demo&password=thaldris").find("<title>1:demo thaldris</title>"),
            std::string::npos);
  EXPECT_NE(Get("/api/ok_auth.php?allow=1&login=demo&password=bad").find("<title>0:</title>"), std::string::npos);

  const std::string redirect = s_server->Url("/api/vk_auth.php");
  const std::string authorize = "/authorize?client_id=1000000&redirect_uri=" + redirect + "&v=5.14&response_type=code";
  EXPECT_NE(Get(authorize).find("<form"), std::string::npos);
  // %{redirect_url} captures the Location without following it. The code it carries is then
  // redeemed at the /api/ path on the same server.
  const auto hop = Curl({"-o", "/dev/null", "-w", "%{redirect_url}",
                         s_server->Url(authorize + "&allow=1&login=demo&password=thaldris")});
  ASSERT_EQ(hop.out.rfind(redirect + "?code=", 0), 0u) << hop.out;
  EXPECT_NE(Get(hop.out.substr(hop.out.find("/api/"))).find("<title>1:demo thaldris</title>"), std::string::npos);
  EXPECT_NE(Get("/api/vk_auth.php?code=unknown").find("<title>0:</title>"), std::string::npos);
  // An authorize request whose client_id differs from the one above is answered 400.
  EXPECT_EQ(Status("/authorize?client_id=1&redirect_uri=" + redirect + "&v=5.14&response_type=code"), "400");
}

// The forum page shows the login in bold only when pw is the MD5 of the right password.
TEST_F(DevServerTest, ForumSignIn) {
  EXPECT_NE(Get("/login.html?lg=demo&pw=" + Md5Hex("thaldris")).find("<b>demo</b>"), std::string::npos);
  EXPECT_EQ(Get("/login.html?lg=demo&pw=x").find("<b>demo</b>"), std::string::npos);
}

// Runs the generator script with 64 KB archives. It checks the exact contents of the three version
// files and, for each archive, checks that the .md5 file beside it matches the archive's digest
// and that 7zz can test the archive.
TEST(DemoSite, GeneratorBuildsAChainThatSevenZipReads) {
  test::TempDir dir;
  const auto made = test::RunProcess(
      {"python3", test::SourceDir() + "/tools/devserver/make_demo_site.py", "--out", dir.str(), "--size-kb", "64"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const auto beta = dir.path() / "ThaldrisLoader/Beta";
  EXPECT_EQ(test::ReadFile(beta / "ThaldrisE.ver"), "0.1.0000\n0.1.0010\n*0.1.0050\n");
  EXPECT_EQ(test::ReadFile(beta / "Thaldris.ver"), "0.1.0050\n0.1.0051\n0.1.0052\n0.1.0053\n");
  EXPECT_EQ(test::ReadFile(beta / "Kilnar.ver"), "1.0.0.1");
  for (const char* v : {"0.1.0010", "0.1.0051", "0.1.0052", "0.1.0053"}) {
    const std::string archive = test::ReadFile(beta / (std::string("Thaldris_") + v));
    EXPECT_EQ(test::ReadFile(beta / (std::string("Thaldris_") + v + ".md5")), Md5Hex(archive)) << v;
    EXPECT_EQ(test::RunProcess({"7zz", "t", (beta / (std::string("Thaldris_") + v)).string()}).exitCode, 0) << v;
  }
}

// With a key, the demo site carries a signed snapshot that kilnar-publish
// reads as a launcher would.
TEST(DemoSite, SignedDemoSiteCarriesASnapshotTheCheckReads) {
  test::TempDir dir;
  // kilnar-publish is looked for in the same folder as the CLI binary.
  const std::string publish = (std::filesystem::path(test::CliPath()).parent_path() / "kilnar-publish").string();
  ASSERT_EQ(test::RunProcess({publish, "keygen", (dir / "key.pem").string()}).exitCode, 0);
  const auto made = test::RunProcess({"python3", test::SourceDir() + "/tools/devserver/make_demo_site.py", "--out",
                                      (dir / "site").string(), "--size-kb", "64", "--key", (dir / "key.pem").string()});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::vector<std::string> check{publish, "check", (dir / "site").string(), "--key",
                                       (dir / "site/update-key.pub").string()};
  // The demo site has no launcher archive; that is the check's only word.
  const auto clean = test::RunProcess(check);
  EXPECT_EQ(clean.out, "Kilnar_1.0.0.1.7z: missing: launchers of other versions cannot update to 1.0.0.1\n");
  // Changing Kilnar.ver after the site was signed makes the check report against
  // Thaldris.snapshot.
  dir.Write("site/ThaldrisLoader/Beta/Kilnar.ver", "1.0.0.2");
  EXPECT_NE(test::RunProcess(check).out.find("Thaldris.snapshot:"), std::string::npos);
}

}  // namespace
}  // namespace kilnar
