// The remembered password in the desktop's keyring: against a real Secret
// Service (gnome-keyring-daemon on a private session bus), without one, and
// with one that hangs, refuses or goes away.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "account/saved_login.h"
#include "account/sign_in.h"
#include "crypto/digest.h"
#include "platform/secret_store.h"
#include "store/settings_store.h"
#include "support/dev_server.h"
#include "support/private_keyring.h"
#include "support/process.h"
#include "support/recording_reporter.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

using namespace std::chrono_literals;

constexpr const char* kGuid = "0123abcd-4567-89ef-0123-456789abcdef";

class KeyringTest : public ::testing::Test {
 public:
  void SetUp() override {
    m_dir.Write("machine-id", "0123abcd456789ef0123456789abcdef\n");
    setenv("KILNAR_MACHINE_ID_FILE", (m_dir / "machine-id").c_str(), 1);
  }
  void TearDown() override { unsetenv("KILNAR_MACHINE_ID_FILE"); }

  // Starts the keyring; the test stops at once when it cannot.
  test::PrivateKeyring& Keyring(test::PrivateKeyring::Provider provider = test::PrivateKeyring::Provider::Keyring) {
    m_keyring = std::make_unique<test::PrivateKeyring>(provider);
    return *m_keyring;
  }
  std::string StoredPassword() {
    const auto value = m_store.ReadStored("Login", "Password");
    return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : std::string();
  }
  std::optional<std::string> InKeyring(const std::string& login) {
    const auto found = LookUpLoginSecret(m_store.databasePath(), login);
    EXPECT_TRUE(found.has_value()) << found.error().message;
    return found ? *found : std::nullopt;
  }
  // No session bus at all: an address with nothing behind it.
  void NoBus() { setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (m_dir / "no-bus").string()).c_str(), 1); }

  test::TempDir m_dir;
  SettingsStore m_store{(m_dir / "settings.sqlite3").string(), ""};
  std::unique_ptr<test::PrivateKeyring> m_keyring;
};

#define ASSERT_KEYRING(k) ASSERT_TRUE((k).ready()) << (k).why()

TEST_F(KeyringTest, SavedLoadedAndForgottenThroughTheKeyring) {
  ASSERT_KEYRING(Keyring());
  EXPECT_EQ(SaveLogin(m_store, "demo", "Пароль & co", true, true), PasswordKept::Keyring);
  EXPECT_EQ(StoredPassword(), "KX1_");  // the store holds no password, sealed or not
  EXPECT_EQ(InKeyring("demo"), "Пароль & co");
  SavedLogin saved = LoadSavedLogin(m_store);
  EXPECT_EQ(saved.login, "demo");
  EXPECT_EQ(saved.password, "Пароль & co");

  // Another account that signs in takes the place of the first.
  EXPECT_EQ(SaveLogin(m_store, "other", "second", true, true), PasswordKept::Keyring);
  EXPECT_EQ(InKeyring("demo"), std::nullopt);
  EXPECT_EQ(InKeyring("other"), "second");

  // Remembering off forgets it there too.
  EXPECT_EQ(SaveLogin(m_store, "other", "second", true, false), PasswordKept::Nowhere);
  EXPECT_EQ(InKeyring("other"), std::nullopt);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "");

  EXPECT_EQ(SaveLogin(m_store, "demo", "third", true, true), PasswordKept::Keyring);
  ASSERT_TRUE(ForgetLogin(m_store).has_value());
  EXPECT_EQ(InKeyring("demo"), std::nullopt);
  EXPECT_EQ(StoredPassword(), "");
  saved = LoadSavedLogin(m_store);
  EXPECT_EQ(saved.login, "");
  EXPECT_EQ(saved.password, "");
}

TEST_F(KeyringTest, AnotherStoresItemIsNotOurs) {
  ASSERT_KEYRING(Keyring());
  SettingsStore other((m_dir / "other.sqlite3").string(), "");
  EXPECT_EQ(SaveLogin(other, "demo", "theirs", true, true), PasswordKept::Keyring);
  ASSERT_TRUE(m_store.WriteSettingText("demo", "Login", "Name").ok);
  ASSERT_TRUE(m_store.WriteSettingInt(1, "Login", "PasswordInKeyring").ok);
  ASSERT_TRUE(m_store.WriteSettingText("KX1_", "Login", "Password").ok);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "");
  ASSERT_TRUE(ForgetLogin(m_store).has_value());
  EXPECT_EQ(LoadSavedLogin(other).password, "theirs");  // forgetting ours left theirs
}

