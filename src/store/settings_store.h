#pragma once
// The settings store: the launcher's own small state (the remembered login) and
// its copy of the game's settings, addressed by section and key.
//
// Reads look in the per-user database first and fall back to the game's
// read-only "Data/Config/cfg.ini"; writes go to the database only, so a value
// the launcher wrote shadows the file's from then on. Section and key names
// match without regard to case. Values are 32-bit integers or texts, kept
// apart: an integer never reads as a text nor a text as an integer.
//
// A read never fails: a store that cannot be opened makes it fall back to the
// file. A write tells whether the value was stored; callers that have no one
// to tell may ignore that, since every failure also goes to the debug trace.
// Any number of threads and processes may use one database at once, also
// while it is being created; a failed open is tried again by the next call.

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kilnar {

using SettingValue = std::variant<std::int32_t, std::string>;

// What a write did. `error` says why the value was not stored (for the
// tools; the trace has it too); empty when ok.
struct StoreResult {
  bool ok = false;
  std::string error;
};

struct StoredSetting {
  std::string section;
  std::string key;
  SettingValue value;
};

class SettingsStore {
 public:
  // `databasePath`: the per-user database, created with its folder when
  // missing. `iniPath`: the game's configuration file, only ever read.
  SettingsStore(std::string databasePath, std::string iniPath);
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The per-user database under LauncherStateDir(), and the game folder's
  // cfg.ini relative to `gameDir`.
  static std::string DefaultDatabasePath();
  static std::string IniPathIn(const std::string& gameDir);

  // The stored integer, else the file's value read as a decimal, else 0.
  std::int32_t ReadSettingInt(std::string_view section, std::string_view key);

  // `out` receives what a legacy-code-page field of `size` bytes would hold
  // (at most size - 1 bytes, characters outside the code page as "?"), in
  // UTF-8. True only when the text came from the store. A stored text longer
  // than size / 2 - 1 characters does not fit and counts as absent.
  bool ReadSettingText(std::string& out, std::size_t size, std::string_view section, std::string_view key);

  // One transaction each: ok once the value is durably stored.
  [[nodiscard]] StoreResult WriteSettingInt(std::int32_t value, std::string_view section, std::string_view key);
  [[nodiscard]] StoreResult WriteSettingText(std::string_view text, std::string_view section, std::string_view key);

  // Whether the store can be opened now (it is made when missing).
  [[nodiscard]] StoreResult Usable();

  // Tools' view, no fallback and no size rule: the stored value, if any.
  std::optional<SettingValue> ReadStored(std::string_view section, std::string_view key);
  std::vector<StoredSetting> ListStored();
  // True when the section exists in the store (reads create it, empty).
  bool HasSection(std::string_view section);

  const std::string& iniPath() const { return m_iniPath; }
  // The database's path, as given: the store's identity.
  const std::string& databasePath() const { return m_databasePath; }

 private:
  StoreResult Open();
  void EnsureSection(std::string_view section);
  StoreResult Write(std::string_view section, std::string_view key, const SettingValue& value);

  std::string m_databasePath;
  std::string m_iniPath;
  std::mutex m_mutex;  // one connection, one caller at a time in this process
  sqlite3* m_db = nullptr;  // null until an open succeeds
  // The file m_db has open, to notice when the path names another one.
  dev_t m_openedDevice = 0;
  ino_t m_openedInode = 0;
};

}  // namespace kilnar
