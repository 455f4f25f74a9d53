#pragma once
// A desktop keyring of the test's own: a private D-Bus session bus (its own
// configuration, address and socket, no service activation) and, on it, a
// Secret Service provider (gnome-keyring-daemon, secrets only) whose login
// collection is unlocked with a known password, in a temporary HOME.
//
// The daemons belong to the object: they stop when it goes, the test failing
// or not (and with the test process, by its death signal). While it lives,
// this process's DBUS_SESSION_BUS_ADDRESS names its bus; the old value comes
// back afterwards.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar::test {

class PrivateKeyring {
 public:
  enum class Provider { Keyring, None };
  explicit PrivateKeyring(Provider provider = Provider::Keyring);
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // False when a daemon did not come up; the reason is in why().
  bool ready() const { return m_ready; }
  const std::string& why() const { return m_why; }
  const std::string& address() const { return m_address; }

  // What a child process needs to meet this keyring.
  std::map<std::string, std::optional<std::string>> Env() const;

  // The provider goes away; the bus stays.
  void StopProvider();
  // Locks the login collection, as a desktop does when the screen locks.
  bool LockCollection();

 private:
  bool WaitForBus();
  bool WaitForProvider();

  TempDir m_dir;
  std::string m_address;
  std::optional<std::string> m_previousAddress;
  std::unique_ptr<BackgroundProcess> m_bus;
  std::unique_ptr<BackgroundProcess> m_provider;
  bool m_ready = false;
  std::string m_why;
};

// A bus address whose socket accepts connections and never answers: a hung
// peer. The listening socket lives as long as the object.
class SilentBus {
 public:
  SilentBus();
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;
  std::string address() const { return "unix:path=" + (m_dir / "bus").string(); }

 private:
  TempDir m_dir;
  int m_fd = -1;
};

}  // namespace kilnar::test
