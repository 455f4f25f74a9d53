// kilnar-cli sign-in, play and ping: the account, the ping and the game launch
// without the window.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "account/account_answers.h"
#include "account/ping.h"
#include "account/saved_login.h"
#include "app/deployment.h"
#include "app/player_texts.h"
#include "cli/commands.h"
#include "cli/session_printer.h"
#include "platform/game_probe.h"
#include "session/game_folder.h"
#include "store/settings_store.h"

namespace kilnar::cli {
namespace {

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
    "password for the next start, as the page's \"remember me\" does: the\n"
    "password goes to the desktop's keyring (Secret Service) when one answers,\n"
    "else sealed into the launcher's settings, which is said once on stderr.\n",
    RunSignIn};

const Command kForgetCommand{
    "forget", "forget the remembered login and password",
    "usage: kilnar-cli forget\n"
    "\n"
    "Forgets the remembered login and its password, in the launcher's settings\n"
    "and in the desktop's keyring. Exits 0 when both are forgotten (with no\n"
    "keyring on this desktop there is nothing to remove there); 1 when the\n"
    "settings could not be written, or a keyring that refused or did not\n"
    "answer in time may still hold the password. The next start no longer\n"
    "signs in by itself either way.\n",
    RunForget};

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
  const std::string password = ReadPassword();

  auto session = OpenSession({}, MakePrinter(ProgressFormat::Text));
  if (!session->SetCredentials(login, password, remember))
    return UsageError("sign-in", "the login or the password is longer than 127 bytes");
  // Refused: the window would show a message box; here the text says it.
  const bool accepted = session->SignInNow(false);
  if (Interrupted()) return kExitStopped;
  if (!accepted) {
    std::printf("%s\n", std::string(Tr(texts::kWrongLogin)).c_str());
    return kExitFailed;
  }
  std::printf("%s\n", session->Account().server.c_str());
  return kExitOk;
}

int RunForget(const Args& args) {
  if (!args.empty()) return UsageError("forget", "unexpected '" + args.front() + "'");
  SettingsStore store(SettingsStore::DefaultDatabasePath(), SettingsStore::IniPathIn("."));
  if (auto forgotten = ForgetLogin(store); !forgotten) {
    std::fprintf(stderr, "kilnar-cli: %s\n", forgotten.error().message.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int RunPlay(const Args& args) {
  SessionOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--admin") {
      options.admin = true;
    } else if (args[i] == "--operator") {
      options.op = true;
    } else if (args[i] == "--sz-pers-id" && i + 1 < args.size()) {
      options.portalPersonId = args[++i];
    } else if (args[i] == "--sz-token" && i + 1 < args.size()) {
      options.portalToken = args[++i];
    } else {
      return UsageError("play", "unexpected '" + args[i] + "'");
    }
  }
  if (options.portalPersonId.empty() != options.portalToken.empty())
    return UsageError("play", "--sz-pers-id and --sz-token go together");
  const GameProbe game = ProbeGame();
  if (game.state == GameProbe::State::Running) {
    std::fprintf(stderr, "%s: %s\n", std::string(Tr(texts::kGameRunningCaption)).c_str(),
                 std::string(Tr(texts::kGameRunningText)).c_str());
    return kExitGameRunning;
  }
  // As the window does: said, and the launcher goes on.
  if (game.state == GameProbe::State::CannotTell)
    std::fprintf(stderr, "kilnar-cli: warning: %s (%s)\n", std::string(Tr(texts::kGameProbeUnknownText)).c_str(),
                 game.why.c_str());
  if (CurrentDeployment().updateKey.empty())
    std::fprintf(stderr, "kilnar-cli: warning: no update key is set; archives are checked by MD5 only\n");
  RepairLauncher(".");
  options.startsNewLauncher = true;
  const bool portal = !options.portalPersonId.empty();
  auto session = OpenSession(std::move(options), MakePrinter(ProgressFormat::Text));

  // The window's order: the update, the sign-in, then the game.
  std::printf("%s\n", GameVersionLabel(".").c_str());
  const int updated = ExitCodeOf(session->RunUpdate());
  if (updated != kExitOk) return updated;
  if (!portal && !session->UseSavedLogin()) {
    std::fprintf(stderr, "kilnar-cli: no remembered password on this machine; sign in first "
                         "(kilnar-cli sign-in --login LOGIN --remember)\n");
    return kExitNoRememberedPassword;
  }
  if (!session->SignInNow(false)) {
    if (Interrupted()) return kExitStopped;
    std::printf("%s\n", std::string(Tr(texts::kWrongLogin)).c_str());
    return kExitFailed;
  }
  if (!session->Play(PlaySource::Cli)) {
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
