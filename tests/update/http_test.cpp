#include "update/http.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/dev_server.h"
#include "support/nginx.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"
#include "update/digest.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

std::string Blob(std::size_t size) { return test::TestBytes(size, 7); }

std::string LengthFile(std::int32_t value, std::size_t bytes = 4) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((static_cast<std::uint32_t>(value) >> (8 * i)) & 0xFF);
  return s.substr(0, bytes);
}

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_site = new test::TempDir();
    s_blob = Blob(1000000);
    s_site->Write("f.bin", s_blob);
    s_site->Write("small.bin", Blob(1000));
    s_site->Write("empty.bin", "");
    s_site->Write("text.txt", std::string(5000, 't'));
    s_server = new test::DevServer(s_site->str());
  }
  static void TearDownTestSuite() {
    delete s_server;
    delete s_site;
  }
  void TearDown() override { s_server->Control("reset"); }

  std::string Dest() const { return (m_dir / "Patch/f.zip").string(); }
  std::string Len() const { return (m_dir / "Patch/f.len").string(); }
  void SetUp() override { fs::create_directories(m_dir / "Patch"); }
  DownloadOutcome Download(const std::string& path = "/f.bin") {
    return DownloadFile(s_server->Url(path), Dest(), m_reporter, true);
  }
  std::vector<std::string> RangesAsked() const {
    const std::string log = s_server->Control("requests");
    std::vector<std::string> ranges;
    for (auto pos = log.find("\"range\": "); pos != std::string::npos; pos = log.find("\"range\": ", pos + 1)) {
      const auto value = log.substr(pos + 9, log.find('}', pos) - pos - 9);
      ranges.push_back(value);
    }
    return ranges;
  }

  static inline test::TempDir* s_site = nullptr;
  static inline test::DevServer* s_server = nullptr;
  static inline std::string s_blob;
  test::TempDir m_dir;
  test::RecordingReporter m_reporter;
};

TEST_F(DownloadTest, WholeFile) {
  m_reporter.SetStatus("Загружается обновление (0.1.0005)");
  const auto got = Download();
  EXPECT_EQ(got.size, 1000000);
  EXPECT_EQ(got.sha256, Sha256Hex(s_blob));
  EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
  EXPECT_FALSE(fs::exists(Len()));
  EXPECT_EQ(m_reporter.Of("range"), std::vector<std::string>{"1"});
  EXPECT_EQ(m_reporter.Of("pos").back(), "1");
  EXPECT_EQ(m_reporter.Of("status").back(), "Загружается обновление (0.1.0005), 976 Kb");
}

TEST_F(DownloadTest, ResumesFromTheLengthFile) {
  test::TempDir& d = m_dir;
  d.Write("Patch/f.zip", s_blob.substr(0, 409600) + std::string(1000000 - 409600, 'X'));
  d.Write("Patch/f.len", LengthFile(409600));
  const auto got = Download();
  EXPECT_EQ(got.size, 1000000);
  EXPECT_EQ(got.sha256, Sha256Hex(s_blob));  // the resumed part is hashed too
  EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
  EXPECT_EQ(RangesAsked(), std::vector<std::string>{"\"bytes=409600-\""});
  EXPECT_EQ(m_reporter.Of("pos").front(), "0");
}

TEST_F(DownloadTest, ShortLengthFileStartsAfresh) {
  for (std::size_t bytes = 0; bytes <= 3; ++bytes) {
    SCOPED_TRACE(bytes);
    m_dir.Write("Patch/f.zip", std::string(2000000, 'X'));
    m_dir.Write("Patch/f.len", LengthFile(409600, bytes));
    EXPECT_EQ(Download().size, 1000000);
    EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);  // truncated to the new size
  }
}

TEST_F(DownloadTest, LengthFileWithoutItsFileStartsAfresh) {
  m_dir.Write("Patch/f.len", LengthFile(409600));
  EXPECT_EQ(Download().size, 1000000);
  EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
}

TEST_F(DownloadTest, EmptyResource) {
  const auto got = Download("/empty.bin");
  EXPECT_EQ(got.size, 0);
  EXPECT_TRUE(fs::exists(Dest()));
  EXPECT_EQ(fs::file_size(Dest()), 0u);
  EXPECT_FALSE(fs::exists(Len()));
  EXPECT_EQ(m_reporter.Of("range"), std::vector<std::string>{"1"});
}

TEST_F(DownloadTest, DroppedConnectionIsRetriedAndResumed) {
  s_server->Control("fault?path=/f.bin&drop_after=300000&times=2");
  const auto got = Download();
  EXPECT_EQ(got.size, 1000000);
  EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
  const auto ranges = RangesAsked();
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "null");
  EXPECT_NE(ranges[1], "null");  // resumed, not restarted
}

