// The update engine's pieces one at a time, for the benchmarks to time
// against curl, md5sum and 7zz.
//
//   bench_tool download URL DEST [RATE] | md5 FILE | extract ARCHIVE DIR
//            | peak-rss OUT_FILE COMMAND [ARG...] | chunks FILE AVERAGE [pack]
//
// RATE caps the download as kilnar-cli update --limit-rate does.
// peak-rss runs COMMAND, writes its peak resident memory (KiB) to OUT_FILE and
// exits as it did: the kernel counts the memory of a process before its exec
// too, so a command started straight from a large benchmark script would be
// charged with the script's memory.
// chunks cuts FILE as kilnar-publish content does, with limits of a quarter
// and four times AVERAGE (a power of two; 1 MiB gives the published cuts),
// and prints one line a chunk: its SHA-256, its length and, with "pack",
// its size packed as a published chunk is (0 without): how a smaller chunk
// size would fare, without publishing a site for it.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "content/chunk_codec.h"
#include "content/chunker.h"
#include "content/manifest.h"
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
  if (what == "chunks" && (argc == 4 || (argc == 5 && std::string(argv[4]) == "pack"))) {
    const unsigned long average = std::strtoul(argv[3], nullptr, 10);
    if (average < 4096 || (average & (average - 1)) != 0 || static_cast<long long>(average) * 4 > kilnar::kMaxChunkLength)
      return 64;
    const kilnar::ChunkLimits limits{average / 4, average, average * 4};
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) return 1;
    // The benchmark's files are at most a few hundred MiB: read whole.
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return 1;
    std::size_t at = 0;
    while (at < data.size()) {
      const auto rest = std::span(reinterpret_cast<const unsigned char*>(data.data()) + at, data.size() - at);
      const std::size_t n = kilnar::NextChunkLength(rest, limits);
      const std::string_view bytes(data.data() + at, n);
      std::size_t packed = 0;
      if (argc == 5) {
        const auto chunk = kilnar::PackChunk(bytes);
        if (!chunk) return 1;
        packed = chunk->size();
      }
      std::printf("%s %zu %zu\n", kilnar::Sha256Hex(bytes).c_str(), n, packed);
      at += n;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: bench_tool download URL DEST [RATE] | md5 FILE | extract ARCHIVE DIR\n"
               "                  | peak-rss OUT_FILE COMMAND [ARG...] | chunks FILE AVERAGE [pack]\n");
  return 64;
}
