#include "net/http_answer.h"
#include "net/http_client.h"
#include "net/resume_marker.h"
#include "update/download.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "crypto/digest.h"
#include "support/dev_server.h"
#include "support/nginx.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"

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
  // The Range header of every request, "-" for none.
  std::vector<std::string> RangesAsked(const std::string& path = "/f.bin") const {
    std::vector<std::string> ranges;
    for (const auto& r : s_server->Requests(path)) ranges.push_back(r.range.value_or("-"));
    return ranges;
  }

  static inline test::TempDir* s_site = nullptr;
  static inline test::DevServer* s_server = nullptr;
  static inline std::string s_blob;
  test::TempDir m_dir;
  test::RecordingReporter m_reporter;
};

TEST_F(DownloadTest, WholeFile) {
  m_reporter.OnStage({UpdateStage::Downloading, "0.1.0005", {}});
  m_reporter.SetStatus("Загружается обновление (0.1.0005)");
  const auto got = Download();
  EXPECT_EQ(got.size, 1000000);
  EXPECT_EQ(got.sha256, Sha256Hex(s_blob));
  EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
  EXPECT_FALSE(fs::exists(Len()));
  // Progress as values: the download writes no text; the progress model
  // adds the size to the caller's status.
  ASSERT_FALSE(m_reporter.Of("transfer").empty());
  EXPECT_EQ(m_reporter.Of("transfer").front(), "0/1000000");
  EXPECT_EQ(m_reporter.Of("transfer").back(), "1000000/1000000");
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
  EXPECT_EQ(RangesAsked(), std::vector<std::string>{"bytes=409600-"});
  ASSERT_FALSE(m_reporter.Of("transfer").empty());
  EXPECT_EQ(m_reporter.Of("transfer").front(), "409600/1000000");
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
  EXPECT_EQ(m_reporter.Of("transfer"), std::vector<std::string>{"0/0"});
}

