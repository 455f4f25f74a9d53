#include "store/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/codepage.h"
#include "platform/paths.h"
#include "platform/trace.h"
#include "store/ini_file.h"

namespace kilnar {
namespace {

// How long one call may wait for other writers. Settings writes are tiny, so
// in practice a wait is a few milliseconds; the bound only keeps a wedged peer
// from hanging the launcher for ever.
constexpr int kBusyTimeoutMs = 60000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS section("
    "  name TEXT PRIMARY KEY COLLATE NOCASE) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS setting("
    "  section TEXT NOT NULL COLLATE NOCASE,"
    "  key TEXT NOT NULL COLLATE NOCASE,"
    "  value NOT NULL," /* no declared type, so no affinity: integers stay integers, texts stay texts */
    "  PRIMARY KEY(section, key)) WITHOUT ROWID;";

// A prepared statement that finalizes itself.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
      Trace("store: prepare failed: %s", sqlite3_errmsg(db));
      m_stmt = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return m_stmt != nullptr; }
  sqlite3_stmt* get() const { return m_stmt; }
  void Bind(int index, std::string_view text) {
    sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

using Clock = std::chrono::steady_clock;

// Runs `sql`. On failure traces it and, when asked, puts SQLite's message in
// `error`. Returns SQLite's result code.
int ExecCode(sqlite3* db, const char* sql, std::string* error = nullptr,
             int (*onRow)(void*, int, char**, char**) = nullptr, void* rowContext = nullptr) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, onRow, rowContext, &message);
  if (rc != SQLITE_OK) {
    const char* text = message != nullptr ? message : sqlite3_errstr(rc);
    Trace("store: \"%.40s\" failed: %s", sql, text);
    if (error != nullptr) *error = text;
  }
  sqlite3_free(message);
  return rc;
}

bool Exec(sqlite3* db, const char* sql, std::string* error = nullptr) { return ExecCode(db, sql, error) == SQLITE_OK; }

bool IsBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// Runs a step of the open, which may meet peers opening the same database.
// The busy timeout does not cover every such step: switching a new database
// to WAL reads its header and then takes the write lock, and SQLite answers
// "busy" at once when a peer holds that lock, rather than wait while holding
// a read lock. So a busy answer is tried again, pausing a little longer each
// time, until `deadline`.
int ExecWaitingForPeers(sqlite3* db, const char* sql, Clock::time_point deadline, std::string& error,
                        int (*onRow)(void*, int, char**, char**) = nullptr, void* rowContext = nullptr) {
  auto pause = std::chrono::milliseconds(1);
  int rc = ExecCode(db, sql, &error, onRow, rowContext);
  while (IsBusy(rc) && Clock::now() + pause < deadline) {
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
    rc = ExecCode(db, sql, &error, onRow, rowContext);
  }
  return rc;
}

int KeepJournalMode(void* mode, int columns, char** values, char**) {
  if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(mode) = values[0];
  return 0;
}

// Opens the database at `path`, creating it (and its folder) when missing, in
// WAL mode with the tables in place. Waits for peers doing the same, up to
// the busy timeout. Null on failure, with the reason in `error`.
sqlite3* OpenDatabase(const std::string& path, std::string& error) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash), 0700)) {
    error = "cannot create the folder " + path.substr(0, slash) + ": " + std::strerror(errno);
    return nullptr;
  }
  // Create the file ourselves so that it is private from the first byte; SQLite
  // gives its -wal and -shm files the same mode.
  if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    error = "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "no memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // WAL lets readers run beside a writer, in this process and in others; FULL
  // makes every acknowledged write survive a crash of the process or the machine.
  std::string mode;
  bool ok = ExecWaitingForPeers(db, "PRAGMA journal_mode=WAL;", deadline, error, KeepJournalMode, &mode) == SQLITE_OK &&
            Exec(db, "PRAGMA synchronous=FULL;", &error) &&
            ExecWaitingForPeers(db, kSchema, deadline, error) == SQLITE_OK;
  // A file system without shared memory keeps the rollback journal: slower
  // readers, but still correct.
  if (ok && mode != "wal") Trace("store: journal mode stays \"%s\"", mode.c_str());
  if (!ok) {
    error = path + ": " + error;
    sqlite3_close(db);
    db = nullptr;
  }
  return db;
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text != nullptr ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                         : std::string();
}