// The keyring's bus went away and another came: the launcher meets the new
// one, and is not held to the connection of the old.
TEST_F(KeyringTest, ABusThatCameBackIsMetAsItIsNow) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    m_keyring.reset();
    ASSERT_KEYRING(Keyring());
    EXPECT_EQ(SaveLogin(m_store, "demo", "secret", true, true), PasswordKept::Keyring);
    EXPECT_EQ(LoadSavedLogin(m_store).password, "secret");
    EXPECT_EQ(SaveLogin(m_store, "other", "second", true, true), PasswordKept::Keyring);
    EXPECT_TRUE(ForgetLogin(m_store).has_value());
  }
}

// Every way of having no usable Secret Service: the store keeps the password
// sealed, it comes back, and the player is told once.
TEST_F(KeyringTest, WithoutAKeyringTheStoreKeepsItAndThePlayerIsToldOnce) {
  struct Case {
    const char* name;
    std::function<void(KeyringTest&)> arrange;
  };
  const Case cases[] = {
      {"no session bus", [](KeyringTest& t) { t.NoBus(); }},
      {"a bus without a provider",
       [](KeyringTest& t) { ASSERT_KEYRING(t.Keyring(test::PrivateKeyring::Provider::None)); }},
      {"the provider went away",
       [](KeyringTest& t) {
         ASSERT_KEYRING(t.Keyring());
         t.m_keyring->StopProvider();
       }},
      {"a locked collection",
       [](KeyringTest& t) {
         ASSERT_KEYRING(t.Keyring());
         ASSERT_TRUE(t.m_keyring->LockCollection());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_keyring.reset();
    SettingsStore store((m_dir / (std::string(c.name) + ".sqlite3")).string(), "");
    c.arrange(*this);
    if (HasFatalFailure()) return;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(SaveLogin(store, "demo", "secret", true, true), PasswordKept::Store);
    // No prompt waited for, no deadline run out: a refusal is quick.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    std::string value;
    store.ReadSettingText(value, 512, "Login", "Password");
    EXPECT_EQ(value.rfind("KX1_", 0), 0u) << value;
    EXPECT_EQ(LoadSavedLogin(store).password, "secret");
    EXPECT_TRUE(TakeStoreNotice(store));
    EXPECT_FALSE(TakeStoreNotice(store));
  }
}

// What the sign-in tells the player: once, and only when the store keeps it.
TEST_F(KeyringTest, TheSignInTellsWhereThePasswordIsKept) {
  m_dir.Write("site/accounts.txt", "account demo " + TextMd5Hex("thaldris") + "\n");
  test::DevServer server((m_dir / "site").string());
  AccountState state;
  test::RecordingAccountReporter reporter;
  const auto signIn = [&](SettingsStore& store) {
    state.Update([](AccountFields& f) {
      f.login = "demo";
      f.password = "thaldris";
      f.storePassword = true;
    });
    AccountContext ctx{state, reporter, store, server.Url(), "http://forum.example", "10.0.0.1"};
    return SignIn(ctx, true);
  };
  NoBus();
  ASSERT_TRUE(signIn(m_store));
  ASSERT_TRUE(signIn(m_store));
  ASSERT_EQ(reporter.Of("notice").size(), 1u);
  EXPECT_EQ(reporter.Of("notice")[0], std::string(Tr(kPasswordInStoreNotice)));

  ASSERT_KEYRING(Keyring());
  SettingsStore fresh((m_dir / "fresh.sqlite3").string(), "");
  ASSERT_TRUE(signIn(fresh));
  EXPECT_EQ(reporter.Of("notice").size(), 1u);  // the keyring has it: nothing to tell
}

// A password an earlier release left in the store, in each of its formats.
struct OldValue {
  const char* format;
  std::string value;
  std::string password;
};
std::vector<OldValue> OldValues() {
  return {
      {"KX1_", SealPassword("Пароль & co", kGuid, ::getuid(), "demo"), "Пароль & co"},
      {"WID_", "WID_" + MachineKeyScramble("abc123", MachineKeyFromGuid(kGuid)), "abc123"},
      {"per-user", "0123abc", "0123abc"},
  };
}

TEST_F(KeyringTest, AnOldPasswordMovesIntoTheKeyringOnFirstUse) {
  ASSERT_KEYRING(Keyring());
  for (const OldValue& old : OldValues()) {
    SCOPED_TRACE(old.format);
    ASSERT_TRUE(m_store.WriteSettingText("demo", "Login", "Name").ok);
    ASSERT_TRUE(m_store.WriteSettingText(old.value, "Login", "Password").ok);
    EXPECT_EQ(LoadSavedLogin(m_store).password, old.password);
    EXPECT_EQ(StoredPassword(), "KX1_");
    EXPECT_EQ(InKeyring("demo"), old.password);
    EXPECT_EQ(LoadSavedLogin(m_store).password, old.password);  // now from the keyring
    ASSERT_TRUE(ForgetLogin(m_store).has_value());
  }
}

// A keyring that cannot take it: the store keeps its value untouched, and
// the password still signs in.
TEST_F(KeyringTest, AMoveTheKeyringRefusesLeavesTheStoresValue) {
  struct Case {
    const char* name;
    std::function<void(test::PrivateKeyring&)> spoil;
  };
  const Case cases[] = {
      {"the provider stopped", [](test::PrivateKeyring& k) { k.StopProvider(); }},
      {"the collection locked", [](test::PrivateKeyring& k) { ASSERT_TRUE(k.LockCollection()); }},
  };
  for (const Case& c : cases) {
    for (const OldValue& old : OldValues()) {
      SCOPED_TRACE(std::string(c.name) + ", " + old.format);
      ASSERT_KEYRING(Keyring());
      c.spoil(*m_keyring);
      ASSERT_TRUE(m_store.WriteSettingText("demo", "Login", "Name").ok);
      ASSERT_TRUE(m_store.WriteSettingText(old.value, "Login", "Password").ok);
      EXPECT_EQ(LoadSavedLogin(m_store).password, old.password);
      EXPECT_EQ(StoredPassword(), old.value);
      m_keyring.reset();
    }
  }
}

// The states a crash can leave between the keyring's write and the store's.
TEST_F(KeyringTest, ACrashDuringTheMoveLosesNothing) {
  ASSERT_KEYRING(Keyring());
  const std::string sealed = SealPassword("old", kGuid, ::getuid(), "demo");
  ASSERT_TRUE(m_store.WriteSettingText("demo", "Login", "Name").ok);

  // Written to the keyring, not yet marked: the store's value is the one.
  ASSERT_TRUE(StoreLoginSecret(m_store.databasePath(), "demo", "old").has_value());
  ASSERT_TRUE(m_store.WriteSettingText(sealed, "Login", "Password").ok);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "old");
  EXPECT_EQ(StoredPassword(), "KX1_");
  EXPECT_EQ(InKeyring("demo"), "old");

  // Marked, the store's value not yet replaced: the store's value is read,
  // and moved again.
  ASSERT_TRUE(m_store.WriteSettingText(sealed, "Login", "Password").ok);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "old");
  EXPECT_EQ(StoredPassword(), "KX1_");
  EXPECT_EQ(InKeyring("demo"), "old");
}

