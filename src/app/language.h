#pragma once
// The language of every text the player reads: the window, the core's
// statuses and kilnar-cli.
//
// Russian is the source and the default. Each text is written in the code in
// Russian, marked with N_() where it is declared (so xgettext finds it) and
// put through Tr() where it is shown. Every other language has one gettext
// catalogue, po/<code>.po (msgid: the Russian text, msgstr: its translation),
// compiled to <code>.mo at build time. A text the catalogue lacks shows in
// Russian; a test fails on any marked text that po/en.po does not translate.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kilnar {

enum class Language { Russian, English };

// The environment variables that choose the language, as read at start-up.
struct LanguageEnv {
  std::optional<std::string> kilnarLang;  // KILNAR_LANG: "ru" or "en"; wins over the rest
  std::optional<std::string> language;    // LANGUAGE (a ':'-separated list)
  std::optional<std::string> lcAll;       // LC_ALL
  std::optional<std::string> lcMessages;  // LC_MESSAGES
  std::optional<std::string> lang;        // LANG
};
LanguageEnv LanguageEnvOfProcess();

// Pure: the language the environment asks for. KILNAR_LANG, then the POSIX
// order (LANGUAGE, LC_ALL, LC_MESSAGES, LANG); Russian unless one asks for
// English.
Language ChooseLanguage(const LanguageEnv& env);

// "ru", "en": the code the launcher page gets in its query.
std::string_view LanguageCode(Language language);

// Where the catalogue of `language` is looked for: beside the running
// program, "Data/Kilnar/locale/<code>.mo" (the game folder's layout, which
// the build tree and the package repeat). Never a path from the environment
// or the game folder. Empty for Russian, which has none, or when the
// program's own path cannot be read.
std::string CataloguePath(Language language);

// Makes `language` the language of Tr() for the whole process and loads its
// catalogue. Called once by each entry point, before any thread starts. False
// when the catalogue cannot be loaded; Tr() then answers in Russian.
bool UseLanguage(Language language);
Language CurrentLanguage();

// Marks a Russian source text for the catalogue where it is declared; the
// text itself is unchanged.
consteval std::string_view N_(std::string_view source) { return source; }

// `source` (a Russian text as written in the code) in the current language.
// The view stays valid for the life of the process.
std::string_view Tr(std::string_view source);

// `text` with each placeholder (a mark such as "%N") replaced by its value,
// in one pass: a value is never searched for marks. Texts with a figure or a
// name in them are written with marks, so that a translation may move them.
std::string Fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace kilnar
