#pragma once
// The signed-in state the window, the sign-in threads and the game launch
// share: login, password, game server and the flags. One mutex guards all of
// it; a sign-in applies its answer's whole effect at once, so two sign-ins
// started close together end with the state of the answer that arrived last.

#include <atomic>
#include <mutex>
#include <string>

namespace kilnar {

struct AccountFields {
  std::string login;     // UTF-8; its legacy form fits 127 bytes
  std::string password;  // plain text, in memory only
  std::string server;
  std::string portalPersonId;
  std::string portalToken;
  bool loggedIn = false;
  bool gameReady = false;
  bool storeLogin = true;
  bool storePassword = false;
  bool admin = false;
  bool beta = false;
  bool op = false;  // the "operator" flag
};

class AccountState {
 public:
  AccountFields Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_fields;
  }
  template <typename Change>
  void Update(Change change) {
    std::lock_guard lock(m_mutex);
    change(m_fields);
  }

  // True while any sign-in runs. The page refresh waits for the sign-in's own.
  bool SignInBusy() const { return m_signInsRunning.load() > 0; }
  void SignInStarted() { m_signInsRunning.fetch_add(1); }
  void SignInEnded() { m_signInsRunning.fetch_sub(1); }

 private:
  mutable std::mutex m_mutex;
  AccountFields m_fields;
  std::atomic<int> m_signInsRunning{0};
};

}  // namespace kilnar
