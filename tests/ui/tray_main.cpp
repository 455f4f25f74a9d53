// GoogleTest for the tray icon and the desktop notifications: the window's
// harness (one QApplication with Qt WebEngine on the X server xvfb-run
// started), plus a private D-Bus session bus, started here before anything
// in the process can reach for a session bus, and stopped with the process
// (also when it dies: the daemon gets SIGKILL with its parent).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu --disable-background-networking", 0);
  kilnar::test::TempDir home;
  const std::string tlsDir = (home / "tls").string();
  kilnar::test::TrustInNssDb(home.str(), kilnar::test::MakeTestCertificates(tlsDir).caFile);
  ::setenv("HOME", home.str().c_str(), 1);
  ::setenv("KILNAR_TEST_TLS_DIR", tlsDir.c_str(), 1);

  // The bus: a session bus of this process's own, with no service that it
  // could start on demand, so a notification service exists only while a
  // test runs one.
  const std::string socket = (home / "bus").string();
  home.Write("bus.conf",
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" + socket + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
  kilnar::test::BackgroundProcess bus({"dbus-daemon", "--nofork", "--config-file=" + (home / "bus.conf").string()});
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!std::filesystem::exists(socket)) {
    fprintf(stderr, "the private session bus did not start\n");
    return 1;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
