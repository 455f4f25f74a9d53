// The download as the update chain relies on it: its digests, taken while the
// bytes arrive, equal the file's across stops and resumes; its resume marker
// never counts bytes the file does not hold; a kept marker resumes a complete
// archive instead of fetching it again; and a speed cap holds.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "crypto/digest.h"
#include "net/resume_marker.h"
#include "support/dev_server.h"
#include "support/nginx.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"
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
