#pragma once
// A marked player text (app/language.h) in the current language, as a
// QString for a widget.

#include <QString>
#include <string_view>

#include "app/language.h"

namespace kilnar {

inline QString TrQ(std::string_view source) {
  const std::string_view text = Tr(source);
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace kilnar
