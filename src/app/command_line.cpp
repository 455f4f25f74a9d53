#include "app/command_line.h"

#include "platform/codepage.h"

namespace kilnar {
namespace {

enum class Effect { Flag, Value };

struct Keyword {
  std::string_view text;
  Effect effect;
  bool CCustomCommandLineInfo::*flag;
  std::string CCustomCommandLineInfo::*value;
};

// Tested in this order, every one of them: no match stops the later ones.
constexpr Keyword kKeywords[] = {
    {"admin", Effect::Flag, &CCustomCommandLineInfo::m_admin, nullptr},
    {"beta", Effect::Flag, &CCustomCommandLineInfo::m_beta, nullptr},
    {"operator", Effect::Flag, &CCustomCommandLineInfo::m_operator, nullptr},
    {"app=", Effect::Value, nullptr, &CCustomCommandLineInfo::m_app},
    {"gamexp_sid=", Effect::Value, nullptr, &CCustomCommandLineInfo::m_gamexpSid},
    {"-sz_pers_id=", Effect::Value, nullptr, &CCustomCommandLineInfo::m_persId},
    {"-sz_token=", Effect::Value, nullptr, &CCustomCommandLineInfo::m_token},
    {"pid=", Effect::Value, nullptr, &CCustomCommandLineInfo::m_pid},
    {"user=", Effect::Value, nullptr, &CCustomCommandLineInfo::m_user},
    {"access_token=", Effect::Value, nullptr, &CCustomCommandLineInfo::m_accessToken},
};

}  // namespace

void CCustomCommandLineInfo::ParseParam(std::string_view param, bool isFlag, bool /*isLast*/) {
  if (!isFlag) return;
  const std::string legacy = ToLegacy(param);
  // The parameter must fit a 1024-byte field with its terminator. A longer one
  // is dropped whole rather than cut: a cut token or id would be wrong anyway.
  if (legacy.size() >= kParamBufferSize) return;
  // A NUL inside the argument ends the field's text, as it would in the field.
  const std::string_view field(legacy.c_str());
  for (const Keyword& k : kKeywords) {
    if (!field.starts_with(k.text)) continue;
    if (k.effect == Effect::Flag) {
      this->*k.flag = true;
    } else if (field.size() > k.text.size()) {
      this->*k.value = FromLegacy(field.substr(k.text.size()));
    }
  }
}

void ParseCommandLine(int argc, const char* const* argv, CCustomCommandLineInfo& info) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i] != nullptr ? argv[i] : "";
    const bool isFlag = !arg.empty() && (arg.front() == '-' || arg.front() == '/');
    if (isFlag) arg.remove_prefix(1);
    info.ParseParam(arg, isFlag, i == argc - 1);
  }
}

}  // namespace kilnar
