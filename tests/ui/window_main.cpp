// GoogleTest for the launcher window: one QApplication with Qt WebEngine, on
// the X server the harness started (xvfb-run).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>

#include "support/temp_dir.h"
#include "support/test_tls.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 0);
  // A home of the process's own, whose NSS database trusts the test CA and
  // nothing more: https test servers are trusted here, and the machine's
  // trust is neither used nor changed.
  kilnar::test::TempDir home;
  const std::string tlsDir = (home / "tls").string();
  kilnar::test::TrustInNssDb(home.str(), kilnar::test::MakeTestCertificates(tlsDir).caFile);
  ::setenv("HOME", home.str().c_str(), 1);
  ::setenv("KILNAR_TEST_TLS_DIR", tlsDir.c_str(), 1);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
