// What the launcher keeps of the keys and serials it trusts, read back as a
// later start (or a crash's) reads it.

#include <gtest/gtest.h>

#include "crypto/signature.h"
#include "store/settings_store.h"
#include "support/temp_dir.h"
#include "update/snapshot_check.h"

namespace kilnar {
namespace {

class TrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) m_keys.push_back(GenerateKeyPair()->publicBase64);
    m_store = std::make_unique<SettingsStore>((m_dir / "settings.sqlite3").string(),
                                              (m_dir / "no.ini").string());
  }
  std::string Read(const std::string& name) {
    const auto value = m_store->ReadStored(kTrustSection, name);
    return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : std::string("(none)");
  }
  void Write(const std::string& name, const std::string& value) {
    ASSERT_TRUE(m_store->WriteSettingText(value, kTrustSection, name).ok);
  }
  std::string Set3() const { return "2:" + m_keys[0] + "," + m_keys[1] + "," + m_keys[2]; }

  test::TempDir m_dir;
  std::vector<std::string> m_keys;
  std::unique_ptr<SettingsStore> m_store;
};

// After a rotation the set and the serials it started again with are one
// value: there is no moment, and so no crash, at which the new set stands
// with the old serials (pushed to the top by a stolen old key, they would
// refuse every snapshot of the new set for good). H keeps what the
// deployment's keys accepted, for launchers of earlier releases.
TEST_F(TrustStore, AMovedSetKeepsItsSerialsInOneValue) {
  const std::string deployment = m_keys[0];
  Write(TrustStoreKey(deployment), "18446744073709551615");
  SnapshotTrust moved{KeySet({m_keys[1], m_keys[2]}, 2, m_keys[3]), 4, 1'700'000'000, 0};
  ASSERT_TRUE(SaveSnapshotTrust(m_store.get(), deployment, "", moved).ok);
  EXPECT_EQ(Read(TrustStoreKey(deployment)), "18446744073709551615");
  EXPECT_EQ(Read(SetStoreKey(deployment)), "2:" + m_keys[1] + "," + m_keys[2] + " " + m_keys[3] + " 4 0");
  const SnapshotTrust back = LoadSnapshotTrust(m_store.get(), deployment, "");
  EXPECT_EQ(back.keys, moved.keys);
  EXPECT_EQ(back.serial, 4u);
  EXPECT_EQ(back.timestampSerial, 0u);
  EXPECT_EQ(back.floor, 1'700'000'000);
  // A value that does not read is no move: the deployment's key and H.
  Write(SetStoreKey(deployment), "2:" + m_keys[1] + " - 4 0");
  const SnapshotTrust unusable = LoadSnapshotTrust(m_store.get(), deployment, "");
  EXPECT_EQ(unusable.keys, KeySet(deployment));
  EXPECT_EQ(unusable.serial, 18446744073709551615ull);
}

// A build that names the set where the one before named one of its keys
// goes on from that key's serials and floor: the studio's run on across the
// change, and an older snapshot is not taken again at the first start.
TEST_F(TrustStore, ASetGoesOnFromWhatItsKeysAccepted) {
  Write(TrustStoreKey(m_keys[1]), "50");
  Write(FloorStoreKey(m_keys[1]), "1700000000");
  Write(TrustStoreKey(m_keys[2]), "42 " + m_keys[3]);
  const SnapshotTrust trust = LoadSnapshotTrust(m_store.get(), Set3(), "");
  EXPECT_EQ(trust.keys, *ParseKeySetSpec(Set3()));
  EXPECT_EQ(trust.serial, 50u);
  EXPECT_EQ(trust.floor, 1'700'000'000);
  // Once the set has its own, that is what counts.
  ASSERT_TRUE(SaveSnapshotTrust(m_store.get(), Set3(), "", {trust.keys, 51, trust.floor, 0}).ok);
  Write(TrustStoreKey(m_keys[1]), "90");
  EXPECT_EQ(LoadSnapshotTrust(m_store.get(), Set3(), "").serial, 51u);
}

}  // namespace
}  // namespace kilnar