// A body that ends before its announced length is a read error: what came is
// kept, and after the pause the rest is asked for with a range.
TEST_F(DownloadTest, BodyEndingEarlyIsResumed) {
  struct Case {
    const char* name;
    const char* fault;
    std::vector<std::string> ranges;  // "*": any range (how much a cut connection delivers varies)
  };
  const Case cases[] = {
      // The connection cut (RST).
      {"dropped", "drop_after=300000&times=1", {"-", "*"}},
      // A clean close (FIN) at the same point: every byte that came is kept.
      {"closed cleanly", "close_after=300000&times=1", {"-", "bytes=300000-"}},
      // A proxy that ends every answer after 400000 bytes, ranged ones too.
      {"closed cleanly every time", "close_after=400000", {"-", "bytes=400000-", "bytes=800000-"}},
      // Announces 500000 bytes more than the file holds, sends the file, closes:
      // the resume finds the file complete (416 at our offset).
      {"announced more than it sent", "wrong_length=500000&times=1", {"-", "bytes=1000000-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_server->Control("reset");
    s_server->Control(std::string("fault?path=/f.bin&") + c.fault);
    const auto got = Download();
    EXPECT_EQ(got.size, 1000000);
    EXPECT_EQ(got.sha256, Sha256Hex(s_blob));
    EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
    EXPECT_FALSE(fs::exists(Len()));
    auto ranges = RangesAsked();
    ASSERT_EQ(ranges.size(), c.ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (c.ranges[i] == "*") {
        EXPECT_NE(ranges[i], "-") << i;
      } else {
        EXPECT_EQ(ranges[i], c.ranges[i]) << i;
      }
    }
  }
}

// A write that fails ends the download at once, with no retry; the files stay
// for a later resume. A file size limit stands in for a full disk.
TEST_F(DownloadTest, FailedWriteEndsAtOnce) {
  struct Case {
    const char* name;
    bool resumed;  // a resume writes into the reserved file; a fresh start reserves it
    std::string length;
  };
  const Case cases[] = {
      {"space reserved up front", false, ""},
      {"mid-download", true, LengthFile(491520)},  // two chunks after 409600, before the limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_server->Control("reset");
    if (c.resumed) {
      m_dir.Write("Patch/f.zip", s_blob.substr(0, 409600) + std::string(1000000 - 409600, 'X'));
      m_dir.Write("Patch/f.len", LengthFile(409600));
    } else {
      fs::remove(Dest());
      fs::remove(Len());
    }
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 500000;
    setrlimit(RLIMIT_FSIZE, &small);
    const auto got = Download();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(got.size, -1);
    EXPECT_EQ(RangesAsked().size(), 1u);  // no second attempt
    if (c.resumed) {
      EXPECT_EQ(test::ReadFile(Len()), c.length);
    }
  }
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

TEST_F(DownloadTest, StopRequestEndsAndKeepsEveryByteThatCame) {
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
  EXPECT_EQ(test::ReadFile(Len()), LengthFile(100000));  // not only whole write blocks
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
  // A cut-short answer is never the text (the account service's answers
  // among them).
  s_server->Control("fault?path=/small.bin&drop_after=100&times=1");
  EXPECT_EQ(FetchText(s_server->Url("/small.bin"), 2048), std::nullopt);
}


// Asks for a stop once `after` bytes are down: leaves an interrupted download.
class StoppingReporter : public test::RecordingReporter {
 public:
  explicit StoppingReporter(long long after) : m_after(after) {}
  void Transferred(const TransferEvent& t) override {
    if (t.done >= m_after) RequestStop();
  }

 private:
  long long m_after;
};

// Writes `content` with a modification time `age` seconds ago.
void WriteAged(const fs::path& path, const std::string& content, int age) {
  std::ofstream(path, std::ios::binary) << content;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
}

// The file changed on the server between an interrupted download and its
// resume: the resume carries the first answer's validator as If-Range, the
// server answers 200, and the new version is written whole, never spliced.
TEST_F(DownloadTest, ResumeCarriesIfRange) {
  const std::string v1 = Blob(600000), v2 = test::TestBytes(600000, 99);
  struct Case {
    const char* name;
    const char* fault;     // dev server switches for both runs
    bool changed;          // a new version between the two runs
    char ifRange;          // what the resume sends: '"' an ETag, 'D' a date, '-' nothing
    std::vector<std::string> ranges;  // of the resume
  };
  const Case cases[] = {
      {"unchanged", "", false, '"', {"bytes=327680-"}},
      {"changed", "", true, '"', {"bytes=327680-"}},
      {"changed, Last-Modified only", "validators=last-modified", true, 'D', {"bytes=327680-"}},
      {"changed, a weak ETag", "validators=weak", true, 'D', {"bytes=327680-"}},
      {"unchanged, no validators", "validators=none", false, '-', {"bytes=327680-"}},
      // A cache that honours Range whatever If-Range says: its 206 shows the
      // new ETag, and the file starts again from 0.
      {"changed, If-Range ignored", "ignore_if_range=1", true, '"', {"bytes=327680-", "-"}},
  };
  const fs::path served = s_site->path() / "v.bin";
  const std::string validatorFile = (m_dir / "Patch/f.validator").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_server->Control("reset");
    fs::remove(Dest());
    fs::remove(Len());
    WriteAged(served, v1, 100);
    if (*c.fault) s_server->Control(std::string("fault?path=/v.bin&") + c.fault);
    StoppingReporter stopping(300000);
    EXPECT_EQ(DownloadFile(s_server->Url("/v.bin"), Dest(), stopping, true).size, -1);
    ASSERT_EQ(test::ReadFile(Len()), LengthFile(327680));
    EXPECT_EQ(fs::exists(validatorFile), c.ifRange != '-');
    if (c.changed) WriteAged(served, v2, 50);
    s_server->Control("reset");
    if (*c.fault) s_server->Control(std::string("fault?path=/v.bin&") + c.fault);

    const auto got = DownloadFile(s_server->Url("/v.bin"), Dest(), m_reporter, true);
    const std::string& expected = c.changed ? v2 : v1;
    EXPECT_EQ(got.size, 600000);
    EXPECT_EQ(got.sha256, Sha256Hex(expected));
    EXPECT_SAME_BYTES(test::ReadFile(Dest()), expected);
    const auto requests = s_server->Requests("/v.bin");
    ASSERT_EQ(requests.size(), c.ranges.size());
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].range.value_or("-"), c.ranges[i]) << i;
    const std::string sent = requests[0].ifRange.value_or("-");
    if (c.ifRange == 'D') {
      EXPECT_NE(sent.find(" GMT"), std::string::npos) << sent;
    } else {
      EXPECT_EQ(sent[0], c.ifRange) << sent;
    }
    EXPECT_FALSE(fs::exists(Len()));
    EXPECT_FALSE(fs::exists(validatorFile));
  }
}

