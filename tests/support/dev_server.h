#pragma once
// The dev game web server, started for a test on a free loopback port and
// stopped with it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace kilnar::test {

// Paths baked in by CMake.
std::string SourceDir();
std::string CliPath();

// One request as the dev server saw it (its /__control/requests log).
struct ServedRequest {
  std::string method;
  std::string path;
  std::optional<std::string> range;    // the Range header
  std::optional<std::string> ifRange;  // the If-Range header
  std::optional<std::string> cacheControl, pragma;
  double time = 0;                     // when it arrived, Unix seconds by the server's clock
  long long sent = -1;                 // body bytes written; -1 when no file was sent
  bool cut = false;                    // the client went away before the answer's end
  bool ended = false;                  // the server is done with the answer
};

// An https dev server's certificate: the chain and key it serves with, and
// the CA that a client must trust for it.
struct DevServerTls {
  std::string certFile, keyFile, caFile;
};

class DevServer {
 public:
  // Serves `siteDir` (and the built-in launcher pages). `accountsFile` empty:
  // siteDir/accounts.txt.
  explicit DevServer(const std::string& siteDir, const std::string& accountsFile = "", int port = 0);
  // The same over https, as "https://localhost:port".
  DevServer(const std::string& siteDir, const DevServerTls& tls);
  ~DevServer();

  int port() const { return m_port; }
  std::string Url(const std::string& path = "") const;
  // Sends a control request, e.g. Control("fault?path=/x&status=500").
  std::string Control(const std::string& request) const;
  // The requests since the last reset, in order; those for `path` only when
  // it is given.
  std::vector<ServedRequest> Requests(const std::string& path = "") const;
  // Requests(path) once the server is done with every answer (it may still
  // be writing to a client that has gone).
  std::vector<ServedRequest> EndedRequests(const std::string& path = "") const;

 private:
  void Start(std::vector<std::string> argv, const std::string& portFile);

  std::unique_ptr<BackgroundProcess> m_process;
  int m_port = 0;
  std::string m_caFile;  // empty: plain http on 127.0.0.1
};

}  // namespace kilnar::test
