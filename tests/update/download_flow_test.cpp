// The download as the update chain relies on it: its digests, taken while the
// bytes arrive, equal the file's across stops and resumes; its resume marker
// never counts bytes the file does not hold; a kept marker resumes a complete
// archive instead of fetching it again; and a speed cap holds.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <thread>

#include "crypto/digest.h"
#include "net/resume_marker.h"
#include "support/dev_server.h"
#include "support/nginx.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"
#include "net/retry_policy.h"
#include "update/download.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

using test::LengthIn;

class DownloadFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_site = new test::TempDir();
    s_blob = test::TestBytes(1500000, 21);
    s_site->Write("f.bin", s_blob);
    s_server = new test::DevServer(s_site->str());
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_site;
  }
  void TearDown() override { s_server->Control("reset"); }

  std::string Dest() const { return (m_dir / "f.zip").string(); }
  fs::path Len() const { return m_dir / "f.len"; }
  // A download that a stop ends after about `ms`, from a server sending
  // 1 MB a second.
  DownloadOutcome StoppedAfter(int ms, const DownloadOptions& options = {}) {
    s_server->Control("fault?path=/f.bin&rate=1000000");
    test::RecordingReporter reporter;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reporter.RequestStop();
    });
    const DownloadOutcome got = DownloadFile(s_server->Url("/f.bin"), Dest(), reporter, options);
    stopper.join();
    s_server->Control("reset");
    return got;
  }
  // The marker counts only bytes the file holds, as they should be.
  void ExpectMarkerHolds() {
    const long long len = LengthIn(Len());
    ASSERT_GT(len, 0);
    const std::string file = test::ReadFile(Dest());
    ASSERT_GE(static_cast<long long>(file.size()), len);
    EXPECT_TRUE(file.compare(0, static_cast<std::size_t>(len), s_blob, 0, static_cast<std::size_t>(len)) == 0)
        << "the marker counts " << len << " bytes the file does not hold";
  }

  static inline test::TempDir* s_site = nullptr;
  static inline test::DevServer* s_server = nullptr;
  static inline std::string s_blob;
  test::TempDir m_dir;
  test::RecordingReporter m_reporter;
};

// The digests come from the bytes as they arrive, and on a resume from the
// part on disk read once: either way they are the file's.
TEST_F(DownloadFlowTest, DigestsTakenOnTheWayAreTheFilesAcrossResumes) {
  const std::string md5 = TextMd5Hex(s_blob);
  const std::string sha = Sha256Hex(s_blob);
  DownloadOptions options;
  options.sha256 = true;

  // Whole, in one go.
  DownloadOutcome got = DownloadFile(s_server->Url("/f.bin"), Dest(), m_reporter, options);
  ASSERT_EQ(got.size, 1500000);
  EXPECT_EQ(got.md5, md5);
  EXPECT_EQ(got.sha256, sha);
  fs::remove(Dest());

  // Stopped twice, resumed each time.
  EXPECT_EQ(StoppedAfter(400, options).size, -1);
  ExpectMarkerHolds();
  const long long first = LengthIn(Len());
  EXPECT_EQ(StoppedAfter(400, options).size, -1);
  ExpectMarkerHolds();
  EXPECT_GT(LengthIn(Len()), first);
  got = DownloadFile(s_server->Url("/f.bin"), Dest(), m_reporter, options);
  ASSERT_EQ(got.size, 1500000);
  EXPECT_EQ(got.md5, md5);
  EXPECT_EQ(got.md5, FileMd5Hex(Dest()).value_or(""));
  EXPECT_EQ(got.sha256, sha);
  const auto requests = s_server->Requests("/f.bin");
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.back().range.has_value()) << "the last call resumed";
  EXPECT_FALSE(fs::exists(Len()));

  // A file whose marker stands at its end: nothing is fetched, the digests
  // are read from the disk.
  m_dir.Write("f.zip", s_blob);
  m_dir.Write("f.len", std::string("\x60\xe3\x16\x00", 4));  // 1500000
  got = DownloadFile(s_server->Url("/f.bin"), Dest(), m_reporter, options);
  ASSERT_EQ(got.size, 1500000);
  EXPECT_EQ(got.md5, md5);
  EXPECT_EQ(got.sha256, sha);
}

