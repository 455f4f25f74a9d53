#include "store/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/ini_file.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

class SettingsStoreTest : public ::testing::Test {
 protected:
  void WriteIni(const std::string& text) { m_dir.Write("game/Data/Config/cfg.ini", text); }
  SettingsStore& store() { return m_store; }
  std::string databasePath() const { return (m_dir / "config/Dravenholt/Thaldris/settings.sqlite3").string(); }

  test::TempDir m_dir;
  SettingsStore m_store{databasePath(), SettingsStore::IniPathIn((m_dir / "game").string())};
};

TEST_F(SettingsStoreTest, FreshUserReadsTheFileAndCreatesEmptySections) {
  WriteIni("[Video]\nWindow=1\nName=from file\n");
  EXPECT_FALSE(store().HasSection("Video"));
  EXPECT_EQ(store().ReadSettingInt("Video", "Window"), 1);
  std::string text;
  EXPECT_FALSE(store().ReadSettingText(text, 128, "Video", "Name"));
  EXPECT_EQ(text, "from file");
  EXPECT_TRUE(store().HasSection("video"));
  EXPECT_TRUE(store().ListStored().empty());
}

TEST_F(SettingsStoreTest, StoredValueShadowsTheFileAlsoWhenTheFileChangesLater) {
  WriteIni("[Video]\nWindow=3\n");
  ASSERT_TRUE(store().WriteSettingInt(1, "Video", "Window").ok);
  EXPECT_EQ(store().ReadSettingInt("Video", "Window"), 1);
  WriteIni("[Video]\nWindow=5\n");
  EXPECT_EQ(store().ReadSettingInt("video", "WINDOW"), 1);
}

TEST_F(SettingsStoreTest, NamesMatchWithoutRegardToCase) {
  ASSERT_TRUE(store().WriteSettingInt(7, "Input", "Sensitivity").ok);
  ASSERT_TRUE(store().WriteSettingInt(8, "INPUT", "sensitivity").ok);
  EXPECT_EQ(store().ReadSettingInt("input", "SENSITIVITY"), 8);
  ASSERT_EQ(store().ListStored().size(), 1u);
  WriteIni("[AUDIO]\nmusic=70\n");
  EXPECT_EQ(store().ReadSettingInt("Audio", "Music"), 70);
}

TEST_F(SettingsStoreTest, MissingEverywhereReadsAsZeroOrEmpty) {
  std::string text = "junk";
  EXPECT_EQ(store().ReadSettingInt("Video", "Nothing"), 0);
  EXPECT_FALSE(store().ReadSettingText(text, 128, "Video", "Nothing"));
  EXPECT_EQ(text, "");
}

TEST_F(SettingsStoreTest, TextSizeRule) {
  WriteIni("[Login]\nName=file name\n");
  std::string text;
  ASSERT_TRUE(store().WriteSettingText(std::string(63, 'a'), "Login", "Name").ok);
  EXPECT_TRUE(store().ReadSettingText(text, 128, "Login", "Name"));
  EXPECT_EQ(text, std::string(63, 'a'));

  // 70 characters do not fit a 128-byte field: absent, the file's text counts.
  ASSERT_TRUE(store().WriteSettingText(std::string(70, 'a'), "Login", "Name").ok);
  EXPECT_FALSE(store().ReadSettingText(text, 128, "Login", "Name"));
  EXPECT_EQ(text, "file name");

  // Characters, not bytes: 63 Cyrillic letters are 126 UTF-8 bytes and fit.
  std::string cyrillic;
  for (int i = 0; i < 63; ++i) cyrillic += "Ж";
  ASSERT_TRUE(store().WriteSettingText(cyrillic, "Login", "Name").ok);
  EXPECT_TRUE(store().ReadSettingText(text, 128, "Login", "Name"));
  EXPECT_EQ(text, cyrillic);
}

TEST_F(SettingsStoreTest, FileTextIsCutToTheField) {
  WriteIni("[Login]\nName=" + std::string(200, 'b') + "\n");
  std::string text;
  EXPECT_FALSE(store().ReadSettingText(text, 16, "Login", "Name"));
  EXPECT_EQ(text, std::string(15, 'b'));
}

TEST_F(SettingsStoreTest, CharactersOutsideTheCodepageComeBackAsQuestionMarks) {
  ASSERT_TRUE(store().WriteSettingText("Жа中", "Login", "Name").ok);
  std::string text;
  EXPECT_TRUE(store().ReadSettingText(text, 128, "Login", "Name"));
  EXPECT_EQ(text, "Жа?");
  // The file is in the legacy code page.
  WriteIni("[Login]\nAlias=\xC6\xE0\n");
  EXPECT_FALSE(store().ReadSettingText(text, 128, "Login", "Alias"));
  EXPECT_EQ(text, "Жа");
}

TEST_F(SettingsStoreTest, IntegersAndTextsAreKeptApart) {
  WriteIni("[Video]\nWindow=4\nTitle=file\n");
  ASSERT_TRUE(store().WriteSettingText("9", "Video", "Window").ok);
  EXPECT_EQ(store().ReadSettingInt("Video", "Window"), 4);  // a stored text is no integer
  ASSERT_TRUE(store().WriteSettingInt(5, "Video", "Title").ok);
  std::string text;
  EXPECT_FALSE(store().ReadSettingText(text, 128, "Video", "Title"));
  EXPECT_EQ(text, "file");
  EXPECT_EQ(std::get<std::string>(*store().ReadStored("Video", "Window")), "9");
  EXPECT_EQ(std::get<std::int32_t>(*store().ReadStored("Video", "Title")), 5);
}

