// Kilnar: the launcher. Started from the package, hands over to the player's
// own copy; refuses to start while the game runs, reads its command line, and
// runs the main window until it closes.

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/deployment.h"
#include "app/player_texts.h"
#include "platform/game_probe.h"
#include "platform/process.h"
#include "session/game_folder.h"
#include "session/packaged_launcher.h"
#include "store/settings_store.h"
#include "ui/main_window.h"
#include "ui/ui_text.h"

namespace {

void PrepareWebEngine(int argc, char** argv) {
  // Chromium refuses to run as root with its sandbox on. Off for root only.
  if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  (void)argc;
  (void)argv;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

}  // namespace

int main(int argc, char** argv) {
  // The language of every text, chosen once before any thread starts.
  kilnar::UseLanguage(kilnar::ChooseLanguage(kilnar::LanguageEnvOfProcess()));
  // Raised to root from a player's session (sudo, pkexec), the launcher would
  // show a web page and start the game as root. Only the update is ever
  // elevated, and that is kilnar-cli's.
  if (kilnar::RaisedFromAPlayer()) {
    std::fprintf(stderr, "Kilnar: not as root: start the launcher as the player; it asks for an "
                         "administrator's rights for the update alone when it needs them\n");
    return 77;
  }
  // From the package: the player's own game folder, and the player's copy of
  // the launcher takes over. Nothing of Qt is started before that.
  const kilnar::HandOver handed = kilnar::HandOverToPlayerCopy("Kilnar", argc, argv);
  if (handed.kind == kilnar::HandOver::Kind::Refused) std::fprintf(stderr, "Kilnar: %s\n", handed.error.c_str());
  PrepareWebEngine(argc, argv);
  QApplication app(argc, argv);
  app.setApplicationName(QStringLiteral("Kilnar"));
  if (handed.kind == kilnar::HandOver::Kind::Refused) {
    QMessageBox::critical(nullptr, QStringLiteral("Kilnar"), QString::fromStdString(handed.error));
    return 73;  // EX_CANTCREAT
  }

  // The game first: with it running, the launcher only says so. When that
  // cannot be told, the player hears it and the launcher goes on: refusing
  // would let any local user keep the player from the game by making one
  // folder in /tmp.
  const kilnar::GameProbe game = kilnar::ProbeGame();
  if (game.state == kilnar::GameProbe::State::Running) {
    QMessageBox::warning(nullptr, kilnar::TrQ(kilnar::texts::kGameRunningCaption),
                         kilnar::TrQ(kilnar::texts::kGameRunningText));
    return 0;
  }
  if (game.state == kilnar::GameProbe::State::CannotTell) {
    std::fprintf(stderr, "Kilnar: cannot tell whether the game runs: %s\n", game.why.c_str());
    QMessageBox::warning(nullptr, kilnar::TrQ(kilnar::texts::kGameProbeUnknownCaption),
                         kilnar::TrQ(kilnar::texts::kGameProbeUnknownText) +
                             QStringLiteral("\n\n") + QString::fromStdString(game.why));
  }
  auto loaded = kilnar::LoadDeployment();
  if (!loaded.deployment) {
    std::fprintf(stderr, "Kilnar: %s\n", loaded.error.c_str());
    QMessageBox::critical(nullptr, QStringLiteral("Kilnar"), QString::fromStdString(loaded.error));
    return 78;
  }
  kilnar::SetCurrentDeployment(*loaded.deployment);
  kilnar::RepairLauncher(".");

  kilnar::CCustomCommandLineInfo info;
  kilnar::ParseCommandLine(argc, argv, info);
  kilnar::WindowOptions options;
  kilnar::SessionOptions& run = options.session;
  run.beta = info.m_beta;
  run.admin = info.m_admin;
  run.op = info.m_operator;
  run.portalPersonId = info.m_persId;
  run.portalToken = info.m_token;
  if (const char* browser = std::getenv("KILNAR_BROWSER"); browser != nullptr && *browser != '\0') {
    // A browser of the player's (or the tests') choosing instead of xdg-open.
    options.openExternal = [program = std::string(browser)](const std::string& url) {
      kilnar::StartDetached(program, {url}, "");
    };
  }

  // Absolute paths: the elevated update is started with them.
  std::error_code error;
  run.gameDir = std::filesystem::current_path(error).string();
  if (error) run.gameDir = ".";
  // Only a folder installed for every player (root's) is updated elevated. A
  // folder of the player's own that the player may not write is the
  // player's to mend; root never writes into it.
  struct stat folder {};
  if (::stat(".", &folder) != 0 || folder.st_uid == ::geteuid()) run.elevator.clear();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (!error) {
    run.cliProgram.assign(self, 0, self.rfind('/') + 1);
    run.cliProgram.append("kilnar-cli");
  }

  auto store = std::make_shared<kilnar::SettingsStore>(kilnar::SettingsStore::DefaultDatabasePath(),
                                                       kilnar::SettingsStore::IniPathIn("."));
  kilnar::CKilnarDlg window(*loaded.deployment, store, options);
  QObject::connect(&window, &kilnar::CKilnarDlg::quitRequested, &app, &QApplication::quit, Qt::QueuedConnection);
  window.show();
  window.Start();
  const int code = app.exec();
  // A worker the close did not wait for (a sign-in the stop is still ending)
  // must not meet the process's teardown: the launcher ends here, as it
  // always did once its window closed.
  if (window.session()->WorkersRunning() > 0) {
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}
