#pragma once
// The dev game web server, started for a test on a free loopback port and
// stopped with it.

#include <memory>
#include <string>

#include "support/process.h"

namespace kilnar::test {

// Paths baked in by CMake.
std::string SourceDir();
std::string CliPath();

class DevServer {
 public:
  // Serves `siteDir` (and the built-in launcher pages). `accountsFile` empty:
  // siteDir/accounts.txt.
  explicit DevServer(const std::string& siteDir, const std::string& accountsFile = "", int port = 0);
  ~DevServer();

  int port() const { return m_port; }
  std::string Url(const std::string& path = "") const;
  // Sends a control request, e.g. Control("fault?path=/x&status=500").
  std::string Control(const std::string& request) const;

 private:
  std::unique_ptr<BackgroundProcess> m_process;
  int m_port = 0;
};

}  // namespace kilnar::test
