// Writes distinct keys into the settings store from several threads for a
// while, printing one line per stored write ("section key value"), so the
// parent can check every one of them afterwards. Each thread writes at least
// once, so SECONDS 0 means one write per thread.
//
//   store_writer DATABASE NAME THREADS SECONDS [READY_FD GO_FD]
//
// With READY_FD and GO_FD (inherited pipe ends) it writes one byte to READY_FD
// and waits for GO_FD to reach its end before touching the store, so that a
// parent can start many writers at the same instant.
//
// Exits 0 when every write was stored, 1 when any was not (each reported on
// standard error).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/settings_store.h"

namespace {

bool WaitForGo(int readyFd, int goFd) {
  const char ready = 'r';
  if (::write(readyFd, &ready, 1) != 1) return false;
  ::close(readyFd);
  char byte = 0;
  while (::read(goFd, &byte, 1) > 0) {
  }
  ::close(goFd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: store_writer DATABASE NAME THREADS SECONDS [READY_FD GO_FD]\n");
    return 64;
  }
  if (argc == 7 && !WaitForGo(std::atoi(argv[5]), std::atoi(argv[6]))) {
    std::fprintf(stderr, "store_writer: the start signal failed\n");
    return 1;
  }
  kilnar::SettingsStore store(argv[1], "");
  const std::string name = argv[2];
  const int threads = std::atoi(argv[3]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  std::mutex outMutex;
  std::atomic<bool> allStored{true};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string section = name + "-t" + std::to_string(t);
      int i = 0;
      do {
        const std::string key = "k" + std::to_string(i);
        const kilnar::StoreResult stored = i % 2 == 0 ? store.WriteSettingInt(i, section, key)
                                                      : store.WriteSettingText("v" + std::to_string(i), section, key);
        // Read something back now and then, so reads and writes interleave.
        if (i % 5 == 0) (void)store.ReadSettingInt(section, "k0");
        std::lock_guard lock(outMutex);
        if (stored.ok) {
          std::printf("%s %s %d\n", section.c_str(), key.c_str(), i);
          std::fflush(stdout);
        } else {
          allStored = false;
          std::fprintf(stderr, "store_writer: %s\n", stored.error.c_str());
        }
        ++i;
      } while (std::chrono::steady_clock::now() < until);
    });
  }
  for (auto& w : workers) w.join();
  return allStored ? 0 : 1;
}
