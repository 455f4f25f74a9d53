#pragma once
// A compiled gettext catalogue (.mo), read without the C library's gettext.
//
// glibc looks catalogues up through the process locale: with no English
// locale generated (the common case) or under "C" it answers every text
// untranslated and ignores LANGUAGE. The launcher must speak English whatever
// locales are installed and without changing the environment the game
// inherits, so it reads the file itself.
//
// The file is outside input: it is read whole (at most kMaxCatalogueBytes),
// every count, offset and length is checked against the file before use, and
// anything out of form makes the whole file "no catalogue". Entries the
// launcher cannot use are dropped one by one: plural and context entries, an
// empty or non-UTF-8 translation, and a translation whose placeholders ("%N",
// "%1", ...) differ from its source's, so a catalogue can never make a
// composed text lose its figure or gain one.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace kilnar {

inline constexpr std::size_t kMaxCatalogueBytes = 4 * 1024 * 1024;

class MessageCatalogue {
 public:
  // The catalogue in `bytes` (the whole .mo file). NotInForm when it is not a
  // UTF-8 .mo file of either byte order, or any table or string lies outside
  // it; Invalid when it is larger than kMaxCatalogueBytes.
  static Result<MessageCatalogue> Parse(std::string_view bytes);

  // Reads and parses the file at `path`. Unreachable when it cannot be read
  // (missing, a folder, unreadable); otherwise as Parse.
  static Result<MessageCatalogue> Load(const std::string& path);

  // The translation of `source`, or nothing. The view lives as long as this
  // catalogue.
  std::optional<std::string_view> Find(std::string_view source) const;

  std::size_t size() const { return m_texts.size(); }

 private:
  std::unordered_map<std::string, std::string> m_texts;
};

// The placeholders of `text` in order: '%' followed by a letter or a digit
// ("%N", "%1"). "%%" is a literal percent sign and not one.
std::string PlaceholdersOf(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view text);

}  // namespace kilnar
