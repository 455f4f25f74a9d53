#pragma once
// A certificate authority that exists only for one test process, and a
// server certificate from it for "localhost" and 127.0.0.1. Only a client
// told of the CA trusts it: curl by --cacert, the web engine by a private
// NSS database under a HOME made for the test process.

#include <string>

#include "support/dev_server.h"

namespace kilnar::test {

// Makes the CA and the server certificate in `dir` (created when missing)
// with openssl. Throws when openssl fails.
DevServerTls MakeTestCertificates(const std::string& dir);

// Creates `home`/.pki/nssdb, where Chromium on Linux looks for the user's
// certificates, trusting `caFile` for servers. Throws when certutil fails.
// Chromium reads it once, when its network service starts: set HOME to
// `home` before the first page loads.
void TrustInNssDb(const std::string& home, const std::string& caFile);

}  // namespace kilnar::test
