#include "app/language.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "app/message_catalogue.h"
#include "platform/trace.h"

namespace kilnar {
namespace {

std::atomic<Language> g_language{Language::Russian};
// The catalogue Tr() reads; null for Russian. Catalogues once loaded are
// kept for the life of the process, so a view Tr() gave out never dangles,
// even when a test switches the language back and forth.
std::atomic<const MessageCatalogue*> g_catalogue{nullptr};

std::optional<std::string> EnvValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The language a locale name or a LANGUAGE entry names: its part before
// '_', '.' or '@' ("en_GB.UTF-8" -> "en"). Nothing for other languages.
std::optional<Language> NamedLanguage(std::string_view name) {
  const std::string_view code = name.substr(0, name.find_first_of("_.@"));
  if (code == "en") return Language::English;
  if (code == "ru") return Language::Russian;
  return std::nullopt;
}

}  // namespace

LanguageEnv LanguageEnvOfProcess() {
  return LanguageEnv{EnvValue("KILNAR_LANG"), EnvValue("LANGUAGE"), EnvValue("LC_ALL"), EnvValue("LC_MESSAGES"),
                     EnvValue("LANG")};
}

Language ChooseLanguage(const LanguageEnv& env) {
  if (env.kilnarLang == "en") return Language::English;
  if (env.kilnarLang == "ru") return Language::Russian;
  // LANGUAGE is a list of preferences: its first entry that names one of
  // ours wins. It is taken whatever the locale: the launcher does not need
  // the locale installed to speak a language.
  if (env.language) {
    std::string_view list = *env.language;
    while (!list.empty()) {
      const std::size_t colon = list.find(':');
      if (const auto named = NamedLanguage(list.substr(0, colon))) return *named;
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  // The locale: the first of these that is set and not empty decides, as
  // POSIX orders them. "C", "POSIX" and any other language mean Russian.
  for (const auto* locale : {&env.lcAll, &env.lcMessages, &env.lang}) {
    if (!*locale || (*locale)->empty()) continue;
    return NamedLanguage(**locale).value_or(Language::Russian);
  }
  return Language::Russian;
}

std::string_view LanguageCode(Language language) { return language == Language::English ? "en" : "ru"; }

std::string CataloguePath(Language language) {
  if (language == Language::Russian) return {};
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !self.has_parent_path()) return {};
  return (self.parent_path() / "Data/Kilnar/locale" / (std::string(LanguageCode(language)) + ".mo")).string();
}

bool UseLanguage(Language language) {
  static std::mutex loading;
  static std::unique_ptr<const MessageCatalogue> english;
  const std::lock_guard<std::mutex> hold(loading);
  if (language == Language::Russian) {
    g_catalogue.store(nullptr);
    g_language.store(language);
    return true;
  }
  if (!english) {
    const std::string path = CataloguePath(language);
    auto loaded = path.empty() ? Result<MessageCatalogue>(Fail(ErrorCode::Unreachable, "no path of the program"))
                               : MessageCatalogue::Load(path);
    if (!loaded) {
      // The player reads Russian then, as before there were catalogues.
      Trace("language: no English catalogue: %s", loaded.error().message.c_str());
      g_catalogue.store(nullptr);
      g_language.store(Language::Russian);
      return false;
    }
    english = std::make_unique<const MessageCatalogue>(std::move(*loaded));
  }
  g_catalogue.store(english.get());
  g_language.store(language);
  return true;
}

Language CurrentLanguage() { return g_language.load(); }

std::string_view Tr(std::string_view source) {
  const MessageCatalogue* catalogue = g_catalogue.load();
  if (catalogue == nullptr) return source;
  return catalogue->Find(source).value_or(source);
}

std::string Fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '%') {
      for (const auto& [mark, value] : values) {
        if (!mark.empty() && text.substr(i, mark.size()) == mark) {
          out.append(value);
          i += mark.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace kilnar
