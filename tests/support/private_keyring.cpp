#include "support/private_keyring.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/secret_store.h"

namespace kilnar::test {
namespace {

constexpr auto kStartBound = std::chrono::seconds(15);
constexpr const char* kProbeStore = "kilnar-harness-probe";

template <class Ready>
bool WaitFor(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kStartBound;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ready();
}

}  // namespace

PrivateKeyring::PrivateKeyring(Provider provider) {
  const std::string socket = (m_dir / "bus").string();
  m_address = "unix:path=" + socket;
  // No service folders: nothing is started on demand, so "no provider"
  // stays that.
  m_dir.Write("bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>" + m_address + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");
  m_bus = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + (m_dir / "bus.conf").string()});
  if (!WaitForBus()) {
    m_why = "dbus-daemon did not start";
    return;
  }
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) m_previousAddress = previous;
  setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
  if (provider == Provider::Keyring) {
    std::filesystem::create_directories(m_dir / "home");
    std::filesystem::create_directories(m_dir / "run");
    ::chmod((m_dir / "run").c_str(), 0700);
    m_dir.Write("unlock", "kilnar-test-keyring");
    ProcessOptions options;
    options.env = Env();
    // --unlock reads the password from standard input: the file's.
    m_provider = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "exec gnome-keyring-daemon --foreground --components=secrets --unlock < \"$0\"",
                                 (m_dir / "unlock").string()},
        options);
    if (!WaitForProvider()) {
      m_why = "gnome-keyring-daemon did not serve the login collection";
      return;
    }
  }
  m_ready = true;
}

PrivateKeyring::~PrivateKeyring() {
  m_provider.reset();
  m_bus.reset();
  if (m_previousAddress)
    setenv("DBUS_SESSION_BUS_ADDRESS", m_previousAddress->c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

std::map<std::string, std::optional<std::string>> PrivateKeyring::Env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", m_address},
          {"HOME", (m_dir / "home").string()},
          {"XDG_DATA_HOME", (m_dir / "home/.local/share").string()},
          {"XDG_RUNTIME_DIR", (m_dir / "run").string()}};
}

bool PrivateKeyring::WaitForBus() {
  const std::string path = (m_dir / "bus").string();
  return WaitFor([&] {
    if (!m_bus->Running()) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
  });
}

bool PrivateKeyring::WaitForProvider() {
  // Ready once a whole round trip works: the name is owned, the default
  // collection exists and is unlocked.
  return WaitFor([&] {
    if (!m_provider->Running()) return false;
    if (!StoreLoginSecret(kProbeStore, "", "probe", std::chrono::milliseconds(2000))) return false;
    return RemoveLoginSecrets(kProbeStore, std::chrono::milliseconds(2000)).has_value();
  });
}

void PrivateKeyring::StopProvider() {
  if (m_provider) m_provider->Stop();
}

bool PrivateKeyring::LockCollection() {
  ProcessOptions options;
  options.env = Env();
  const ProcessResult locked =
      RunProcess({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                  "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                  "[objectpath '/org/freedesktop/secrets/collection/login']"},
                 options);
  return locked.exitCode == 0;
}

SilentBus::SilentBus() {
  m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (m_dir / "bus").c_str(), sizeof addr.sun_path - 1);
  // Listening, never accepting: a connect succeeds into the backlog, and
  // nothing is ever said back.
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

SilentBus::~SilentBus() {
  if (m_fd >= 0) ::close(m_fd);
}

}  // namespace kilnar::test
