#include "support/nginx.h"

#include "support/dev_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kilnar::test {

int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

namespace {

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

void Replace(std::string& text, const std::string& key, const std::string& value) {
  for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size()))
    text.replace(pos, key.size(), value);
}

std::string ReadTemplate(const std::string& name) {
  std::ifstream in(SourceDir() + "/tools/nginx/" + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

Nginx::Nginx(const std::string& rootDir) { Start("nginx.conf.in", "@ROOT@", rootDir); }

std::unique_ptr<Nginx> Nginx::Edge(const std::string& originUrl) {
  std::unique_ptr<Nginx> edge(new Nginx());
  edge->Start("edge.conf.in", "@ORIGIN@", originUrl);
  return edge;
}

std::unique_ptr<Nginx> Nginx::Logging(const std::string& rootDir) {
  std::unique_ptr<Nginx> nginx(new Nginx());
  nginx->Start("nginx.conf.in", "@ROOT@", rootDir, "access_log @PREFIX@/logs/access.log;");
  return nginx;
}

std::unique_ptr<Nginx> Nginx::Compressing(const std::string& rootDir, NginxCompression how) {
  std::unique_ptr<Nginx> nginx(new Nginx());
  nginx->Start("nginx.conf.in", "@ROOT@", rootDir,
               std::string("access_log @PREFIX@/logs/access.log;\n    ") +
                   (how == NginxCompression::Gzip ? "gzip on; gzip_types *; gzip_min_length 0; gzip_proxied any;"
                                                  : "gzip_static always;"));
  return nginx;
}

void Nginx::Start(const std::string& templateName, const std::string& key, const std::string& value,
                  const std::string& serverDirectives) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kilnar-nginx-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_prefix = pattern;
  std::filesystem::create_directories(m_prefix + "/logs");
  for (int attempt = 0; attempt < 5 && m_port == 0; ++attempt) {
    const int port = FreePort();
    // The sample configuration that the README gives the studio.
    std::string conf = ReadTemplate(templateName);
    if (!serverDirectives.empty()) Replace(conf, "root @ROOT@;", "root @ROOT@;\n    " + serverDirectives);
    Replace(conf, "@PREFIX@", m_prefix);
    Replace(conf, "@PORT@", std::to_string(port));
    Replace(conf, key, value);
    Replace(conf, "@USER@", ::geteuid() == 0 ? "user root;" : "");
    std::ofstream(m_prefix + "/nginx.conf") << conf;
    m_process = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"nginx", "-p", m_prefix, "-c", m_prefix + "/nginx.conf", "-e",
                                 m_prefix + "/logs/error.log"});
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

Nginx::~Nginx() {
  m_process.reset();
  std::error_code ec;
  std::filesystem::remove_all(m_prefix, ec);
}

std::vector<std::string> Nginx::StopAndReadRequests() {
  m_process.reset();
  std::vector<std::string> requests;
  std::ifstream log(m_prefix + "/logs/access.log");
  // The "combined" format: addr - user [time] "request" status size "referer" "agent".
  for (std::string line; std::getline(log, line);) {
    const auto open = line.find('"');
    const auto close = open == std::string::npos ? open : line.find('"', open + 1);
    if (close != std::string::npos) requests.push_back(line.substr(open + 1, close - open - 1));
  }
  return requests;
}

std::string Nginx::Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

}  // namespace kilnar::test
