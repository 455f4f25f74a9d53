#pragma once
// The channel's chunk folder as a publish fills it: each chunk packed and
// written on worker threads, one per core, while the caller goes on cutting
// files. A chunk is stored once, however often it is put.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace kilnar {

class ChunkStore {
 public:
  // Chunks go to channel/chunks/ab/<sha256>, packed at zstd `level`.
  // `threads` 0: one per core.
  ChunkStore(std::filesystem::path channel, int level, unsigned threads = 0);
  ~ChunkStore();  // waits for the workers; what they did not finish is lost
  ChunkStore(const ChunkStore&) = delete;
  ChunkStore& operator=(const ChunkStore&) = delete;

  // Stores `bytes` (whose SHA-256 is `sha256`) unless the store has been
  // given it already. A chunk already on the disk is kept when it unpacks to
  // these bytes, and written anew when it does not (a damaged or cut-short
  // chunk is never vouched for by a new manifest). Blocks while as many
  // chunks as there are workers, twice over, wait: memory stays bounded.
  void Put(const std::string& sha256, std::string bytes);

  struct Stored {
    std::map<std::string, long long> packed;  // sha256 -> the stored chunk's size
    std::vector<std::string> written;         // chunks written by this store
    std::vector<std::string> replaced;        // of those, the ones that were there damaged
    long long writtenBytes = 0;
  };
  // Waits for every chunk put; the first failure when any chunk could not be
  // stored (the chunks stored before it stay: they are correct, and
  // unnamed).
  Result<Stored> Finish();

 private:
  struct Job {
    std::string sha256;
    std::string bytes;
  };
  void Work();
  Result<long long> StoreOne(const Job& job, bool& wrote, bool& replaced) const;

  const std::filesystem::path m_channel;
  const int m_level;
  std::size_t m_maxQueued = 4;

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<Job> m_queue;
  std::size_t m_busy = 0;
  bool m_closing = false;
  std::map<std::string, bool> m_seen;  // put once: further puts are dropped
  Stored m_stored;
  std::optional<Error> m_error;
  std::vector<std::thread> m_workers;
};

// Writes `content` as `path`, whole or not at all: a temporary file of a
// name no other writer uses, flushed to the disk, renamed into place, and
// the folder's entry flushed too, so that a file written after this returns
// is never on the disk after a power loss without this one. The folder must
// exist.
bool WriteFileDurably(const std::filesystem::path& path, std::string_view content);

// The temporary name beside `path` that WriteFileDurably writes first:
// ".<name>.<pid>-<counter>-<random>.tmp". The leading '.' keeps a web server
// that hides dot files from serving it, and no other writer picks it.
std::string TemporaryName(const std::filesystem::path& path);
// Whether `name` (a file name, no folder) has that form.
bool IsTemporaryName(std::string_view name);
// Removes the regular files of that form directly in `dir`, left by a
// writer that was killed; only while the site's lock is held, so that no
// running writer's file goes. The paths removed.
std::vector<std::string> RemoveStaleTemporaries(const std::filesystem::path& dir);
// The same in every folder a writing command writes: the site, its channel
// folder, and the chunk and delta stores with each of their "ab" folders.
std::vector<std::string> RemoveStaleSiteTemporaries(const std::string& siteDir);

}  // namespace kilnar