// Never past the end of the range asked for: a server that keeps sending
// after the last byte does not keep the download going.
TEST_F(DownloadTest, ReadsNoFurtherThanTheRange) {
  struct Case {
    const char* name;
    const char* fault;
    bool resumed;  // with 100 bytes left
    long long size;
  };
  const Case cases[] = {
      {"a range without Content-Length", "endless=1", true, 1000000},
      {"a Content-Length beyond its range", "endless=1&wrong_length=10000000", true, 1000000},
      // No size to be learnt: given up at once.
      {"a whole answer without Content-Length", "endless=1", false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_server->Control("reset");
    fs::remove(Dest());
    fs::remove(Len());
    if (c.resumed) {
      m_dir.Write("Patch/f.zip", s_blob.substr(0, 999900) + std::string(100, 'X'));
      m_dir.Write("Patch/f.len", LengthFile(999900));
    }
    s_server->Control(std::string("fault?path=/f.bin&") + c.fault);
    const auto got = Download();
    EXPECT_EQ(got.size, c.size);
    if (c.size > 0) {
      EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
    }
    const auto requests = s_server->EndedRequests("/f.bin");
    ASSERT_EQ(requests.size(), 1u);
    // The server gave up writing: the launcher had closed the connection
    // long before the server's bound of 256 MB.
    EXPECT_TRUE(requests[0].cut) << requests[0].sent << " bytes sent";
  }
}

// A symbolic link (or a second name of another file) planted in Patch under
// one of a download's names is replaced, never written through; a fifo there
// does not block.
TEST_F(DownloadTest, PlantedLinksAreReplacedNotFollowed) {
  struct Case {
    const char* name;
    const char* planted;
    enum { Symlink, HardLink, Fifo } kind;
    bool resume;  // a partial download with its length file (and validator) is there too
  };
  const Case cases[] = {
      {"the archive", "Patch/f.zip", Case::Symlink, false},
      {"the archive, on a resume", "Patch/f.zip", Case::Symlink, true},
      {"the archive, a second name of another file", "Patch/f.zip", Case::HardLink, true},
      {"the length file", "Patch/f.len", Case::Symlink, false},
      {"the length file's spare", "Patch/f.len.tmp", Case::Symlink, false},
      {"the length file, a fifo", "Patch/f.len", Case::Fifo, false},
      {"the validator file, on a resume", "Patch/f.validator", Case::Symlink, true},
      {"the validator file's spare", "Patch/f.validator.tmp", Case::Symlink, false},
  };
  const std::string outsideText = "another user's file\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir outside;
    const fs::path target = outside.Write("target", outsideText);
    for (const auto& e : fs::directory_iterator(m_dir / "Patch")) fs::remove(e.path());
    if (c.resume) {
      m_dir.Write("Patch/f.zip", s_blob.substr(0, 409600) + std::string(1000000 - 409600, 'X'));
      m_dir.Write("Patch/f.len", LengthFile(409600));
      m_dir.Write("Patch/f.validator", "\"stale\"");
    }
    const fs::path planted = m_dir / c.planted;
    fs::remove(planted);
    if (c.kind == Case::Symlink) fs::create_symlink(target, planted);
    if (c.kind == Case::HardLink) fs::create_hard_link(target, planted);
    if (c.kind == Case::Fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0644), 0);
    }

    const auto got = Download();
    EXPECT_EQ(got.size, 1000000);
    EXPECT_SAME_BYTES(test::ReadFile(Dest()), s_blob);
    EXPECT_EQ(test::ReadFile(target), outsideText);
    EXPECT_FALSE(fs::is_symlink(planted));
    EXPECT_EQ(fs::hard_link_count(target), 1u);
  }
}

