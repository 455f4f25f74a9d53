// The update engine's pieces one at a time, for the benchmarks to time
// against curl, md5sum and 7zz.
//
//   bench_tool download URL DEST [RATE] | md5 FILE | extract ARCHIVE DIR
//            | peak-rss OUT_FILE COMMAND [ARG...]
//
// RATE caps the download as kilnar-cli update --limit-rate does.
// peak-rss runs COMMAND, writes its peak resident memory (KiB) to OUT_FILE and
// exits as it did: the kernel counts the memory of a process before its exec
// too, so a command started straight from a large benchmark script would be
// charged with the script's memory.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "crypto/digest.h"
#include "net/http_client.h"
#include "update/download.h"
#include "update/extract.h"
#include "update/rate_limit.h"

namespace {

using QuietReporter = kilnar::SilentUpdateReporter;

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "download" && (argc == 4 || argc == 5)) {
    QuietReporter reporter;
    kilnar::DownloadOptions options;
    if (argc == 5) {
      const auto rate = kilnar::ParseRate(argv[4]);
      if (!rate) return 64;
      options.maxBytesPerSecond = *rate;
    }
    return kilnar::DownloadFile(argv[2], argv[3], reporter, options).size >= 0 ? 0 : 1;
  }
  if (what == "md5" && argc == 3) {
    const auto digest = kilnar::FileMd5Hex(argv[2]);
    if (!digest) return 1;
    std::printf("%s\n", digest->c_str());
    return 0;
  }
  if (what == "extract" && argc == 4) {
    const auto result = kilnar::ExtractArchive(argv[2], argv[3]);
    if (!result) std::fprintf(stderr, "%s: %s\n", kilnar::ErrorCodeName(result.error().code), result.error().message.c_str());
    return result ? 0 : 1;
  }
  if (what == "peak-rss" && argc >= 4) {
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      execvp(argv[3], argv + 3);
      _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (wait4(child, &status, 0, &usage) != child) return 1;
    std::FILE* out = std::fopen(argv[2], "w");
    if (out == nullptr) return 1;
    const bool written = std::fprintf(out, "%ld\n", usage.ru_maxrss) > 0;
    if (std::fclose(out) != 0 || !written) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::fprintf(stderr,
               "usage: bench_tool download URL DEST [RATE] | md5 FILE | extract ARCHIVE DIR\n"
               "                  | peak-rss OUT_FILE COMMAND [ARG...]\n");
  return 64;
}