SettingValue ColumnValue(sqlite3_stmt* stmt, int column) {
  if (sqlite3_column_type(stmt, column) == SQLITE_INTEGER)
    return static_cast<std::int32_t>(sqlite3_column_int64(stmt, column));
  return ColumnText(stmt, column);
}

// The first `units` UTF-16 units of a UTF-8 text, never splitting a character.
std::string CutToUtf16Units(const std::string& utf8, std::size_t units) {
  std::size_t i = 0;
  std::size_t used = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
    const std::size_t cost = len == 4 ? 2 : 1;
    if (used + cost > units) break;
    used += cost;
    i += len;
  }
  return utf8.substr(0, i);
}

// What a zero-filled legacy field of `size` bytes holds after the text was
// converted into it, back in UTF-8.
std::string AsLegacyField(const std::string& utf8, std::size_t size) {
  if (size == 0) return {};
  std::string legacy = ToLegacy(utf8);
  if (legacy.size() > size - 1) legacy.resize(size - 1);
  legacy.resize(std::string_view(legacy.c_str()).size());  // an embedded NUL ends the field
  return FromLegacy(legacy);
}

}  // namespace

SettingsStore::SettingsStore(std::string databasePath, std::string iniPath)
    : m_databasePath(std::move(databasePath)), m_iniPath(std::move(iniPath)) {}

SettingsStore::~SettingsStore() { sqlite3_close(m_db); }

std::string SettingsStore::DefaultDatabasePath() {
  const std::string dir = LauncherStateDir();
  return dir.empty() ? std::string() : dir + "/settings.sqlite3";
}

std::string SettingsStore::IniPathIn(const std::string& gameDir) {
  return (gameDir.empty() ? std::string(".") : gameDir) + "/Data/Config/cfg.ini";
}

// Opens the database on first use, and again after the file was removed or
// replaced under an open connection (writes would otherwise go to a file no
// one will ever read). Called with m_mutex held. A failure is not remembered:
// the next call tries again.
StoreResult SettingsStore::Open() {
  if (m_db != nullptr) {
    struct stat st {};
    if (::stat(m_databasePath.c_str(), &st) == 0 && st.st_dev == m_openedDevice && st.st_ino == m_openedInode)
      return {true, {}};
    Trace("store: %s was removed or replaced; opening it again", m_databasePath.c_str());
    sqlite3_close(m_db);
    m_db = nullptr;
  }
  StoreResult result;
  if (m_databasePath.empty()) {
    result.error = "no per-user folder (neither XDG_CONFIG_HOME nor HOME is usable)";
  } else if (sqlite3* db = OpenDatabase(m_databasePath, result.error); db != nullptr) {
    struct stat st {};
    if (::stat(m_databasePath.c_str(), &st) == 0) {
      m_db = db;
      m_openedDevice = st.st_dev;
      m_openedInode = st.st_ino;
      result.ok = true;
    } else {
      result.error = m_databasePath + ": " + std::strerror(errno);
      sqlite3_close(db);
    }
  }
  if (!result.ok) Trace("store: %s", result.error.c_str());
  return result;
}

void SettingsStore::EnsureSection(std::string_view section) {
  {
    Statement find(m_db, "SELECT 1 FROM section WHERE name = ?1");
    if (!find) return;
    find.Bind(1, section);
    if (sqlite3_step(find.get()) == SQLITE_ROW) return;
  }
  Statement insert(m_db, "INSERT OR IGNORE INTO section(name) VALUES(?1)");
  if (!insert) return;
  insert.Bind(1, section);
  if (sqlite3_step(insert.get()) != SQLITE_DONE) Trace("store: cannot create a section: %s", sqlite3_errmsg(m_db));
}

std::optional<SettingValue> SettingsStore::ReadStored(std::string_view section, std::string_view key) {
  std::lock_guard lock(m_mutex);
  if (!Open().ok) return std::nullopt;
  EnsureSection(section);
  Statement find(m_db, "SELECT value FROM setting WHERE section = ?1 AND key = ?2");
  if (!find) return std::nullopt;
  find.Bind(1, section);
  find.Bind(2, key);
  const int rc = sqlite3_step(find.get());
  if (rc == SQLITE_ROW) return ColumnValue(find.get(), 0);
  if (rc != SQLITE_DONE) Trace("store: read failed: %s", sqlite3_errmsg(m_db));
  return std::nullopt;
}

