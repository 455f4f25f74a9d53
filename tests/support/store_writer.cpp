// Writes distinct keys into the settings store from several threads for a
// while, printing one line per acknowledged write ("section key value"), so
// the parent can check every one of them afterwards.
//
//   store_writer DATABASE NAME THREADS SECONDS

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/settings_store.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: store_writer DATABASE NAME THREADS SECONDS\n");
    return 64;
  }
  kilnar::SettingsStore store(argv[1], "");
  const std::string name = argv[2];
  const int threads = std::atoi(argv[3]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[4]));
  std::mutex outMutex;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      const std::string section = name + "-t" + std::to_string(t);
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        const std::string key = "k" + std::to_string(i);
        if (i % 2 == 0)
          store.WriteSettingInt(i, section, key);
        else
          store.WriteSettingText("v" + std::to_string(i), section, key);
        // Read something back now and then, so reads and writes interleave.
        if (i % 5 == 0) (void)store.ReadSettingInt(section, "k0");
        std::lock_guard lock(outMutex);
        std::printf("%s %s %d\n", section.c_str(), key.c_str(), i);
        std::fflush(stdout);
      }
    });
  }
  for (auto& w : workers) w.join();
  return 0;
}