// An earlier release knows nothing of the keyring. It reads "KX1_" as no
// password, and what it writes over it is newer than the keyring's item.
TEST_F(KeyringTest, WhatAnEarlierReleaseWritesWinsOverTheKeyring) {
  ASSERT_KEYRING(Keyring());
  EXPECT_FALSE(OpenPassword("KX1_", kGuid, ::getuid(), "demo"));
  EXPECT_EQ(SaveLogin(m_store, "demo", "first", true, true), PasswordKept::Keyring);

  // It signs in with a newer password and remembers it, sealed.
  ASSERT_TRUE(m_store.WriteSettingText(SealPassword("newer", kGuid, ::getuid(), "demo"), "Login", "Password").ok);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "newer");
  EXPECT_EQ(InKeyring("demo"), "newer");
  EXPECT_EQ(StoredPassword(), "KX1_");

  // It forgets the password: "Password" emptied. It stays forgotten, and the
  // keyring's item goes.
  ASSERT_TRUE(m_store.WriteSettingText("", "Login", "Password").ok);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "");
  EXPECT_EQ(InKeyring("demo"), std::nullopt);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "");
}

// Forgetting where no keyring answers, while the keyring holds the password:
// a failure, not a success; the next start with the keyring finishes it.
TEST_F(KeyringTest, ForgettingWithoutTheKeyringThatHoldsItFails) {
  ASSERT_KEYRING(Keyring());
  EXPECT_EQ(SaveLogin(m_store, "demo", "secret", true, true), PasswordKept::Keyring);
  NoBus();
  const auto forgotten = ForgetLogin(m_store);
  ASSERT_FALSE(forgotten.has_value());
  EXPECT_EQ(forgotten.error().code, ErrorCode::Unreachable);
  EXPECT_EQ(StoredPassword(), "");
  setenv("DBUS_SESSION_BUS_ADDRESS", m_keyring->address().c_str(), 1);
  EXPECT_EQ(InKeyring("demo"), "secret");
  ASSERT_TRUE(m_store.WriteSettingText("demo", "Login", "Name").ok);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "");
  EXPECT_EQ(InKeyring("demo"), std::nullopt);
  // With nothing left to forget, no keyring is no failure.
  NoBus();
  EXPECT_TRUE(ForgetLogin(m_store).has_value());
}