TEST_F(SettingsStoreTest, Int32Extremes) {
  for (std::int32_t v : {INT32_MIN, -1, 0, INT32_MAX}) {
    ASSERT_TRUE(store().WriteSettingInt(v, "Video", "Value").ok);
    EXPECT_EQ(store().ReadSettingInt("Video", "Value"), v);
  }
}

TEST_F(SettingsStoreTest, DatabaseIsPrivate) {
  ASSERT_TRUE(store().WriteSettingInt(1, "Video", "Window").ok);
  struct stat st {};
  ASSERT_EQ(stat(databasePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((m_dir / "config/Dravenholt/Thaldris").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsStoreTest, ValuesSurviveReopening) {
  ASSERT_TRUE(store().WriteSettingText("demo", "Login", "Name").ok);
  SettingsStore again(databasePath(), "");
  std::string text;
  EXPECT_TRUE(again.ReadSettingText(text, 128, "LOGIN", "name"));
  EXPECT_EQ(text, "demo");
}

// The player cleared the settings folder while the launcher runs: the next
// write makes the database again instead of writing into a removed file that
// no one will ever read.
TEST_F(SettingsStoreTest, ADatabaseRemovedWhileOpenIsMadeAgain) {
  ASSERT_TRUE(store().WriteSettingInt(1, "Video", "Window").ok);
  std::filesystem::remove_all(m_dir / "config");
  ASSERT_TRUE(store().WriteSettingInt(2, "Video", "Gamma").ok);
  SettingsStore fresh(databasePath(), "");
  const auto all = fresh.ListStored();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].key, "Gamma");
}

// A database that cannot be used: every write says so, reads fall back to the
// file, and whatever stands in the database's way is left as it was.
TEST(SettingsStoreFailures, AnUnusableDatabaseFailsWritesAndReadsTheFile) {
  const std::string blocker = "the player's own file\n";
  struct Case {
    const char* name;
    const char* blocking;  // the path that is in the way (a file, or a folder when it ends in "/")
    const char* database;
  };
  const Case cases[] = {
      {"a file where its folder should be", "config", "config/settings.sqlite3"},
      {"a folder where it should be", "settings.sqlite3/", "settings.sqlite3"},
      {"a file that is no database", "settings.sqlite3", "settings.sqlite3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.Write("Data/Config/cfg.ini", "[Video]\nWindow=2\n");
    const std::string blocking = c.blocking;
    if (blocking.back() == '/')
      std::filesystem::create_directories(dir / blocking);
    else
      dir.Write(blocking, blocker);
    SettingsStore store((dir / c.database).string(), SettingsStore::IniPathIn(dir.str()));
    const StoreResult written = store.WriteSettingInt(9, "Video", "Window");
    EXPECT_FALSE(written.ok);
    EXPECT_NE(written.error, "");
    EXPECT_FALSE(store.WriteSettingText("x", "Login", "Name").ok);
    EXPECT_EQ(store.ReadSettingInt("Video", "Window"), 2);
    EXPECT_TRUE(store.ListStored().empty());
    if (blocking.back() != '/') {
      EXPECT_EQ(test::ReadFile(dir / blocking), blocker);
    }
  }
}

// A failed open is not remembered: once the way is clear, the same store
// object writes.
TEST(SettingsStoreFailures, TheNextWriteTriesTheOpenAgain) {
  test::TempDir dir;
  dir.Write("config", "a file where the folder should be");
  const std::string database = (dir / "config/settings.sqlite3").string();
  SettingsStore store(database, "");
  EXPECT_FALSE(store.WriteSettingInt(1, "Video", "Window").ok);
  std::filesystem::remove(dir / "config");
  EXPECT_TRUE(store.WriteSettingInt(2, "Video", "Window").ok);
  SettingsStore other(database, "");
  EXPECT_EQ(other.ReadSettingInt("Video", "Window"), 2);
}

TEST(IniFile, WindowsReadingRules) {
  test::TempDir dir;
  const auto path = dir.Write("cfg.ini",
                              "; comment\n"
                              "[Video]\n"
                              "A=12abc\n"
                              "B=  -7\n"
                              "C=abc\n"
                              "D=99999999999\n"
                              "A=13\n"
                              "this line is broken\n"
                              "[video]\n"
                              "E=after a bad line\n")
                        .string();
  EXPECT_EQ(ReadIniInt(path, "VIDEO", "a"), 12);  // leading digits; the first A counts
  EXPECT_EQ(ReadIniInt(path, "Video", "B"), -7);
  EXPECT_EQ(ReadIniInt(path, "Video", "C"), 0);
  EXPECT_EQ(ReadIniInt(path, "Video", "D"), INT32_MAX);
  EXPECT_EQ(ReadIniText(path, "Video", "E"), "after a bad line");
  EXPECT_EQ(ReadIniText(path, "Audio", "A"), std::nullopt);
  EXPECT_EQ(ReadIniText((dir / "missing.ini").string(), "Video", "A"), std::nullopt);
}

}  // namespace
}  // namespace kilnar
