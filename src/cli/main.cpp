// kilnar-cli: the launcher's engine without its window, for players on a
// terminal, for the studio and for the tests. The game folder is the working
// directory, as for the launcher; "-C DIR" chooses another. Installed by the
// package, it is the player's own game folder instead (see
// session/packaged_launcher.h).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/deployment.h"
#include "app/language.h"
#include "cli/commands.h"
#include "session/game_folder.h"
#include "session/packaged_launcher.h"

namespace kilnar::cli {
namespace {

const Command* const kCommands[] = {&kForgetCommand, &kPingCommand,   &kPlayCommand,   &kRepairCommand, &kSettingsCommand,
                                    &kSignInCommand, &kUpdateCommand, &kVerifyCommand, &kVersionCommand};

void PrintHelp(std::FILE* out) {
  std::fprintf(out,
               "usage: kilnar-cli [-C DIR] COMMAND [ARGS...]\n"
               "\n"
               "Runs the Thaldris launcher's work on a game folder, by default the\n"
               "current directory; installed by the package, by default the player's\n"
               "own one, $XDG_DATA_HOME/Dravenholt/Thaldris (~/.local/share/...).\n"
               "\n"
               "options:\n"
               "  -C DIR      use DIR as the game folder\n"
               "  --lang CODE the language of the player's texts: ru or en (by\n"
               "              default KILNAR_LANG, then the locale; Russian)\n"
               "  -h, --help  show this help; COMMAND --help shows a command's\n"
               "\n"
               "commands:\n");
  for (const Command* c : kCommands) std::fprintf(out, "  %-10s  %s\n", c->name, c->summary);
}

}  // namespace

int UsageError(const std::string& command, const std::string& message) {
  std::fprintf(stderr, "kilnar-cli%s%s: %s\n", command.empty() ? "" : " ", command.c_str(), message.c_str());
  std::fprintf(stderr, "Try 'kilnar-cli %s%s--help'.\n", command.c_str(), command.empty() ? "" : " ");
  return kExitUsage;
}

bool WantsHelp(const Args& args) {
  for (const auto& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

}  // namespace kilnar::cli

int main(int argc, char** argv) {
  using namespace kilnar::cli;
  // The language of the texts the player reads, chosen once before any
  // thread starts. The command line's own help and diagnostics stay English.
  kilnar::UseLanguage(kilnar::ChooseLanguage(kilnar::LanguageEnvOfProcess()));
  int i = 1;
  std::string gameDir;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      PrintHelp(stdout);
      return kExitOk;
    }
    if (arg == "--lang" || arg.rfind("--lang=", 0) == 0) {
      // The language by the command line, for a run whose environment was
      // cleared (the elevated update under pkexec): "ru" or "en".
      if (arg == "--lang" && i + 1 >= argc) return UsageError("", "--lang needs ru or en");
      const std::string code = arg == "--lang" ? argv[++i] : arg.substr(7);
      if (code != "ru" && code != "en") return UsageError("", "--lang takes ru or en, not '" + code + "'");
      kilnar::LanguageEnv env = kilnar::LanguageEnvOfProcess();
      env.kilnarLang = code;
      kilnar::UseLanguage(kilnar::ChooseLanguage(env));
    } else if (arg == "-C") {
      if (i + 1 >= argc) return UsageError("", "-C needs a folder");
      gameDir = argv[++i];
    } else if (arg.rfind("-C", 0) == 0 && arg.size() > 2) {
      gameDir = arg.substr(2);
    } else if (!arg.empty() && arg.front() == '-') {
      return UsageError("", "unknown option '" + arg + "'");
    } else {
      break;
    }
  }
  if (i >= argc) {
    PrintHelp(stderr);
    return kExitUsage;
  }
  const std::string name = argv[i];
  const Command* command = nullptr;
  for (const Command* c : kCommands)
    if (name == c->name) command = c;
  if (command == nullptr) return UsageError("", "unknown command '" + name + "'");
  const Args args(argv + i + 1, argv + argc);
  if (WantsHelp(args)) {
    std::fputs(command->usage, stdout);
    return kExitOk;
  }

  auto loaded = kilnar::LoadDeployment();
  if (!loaded.deployment) {
    std::fprintf(stderr, "kilnar-cli: %s\n", loaded.error.c_str());
    return kExitConfig;
  }
  kilnar::SetCurrentDeployment(*loaded.deployment);

  if (gameDir.empty()) {
    // From the package: the player's own game folder, and the player's copy
    // of kilnar-cli takes over.
    const auto handed = kilnar::HandOverToPlayerCopy("kilnar-cli", argc, argv);
    if (handed.kind == kilnar::HandOver::Kind::Refused) {
      std::fprintf(stderr, "kilnar-cli: %s\n", handed.error.c_str());
      return kExitNotWritable;
    }
  }
  if (!gameDir.empty() && chdir(gameDir.c_str()) != 0) {
    std::fprintf(stderr, "kilnar-cli: cannot use '%s' as the game folder: %s\n", gameDir.c_str(),
                 std::strerror(errno));
    // verify tells a folder it cannot read by a code of its own.
    return command == &kVerifyCommand ? kExitNotReadable : kExitUsage;
  }
  return command->run(args);
}
