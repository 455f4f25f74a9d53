// Downloads behind caches, redirects and mirrors, as the servers see them:
// which headers arrive, where a redirect may lead, how long a server that
// asks for a pause is left alone, and how a download moves between mirrors.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "crypto/digest.h"
#include "net/http_client.h"
#include "update/download.h"
#include "support/dev_server.h"
#include "support/nginx.h"
#include "support/recording_reporter.h"
#include "support/site.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBlobSize = 1000000;

// Stops the download once `after` bytes are written.
class StoppingReporter : public test::RecordingReporter {
 public:
  explicit StoppingReporter(long long after) : m_after(after) {}
  void Transferred(const TransferEvent& t) override {
    if (t.done >= m_after) RequestStop();
  }

 private:
  long long m_after;
};

// One site folder, served by as many dev servers as a test wants: each is
// another host (its own port) with the same files and the same validators.
class SourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetSourceFailures();
    m_blob = test::TestBytes(kBlobSize, 11);
    m_site.Write("f.bin", m_blob);
    m_site.Write("small.bin", test::TestBytes(1000, 3));
    m_site.Write("t.txt", "text\n");
    fs::create_directories(m_dir / "Patch");
  }
  test::DevServer& Server(std::size_t i) {
    while (m_servers.size() <= i) m_servers.push_back(std::make_unique<test::DevServer>(m_site.str()));
    return *m_servers[i];
  }
  std::string Dest() const { return (m_dir / "Patch/f.zip").string(); }
  static std::vector<std::string> Ranges(const std::vector<test::ServedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.range.value_or("-"));
    return out;
  }

  test::TempDir m_site;
  test::TempDir m_dir;
  std::string m_blob;
  std::vector<std::unique_ptr<test::DevServer>> m_servers;
  test::RecordingReporter m_reporter;
};

// What reaches the server: the no-cache headers go with every small file and
// the account service, never with an archive, so a cache in between may keep
// the archives.
TEST_F(SourcesTest, NoCacheHeadersOnlyForWhatChanges) {
  test::DevServer& server = Server(0);
  struct Case {
    const char* name;
    std::function<void()> request;
    const char* path;
    bool noCache;
  };
  const Case cases[] = {
      {"archive", [&] { DownloadFile(server.Url("/f.bin"), Dest(), m_reporter); }, "/f.bin", false},
      {"archive from several sources",
       [&] { DownloadFile(DownloadSources{{server.Url("/small.bin"), server.Url("/f.bin")}, -1, {}}, Dest(), m_reporter); },
       "/small.bin", false},
      {"text", [&] { FetchText(server.Url("/t.txt"), kTextCapacity); }, "/t.txt", true},
      {"detailed text", [&] { FetchTextDetailed(server.Url("/t.txt"), kChecksumCapacity); }, "/t.txt", true},
      {"account service", [&] { FetchText(server.Url("/account/login.php?login=a&pass=b"), kTextCapacity); },
       "/account/login.php?login=a&pass=b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Control("reset");
    fs::remove(Dest());
    c.request();
    const auto seen = server.Requests(c.path);
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) {
      EXPECT_EQ(r.cacheControl, c.noCache ? std::optional<std::string>("no-cache") : std::nullopt);
      EXPECT_EQ(r.pragma, c.noCache ? std::optional<std::string>("no-cache") : std::nullopt);
    }
  }
}