std::int32_t SettingsStore::ReadSettingInt(std::string_view section, std::string_view key) {
  if (const auto stored = ReadStored(section, key); stored && std::holds_alternative<std::int32_t>(*stored))
    return std::get<std::int32_t>(*stored);
  return ReadIniInt(m_iniPath, std::string(section), std::string(key));
}

bool SettingsStore::ReadSettingText(std::string& out, std::size_t size, std::string_view section,
                                    std::string_view key) {
  out.clear();
  if (const auto stored = ReadStored(section, key); stored && std::holds_alternative<std::string>(*stored)) {
    const std::string& text = std::get<std::string>(*stored);
    if (size >= 2 && Utf16Length(text) <= size / 2 - 1) {
      out = AsLegacyField(text, size);
      return true;
    }
  }
  const auto fileText = ReadIniText(m_iniPath, std::string(section), std::string(key));
  if (fileText && size > 0) out = AsLegacyField(CutToUtf16Units(*fileText, size - 1), size);
  return false;
}

StoreResult SettingsStore::Write(std::string_view section, std::string_view key, const SettingValue& value) {
  std::lock_guard lock(m_mutex);
  StoreResult result = Open();
  // IMMEDIATE takes the write lock up front, so the busy timeout covers the
  // whole transaction and it cannot fail half-way for a lock.
  if (result.ok && !Exec(m_db, "BEGIN IMMEDIATE;", &result.error)) result.ok = false;
  if (result.ok) {
    {
      Statement section_(m_db, "INSERT OR IGNORE INTO section(name) VALUES(?1)");
      Statement upsert(m_db,
                       "INSERT INTO setting(section, key, value) VALUES(?1, ?2, ?3) "
                       "ON CONFLICT(section, key) DO UPDATE SET value = excluded.value");
      result.ok = section_ && upsert;
      if (result.ok) {
        section_.Bind(1, section);
        upsert.Bind(1, section);
        upsert.Bind(2, key);
        if (const auto* number = std::get_if<std::int32_t>(&value))
          sqlite3_bind_int64(upsert.get(), 3, *number);
        else
          upsert.Bind(3, std::get<std::string>(value));
        result.ok = sqlite3_step(section_.get()) == SQLITE_DONE && sqlite3_step(upsert.get()) == SQLITE_DONE;
      }
      if (!result.ok) result.error = sqlite3_errmsg(m_db);
    }
    if (result.ok) result.ok = Exec(m_db, "COMMIT;", &result.error);
    // A failed COMMIT may leave the transaction open.
    if (!result.ok && sqlite3_get_autocommit(m_db) == 0) Exec(m_db, "ROLLBACK;");
  }
  if (!result.ok) {
    result.error = std::string(section) + "/" + std::string(key) + " not stored: " + result.error;
    Trace("store: %s", result.error.c_str());
  }
  return result;
}

StoreResult SettingsStore::WriteSettingInt(std::int32_t value, std::string_view section, std::string_view key) {
  return Write(section, key, value);
}

StoreResult SettingsStore::WriteSettingText(std::string_view text, std::string_view section, std::string_view key) {
  return Write(section, key, std::string(text));
}

StoreResult SettingsStore::Usable() {
  std::lock_guard lock(m_mutex);
  return Open();
}

std::vector<StoredSetting> SettingsStore::ListStored() {
  std::vector<StoredSetting> all;
  std::lock_guard lock(m_mutex);
  if (!Open().ok) return all;
  Statement list(m_db, "SELECT section, key, value FROM setting ORDER BY section, key");
  if (!list) return all;
  while (sqlite3_step(list.get()) == SQLITE_ROW)
    all.push_back({ColumnText(list.get(), 0), ColumnText(list.get(), 1), ColumnValue(list.get(), 2)});
  return all;
}

bool SettingsStore::HasSection(std::string_view section) {
  std::lock_guard lock(m_mutex);
  if (!Open().ok) return false;
  Statement find(m_db, "SELECT 1 FROM section WHERE name = ?1");
  if (!find) return false;
  find.Bind(1, section);
  return sqlite3_step(find.get()) == SQLITE_ROW;
}

}  // namespace kilnar
