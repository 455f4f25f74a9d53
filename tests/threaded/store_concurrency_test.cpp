#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "store/settings_store.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

// Two processes of four threads each write distinct keys for ten seconds into
// one database. Every write a process acknowledged must be there afterwards,
// and no call may have failed for a lock.
TEST(StoreConcurrency, TwoProcessesFourThreadsEachLoseNothing) {
  test::TempDir dir;
  const std::string db = (dir / "settings.sqlite3").string();
  auto run = [&](const std::string& name) {
    return test::RunProcess({KILNAR_TEST_STORE_WRITER, db, name, "4", "10"});
  };
  auto first = std::async(std::launch::async, run, "p1");
  auto second = std::async(std::launch::async, run, "p2");
  const auto results = {first.get(), second.get()};

  SettingsStore store(db, "");
  std::size_t checked = 0;
  for (const auto& r : results) {
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string section, key;
    int value = 0;
    while (lines >> section >> key >> value) {
      const auto stored = store.ReadStored(section, key);
      ASSERT_TRUE(stored) << section << "/" << key;
      if (value % 2 == 0)
        EXPECT_EQ(std::get<std::int32_t>(*stored), value);
      else
        EXPECT_EQ(std::get<std::string>(*stored), "v" + std::to_string(value));
      ++checked;
    }
  }
  EXPECT_GT(checked, 100u);
  EXPECT_EQ(store.ListStored().size(), checked);
}

// Threads of one process sharing one store object.
TEST(StoreConcurrency, ThreadsShareOneStore) {
  test::TempDir dir;
  SettingsStore store((dir / "settings.sqlite3").string(), "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        store.WriteSettingInt(i, "T" + std::to_string(t), "k" + std::to_string(i));
        EXPECT_EQ(store.ReadSettingInt("T" + std::to_string(t), "k" + std::to_string(i)), i);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.ListStored().size(), 200u);
}

}  // namespace
}  // namespace kilnar