TEST_F(KeyringTest, AMalformedItemReadsAsNoPassword) {
  ASSERT_KEYRING(Keyring());
  ASSERT_TRUE(m_store.WriteSettingText("demo", "Login", "Name").ok);
  ASSERT_TRUE(m_store.WriteSettingInt(1, "Login", "PasswordInKeyring").ok);
  ASSERT_TRUE(m_store.WriteSettingText("KX1_", "Login", "Password").ok);
  const std::string values[] = {
      "",
      "\xff\xfe not text",
      std::string("in\0side", 7),
      "\xc0\xaf",              // an overlong "/"
      "\xed\xa0\x80",          // a surrogate
      std::string(200, 'x'),   // more than the account field holds
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(testing::PrintToString(value));
    ASSERT_TRUE(StoreLoginSecret(m_store.databasePath(), "demo", value).has_value());
    const SavedLogin saved = LoadSavedLogin(m_store);
    EXPECT_EQ(saved.login, "demo");
    EXPECT_EQ(saved.password, "");
  }
}

// A bus that takes the connection and never answers: every call ends by its
// deadline, and the launcher goes on with the store.
TEST_F(KeyringTest, AHungBusCostsAtMostTheDeadline) {
  test::SilentBus silent;
  setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);
  auto started = std::chrono::steady_clock::now();
  const auto found = LookUpLoginSecret(m_store.databasePath(), "demo", 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().code, ErrorCode::Unreachable);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 300ms + 1500ms);  // the deadline and the grace a cancel gets

  started = std::chrono::steady_clock::now();
  EXPECT_EQ(SaveLogin(m_store, "demo", "secret", true, true), PasswordKept::Store);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kSecretDeadline + 2s);
  EXPECT_EQ(LoadSavedLogin(m_store).password, "secret");

  // Forgetting cannot reach the keyring: it says so, and nothing is read back.
  const auto forgotten = ForgetLogin(m_store);
  ASSERT_FALSE(forgotten.has_value());
  EXPECT_EQ(forgotten.error().code, ErrorCode::Unreachable);
  EXPECT_EQ(StoredPassword(), "");
  EXPECT_EQ(LoadSavedLogin(m_store).password, "");
}