TEST_F(DownloadTest, ServerThatIgnoresRangeRestartsFromZero) {
  m_dir.Write("Patch/f.zip", s_blob.substr(0, 409600) + std::string(1000000 - 409600, 'X'));
  m_dir.Write("Patch/f.len", LengthFile(409600));
  s_server->Control("fault?path=/f.bin&ignore_range=1");
  const auto got = Download();
  EXPECT_EQ(got.size, 1000000);
  EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
  EXPECT_EQ(got.sha256, Sha256Hex(s_blob));
}

TEST_F(DownloadTest, HttpErrors) {
  // 4xx: given up at once, nothing stored.
  EXPECT_EQ(Download("/missing.bin").size, -1);
  EXPECT_FALSE(fs::exists(Dest()));
  EXPECT_FALSE(fs::exists(Len()));
  // 5xx: retried.
  s_server->Control("fault?path=/small.bin&status=503&times=2");
  EXPECT_EQ(Download("/small.bin").size, 1000);
}

TEST_F(DownloadTest, SavedOffsetAtTheEndCompletesAndDropsTheMarker) {
  m_dir.Write("Patch/f.zip", s_blob);
  m_dir.Write("Patch/f.len", LengthFile(1000000));
  const auto got = Download();
  EXPECT_EQ(got.size, 1000000);
  EXPECT_EQ(got.sha256, Sha256Hex(s_blob));
  EXPECT_FALSE(fs::exists(Len()));
}

TEST_F(DownloadTest, ConnectionClosedEarlyKeepsTheFilesForALaterResume) {
  s_server->Control("fault?path=/f.bin&wrong_length=500000&times=1");
  // The server announces more than it sends and closes: the body ends early.
  EXPECT_EQ(Download().size, -1);
  EXPECT_TRUE(fs::exists(Len()));
  EXPECT_EQ(Download().size, 1000000);
  EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
}

TEST_F(DownloadTest, StopRequestEndsAfterAChunkAndKeepsTheFiles) {
  s_server->Control("fault?path=/f.bin&stall=5&stall_after=100000");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_reporter.RequestStop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Download().size, -1);
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(fs::exists(Len()));
  EXPECT_EQ(test::ReadFile(Len()), LengthFile(81920));  // two whole chunks
}

TEST_F(DownloadTest, UnreachableServerRetriesUntilStopped) {
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    m_reporter.RequestStop();
  });
  EXPECT_EQ(DownloadFile("http://127.0.0.1:" + std::to_string(test::FreePort()) + "/x", Dest(), m_reporter).size, -1);
  stopper.join();
  EXPECT_FALSE(fs::exists(Dest()));
}

TEST_F(DownloadTest, FetchText) {
  EXPECT_EQ(FetchText(s_server->Url("/text.txt"), 2048), std::string(2047, 't'));
  EXPECT_EQ(FetchText(s_server->Url("/small.bin"), 2048)->size(), 1000u);
  EXPECT_EQ(FetchText(s_server->Url("/empty.bin"), 256), "");
  EXPECT_EQ(FetchText(s_server->Url("/missing"), 256), std::nullopt);  // never an error page
  s_server->Control("fault?path=/small.bin&status=500&times=1");
  EXPECT_EQ(FetchText(s_server->Url("/small.bin"), 2048), std::nullopt);
  EXPECT_EQ(FetchText("http://127.0.0.1:" + std::to_string(test::FreePort()) + "/", 256), std::nullopt);
  s_server->Control("fault?path=/small.bin&drop_after=100&times=1");
  EXPECT_EQ(FetchText(s_server->Url("/small.bin"), 2048)->size(), 100u);  // what arrived
}

TEST(DownloadFromNginx, WholeAndResumed) {
  test::TempDir site;
  const std::string blob = Blob(3000000);
  site.Write("f.bin", blob);
  test::Nginx nginx(site.str());
  test::TempDir dir;
  test::RecordingReporter reporter;
  const std::string dest = (dir / "f.zip").string();
  EXPECT_EQ(DownloadFile(nginx.Url("/f.bin"), dest, reporter).size, 3000000);
  EXPECT_SAME_BYTES(test::ReadFile(dest), blob);
  dir.Write("f.zip", blob.substr(0, 1234567) + std::string(3000000 - 1234567, '\0'));
  dir.Write("f.len", LengthFile(1234567));
  const auto resumed = DownloadFile(nginx.Url("/f.bin"), dest, reporter, true);
  EXPECT_EQ(resumed.size, 3000000);
  EXPECT_EQ(resumed.sha256, Sha256Hex(blob));
  EXPECT_SAME_BYTES(test::ReadFile(dest), blob);
  EXPECT_EQ(FetchText(nginx.Url("/nothing.ver"), 2048), std::nullopt);
}

TEST(LengthFilePath, ReplacesTheExtension) {
  EXPECT_EQ(LengthFilePath("Patch/Thaldris_0.1.0005.zip"), "Patch/Thaldris_0.1.0005.len");
  EXPECT_EQ(LengthFilePath("Patch.d/file"), "Patch.d/file.len");
}

}  // namespace
}  // namespace kilnar
