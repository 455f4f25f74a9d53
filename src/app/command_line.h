#pragma once
// The launcher's command line: three run-mode flags and seven strings, as the
// game portals and the test groups' shortcuts pass them.

#include <string>
#include <string_view>

namespace kilnar {

struct CCustomCommandLineInfo {
  bool m_beta = false;
  bool m_admin = false;
  bool m_operator = false;
  std::string m_app = "None";
  std::string m_user = "None";
  std::string m_accessToken = "None";
  std::string m_gamexpSid;
  std::string m_pid;
  std::string m_persId;
  std::string m_token;

  // One argument, with its leading "-" or "/" already removed when `isFlag`.
  // Keywords match by case-sensitive prefix, every one of them tested; values
  // keep their legacy-code-page form ("?" for what it cannot represent).
  // A parameter whose legacy form needs kParamBufferSize bytes or more is
  // ignored whole. `isLast` is not used.
  void ParseParam(std::string_view param, bool isFlag, bool isLast);

  static constexpr std::size_t kParamBufferSize = 1024;
};

// Feeds argv[1..argc) to ParseParam the way the platform does: a leading "-"
// or "/" is removed and marks the argument as a flag.
void ParseCommandLine(int argc, const char* const* argv, CCustomCommandLineInfo& info);

}  // namespace kilnar
