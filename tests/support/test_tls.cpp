#include "support/test_tls.h"

#include <filesystem>
#include <stdexcept>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar::test {
namespace {

void Run(const std::vector<std::string>& argv) {
  const ProcessResult r = RunProcess(argv);
  if (r.exitCode != 0) throw std::runtime_error(argv.front() + " failed: " + r.err);
}

}  // namespace

DevServerTls MakeTestCertificates(const std::string& dir) {
  std::filesystem::create_directories(dir);
  const std::string ca = dir + "/ca.pem", caKey = dir + "/ca.key";
  const std::string csr = dir + "/server.csr", ext = dir + "/server.ext";
  DevServerTls tls{dir + "/server.pem", dir + "/server.key", ca};
  Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", ca, "-days", "2",
       "-subj", "/CN=Kilnar test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
  Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", tls.keyFile, "-out", csr, "-subj",
       "/CN=localhost"});
  {
    std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                          "extendedKeyUsage=serverAuth\n";
  }
  Run({"openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-CAcreateserial", "-out", tls.certFile,
       "-days", "2", "-extfile", ext});
  return tls;
}

void TrustInNssDb(const std::string& home, const std::string& caFile) {
  const std::string db = home + "/.pki/nssdb";
  std::filesystem::create_directories(db);
  Run({"certutil", "-N", "-d", "sql:" + db, "--empty-password"});
  Run({"certutil", "-A", "-d", "sql:" + db, "-n", "Kilnar test CA", "-t", "C,,", "-i", caFile});
}

}  // namespace kilnar::test
