// kilnar-cli settings: the settings store from the command line.

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/commands.h"
#include "platform/codepage.h"
#include "store/ini_file.h"
#include "store/settings_store.h"

namespace kilnar::cli {
namespace {

constexpr const char* kUsage =
    "usage: kilnar-cli settings get SECTION KEY\n"
    "       kilnar-cli settings set [--text] SECTION KEY VALUE\n"
    "       kilnar-cli settings list\n"
    "\n"
    "get   prints the value from the per-user store, else from the game's\n"
    "      Data/Config/cfg.ini; prints nothing when neither has the key.\n"
    "      Texts read as the game reads them: a character outside its code\n"
    "      page shows as \"?\".\n"
    "set   stores VALUE; a whole number is stored as an integer, anything\n"
    "      else (or anything with --text) as a text. Exits 1, saying why,\n"
    "      when the value could not be stored.\n"
    "list  prints every stored value as section/key=value.\n"
    "Section and key names match without regard to case.\n";

// A whole number that fits 32 bits: optional "-", then digits only.
bool ParseWholeNumber(const std::string& text, std::int32_t& value) {
  if (text.empty() || text.size() > 11) return false;
  std::size_t i = text.front() == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return false;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

// Texts are shown as the launcher reads them: through the legacy code page,
// so a character it cannot represent shows as "?".
void PrintValue(const SettingValue& value) {
  if (const auto* number = std::get_if<std::int32_t>(&value))
    std::printf("%d\n", *number);
  else
    std::printf("%s\n", ThroughLegacy(std::get<std::string>(value)).c_str());
}

SettingsStore OpenStore() { return SettingsStore(SettingsStore::DefaultDatabasePath(), SettingsStore::IniPathIn(".")); }

}  // namespace

const Command kSettingsCommand{"settings", "read and write the settings store", kUsage, RunSettings};

int RunSettings(const Args& args) {
  if (args.empty()) return UsageError("settings", "needs get, set or list");
  const std::string& verb = args[0];
  if (verb == "get") {
    if (args.size() != 3) return UsageError("settings", "get takes SECTION KEY");
    SettingsStore store = OpenStore();
    if (const auto stored = store.ReadStored(args[1], args[2])) {
      PrintValue(*stored);
    } else if (const auto fileText = ReadIniText(store.iniPath(), args[1], args[2])) {
      std::printf("%s\n", fileText->c_str());
    }
    return kExitOk;
  }
  if (verb == "set") {
    Args rest(args.begin() + 1, args.end());
    bool asText = false;
    if (!rest.empty() && rest.front() == "--text") {
      asText = true;
      rest.erase(rest.begin());
    }
    if (rest.size() != 3) return UsageError("settings", "set takes [--text] SECTION KEY VALUE");
    if (rest[0].empty() || rest[1].empty()) return UsageError("settings", "SECTION and KEY must not be empty");
    SettingsStore store = OpenStore();
    std::int32_t number = 0;
    const StoreResult stored = !asText && ParseWholeNumber(rest[2], number)
                                   ? store.WriteSettingInt(number, rest[0], rest[1])
                                   : store.WriteSettingText(rest[2], rest[0], rest[1]);
    if (!stored.ok) {
      std::fprintf(stderr, "kilnar-cli settings: %s\n", stored.error.c_str());
      return kExitFailed;
    }
    return kExitOk;
  }
  if (verb == "list") {
    if (args.size() != 1) return UsageError("settings", "list takes no arguments");
    SettingsStore store = OpenStore();
    // An empty list must mean an empty store, never one that could not be read.
    if (const StoreResult usable = store.Usable(); !usable.ok) {
      std::fprintf(stderr, "kilnar-cli settings: the store cannot be read: %s\n", usable.error.c_str());
      return kExitFailed;
    }
    for (const auto& s : store.ListStored()) {
      std::printf("%s/%s=", s.section.c_str(), s.key.c_str());
      PrintValue(s.value);
    }
    return kExitOk;
  }
  return UsageError("settings", "unknown verb '" + verb + "'");
}

}  // namespace kilnar::cli