TEST_F(DownloadTest, FetchTextTellsWhatFailed) {
  using Kind = TextFetch::Kind;
  struct Case {
    const char* fault;
    Kind kind;
    bool whole;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"", Kind::Text, true, 1000},
      {"drop_after=100", Kind::Text, false, 100},
      {"status=404", Kind::NotFound, false, 0},
      {"status=410", Kind::NotFound, false, 0},
      {"status=403", Kind::Refused, false, 0},
      {"status=503", Kind::Unavailable, false, 0},
      {"status=429", Kind::Unavailable, false, 0},
      {"reset=1", Kind::Unavailable, false, 0},
      // A server that compresses whatever it serves: the text is taken
      // decoded, never as the compressed bytes; an encoding without a
      // decoder is no text at all.
      {"encode=gzip", Kind::Text, true, 1000},
      {"encode=gzip&encoded_length=0", Kind::Text, true, 1000},
      {"encode=deflate", Kind::Text, true, 1000},
      {"encode=x-squash", Kind::Encoded, false, 0},
  };
  const std::string small = test::ReadFile(s_site->path() / "small.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    s_server->Control("reset");
    if (*c.fault) s_server->Control(std::string("fault?path=/small.bin&") + c.fault);
    const TextFetch got = FetchTextDetailed(s_server->Url("/small.bin"), 2048);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.whole, c.whole);
    EXPECT_FALSE(got.full);  // 1000 bytes fit in 2047
    EXPECT_EQ(got.text.size(), c.bytes);
    if (got.kind == Kind::Text) {
      EXPECT_EQ(got.text, small.substr(0, got.text.size()));
    }
    // Anything but a whole text carries its reason.
    EXPECT_EQ(got.error.has_value(), !(c.kind == Kind::Text && c.whole));
  }
  s_server->Control("reset");
  s_server->Control("fault?path=/small.bin&encode=x-squash");
  EXPECT_EQ(FetchTextDetailed(s_server->Url("/small.bin"), 2048).error->code, ErrorCode::Encoded);
  // A full buffer is as whole as the text gets, and says that more may
  // have followed: a caller that needs the whole file does not take it.
  const TextFetch full = FetchTextDetailed(s_server->Url("/text.txt"), 256);
  EXPECT_EQ(full.kind, Kind::Text);
  EXPECT_TRUE(full.whole);
  EXPECT_TRUE(full.full);
  EXPECT_EQ(full.text, std::string(255, 't'));
}

