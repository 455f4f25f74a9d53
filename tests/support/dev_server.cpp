#include "support/dev_server.h"

#include <cctype>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

namespace kilnar::test {

std::string SourceDir() { return KILNAR_TEST_SOURCE_DIR; }
std::string CliPath() { return KILNAR_TEST_CLI_PATH; }

DevServer::DevServer(const std::string& siteDir, const std::string& accountsFile, int port) {
  const std::string portFile = siteDir + "/.devserver-port";
  std::vector<std::string> argv = {"python3", SourceDir() + "/tools/devserver/devserver.py", "--site", siteDir,
                                   "--port", std::to_string(port), "--port-file", portFile};
  if (!accountsFile.empty()) {
    argv.push_back("--accounts");
    argv.push_back(accountsFile);
  }
  Start(std::move(argv), portFile);
}

DevServer::DevServer(const std::string& siteDir, const DevServerTls& tls) : m_caFile(tls.caFile) {
  const std::string portFile = siteDir + "/.devserver-port";
  Start({"python3", SourceDir() + "/tools/devserver/devserver.py", "--site", siteDir, "--port", "0", "--port-file",
         portFile, "--tls-cert", tls.certFile, "--tls-key", tls.keyFile},
        portFile);
}

void DevServer::Start(std::vector<std::string> argv, const std::string& portFile) {
  std::filesystem::remove(portFile);
  m_process = std::make_unique<BackgroundProcess>(argv);
  for (int i = 0; i < 500 && m_port == 0; ++i) {
    if (!m_process->Running()) throw std::runtime_error("dev server exited at start");
    const std::string text = ReadFile(portFile);
    if (!text.empty()) m_port = std::stoi(text);
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (m_port == 0) throw std::runtime_error("dev server did not start");
}

DevServer::~DevServer() = default;

std::string DevServer::Url(const std::string& path) const {
  // The test certificate names "localhost": an https server is another origin
  // than the plain one on 127.0.0.1.
  if (!m_caFile.empty()) return "https://localhost:" + std::to_string(m_port) + path;
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string DevServer::Control(const std::string& request) const {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10"};
  if (!m_caFile.empty()) argv.insert(argv.end(), {"--cacert", m_caFile});
  argv.push_back(Url("/__control/" + request));
  return RunProcess(argv).out;
}

namespace {

// Just enough JSON for the request log: a list of flat objects whose values
// are strings, numbers, booleans or null. Strings come back unescaped; other
// values as their text.
class LogReader {
 public:
  explicit LogReader(const std::string& text) : m_text(text) {}

  std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> Objects() {
    std::vector<std::vector<std::pair<std::string, std::optional<std::string>>>> out;
    while (Skip(), m_pos < m_text.size()) {
      const char c = m_text[m_pos];
      if (c == '{') {
        ++m_pos;
        out.emplace_back();
        while (Skip(), m_pos < m_text.size() && m_text[m_pos] != '}') {
          if (m_text[m_pos] == ',') {
            ++m_pos;
            continue;
          }
          std::string key = String();
          Skip();
          if (m_pos < m_text.size() && m_text[m_pos] == ':') ++m_pos;
          Skip();
          out.back().emplace_back(std::move(key), Value());
        }
      }
      ++m_pos;
    }
    return out;
  }

 private:
  void Skip() {
    while (m_pos < m_text.size() && std::isspace(static_cast<unsigned char>(m_text[m_pos]))) ++m_pos;
  }
  std::string String() {
    std::string s;
    if (m_pos >= m_text.size() || m_text[m_pos] != '"') return s;
    for (++m_pos; m_pos < m_text.size() && m_text[m_pos] != '"'; ++m_pos) {
      char c = m_text[m_pos];
      if (c == '\\' && m_pos + 1 < m_text.size()) {
        c = m_text[++m_pos];
        if (c == 'u' && m_pos + 4 < m_text.size()) {
          s.push_back(static_cast<char>(std::stoi(m_text.substr(m_pos + 1, 4), nullptr, 16)));
          m_pos += 4;
          continue;
        }
        c = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
      }
      s.push_back(c);
    }
    ++m_pos;
    return s;
  }
  std::optional<std::string> Value() {
    if (m_pos < m_text.size() && m_text[m_pos] == '"') return String();
    const std::size_t start = m_pos;
    while (m_pos < m_text.size() && m_text[m_pos] != ',' && m_text[m_pos] != '}') ++m_pos;
    std::string word = m_text.substr(start, m_pos - start);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    if (word == "null") return std::nullopt;
    return word;
  }

  const std::string& m_text;
  std::size_t m_pos = 0;
};

}  // namespace

std::vector<ServedRequest> DevServer::Requests(const std::string& path) const {
  const std::string log = Control("requests");
  std::vector<ServedRequest> out;
  for (const auto& fields : LogReader(log).Objects()) {
    ServedRequest r;
    for (const auto& [key, value] : fields) {
      if (key == "method") r.method = value.value_or("");
      else if (key == "path") r.path = value.value_or("");
      else if (key == "range") r.range = value;
      else if (key == "if_range") r.ifRange = value;
      else if (key == "cache_control") r.cacheControl = value;
      else if (key == "pragma") r.pragma = value;
      else if (key == "time") r.time = value ? std::stod(*value) : 0;
      else if (key == "sent") r.sent = value ? std::stoll(*value) : -1;
      else if (key == "cut") r.cut = value == "true";
      else if (key == "ended") r.ended = value == "true";
    }
    if (path.empty() || r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<ServedRequest> DevServer::EndedRequests(const std::string& path) const {
  std::vector<ServedRequest> requests = Requests(path);
  for (int i = 0; i < 500; ++i) {
    bool ended = true;
    for (const auto& r : requests) ended = ended && r.ended;
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    requests = Requests(path);
  }
  return requests;
}

}  // namespace kilnar::test
