#include "app/language.h"

#include <cstdlib>

namespace kilnar {
namespace {
Language g_language = Language::Russian;

std::optional<std::string> EnvValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}
}  // namespace

LanguageEnv LanguageEnvOfProcess() {
  return LanguageEnv{EnvValue("KILNAR_LANG"), EnvValue("LANGUAGE"), EnvValue("LC_ALL"), EnvValue("LC_MESSAGES"),
                     EnvValue("LANG")};
}

// Placeholder until the catalogues are built: Russian everywhere.
Language ChooseLanguage(const LanguageEnv&) { return Language::Russian; }

std::string_view LanguageCode(Language language) { return language == Language::English ? "en" : "ru"; }

bool UseLanguage(Language language) {
  g_language = language;
  return language == Language::Russian;
}

Language CurrentLanguage() { return g_language; }

std::string_view Tr(std::string_view source) { return source; }

}  // namespace kilnar
