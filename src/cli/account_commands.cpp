// kilnar-cli sign-in, play and ping: the account, the ping and the game launch
// without the window.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "account/ping.h"
#include "account/saved_login.h"
#include "account/sign_in.h"
#include "app/deployment.h"
#include "cli/commands.h"
#include "launch/launch_game.h"
#include "platform/game_probe.h"
#include "store/settings_store.h"
#include "update/update_thread.h"
#include "update/version_files.h"

namespace kilnar::cli {
namespace {

std::atomic<bool> g_interrupted{false};

void OnSignal(int) { g_interrupted.store(true); }

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Prints what the window would show of a sign-in: its status line changes and
// its message boxes.
class PrintingAccountReporter : public AccountReporter {
 public:
  void SetSignInButtonEnabled(bool) override {}
  void SetAccountButton(const std::string&) override {}
  void SetAccountCaption(const std::string&) override {}
  void SetSignInStatus(const std::string& text) override {
    std::lock_guard lock(m_mutex);
    if (text.empty() || text == m_last) return;
    m_last = text;
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  void HideSignInControls() override {}
  void EnablePlay() override {}
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
    std::lock_guard lock(m_mutex);
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  }
  void RefreshPage() override {}
  bool Closing() const override { return g_interrupted.load(); }

 private:
  std::mutex m_mutex;
  std::string m_last;
};

SettingsStore OpenStore() { return SettingsStore(SettingsStore::DefaultDatabasePath(), SettingsStore::IniPathIn(".")); }

AccountContext MakeContext(AccountState& state, AccountReporter& reporter, SettingsStore& store) {
  const Deployment& d = CurrentDeployment();
  return AccountContext{state, reporter, store, d.webServer, d.forumServer, d.gameServer};
}

// The password from standard input, never from the arguments: one line, its
// line end removed.
std::string ReadPassword() {
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

const Command kSignInCommand{
    "sign-in", "sign in to the game account",
    "usage: kilnar-cli sign-in --login LOGIN [--remember] < password\n"
    "\n"
    "Reads the password from standard input (one line) and signs in. Prints\n"
    "the game server's address and exits 0; prints \"Неверный логин/пароль\"\n"
    "and exits 1 when refused. While the server cannot be reached it keeps\n"
    "trying, until interrupted. --remember remembers the login and the\n"
    "password for the next start, as the page's \"remember me\" does.\n",
    RunSignIn};

const Command kPlayCommand{
    "play", "update, sign in and start the game",
    "usage: kilnar-cli play [--admin] [--operator] [--sz-pers-id ID --sz-token TOKEN]\n"
    "\n"
    "Runs the update pass, signs in (through the game portal with its person\n"
    "id and token, else with the remembered login and password) and starts\n"
    "the game with the account on its command line.\n"
    "\n"
    "exit codes: 0 the game started, 1 the update or the sign-in failed (or\n"
    "the game did not start), 2 to 4 as for update, 5 no remembered password,\n"
    "6 the game is running already, 130 interrupted.\n",
    RunPlay};

const Command kPingCommand{"ping", "measure the round trip to the game server",
                           "usage: kilnar-cli ping\n"
                           "\n"
                           "Prints the game server's round-trip time in milliseconds, or -1\n"
                           "when this machine lets us send no ICMP echo.\n",
                           RunPing};

int RunSignIn(const Args& args) {
  std::string login;
  bool remember = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--login" && i + 1 < args.size()) {
      login = args[++i];
    } else if (args[i] == "--remember") {
      remember = true;
    } else {
      return UsageError("sign-in", "unexpected '" + args[i] + "'");
    }
  }
  if (login.empty()) return UsageError("sign-in", "needs --login LOGIN");
  if (!FitsAccountField(login)) return UsageError("sign-in", "the login is longer than 127 bytes");
  const std::string password = ReadPassword();
  if (!FitsAccountField(password)) return UsageError("sign-in", "the password is longer than 127 bytes");

  CatchInterrupts();
  SettingsStore store = OpenStore();
  AccountState state;
  state.Update([&](AccountFields& f) {
    f.login = login;
    f.password = password;
    f.storePassword = remember;
  });
  PrintingAccountReporter reporter;
  AccountContext ctx = MakeContext(state, reporter, store);
  // Refused: the window would show a message box; here the text says it.
  const bool accepted = SignIn(ctx, false);
  if (g_interrupted.load()) return kExitStopped;
  if (!accepted) {
    std::printf("%s\n", std::string(texts::kWrongLogin).c_str());
    return kExitFailed;
  }
  std::printf("%s\n", state.Snapshot().server.c_str());
  return kExitOk;
}

int RunPlay(const Args& args) {
  AccountFields start;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--admin") {
      start.admin = true;
    } else if (args[i] == "--operator") {
      start.op = true;
    } else if (args[i] == "--sz-pers-id" && i + 1 < args.size()) {
      start.portalPersonId = args[++i];
    } else if (args[i] == "--sz-token" && i + 1 < args.size()) {
      start.portalToken = args[++i];
    } else {
      return UsageError("play", "unexpected '" + args[i] + "'");
    }
  }
  if (start.portalPersonId.empty() != start.portalToken.empty())
    return UsageError("play", "--sz-pers-id and --sz-token go together");
  if (GameIsRunning()) {
    std::fprintf(stderr, "Игра уже запущена: Закройте игру перед запуском загрузчика\n");
    return kExitGameRunning;
  }

  const int updated = RunUpdate({});
  if (updated != kExitOk) return updated;

  CatchInterrupts();
  SettingsStore store = OpenStore();
  if (start.portalPersonId.empty()) {
    const SavedLogin saved = LoadSavedLogin(store);
    if (saved.password.empty()) {
      std::fprintf(stderr, "kilnar-cli: no remembered password on this machine; sign in first "
                           "(kilnar-cli sign-in --login LOGIN --remember)\n");
      return kExitNoRememberedPassword;
    }
    start.login = saved.login;
    start.password = saved.password;
    start.storePassword = true;
  }
  start.gameReady = true;
  AccountState state;
  state.Update([&](AccountFields& f) { f = start; });
  PrintingAccountReporter reporter;
  AccountContext ctx = MakeContext(state, reporter, store);
  if (!SignIn(ctx, false)) {
    if (g_interrupted.load()) return kExitStopped;
    std::printf("%s\n", std::string(texts::kWrongLogin).c_str());
    return kExitFailed;
  }
  bool started = false;
  LaunchGame(".", state.Snapshot(), &started);
  if (!started) {
    std::fprintf(stderr, "kilnar-cli: the game did not start\n");
    return kExitFailed;
  }
  std::printf("the game started\n");
  // The launcher closes a second after the start; so do we.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return kExitOk;
}

int RunPing(const Args& args) {
  if (!args.empty()) return UsageError("ping", "takes no arguments");
  std::printf("%d\n", PingGameServer(CurrentDeployment().gameServer));
  return kExitOk;
}

}  // namespace kilnar::cli
