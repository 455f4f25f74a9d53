// kilnar-settings: the settings dialog on its own, for the game folder that is
// the working directory (or -C DIR).

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "app/deployment.h"
#include "app/language.h"
#include "store/settings_store.h"
#include "ui/options_dialog.h"

int main(int argc, char** argv) {
  // The language of every text, chosen once before any thread starts.
  kilnar::UseLanguage(kilnar::ChooseLanguage(kilnar::LanguageEnvOfProcess()));
  if (argc == 3 && std::strcmp(argv[1], "-C") == 0 && chdir(argv[2]) != 0) {
    std::fprintf(stderr, "kilnar-settings: cannot use '%s' as the game folder\n", argv[2]);
    return 64;
  }
  auto deployment = kilnar::LoadDeployment();
  if (!deployment.deployment) {
    std::fprintf(stderr, "kilnar-settings: %s\n", deployment.error.c_str());
    return 78;
  }
  kilnar::SetCurrentDeployment(*deployment.deployment);
  QApplication app(argc, argv);
  kilnar::SettingsStore store(kilnar::SettingsStore::DefaultDatabasePath(), kilnar::SettingsStore::IniPathIn("."));
  kilnar::COptionsDlg dialog(store);
  dialog.exec();
  return 0;
}
