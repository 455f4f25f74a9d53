// Many small files fetched at once, as the servers and the folder see it:
// how many connections carry them, which protocol, what a source that lies,
// breaks or stalls costs, what a stop, a full disk or a file already there
// leaves behind.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "net/parallel_fetch.h"
#include "net/retry_policy.h"
#include "platform/file_io.h"
#include "platform/folder_tree.h"
#include "support/dev_server.h"
#include "support/nginx.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"
#include "update/download_sources.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The whole content of an open file, read from its start.
std::string ReadOpen(int fd) {
  std::string out;
  char buffer[65536];
  for (long long at = 0;;) {
    const long long n = ReadAt(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A site of `count` files "c/NNN" of mixed sizes, the folder they are
// fetched into, and the check a caller would make (here: the exact bytes).
class FetchSite {
 public:
  FetchSite(std::size_t count, std::size_t baseSize) {
    fs::create_directories(m_site / "c");
    for (std::size_t i = 0; i < count; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "%03zu", i);
      m_names.push_back(name);
      m_bytes.push_back(test::TestBytes(baseSize + i * 37, static_cast<unsigned>(i + 1), i % 2 == 0));
      m_site.Write("c/" + m_names.back(), m_bytes.back());
    }
    m_folder = OpenFolderPath((m_dir / "").string());
  }
  std::string Site() const { return m_site.str(); }
  const fs::path& Dir() const { return m_dir.path(); }
  int Folder() const { return m_folder.fd; }
  std::string Path(std::size_t i) const { return "/c/" + m_names[i]; }
  const std::string& Bytes(std::size_t i) const { return m_bytes[i]; }
  std::size_t Count() const { return m_names.size(); }

  // Every file, from each base ("http://host:port") in turn.
  std::vector<FetchItem> Items(const std::vector<std::string>& bases) const {
    std::vector<FetchItem> items;
    for (std::size_t i = 0; i < m_names.size(); ++i) {
      FetchItem item;
      for (const auto& base : bases) item.urls.push_back(base + Path(i));
      item.size = static_cast<long long>(m_bytes[i].size());
      item.name = m_names[i];
      items.push_back(item);
    }
    return items;
  }
  FetchOptions Options() {
    FetchOptions options;
    options.check = [this](std::size_t index, int fd) {
      ++checks;
      return ReadOpen(fd) == m_bytes[index];
    };
    options.onDone = [this](std::size_t index) { done.push_back(index); };
    options.onBytes = [this](long long bytes) { progress.push_back(bytes); };
    return options;
  }
  // Every file stands under its name with its bytes; nothing else is there.
  void ExpectAllThere() const {
    for (std::size_t i = 0; i < m_names.size(); ++i)
      EXPECT_SAME_BYTES(test::ReadFile(m_dir / m_names[i]), m_bytes[i]) << m_names[i];
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()),
              static_cast<long>(m_names.size()));
  }
  std::vector<std::string> PartFiles() const {
    std::vector<std::string> parts;
    for (const auto& e : fs::directory_iterator(m_dir.path()))
      if (e.path().extension() == ".part") parts.push_back(e.path().filename());
    return parts;
  }

  std::vector<std::size_t> done;
  std::vector<long long> progress;
  int checks = 0;

 private:
  test::TempDir m_site, m_dir;
  std::vector<std::string> m_names;
  std::vector<std::string> m_bytes;
  Fd m_folder;
};

// The pause between rounds is short, and every source starts healthy.
class ParallelFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetSourceFailures();
    UseFixedRetryPause(20);
  }
  void TearDown() override {
    UseFixedRetryPause(std::nullopt);
    ForgetSourceFailures();
  }
};

// ---- nginx with an access log that names each connection ----------------

bool Accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// One logged request: the connection's serial number, the request's number
// on it, the protocol and the path.
struct LoggedRequest {
  long connection = 0;
  long onConnection = 0;
  std::string protocol;
  std::string path;
  int status = 0;
};