// A server that accepts and never answers cannot hold up a stop request.
TEST_F(DownloadTest, FetchTextEndsOnAStop) {
  s_server->Control("fault?path=/small.bin&silent=30");
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const TextFetch got = FetchTextDetailed(s_server->Url("/small.bin"), 2048, [&] { return stop.load(); });
  stopper.join();
  EXPECT_EQ(got.kind, TextFetch::Kind::Stopped);
  EXPECT_EQ(FetchText(s_server->Url("/small.bin"), 2048, [] { return true; }), std::nullopt);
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

// A web server whose compression is on for every type, as nginx serves it:
// on the fly ("gzip on", chunked, no length: only to a client that accepts
// gzip) and from prepared copies ("gzip_static always": with the length of
// the compressed copy, whatever the client accepts, its ranges too). Texts
// are taken decoded; an archive is never stored compressed: of a known size
// it is taken decoded, of an unknown one it is refused.
TEST(DownloadFromNginx, CompressingServer) {
  test::TempDir site;
  const std::string blob = Blob(3000000);
  const std::string list = test::TestBytes(1500, 3, true);
  site.Write("f.bin", blob);
  site.Write("list.txt", list);
  ASSERT_EQ(std::system(("gzip -k -n -1 " + (site.path() / "f.bin").string() + " " +
                         (site.path() / "list.txt").string()).c_str()),
            0);
  for (const auto how : {test::NginxCompression::Gzip, test::NginxCompression::GzipStatic}) {
    const bool prepared = how == test::NginxCompression::GzipStatic;
    SCOPED_TRACE(prepared ? "gzip_static always" : "gzip on");
    const auto nginx = test::Nginx::Compressing(site.str(), how);
    const TextFetch text = FetchTextDetailed(nginx->Url("/list.txt"), kTextCapacity);
    EXPECT_EQ(text.kind, TextFetch::Kind::Text);
    EXPECT_TRUE(text.whole);
    EXPECT_EQ(text.text, list);
    EXPECT_EQ(FetchText(nginx->Url("/list.txt"), kTextCapacity), list);

    test::TempDir dir;
    test::RecordingReporter reporter;
    const std::string dest = (dir / "f.zip").string();
    const DownloadOutcome unsized = DownloadFile(nginx->Url("/f.bin"), dest, reporter, true);
    if (prepared) {
      ASSERT_TRUE(unsized.error.has_value());
      EXPECT_EQ(unsized.error->code, ErrorCode::Encoded);
      EXPECT_FALSE(fs::exists(dest));  // never the compressed bytes
    } else {
      EXPECT_TRUE(unsized.Ok());
      EXPECT_EQ(unsized.sha256, Sha256Hex(blob));
    }
    fs::remove(dest);
    const DownloadOutcome sized =
        DownloadFile(DownloadSources{{nginx->Url("/f.bin")}, 3000000, Sha256Hex(blob)}, dest, reporter, true);
    EXPECT_TRUE(sized.Ok()) << (sized.error ? sized.error->message : "");
    EXPECT_EQ(sized.size, 3000000);
    EXPECT_SAME_BYTES(test::ReadFile(dest), blob);
    // A resume against the prepared copy: its ranges are the compressed
    // file's, so the download starts again from 0 and ends with the file.
    dir.Write("f.zip", blob.substr(0, 1234567) + std::string(3000000 - 1234567, '\0'));
    dir.Write("f.len", LengthFile(1234567));
    const DownloadOutcome resumed =
        DownloadFile(DownloadSources{{nginx->Url("/f.bin")}, 3000000, Sha256Hex(blob)}, dest, reporter, true);
    EXPECT_TRUE(resumed.Ok()) << (resumed.error ? resumed.error->message : "");
    EXPECT_SAME_BYTES(test::ReadFile(dest), blob);
  }
}

// nginx answers If-Range by itself: a changed file comes whole, an unchanged
// one as the rest.
TEST(DownloadFromNginx, ResumeCarriesIfRange) {
  test::TempDir site;
  const std::string v1 = Blob(600000), v2 = test::TestBytes(600000, 99);
  test::Nginx nginx(site.str());
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "unchanged");
    test::TempDir dir;
    const std::string dest = (dir / "f.zip").string();
    WriteAged(site / "f.bin", v1, 100);
    StoppingReporter stopping(300000);
    EXPECT_EQ(DownloadFile(nginx.Url("/f.bin"), dest, stopping).size, -1);
    ASSERT_EQ(test::ReadFile(dir / "f.len"), LengthFile(327680));
    EXPECT_EQ(test::ReadFile(dir / "f.validator").front(), '"');  // nginx's ETag
    if (changed) WriteAged(site / "f.bin", v2, 50);
    test::RecordingReporter reporter;
    const auto got = DownloadFile(nginx.Url("/f.bin"), dest, reporter, true);
    EXPECT_EQ(got.size, 600000);
    EXPECT_EQ(got.sha256, Sha256Hex(changed ? v2 : v1));
    EXPECT_FALSE(fs::exists(dir / "f.validator"));
  }
}

TEST(DownloadFilePaths, ReplaceTheExtension) {
  EXPECT_EQ(LengthFilePath("Patch/Thaldris_0.1.0005.zip"), "Patch/Thaldris_0.1.0005.len");
  EXPECT_EQ(LengthFilePath("Patch.d/file"), "Patch.d/file.len");
  EXPECT_EQ(ValidatorFilePath("Patch/Thaldris_0.1.0005.zip"), "Patch/Thaldris_0.1.0005.validator");
}

TEST(DownloadFilePaths, UsableValidators) {
  const std::pair<const char*, bool> cases[] = {
      {"\"5f2-1a\"", true},
      {"Wed, 16 Dec 2026 10:59:12 GMT", true},
      {"W/\"5f2-1a\"", false},  // weak: never sent with If-Range
      {"\"a\"b\"", false},
      {"\"unterminated", false},
      {"not a date", false},
      {"", false},
      {"\"a\r\nX-Injected: 1\"", false},
  };
  for (const auto& [value, usable] : cases) EXPECT_EQ(UsableValidator(value), usable) << value;
  EXPECT_FALSE(UsableValidator("\"" + std::string(kMaxValidator, 'a') + "\""));
}

}  // namespace
}  // namespace kilnar