// A download that keeps its marker (a prefetched archive) stays resumable
// when complete: the next call asks only for what lies past its end, and
// fetches nothing.
TEST_F(DownloadFlowTest, KeptMarkerResumesACompleteArchive) {
  DownloadOptions keep;
  keep.keepMarker = true;
  const DownloadOutcome got = DownloadFile(s_server->Url("/f.bin"), Dest(), m_reporter, keep);
  ASSERT_EQ(got.size, 1500000);
  EXPECT_EQ(LengthIn(Len()), 1500000);
  EXPECT_TRUE(fs::exists(m_dir / "f.validator"));

  s_server->Control("reset");
  const DownloadOutcome again = DownloadFile(s_server->Url("/f.bin"), Dest(), m_reporter);
  EXPECT_EQ(again.size, 1500000);
  EXPECT_EQ(again.md5, TextMd5Hex(s_blob));
  const auto requests = s_server->EndedRequests("/f.bin");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].range.value_or("-"), "bytes=1500000-");
  EXPECT_LE(requests[0].sent, 0);
  // Used without keeping: the marker goes, as after any download.
  EXPECT_FALSE(fs::exists(Len()));
  EXPECT_FALSE(fs::exists(m_dir / "f.validator"));

  DownloadFile(s_server->Url("/f.bin"), Dest(), m_reporter, keep);
  RemoveResumeMarker(Dest());
  EXPECT_FALSE(fs::exists(Len()));
  EXPECT_FALSE(fs::exists(m_dir / "f.validator"));
  EXPECT_TRUE(fs::exists(Dest()));
}

// The cap holds on average over the whole download: never more than 10%
// above it. Load on the machine can only make a download slower, so the
// upper bound is exact; the lower one is a loose sanity check (the cap is
// not a brake far below itself). The bench measures the rate against nginx
// within 10% both ways.
// A server or CDN that encodes what it serves. The encoded bytes are never
// stored as the archive: of a known (signed) size the answer is taken
// decoded, whatever its Content-Length says; of an unknown size it is
// refused as Encoded; an encoding without a decoder is refused either way.
TEST_F(DownloadFlowTest, EncodedAnswers) {
  struct Case {
    const char* name;
    const char* fault;
    bool sized;                        // the signed size and SHA-256 are known
    std::optional<ErrorCode> failure;  // nothing: the file arrives whole
  };
  const Case cases[] = {
      {"gzip with Content-Length, size unknown", "encode=gzip", false, ErrorCode::Encoded},
      {"gzip without Content-Length, size unknown", "encode=gzip&encoded_length=0", false, ErrorCode::Encoded},
      {"gzip with Content-Length, signed", "encode=gzip", true, std::nullopt},
      {"gzip without Content-Length, signed", "encode=gzip&encoded_length=0", true, std::nullopt},
      {"deflate, signed", "encode=deflate", true, std::nullopt},
      {"deflate, size unknown", "encode=deflate", false, ErrorCode::Encoded},
      {"no decoder, signed", "encode=x-squash", true, ErrorCode::Encoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Dest());
    fs::remove(Len());
    s_server->Control("reset");
    s_server->Control(std::string("fault?path=/f.bin&") + c.fault);
    test::RecordingReporter reporter;
    const DownloadSources sources{{s_server->Url("/f.bin")}, c.sized ? static_cast<long long>(s_blob.size()) : -1,
                                  c.sized ? Sha256Hex(s_blob) : std::string()};
    const DownloadOutcome got = DownloadFile(sources, Dest(), reporter, true);
    if (c.failure) {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->code, *c.failure);
      EXPECT_EQ(got.size, -1);
      if (fs::exists(Dest())) {
        EXPECT_NE(test::ReadFile(Dest()).substr(0, 2), "\x1f\x8b");
      }
      EXPECT_EQ(s_server->Requests("/f.bin").size(), 1u);  // refused, not retried
    } else {
      EXPECT_TRUE(got.Ok()) << got.error->message;
      EXPECT_EQ(got.sha256, Sha256Hex(s_blob));
      EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
      EXPECT_FALSE(fs::exists(Len()));
    }
  }
}