// Forgetting while the keyring cannot be reached clears the mark first: the
// item left there is never read again.
TEST_F(KeyringTest, AnItemForgettingCouldNotRemoveIsNeverRead) {
  ASSERT_KEYRING(Keyring());
  EXPECT_EQ(SaveLogin(m_store, "demo", "secret", true, true), PasswordKept::Keyring);
  {
    test::SilentBus silent;
    setenv("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str(), 1);
    EXPECT_FALSE(ForgetLogin(m_store).has_value());
    setenv("DBUS_SESSION_BUS_ADDRESS", m_keyring->address().c_str(), 1);
  }
  ASSERT_TRUE(m_store.WriteSettingText("demo", "Login", "Name").ok);
  EXPECT_EQ(InKeyring("demo"), "secret");  // still there
  EXPECT_EQ(LoadSavedLogin(m_store).password, "");
}

// kilnar-cli as a player's script meets it: exit codes, stderr, and what is
// left in the keyring and the store.
class KeyringCliTest : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    m_dir.Write("site/accounts.txt", "account demo " + TextMd5Hex("thaldris") + "\n");
    m_server = std::make_unique<test::DevServer>((m_dir / "site").string());
  }
  test::ProcessResult Cli(const std::vector<std::string>& args, const std::string& input = "") {
    test::ProcessOptions options;
    if (m_keyring) options.env = m_keyring->Env();
    else
      options.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_dir / "no-bus").string()},
                     {"XDG_RUNTIME_DIR", std::nullopt}};
    options.env["KILNAR_WEB_SERVER"] = m_server->Url();
    options.env["XDG_CONFIG_HOME"] = (m_dir / "config").string();
    options.env["KILNAR_MACHINE_ID_FILE"] = (m_dir / "machine-id").string();
    options.stdinText = input;
    std::vector<std::string> argv{test::CliPath(), "-C", m_dir.str()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProcess(argv, options);
  }
  std::string CliStorePath() const { return (m_dir / "config/Dravenholt/Thaldris/settings.sqlite3").string(); }

  std::unique_ptr<test::DevServer> m_server;
};

TEST_F(KeyringCliTest, SignInAndForgetThroughTheKeyring) {
  ASSERT_KEYRING(Keyring());
  const auto signedIn = Cli({"sign-in", "--login", "demo", "--remember"}, "thaldris\n");
  ASSERT_EQ(signedIn.exitCode, 0) << signedIn.out << signedIn.err;
  EXPECT_EQ(signedIn.out, "127.0.0.1\n");
  EXPECT_EQ(signedIn.err.find(std::string(kPasswordInStoreNotice)), std::string::npos);
  {
    SettingsStore store(CliStorePath(), "");
    EXPECT_EQ(LoadSavedLogin(store).password, "thaldris");
    const auto stored = store.ReadStored("Login", "Password");
    EXPECT_TRUE(stored && *stored == SettingValue(std::string("KX1_")));  // no password, sealed or not
  }
  EXPECT_EQ(LookUpLoginSecret(CliStorePath(), "demo").value(), "thaldris");

  const auto forgotten = Cli({"forget"});
  EXPECT_EQ(forgotten.exitCode, 0) << forgotten.out << forgotten.err;
  EXPECT_EQ(LookUpLoginSecret(CliStorePath(), "demo").value(), std::nullopt);
  SettingsStore store(CliStorePath(), "");
  const SavedLogin saved = LoadSavedLogin(store);
  EXPECT_EQ(saved.login, "");
  EXPECT_EQ(saved.password, "");
}

TEST_F(KeyringCliTest, WithoutAKeyringTheNoticeIsPrintedOnce) {
  const auto first = Cli({"sign-in", "--login", "demo", "--remember"}, "thaldris\n");
  ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
  EXPECT_EQ(first.out, "127.0.0.1\n");
  EXPECT_NE(first.err.find("kilnar-cli: " + std::string(kPasswordInStoreNotice)), std::string::npos) << first.err;
  const auto second = Cli({"sign-in", "--login", "demo", "--remember"}, "thaldris\n");
  ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
  EXPECT_EQ(second.err.find(std::string(kPasswordInStoreNotice)), std::string::npos) << second.err;
  {
    SettingsStore store(CliStorePath(), "");
    EXPECT_EQ(LoadSavedLogin(store).password, "thaldris");
  }
  const auto forgotten = Cli({"forget"});
  EXPECT_EQ(forgotten.exitCode, 0) << forgotten.err;
  SettingsStore store(CliStorePath(), "");
  EXPECT_EQ(LoadSavedLogin(store).password, "");
  EXPECT_EQ(Cli({"forget", "extra"}).exitCode, 64);
}

}  // namespace
}  // namespace kilnar
