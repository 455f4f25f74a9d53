#include "support/dev_server.h"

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
  std::filesystem::remove(portFile);
  std::vector<std::string> argv = {"python3", SourceDir() + "/tools/devserver/devserver.py", "--site", siteDir,
                                   "--port", std::to_string(port), "--port-file", portFile};
  if (!accountsFile.empty()) {
    argv.push_back("--accounts");
    argv.push_back(accountsFile);
  }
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
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string DevServer::Control(const std::string& request) const {
  return RunProcess({"curl", "-sS", "--max-time", "10", Url("/__control/" + request)}).out;
}

}  // namespace kilnar::test
