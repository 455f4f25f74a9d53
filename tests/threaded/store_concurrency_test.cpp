#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "store/settings_store.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

// Lets child processes start their real work at one instant: each child
// writes a byte to the ready pipe once it runs, then waits for the end of the
// go pipe, which the parent closes when all have reported.
class StartingGate {
 public:
  StartingGate() {
    if (::pipe2(m_ready, O_CLOEXEC) != 0 || ::pipe2(m_go, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The children's ends survive their exec.
    ::fcntl(m_ready[1], F_SETFD, 0);
    ::fcntl(m_go[0], F_SETFD, 0);
  }
  ~StartingGate() {
    for (int fd : {m_ready[0], m_ready[1], m_go[0], m_go[1]})
      if (fd >= 0) ::close(fd);
  }
  StartingGate(const StartingGate&) = delete;
  StartingGate& operator=(const StartingGate&) = delete;

  // The arguments that tell a store_writer where the gate is.
  std::vector<std::string> ChildArgs() const { return {std::to_string(m_ready[1]), std::to_string(m_go[0])}; }

  // Waits until `count` children are ready, then lets them all go at once.
  // False when they did not all report within a minute (they go anyway).
  bool Open(int count) {
    int ready = 0;
    pollfd fd{m_ready[0], POLLIN, 0};
    while (ready < count && ::poll(&fd, 1, 60000) > 0) {
      char bytes[64];
      const ssize_t n = ::read(m_ready[0], bytes, sizeof bytes);
      if (n <= 0) break;
      ready += static_cast<int>(n);
    }
    ::close(m_go[1]);
    m_go[1] = -1;
    return ready == count;
  }

 private:
  int m_ready[2] = {-1, -1};
  int m_go[2] = {-1, -1};
};

// Each acknowledged write ("section key value" lines) is in the store with
// its value. Returns how many there were.
std::size_t ExpectAcknowledgedWritesStored(SettingsStore& store, const std::string& acknowledgements) {
  std::istringstream lines(acknowledgements);
  std::string section, key;
  int value = 0;
  std::size_t checked = 0;
  while (lines >> section >> key >> value) {
    const auto stored = store.ReadStored(section, key);
    ++checked;
    if (!stored) {
      ADD_FAILURE() << section << "/" << key << " was acknowledged but is not stored";
      continue;
    }
    if (value % 2 == 0)
      EXPECT_EQ(std::get<std::int32_t>(*stored), value);
    else
      EXPECT_EQ(std::get<std::string>(*stored), "v" + std::to_string(value));
  }
  return checked;
}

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
    EXPECT_EQ(r.exitCode, 0) << r.err;
    checked += ExpectAcknowledgedWritesStored(store, r.out);
  }
  EXPECT_GT(checked, 100u);
  EXPECT_EQ(store.ListStored().size(), checked);
}

// Launchers that meet a store that does not exist yet, all at the same
// instant (two overlap during a self-update): the first creates the file,
// switches it to WAL and makes the tables while the others wait for it. The
// window is narrow, so several rounds, each on a fresh store.
TEST(StoreConcurrency, ProcessesCreatingTheStoreAtOnceLoseNothing) {
  constexpr int kProcesses = 6;
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir dir;
    const std::string db = (dir / "config/Dravenholt/Thaldris/settings.sqlite3").string();
    StartingGate gate;
    std::vector<std::future<test::ProcessResult>> writers;
    for (int p = 0; p < kProcesses; ++p) {
      std::vector<std::string> argv = {KILNAR_TEST_STORE_WRITER, db, "w" + std::to_string(p), "1", "0"};
      for (auto& a : gate.ChildArgs()) argv.push_back(a);
      writers.push_back(std::async(std::launch::async, [argv] { return test::RunProcess(argv); }));
    }
    ASSERT_TRUE(gate.Open(kProcesses));
    SettingsStore store(db, "");
    std::size_t checked = 0;
    for (auto& w : writers) {
      const auto r = w.get();
      EXPECT_EQ(r.exitCode, 0) << r.err;
      checked += ExpectAcknowledgedWritesStored(store, r.out);
    }
    EXPECT_EQ(checked, static_cast<std::size_t>(kProcesses));
    EXPECT_EQ(store.ListStored().size(), static_cast<std::size_t>(kProcesses));
  }
}

// A peer holds the write lock while the store is being set up, as another
// launcher creating it would. Switching a new database to WAL then meets a
// "busy" at once, whatever the busy timeout; the open must wait for the peer
// instead. The peer lets go after a while, whether or not the store has met
// it yet.
TEST(StoreConcurrency, OpeningWaitsForAPeerHoldingTheWriteLock) {
  struct Case {
    const char* name;
    const char* peerFirst;  // what the peer did before taking the lock
  };
  for (const Case& c : {Case{"a new database", ""}, Case{"WAL already, no tables yet", "PRAGMA journal_mode=WAL;"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string db = (dir / "settings.sqlite3").string();
    sqlite3* peer = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &peer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(peer, c.peerFirst, nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(peer, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    SettingsStore store(db, "");
    auto write = std::async(std::launch::async, [&store] { return store.WriteSettingInt(7, "Video", "Window"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sqlite3_exec(peer, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(peer);
    const StoreResult written = write.get();
    EXPECT_TRUE(written.ok) << written.error;
    EXPECT_EQ(store.ReadSettingInt("Video", "Window"), 7);
  }
}

// Threads of one process sharing one store object.
TEST(StoreConcurrency, ThreadsShareOneStore) {
  test::TempDir dir;
  SettingsStore store((dir / "settings.sqlite3").string(), "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(store.WriteSettingInt(i, "T" + std::to_string(t), "k" + std::to_string(i)).ok);
        EXPECT_EQ(store.ReadSettingInt("T" + std::to_string(t), "k" + std::to_string(i)), i);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.ListStored().size(), 200u);
}

}  // namespace
}  // namespace kilnar