// A redirect is followed to another host; a resume's Range and If-Range go
// with it. A redirect anywhere but http or https is never followed: the text
// fetch reports a refusal, and a download goes on to its next source.
TEST_F(SourcesTest, Redirects) {
  test::DevServer& a = Server(0);
  test::DevServer& b = Server(1);
  // Another host name for the same loopback server.
  const std::string other = "http://localhost:" + std::to_string(b.port());

  {
    SCOPED_TRACE("to another host");
    a.Control("fault?path=/f.bin&redirect=" + other + "/f.bin");
    const auto got = DownloadFile(a.Url("/f.bin"), Dest(), m_reporter, true);
    EXPECT_EQ(got.size, static_cast<long long>(kBlobSize));
    EXPECT_EQ(got.sha256, Sha256Hex(m_blob));
    EXPECT_EQ(Ranges(b.Requests("/f.bin")), std::vector<std::string>{"-"});
  }
  {
    SCOPED_TRACE("a resume lands with Range and If-Range");
    a.Control("reset");
    b.Control("reset");
    fs::remove(Dest());
    a.Control("fault?path=/f.bin&redirect=" + other + "/f.bin");
    b.Control("fault?path=/f.bin&close_after=300000&times=1");
    const auto got = DownloadFile(a.Url("/f.bin"), Dest(), m_reporter, true);
    EXPECT_EQ(got.sha256, Sha256Hex(m_blob));
    const auto landed = b.Requests("/f.bin");
    EXPECT_EQ(Ranges(landed), (std::vector<std::string>{"-", "bytes=300000-"}));
    ASSERT_EQ(landed.size(), 2u);
    EXPECT_TRUE(landed[1].ifRange.has_value() && landed[1].ifRange->front() == '"');
    EXPECT_EQ(Ranges(a.Requests("/f.bin")), (std::vector<std::string>{"-", "bytes=300000-"}));
  }

  struct Refused {
    const char* name;
    std::string target;
    std::size_t requestsAtA;  // the first answer, and as many redirects as were followed
  };
  const Refused refused[] = {
      {"file", "file:///etc/passwd", 1},
      {"ftp", "ftp://127.0.0.1:" + std::to_string(b.port()) + "/f.bin", 1},
      {"scp", "scp://127.0.0.1/etc/passwd", 1},
      {"no scheme at all", "gopher://127.0.0.1:" + std::to_string(b.port()) + "/", 1},
      {"a loop: 5 redirects at most", a.Url("/t.txt"), 6},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    a.Control("reset");
    b.Control("reset");
    a.Control("fault?path=/t.txt&redirect=" + c.target);
    const TextFetch fetched = FetchTextDetailed(a.Url("/t.txt"), kTextCapacity);
    EXPECT_EQ(fetched.kind, TextFetch::Kind::Refused);
    EXPECT_TRUE(fetched.text.empty());
    EXPECT_EQ(a.Requests("/t.txt").size(), c.requestsAtA);
    EXPECT_EQ(FetchText(a.Url("/t.txt"), kTextCapacity), std::nullopt);

    // The download leaves that source for the next one at once.
    fs::remove(Dest());
    a.Control("fault?path=/f.bin&redirect=" + c.target);
    const auto got = DownloadFile(DownloadSources{{a.Url("/f.bin"), b.Url("/f.bin")}, -1, {}}, Dest(), m_reporter, true);
    EXPECT_EQ(got.sha256, Sha256Hex(m_blob));
    EXPECT_EQ(Ranges(b.Requests("/f.bin")), std::vector<std::string>{"-"});
  }
}

