#include "account/saved_login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "store/settings_store.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

constexpr const char* kGuid = "0123abcd-4567-89ef-0123-456789abcdef";

TEST(Scrambles, MachineKeyRoundTripsWhatItWasMadeFor) {
  const std::string key = MachineKeyFromGuid(kGuid);
  EXPECT_EQ(key.size(), 53u);
  EXPECT_EQ(key.substr(0, 10), "0123abcd04");
  const std::string password = "0123456789abcdefghijklmnopq";  // 27 characters of [0-9a-v]
  const std::string scrambled = MachineKeyScramble(password, key);
  EXPECT_EQ(scrambled.size(), password.size());
  EXPECT_NE(scrambled, password);
  EXPECT_EQ(MachineKeyScramble(scrambled, key), password);
  EXPECT_EQ(MachineKeyScramble("rstuv", key).size(), 5u);
  EXPECT_EQ(MachineKeyScramble(MachineKeyScramble("rstuv", key), key), "rstuv");
}

TEST(Scrambles, IdentityKeyWithTheZeroKeyLeavesHexDigitsAlone) {
  EXPECT_EQ(IdentityKeyScramble("0123456789abcdef", kZeroKey), "0123456789abcdef");
}

TEST(Sealing, AnyPasswordRoundTripsOnlyHere) {
  const std::string hundred(100, 'x');
  for (const std::string& password : std::vector<std::string>{"simple", "with spaces & symbols !@#$%^&*()=", "Пароль с пробелом", hundred,
                                     std::string(127, 'p')}) {
    const std::string sealed = SealPassword(password, kGuid, 1000, "demo");
    ASSERT_EQ(sealed.rfind("KX1_", 0), 0u);
    EXPECT_EQ(sealed.find(password), std::string::npos);
    EXPECT_EQ(OpenPassword(sealed, kGuid, 1000, "demo"), password);
    EXPECT_EQ(OpenPassword(sealed, "ffffffff-4567-89ef-0123-456789abcdef", 1000, "demo"), std::nullopt);  // machine
    EXPECT_EQ(OpenPassword(sealed, kGuid, 1001, "demo"), std::nullopt);                                   // user
    EXPECT_EQ(OpenPassword(sealed, kGuid, 1000, "other"), std::nullopt);                                  // account
  }
  std::string sealed = SealPassword("secret", kGuid, 1000, "demo");
  sealed[10] = sealed[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(OpenPassword(sealed, kGuid, 1000, "demo"), std::nullopt);
  EXPECT_EQ(OpenPassword("KX1_", kGuid, 1000, "demo"), std::nullopt);
  EXPECT_EQ(OpenPassword("KX1_!!!!", kGuid, 1000, "demo"), std::nullopt);
}

class SavedLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir.Write("machine-id", "0123abcd456789ef0123456789abcdef\n");
    setenv("KILNAR_MACHINE_ID_FILE", (m_dir / "machine-id").c_str(), 1);
  }
  void TearDown() override { unsetenv("KILNAR_MACHINE_ID_FILE"); }
  void OtherMachine() { m_dir.Write("machine-id", "ffffabcd456789ef0123456789abcdef\n"); }

  test::TempDir m_dir;
  SettingsStore m_store{(m_dir / "settings.sqlite3").string(), ""};
};

TEST_F(SavedLoginTest, MachineGuidFormat) {
  EXPECT_EQ(MachineGuid(), kGuid);
  m_dir.Write("machine-id", "not hex\n");
  EXPECT_EQ(MachineGuid(), std::nullopt);
}

TEST_F(SavedLoginTest, RememberedAndRestored) {
  SaveLogin(m_store, "demo", "Пароль & co", true, true);
  const SavedLogin saved = LoadSavedLogin(m_store);
  EXPECT_EQ(saved.login, "demo");
  EXPECT_EQ(saved.password, "Пароль & co");
}

TEST_F(SavedLoginTest, RememberingOffForgetsThePassword) {
  SaveLogin(m_store, "demo", "secret", true, true);
  SaveLogin(m_store, "demo", "secret", true, false);
  std::string value = "x";
  EXPECT_TRUE(m_store.ReadSettingText(value, 128, "Login", "Password"));
  EXPECT_EQ(value, "");
  const SavedLogin saved = LoadSavedLogin(m_store);
  EXPECT_EQ(saved.login, "demo");
  EXPECT_EQ(saved.password, "");
}

TEST_F(SavedLoginTest, AnotherMachineGetsNoPassword) {
  SaveLogin(m_store, "demo", "secret", true, true);
  OtherMachine();
  EXPECT_EQ(LoadSavedLogin(m_store).password, "");
  unsetenv("KILNAR_MACHINE_ID_FILE");
  setenv("KILNAR_MACHINE_ID_FILE", (m_dir / "missing").c_str(), 1);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "");
}

TEST_F(SavedLoginTest, TamperedValueReadsAsNoPassword) {
  SaveLogin(m_store, "demo", "secret", true, true);
  std::string value;
  m_store.ReadSettingText(value, 512, "Login", "Password");
  // A character well inside the base64 text: the last ones may carry unused bits.
  value[8] = value[8] == 'A' ? 'B' : 'A';
  ASSERT_TRUE(m_store.WriteSettingText(value, "Login", "Password").ok);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "");
}

TEST_F(SavedLoginTest, OlderFormatsAreStillRead) {
  const std::string key = MachineKeyFromGuid(kGuid);
  ASSERT_TRUE(m_store.WriteSettingText("demo", "Login", "Name").ok);
  ASSERT_TRUE(m_store.WriteSettingText("WID_" + MachineKeyScramble("abc123", key), "Login", "Password").ok);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "abc123");
  ASSERT_TRUE(m_store.WriteSettingText("0123abc", "Login", "Password").ok);  // the per-user format, zero key
  EXPECT_EQ(LoadSavedLogin(m_store).password, "0123abc");
}

}  // namespace
}  // namespace kilnar