// A break in an encoded answer, and a range answered from the encoded
// body: neither is a range of the file, so the download starts again from
// 0 (no Range) and ends with the file's own bytes.
TEST_F(DownloadFlowTest, EncodingWithAResumeStartsFromZero) {
  struct Case {
    const char* name;
    const char* fault;
    bool sized;
    bool partial;  // a partial archive and its length file are there before
  };
  const Case cases[] = {
      {"gzip cut half-way, signed", "encode=gzip&drop_after=700000&times=1", true, false},
      {"gzip range of a partial archive, signed", "encode=gzip&encode_range=1&times=1", true, true},
      {"gzip range of a partial archive, size unknown", "encode=gzip&encode_range=1&times=1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseFixedRetryPause(10);
    fs::remove(Dest());
    fs::remove(Len());
    s_server->Control("reset");
    if (c.partial) {
      m_dir.Write("f.zip", s_blob.substr(0, 409600) + std::string(s_blob.size() - 409600, 'X'));
      std::string len(4, '\0');
      for (int i = 0; i < 4; ++i) len[static_cast<std::size_t>(i)] = static_cast<char>((409600 >> (8 * i)) & 0xFF);
      m_dir.Write("f.len", len);
    }
    s_server->Control(std::string("fault?path=/f.bin&") + c.fault);
    test::RecordingReporter reporter;
    const DownloadSources sources{{s_server->Url("/f.bin")}, c.sized ? static_cast<long long>(s_blob.size()) : -1,
                                  c.sized ? Sha256Hex(s_blob) : std::string()};
    const DownloadOutcome got = DownloadFile(sources, Dest(), reporter, true);
    UseFixedRetryPause(std::nullopt);
    EXPECT_TRUE(got.Ok()) << got.error->message;
    EXPECT_EQ(got.sha256, Sha256Hex(s_blob));
    EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
    const auto requests = s_server->Requests("/f.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].range, std::nullopt);
  }
}

// A server that keeps failing ends the download after a bound of rounds
// without progress, as Unreachable; the partial archive stays for later.
// Progress is the file passing the furthest it stood: a server that answers
// every resume from byte 0 and breaks off at the same place writes bytes
// each round, but never brings the file nearer, and is bounded too.
TEST_F(DownloadFlowTest, FailingServerIsBounded) {
  struct Case {
    const char* name;
    const char* fault;
    int sources;
    bool sized;          // the signed size and SHA-256 are known
    int roundsForward;   // rounds that do move the file on before the bound
  };
  const Case cases[] = {
      {"503, one source", "status=503", 1, false, 0},
      {"503, two sources", "status=503", 2, false, 0},
      {"reset, one source", "reset=1", 1, false, 0},
      // Closed cleanly, so that every answer brings the same bytes: a reset
      // may lose some of them on the way, and a later answer that loses fewer
      // does move the file on.
      {"200 ignoring Range, closed after 100000", "ignore_range=1&close_after=100000", 1, false, 1},
      {"200 ignoring Range, closed after 100000, two sources", "ignore_range=1&close_after=100000", 2, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Dest());
    fs::remove(Len());
    s_server->Control("reset");
    s_server->Control(std::string("fault?path=/f.bin&") + c.fault);
    ForgetSourceFailures();
    UseFixedRetryPause(10);
    test::RecordingReporter reporter;
    // Without a bound this never ends: the stop is the test's own bound.
    std::atomic<bool> ended{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      reporter.RequestStop();
    });
    std::vector<std::string> urls(static_cast<std::size_t>(c.sources), s_server->Url("/f.bin"));
    if (c.sources > 1) urls[1] = "http://localhost:" + std::to_string(s_server->port()) + "/f.bin";
    const DownloadSources sources{urls, c.sized ? static_cast<long long>(s_blob.size()) : -1,
                                  c.sized ? Sha256Hex(s_blob) : std::string()};
    const DownloadOutcome got = DownloadFile(sources, Dest(), reporter, true);
    ended = true;
    watchdog.join();
    UseFixedRetryPause(std::nullopt);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->code, ErrorCode::Unreachable) << got.error->message;
    EXPECT_EQ(s_server->Requests("/f.bin").size(),
              static_cast<std::size_t>((kDownloadRoundsWithoutProgress + c.roundsForward) * c.sources));
  }
}

TEST(DownloadCap, AverageRateStaysUnderTheCap) {
  test::TempDir site;
  const long long cap = 1 << 20;
  const std::string blob = test::TestBytes(3 << 20, 5);
  site.Write("f.bin", blob);
  test::Nginx nginx(site.str());
  test::TempDir dir;
  test::RecordingReporter reporter;
  DownloadOptions options;
  options.maxBytesPerSecond = cap;
  const auto started = std::chrono::steady_clock::now();
  const DownloadOutcome got = DownloadFile(nginx.Url("/f.bin"), (dir / "f.zip").string(), reporter, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(got.size, static_cast<long long>(blob.size()));
  const double rate = static_cast<double>(blob.size()) / seconds;
  EXPECT_LE(rate, 1.1 * static_cast<double>(cap)) << seconds << " s";
  EXPECT_GE(rate, 0.5 * static_cast<double>(cap)) << seconds << " s";
  EXPECT_EQ(got.md5, TextMd5Hex(blob));
}

}  // namespace
}  // namespace kilnar
