#pragma once
// A real nginx serving a folder on a free loopback port, for the tests and
// the benchmarks. Runs from a private prefix, in the foreground, and is
// stopped with the object.

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace kilnar::test {

// How a Compressing nginx encodes what it serves.
enum class NginxCompression {
  // "gzip on; gzip_types *;": every answer to a client that accepts gzip
  // is compressed on the fly, chunked, without a Content-Length.
  Gzip,
  // "gzip_static always;": a file with a ".gz" beside it is answered with
  // that file (Content-Encoding: gzip, its Content-Length, its ranges),
  // whatever the client accepts.
  GzipStatic,
};

class Nginx {
 public:
  explicit Nginx(const std::string& rootDir);
  // The same configuration, with the site's compression turned on for
  // every type: a misconfigured web server. It keeps an access log (see
  // StopAndReadRequests).
  static std::unique_ptr<Nginx> Compressing(const std::string& rootDir, NginxCompression how);
  // The same configuration, keeping an access log (see StopAndReadRequests).
  static std::unique_ptr<Nginx> Logging(const std::string& rootDir);
  // The sample caching edge (tools/nginx/edge.conf.in) in front of `originUrl`
  // ("http://127.0.0.1:port"); its cache lives and dies with the object.
  static std::unique_ptr<Nginx> Edge(const std::string& originUrl);
  ~Nginx();
  int port() const { return m_port; }
  std::string Url(const std::string& path = "") const;
  // Stops nginx and returns the request lines of its access log, one per
  // request in the order they ended ("GET /path HTTP/1.1"). A request is
  // logged when nginx is done with it, so only a stopped nginx has logged
  // every request it answered. Empty for an nginx that keeps no log.
  std::vector<std::string> StopAndReadRequests();

 private:
  Nginx() = default;
  void Start(const std::string& templateName, const std::string& key, const std::string& value,
             const std::string& serverDirectives = "");

  std::string m_prefix;
  std::unique_ptr<BackgroundProcess> m_process;
  int m_port = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace kilnar::test