// nginx serving a folder as the sample configuration does (sendfile,
// keep-alive as it comes), plain or over TLS with HTTP/2 on, logging every
// request with its connection.
class LoggingNginx {
 public:
  LoggingNginx(const std::string& root, const test::DevServerTls* tls = nullptr) {
    fs::create_directories(m_prefix / "logs");
    for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
      const int port = test::FreePort();
      std::ostringstream conf;
      conf << "daemon off;\n" << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
           << "pid " << m_prefix.str() << "/nginx.pid;\n"
           << "error_log " << m_prefix.str() << "/logs/error.log warn;\n"
           << "events { worker_connections 256; }\n"
           << "http {\n"
           << "  log_format conn '$connection $connection_requests $server_protocol $status \"$request_uri\"';\n"
           << "  access_log " << m_prefix.str() << "/logs/access.log conn;\n"
           << "  sendfile on;\n  default_type application/octet-stream;\n"
           << "  client_body_temp_path " << m_prefix.str() << "/body;\n"
           << "  proxy_temp_path " << m_prefix.str() << "/proxy;\n"
           << "  fastcgi_temp_path " << m_prefix.str() << "/fastcgi;\n"
           << "  uwsgi_temp_path " << m_prefix.str() << "/uwsgi;\n"
           << "  scgi_temp_path " << m_prefix.str() << "/scgi;\n"
           << "  server {\n";
      if (tls != nullptr)
        conf << "    listen 127.0.0.1:" << port << " ssl http2;\n"
             << "    ssl_certificate " << tls->certFile << ";\n    ssl_certificate_key " << tls->keyFile << ";\n";
      else
        conf << "    listen 127.0.0.1:" << port << ";\n";
      conf << "    root " << root << ";\n  }\n}\n";
      std::ofstream(m_prefix / "nginx.conf") << conf.str();
      m_process = std::make_unique<test::BackgroundProcess>(std::vector<std::string>{
          "nginx", "-p", m_prefix.str(), "-c", (m_prefix / "nginx.conf").string(), "-e",
          (m_prefix / "logs/error.log").string()});
      for (int i = 0; i < 250; ++i) {
        if (Accepts(port)) {
          m_port = port;
          break;
        }
        if (!m_process->Running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (m_port == 0) throw std::runtime_error("nginx did not start");
  }
  std::string Base(const std::string& host = "127.0.0.1") const {
    return std::string(m_tls ? "https://" : "http://") + host + ":" + std::to_string(m_port);
  }
  void UseTls() { m_tls = true; }
  // Stops nginx (so that every request is logged) and reads its log.
  std::vector<LoggedRequest> StopAndRead() {
    m_process.reset();
    std::vector<LoggedRequest> out;
    std::ifstream log(m_prefix / "logs/access.log");
    for (std::string line; std::getline(log, line);) {
      std::istringstream in(line);
      LoggedRequest r;
      in >> r.connection >> r.onConnection >> r.protocol >> r.status >> r.path;
      out.push_back(r);
    }
    return out;
  }

 private:
  test::TempDir m_prefix;
  std::unique_ptr<test::BackgroundProcess> m_process;
  int m_port = 0;
  bool m_tls = false;
};

// 200 small files come byte-exact over the few connections asked for: each
// connection carries file after file.
TEST_F(ParallelFetchTest, ManyFilesOverAFewKeptConnections) {
  FetchSite site(200, 3000);
  LoggingNginx nginx(site.Site());
  FetchOptions options = site.Options();
  const auto result = FetchAll(site.Folder(), site.Items({nginx.Base()}), options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->files, 200u);
  EXPECT_EQ(result->alreadyThere, 0u);
  site.ExpectAllThere();
  EXPECT_EQ(site.done.size(), 200u);
  ASSERT_FALSE(site.progress.empty());
  long long total = 0;
  for (std::size_t i = 0; i < site.Count(); ++i) total += static_cast<long long>(site.Bytes(i).size());
  EXPECT_EQ(result->bytes, total);
  EXPECT_EQ(site.progress.back(), total);
  const auto log = nginx.StopAndRead();
  ASSERT_EQ(log.size(), 200u);
  std::set<long> connections;
  for (const auto& r : log) connections.insert(r.connection);
  EXPECT_LE(connections.size(), static_cast<std::size_t>(kFetchConnections));
}

// Over TLS, where nginx offers HTTP/2, the files share one connection as
// streams. The client trusts the test's own CA only inside a child process
// whose private mount namespace puts that CA where libcurl looks for the
// system's.
TEST_F(ParallelFetchTest, Http2StreamsOverTls) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private CA bundle needs a mount namespace, as root";
  test::TempDir tlsDir;
  const test::DevServerTls tls = test::MakeTestCertificates(tlsDir.str());
  FetchSite site(40, 5000);
  LoggingNginx nginx(site.Site(), &tls);
  nginx.UseTls();
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (!fs::exists(bundle)) GTEST_SKIP() << "no system CA bundle at " << bundle;
  const std::vector<FetchItem> items = site.Items({nginx.Base("localhost")});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(tls.caFile.c_str(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(99);
    FetchOptions options;
    const auto result = FetchAll(site.Folder(), items, options);
    ::_exit(result.has_value() && result->files == items.size() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 99) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the fetch over TLS failed";
  site.ExpectAllThere();
  const auto log = nginx.StopAndRead();
  ASSERT_EQ(log.size(), items.size());
  std::set<long> connections;
  for (const auto& r : log) {
    EXPECT_EQ(r.protocol, "HTTP/2.0") << r.path;
    connections.insert(r.connection);
  }
  EXPECT_LT(connections.size(), items.size() / 4) << "streams of a few connections";
}

// ---- sources that fail, against the dev server ---------------------------

// Three files from a primary and, when the case has one, a mirror; the
// fault applies to file 1 at the sources the case names.
struct SourceCase {
  const char* name;
  const char* fault;       // the dev server's fault spec for file 1
  bool onPrimary, onMirror;
  bool withMirror;
  std::optional<ErrorCode> error;  // nothing: every file comes
  int mirrorRequests;      // for file 1; -1: not counted
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class SourceFaults : public ParallelFetchTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SourceFaults, FileComesFromTheSourceThatServesIt) {
  const SourceCase& c = GetParam();
  FetchSite site(3, 200000);
  test::DevServer primary(site.Site());
  std::unique_ptr<test::DevServer> mirror;
  std::vector<std::string> bases = {primary.Url()};
  if (c.withMirror) {
    mirror = std::make_unique<test::DevServer>(site.Site());
    bases.push_back(mirror->Url());
  }
  for (std::string& b : bases)
    if (!b.empty() && b.back() == '/') b.pop_back();
  const std::string fault = std::string("fault?path=") + site.Path(1) + "&" + c.fault;
  if (c.onPrimary) primary.Control(fault);
  if (c.onMirror && mirror) mirror->Control(fault);
  FetchOptions options = site.Options();
  const auto start = Clock::now();
  const auto result = FetchAll(site.Folder(), site.Items(bases), options);
  const double seconds = SecondsSince(start);
  // A stall is left within the stall bound, for the mirror.
  EXPECT_LT(seconds, static_cast<double>(kStallSeconds));
  if (c.error) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(ErrorCodeName(result.error().code), std::string(ErrorCodeName(*c.error))) << result.error().message;
    EXPECT_FALSE(fs::exists(site.Dir() / "001"));
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(result->files, 3u);
    site.ExpectAllThere();
  }
  EXPECT_TRUE(site.PartFiles().empty());
  if (mirror && c.mirrorRequests >= 0) {
    EXPECT_EQ(static_cast<int>(mirror->Requests(site.Path(1)).size()), c.mirrorRequests);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceFaults,
    ::testing::Values(
        SourceCase{"OtherBytesThenMirror", "corrupt=1", true, false, true, std::nullopt, 1},
        SourceCase{"OtherBytesEverywhere", "corrupt=1", true, true, true, ErrorCode::Digest, 1},
        SourceCase{"NotFoundThenMirror", "status=404", true, false, true, std::nullopt, 1},
        SourceCase{"NotFoundEverywhere", "status=404", true, true, true, ErrorCode::Refused, 1},
        SourceCase{"ResetThenMirror", "reset=1", true, false, true, std::nullopt, 1},
        SourceCase{"DropMidBodyThenMirror", "drop_after=5000", true, false, true, std::nullopt, 1},
        SourceCase{"StallThenMirror", "stall=60&stall_after=8000", true, false, true, std::nullopt, 1},
        SourceCase{"SilentThenMirror", "silent=60", true, false, true, std::nullopt, 1},
        SourceCase{"WrongLengthThenMirror", "wrong_length=10", true, false, true, std::nullopt, 1},
        SourceCase{"WrongLengthEverywhere", "wrong_length=10", true, true, true, ErrorCode::Refused, 1},
        SourceCase{"ShorterAnnouncedEverywhere", "wrong_length=-10", true, true, true, ErrorCode::Refused, 1},
        SourceCase{"GzipThenMirror", "encode=gzip", true, false, true, std::nullopt, 1},
        SourceCase{"GzipEverywhere", "encode=gzip", true, true, true, ErrorCode::Refused, 1},
        SourceCase{"LabelledEncodingEverywhere", "encode=x-squash", true, true, true, ErrorCode::Refused, 1},
        // No Content-Length, and more bytes than the file has: never taken.
        SourceCase{"EndlessBodyEverywhere", "endless=1", true, true, true, ErrorCode::Refused, 1},
        // The right length announced, then filler: the file is what the
        // length framed, and the filler spoils no later file.
        SourceCase{"FillerAfterTheBodyAlone", "endless=1&wrong_length=0", true, false, false, std::nullopt, -1},
        SourceCase{"ServerErrorTwiceAlone", "status=503&times=2", true, false, false, std::nullopt, -1},
        SourceCase{"ServerErrorAlwaysAlone", "status=500", true, false, false, ErrorCode::Unreachable, -1}),
    [](const ::testing::TestParamInfo<SourceCase>& param) { return std::string(param.param.name); });

// A source the check refused is asked last for the next file too: the
// health is the process's, as the download's is.
TEST_F(ParallelFetchTest, FailedSourceIsAskedLastAfterwards) {
  FetchSite site(4, 10000);
  test::DevServer primary(site.Site());
  test::DevServer mirror(site.Site());
  std::string p = primary.Url(), m = mirror.Url();
  if (p.back() == '/') p.pop_back();
  if (m.back() == '/') m.pop_back();
  primary.Control(std::string("fault?path=") + site.Path(0) + "&status=404");
  FetchOptions options = site.Options();
  options.connections = 1;
  const auto result = FetchAll(site.Folder(), site.Items({p, m}), options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  site.ExpectAllThere();
  // File 0 went to the primary first; the later files straight to the mirror.
  EXPECT_EQ(primary.Requests().size(), 1u);
  EXPECT_EQ(mirror.Requests().size(), 4u);
}

// ---- the folder ----------------------------------------------------------

// Files already under their names are checked, not fetched; a wrong one, a
// link planted under a name, and a stale part file are replaced, and the
// link's target is left as it was.
TEST_F(ParallelFetchTest, FilesAlreadyThereAreNotAskedFor) {
  FetchSite site(10, 4000);
  test::DevServer server(site.Site());
  std::string base = server.Url();
  if (base.back() == '/') base.pop_back();
  for (std::size_t i : {0, 3, 7}) std::ofstream(site.Dir() / ("00" + std::to_string(i)), std::ios::binary) << site.Bytes(i);
  std::ofstream(site.Dir() / "001", std::ios::binary) << std::string(site.Bytes(1).size(), 'x');
  test::TempDir outside;
  const auto target = outside.Write("target", "untouched");
  fs::create_symlink(target, site.Dir() / "002");
  std::ofstream(site.Dir() / "004.part", std::ios::binary) << std::string(site.Bytes(4).size(), 'y');
  fs::create_symlink(target, site.Dir() / "005.part");
  FetchOptions options = site.Options();
  const auto result = FetchAll(site.Folder(), site.Items({base}), options);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->alreadyThere, 3u);
  EXPECT_EQ(result->files, 7u);
  site.ExpectAllThere();
  EXPECT_EQ(test::ReadFile(target), "untouched");
  std::set<std::string> asked;
  for (const auto& r : server.Requests()) asked.insert(r.path);
  EXPECT_EQ(asked.size(), 7u);
  for (std::size_t i : {0, 3, 7}) EXPECT_EQ(asked.count(site.Path(i)), 0u) << i;
  // A second run asks for nothing.
  server.Control("reset");
  const auto again = FetchAll(site.Folder(), site.Items({base}), options);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->alreadyThere, 10u);
  EXPECT_EQ(again->files, 0u);
  EXPECT_TRUE(server.Requests().empty());
}

// A second writer in the folder replaces a part file while its bytes are
// being checked: the replacement never goes under the file's name, and it
// is left to its writer.
TEST_F(ParallelFetchTest, PartFileReplacedDuringTheCheckIsNotPutInPlace) {
  FetchSite site(1, 5000);
  test::DevServer server(site.Site());
  std::string base = server.Url();
  if (base.back() == '/') base.pop_back();
  FetchOptions options = site.Options();
  const std::string other(site.Bytes(0).size(), 'z');
  options.check = [&](std::size_t index, int fd) {
    std::ofstream(site.Dir() / "000.part.new", std::ios::binary) << other;
    fs::rename(site.Dir() / "000.part.new", site.Dir() / "000.part");
    return ReadOpen(fd) == site.Bytes(index);
  };
  const auto result = FetchAll(site.Folder(), site.Items({base}), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ErrorCode::Disk);
  EXPECT_FALSE(fs::exists(site.Dir() / "000"));
  EXPECT_EQ(test::ReadFile(site.Dir() / "000.part"), other);
}

// A stop ends the fetch at once: the files complete so far stay, no part
// file is left, and the next run fetches only the rest.
TEST_F(ParallelFetchTest, StopKeepsWhatCameAndEndsAtOnce) {
  FetchSite site(40, 20000);
  test::DevServer server(site.Site());
  std::string base = server.Url();
  if (base.back() == '/') base.pop_back();
  FetchOptions options = site.Options();
  // Slow enough that the stop comes in the middle.
  options.maxBytesPerSecond = 200000;
  std::optional<Clock::time_point> stopAt;
  options.onDone = [&](std::size_t index) {
    site.done.push_back(index);
    if (site.done.size() == 5) stopAt = Clock::now();
  };
  options.stop = [&] { return stopAt.has_value(); };
  const auto result = FetchAll(site.Folder(), site.Items({base}), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, ErrorCode::Stopped);
  ASSERT_TRUE(stopAt.has_value());
  EXPECT_LT(SecondsSince(*stopAt), 1.0);
  EXPECT_TRUE(site.PartFiles().empty());
  const std::vector<FetchItem> items = site.Items({base});
  std::size_t there = 0;
  for (const FetchItem& item : items) there += fs::exists(site.Dir() / item.name) ? 1 : 0;
  EXPECT_EQ(there, site.done.size());
  for (std::size_t i : site.done) EXPECT_SAME_BYTES(test::ReadFile(site.Dir() / items[i].name), site.Bytes(i));
  server.Control("reset");
  FetchOptions rest = site.Options();
  const auto after = FetchAll(site.Folder(), site.Items({base}), rest);
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(after->alreadyThere, there);
  EXPECT_EQ(after->files, site.Count() - there);
  site.ExpectAllThere();
}

// A disk that cannot take the files (plus what the caller will write after
// them) is found before the first request: nothing is asked for.
TEST_F(ParallelFetchTest, DiskTooSmallAsksForNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  FetchSite site(8, 200000);
  test::DevServer server(site.Site());
  std::string base = server.Url();
  if (base.back() == '/') base.pop_back();
  test::TempDir dir;
  fs::create_directories(dir / "small");
  if (::mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Case {
    const char* name;
    std::size_t files;
    long long besides;
    bool fits;
  };
  const Case cases[] = {
      {"files beyond the disk", 8, 0, false},
      {"files fit, the rebuilt files do not", 2, 2 << 20, false},
      {"files and the rebuilt files fit", 2, 100000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Control("reset");
    Fd folder = OpenFolderPath((dir / "small").string());
    std::vector<FetchItem> items = site.Items({base});
    items.resize(c.files);
    FetchOptions options = site.Options();
    options.spaceBesides = c.besides;
    const auto result = FetchAll(folder.fd, items, options);
    if (c.fits) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(result->files, c.files);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, ErrorCode::NoSpace);
      EXPECT_NE(result.error().message.find("bytes more are needed"), std::string::npos) << result.error().message;
      EXPECT_TRUE(server.Requests().empty());
    }
  }
  ::umount((dir / "small").c_str());
}

// Names that are not one plain file name are refused before anything is
// asked for: the fetch writes only into its folder.
TEST_F(ParallelFetchTest, NamesOutsideTheFolderAreRefused) {
  FetchSite site(1, 1000);
  test::DevServer server(site.Site());
  std::string base = server.Url();
  if (base.back() == '/') base.pop_back();
  for (const char* name : {"../x", "..", ".", "", "a/b", "/etc/x"}) {
    SCOPED_TRACE(name);
    std::vector<FetchItem> items = site.Items({base});
    items[0].name = name;
    FetchOptions options = site.Options();
    const auto result = FetchAll(site.Folder(), items, options);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, ErrorCode::Invalid);
  }
  EXPECT_TRUE(server.Requests().empty());
}

// The cap holds over all transfers together (roughly: the figures belong to
// the benchmark).
TEST_F(ParallelFetchTest, SpeedCapHoldsOverAllTransfers) {
  FetchSite site(24, 40000);
  test::DevServer server(site.Site());
  std::string base = server.Url();
  if (base.back() == '/') base.pop_back();
  long long total = 0;
  for (std::size_t i = 0; i < site.Count(); ++i) total += static_cast<long long>(site.Bytes(i).size());
  FetchOptions options = site.Options();
  options.maxBytesPerSecond = total / 3;  // about three seconds
  const auto start = Clock::now();
  const auto result = FetchAll(site.Folder(), site.Items({base}), options);
  const double seconds = SecondsSince(start);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  site.ExpectAllThere();
  const double rate = static_cast<double>(total) / seconds;
  RecordProperty("bytes_per_second", std::to_string(static_cast<long long>(rate)));
  EXPECT_LT(rate, 2.0 * static_cast<double>(options.maxBytesPerSecond));
}

}  // namespace
}  // namespace kilnar