// A server that answers 503 or 429 with Retry-After is left alone at least
// that long (the dev server's own clock, between the two requests it saw);
// without it the first pause is the usual second.
TEST_F(SourcesTest, RetryAfterIsHonoured) {
  test::DevServer& server = Server(0);
  struct Case {
    const char* name;
    std::string fault;
    double atLeast;  // seconds between the failed request and the next
  };
  const Case cases[] = {
      {"503 with Retry-After: 2", "status=503&retry_after=2&times=1", 1.95},
      {"429 with Retry-After: 2", "status=429&retry_after=2&times=1", 1.95},
      {"503 without it", "status=503&times=1", 0.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Control("reset");
    fs::remove(Dest());
    server.Control("fault?path=/f.bin&" + c.fault);
    const auto got = DownloadFile(server.Url("/f.bin"), Dest(), m_reporter, true);
    EXPECT_EQ(got.sha256, Sha256Hex(m_blob));
    const auto seen = server.Requests("/f.bin");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_GE(seen[1].time - seen[0].time, c.atLeast);
  }
  // The text fetch hands the value over to its callers' retry loops.
  server.Control("fault?path=/t.txt&status=503&retry_after=120");
  EXPECT_EQ(FetchTextDetailed(server.Url("/t.txt"), kTextCapacity).retryAfterMs, 120000);
  server.Control("fault?path=/t.txt&status=500&retry_after=120");
  EXPECT_EQ(FetchTextDetailed(server.Url("/t.txt"), kTextCapacity).retryAfterMs, std::nullopt);
}

// Four sources of the same file; the first three fail in their own ways.
// The download leaves each for the next at once, keeps what each delivered,
// and the right file arrives. A later download starts with the source that
// worked; the failed ones stay in the list, after it.
TEST_F(SourcesTest, MirrorsThatFailAreLeftForTheNext) {
  test::DevServer& unavailable = Server(0);
  test::DevServer& stalling = Server(1);
  test::DevServer& resetting = Server(2);
  test::DevServer& good = Server(3);
  unavailable.Control("fault?path=/f.bin&status=503");
  stalling.Control("fault?path=/f.bin&stall=60&stall_after=200000");
  resetting.Control("fault?path=/f.bin&drop_after=300000");
  const DownloadSources sources{
      {unavailable.Url("/f.bin"), stalling.Url("/f.bin"), resetting.Url("/f.bin"), good.Url("/f.bin")},
      static_cast<long long>(kBlobSize), Sha256Hex(m_blob)};
  const auto got = DownloadFile(sources, Dest(), m_reporter, true);
  EXPECT_EQ(got.size, static_cast<long long>(kBlobSize));
  EXPECT_EQ(got.sha256, Sha256Hex(m_blob));
  EXPECT_SAME_BYTES(test::ReadFile(Dest()), m_blob);
  EXPECT_FALSE(fs::exists(m_dir / "Patch/f.len"));
  // Each once, in order; the partial file went on from each to the next.
  const auto first = unavailable.Requests("/f.bin"), second = stalling.Requests("/f.bin"),
             third = resetting.Requests("/f.bin"), fourth = good.Requests("/f.bin");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_EQ(third.size(), 1u);
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_LT(first[0].time, second[0].time);
  EXPECT_LT(second[0].time, third[0].time);
  EXPECT_LT(third[0].time, fourth[0].time);
  EXPECT_EQ(third[0].range, "bytes=200000-");
  ASSERT_TRUE(fourth[0].range.has_value());  // a resume, not a fresh start

  // The next download goes to the good one first.
  fs::remove(Dest());
  EXPECT_EQ(DownloadFile(sources, Dest(), m_reporter, true).sha256, Sha256Hex(m_blob));
  EXPECT_EQ(unavailable.Requests("/f.bin").size(), 1u);
  EXPECT_EQ(good.Requests("/f.bin").size(), 2u);
}

// Bytes that are not the expected file are thrown away; a source that failed
// is tried again in the next round; when every source refuses, the download
// fails and leaves nothing.
TEST_F(SourcesTest, WrongFilesAndRounds) {
  const std::string sha = Sha256Hex(m_blob);
  const long long size = static_cast<long long>(kBlobSize);
  struct Case {
    const char* name;
    std::string faultA, faultB;
    std::vector<std::string> paths;  // at A, at B
    long long expectedSize;
    std::string expectedSha;
    bool arrives;
    std::size_t requestsA, requestsB;
    std::vector<std::string> rangesB;
  };
  const Case cases[] = {
      {"wrong bytes from the first", "corrupt=1", "", {"/f.bin", "/f.bin"}, size, sha, true, 1, 1, {"-"}},
      {"wrong size from the first", "", "", {"/small.bin", "/f.bin"}, size, sha, true, 1, 1, {"-"}},
      {"wrong bytes everywhere", "corrupt=1", "corrupt=1", {"/f.bin", "/f.bin"}, size, sha, false, 1, 1,
       {"-"}},
      {"refused everywhere", "status=404", "status=403", {"/f.bin", "/f.bin"}, -1, "", false, 1, 1, {"-"}},
      {"both down once: a second round", "status=503&times=1", "status=502&times=1",
       {"/f.bin", "/f.bin"}, size, sha, true, 2, 1, {"-"}},
      {"refused by one, down at the other: a second round", "status=404&times=1", "reset=1&times=1",
       {"/f.bin", "/f.bin"}, -1, "", true, 2, 1, {"-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sources that failed in an earlier case would be tried last.
    ForgetSourceFailures();
    test::DevServer& a = Server(0);
    test::DevServer& b = Server(1);
    a.Control("reset");
    b.Control("reset");
    fs::remove(Dest());
    if (!c.faultA.empty()) a.Control("fault?path=" + c.paths[0] + "&" + c.faultA);
    if (!c.faultB.empty()) b.Control("fault?path=" + c.paths[1] + "&" + c.faultB);
    const std::vector<std::string> urls{a.Url(c.paths[0]), b.Url(c.paths[1])};
    const auto got = DownloadFile(DownloadSources{urls, c.expectedSize, c.expectedSha}, Dest(), m_reporter, true);
    if (c.arrives) {
      EXPECT_EQ(got.sha256, sha);
      EXPECT_SAME_BYTES(test::ReadFile(Dest()), m_blob);
    } else {
      EXPECT_EQ(got.size, -1);
      EXPECT_FALSE(fs::exists(Dest()) && test::ReadFile(Dest()).size() == kBlobSize && got.size >= 0);
    }
    EXPECT_EQ(a.Requests().size(), c.requestsA);
    EXPECT_EQ(Ranges(b.Requests("/f.bin")), c.rangesB);
    EXPECT_EQ(b.Requests().size(), c.requestsB);
  }
}

// A stop request ends the pause between rounds at once, and the download.
TEST_F(SourcesTest, StopDuringThePause) {
  test::DevServer& a = Server(0);
  a.Control("fault?path=/f.bin&status=503&retry_after=600");
  std::thread stopper([&] {
    for (int i = 0; i < 500 && a.Requests("/f.bin").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_reporter.RequestStop();
  });
  EXPECT_EQ(DownloadFile(DownloadSources{{a.Url("/f.bin")}, -1, {}}, Dest(), m_reporter).size, -1);
  stopper.join();
  EXPECT_EQ(a.Requests("/f.bin").size(), 1u);
}

// Mirror URLs: the file's name on each usable base, after the primary.
TEST(MirrorUrls, Table) {
  const std::string primary = "http://www.example/ThaldrisLoader/Beta/Thaldris_0.1.0052";
  const std::vector<std::string> bases = {
      "https://cdn.example/ThaldrisLoader/Beta/", "http://m2.example/x/", "ftp://m3.example/x/", "file:///tmp/",
      "https://no-slash.example/x",               "http://www.example/ThaldrisLoader/Beta/", "https://sp ace.example/",
      "",
  };
  EXPECT_EQ(MirrorUrls(primary, bases, "Thaldris_0.1.0052"),
            (std::vector<std::string>{primary, "https://cdn.example/ThaldrisLoader/Beta/Thaldris_0.1.0052",
                                      "http://m2.example/x/Thaldris_0.1.0052"}));
  EXPECT_EQ(MirrorUrls(primary, {"http://m.example/"}, "a b"),
            (std::vector<std::string>{primary, "http://m.example/a%20b"}));
  EXPECT_EQ(MirrorUrls(primary, {}, "x"), std::vector<std::string>{primary});
}

// The sample edge (tools/nginx/edge.conf.in) in front of the dev server: the
// first download fills its cache slice by slice, the second reaches the
// origin not at all; a resume through it comes out right.
TEST_F(SourcesTest, ThroughTheCachingEdge) {
  const std::string big = test::TestBytes(2500000, 21);
  m_site.Write("ThaldrisLoader/big.bin", big);
  test::DevServer& origin = Server(0);
  const auto edge = test::Nginx::Edge("http://127.0.0.1:" + std::to_string(origin.port()));
  const std::string dest = (m_dir / "Patch/big.zip").string();

  EXPECT_EQ(DownloadFile(edge->Url("/ThaldrisLoader/big.bin"), dest, m_reporter, true).sha256, Sha256Hex(big));
  // Never asked for the whole file: one 1 MiB slice at a time.
  EXPECT_EQ(Ranges(origin.Requests("/ThaldrisLoader/big.bin")),
            (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-3145727"}));

  origin.Control("reset");
  fs::remove(dest);
  EXPECT_EQ(DownloadFile(edge->Url("/ThaldrisLoader/big.bin"), dest, m_reporter, true).sha256, Sha256Hex(big));
  StoppingReporter stopping(1200000);
  fs::remove(dest);
  EXPECT_EQ(DownloadFile(edge->Url("/ThaldrisLoader/big.bin"), dest, stopping, true).size, -1);
  EXPECT_EQ(DownloadFile(edge->Url("/ThaldrisLoader/big.bin"), dest, m_reporter, true).sha256, Sha256Hex(big));
  EXPECT_TRUE(origin.Requests("/ThaldrisLoader/big.bin").empty());
}

}  // namespace
}  // namespace kilnar
