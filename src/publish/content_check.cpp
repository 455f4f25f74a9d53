// The studio's check of the content form: the manifests, and the chunks they
// name, as a launcher will fetch them.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "content/chunk_codec.h"
#include "content/delta.h"
#include "content/manifest.h"
#include "crypto/digest.h"
#include "publish/publish.h"
#include "update/server_files.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// The version a manifest's file name names: "Thaldris_<V>.manifest".
std::optional<std::string> NamedVersion(const std::string& fileName) {
  if (!fileName.starts_with(kPatchPrefix) || !fileName.ends_with(kManifestSuffix)) return std::nullopt;
  return fileName.substr(kPatchPrefix.size(), fileName.size() - kPatchPrefix.size() - kManifestSuffix.size());
}

// The version a delta list's file name names: "Thaldris_<V>.deltas".
std::optional<std::string> DeltaListVersion(const std::string& fileName) {
  if (!fileName.starts_with(kPatchPrefix) || !fileName.ends_with(kDeltaListSuffix)) return std::nullopt;
  return fileName.substr(kPatchPrefix.size(), fileName.size() - kPatchPrefix.size() - kDeltaListSuffix.size());
}

// The delta lists and the deltas they name: each list reads and names its
// file's version; each delta is stored, a regular file of the size the list
// gives; `deep`: of the SHA-256 it gives too.
void CheckDeltas(const fs::path& channel, bool deep, std::vector<SiteProblem>& problems) {
  std::vector<std::string> lists;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(channel, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(kDeltaListSuffix) && !name.starts_with(".")) lists.push_back(name);
  }
  std::sort(lists.begin(), lists.end());
  std::map<std::string, std::pair<const Delta*, std::string>> deltas;  // server name -> first use, its list
  std::vector<DeltaList> read;
  read.reserve(lists.size());
  for (const auto& name : lists) {
    const fs::path path = channel / name;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
      problems.push_back({name, 0, "not a regular file"});
      continue;
    }
    auto list = ParseDeltaList(ReadAll(path));
    if (!list) {
      problems.push_back({name, 0, "does not read as a delta list: " + list.error().message});
      continue;
    }
    const auto named = DeltaListVersion(name);
    if (!named || *named != list->version)
      problems.push_back({name, 0, "names version " + list->version + ", its file name another: launchers refuse it"});
    read.push_back(std::move(*list));
    for (const auto& d : read.back().deltas) {
      const auto [use, first] = deltas.emplace(DeltaServerName(d.from, d.to), std::make_pair(&d, name));
      if (!first && (use->second.first->size != d.size || use->second.first->sha256 != d.sha256))
        problems.push_back({name, 0,
                            DeltaServerName(d.from, d.to) + " is given another size or SHA-256 here than in " +
                                use->second.second});
    }
  }
  for (const auto& [name, use] : deltas) {
    const Delta& d = *use.first;
    const auto status = fs::symlink_status(channel / name, ec);
    if (!fs::exists(status)) {
      problems.push_back({name, 0, "missing, named by " + use.second});
    } else if (!fs::is_regular_file(status)) {
      problems.push_back({name, 0, "not a regular file, named by " + use.second});
    } else if (const auto size = fs::file_size(channel / name, ec); ec || static_cast<long long>(size) != d.size) {
      problems.push_back({name, 0,
                          "has " + (ec ? std::string("an unreadable size") : std::to_string(size) + " bytes") + ", " +
                              use.second + " says " + std::to_string(d.size)});
    } else if (deep && Sha256Hex(ReadAll(channel / name)) != d.sha256) {
      problems.push_back({name, 0, "has another SHA-256 than " + use.second + " says: launchers refuse it"});
    }
  }
}

// Where a chunk is first named, for the message about it.
struct ChunkUse {
  std::string manifest;
  long long length = 0;
  long long packed = 0;
};

}  // namespace

std::vector<SiteProblem> CheckContent(const std::string& siteDir, bool deep) {
  std::vector<SiteProblem> problems;
  const fs::path channel = ChannelDir(siteDir);
  std::vector<std::string> manifests;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(channel, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(kManifestSuffix) && !name.starts_with(".")) manifests.push_back(name);
  }
  std::sort(manifests.begin(), manifests.end());
  CheckDeltas(channel, deep, problems);

  std::map<std::string, ChunkUse> chunks;  // sha256 -> its first use
  for (const auto& name : manifests) {
    const fs::path path = channel / name;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
      problems.push_back({name, 0, "not a regular file"});
      continue;
    }
    const auto m = ParseManifest(ReadAll(path));
    if (!m) {
      problems.push_back({name, 0, "does not read as a manifest: " + m.error().message});
      continue;
    }
    const auto named = NamedVersion(name);
    if (!named || *named != m->version)
      problems.push_back({name, 0, "names version " + m->version + ", its file name another: launchers refuse it"});
    for (const auto& f : m->files) {
      for (const auto& c : f.chunks) {
        const auto [use, first] = chunks.emplace(c.sha256, ChunkUse{name, c.length, c.packed});
        if (first) continue;
        if (use->second.length != c.length || use->second.packed != c.packed)
          problems.push_back({name, 0,
                              f.path + ": chunk " + c.sha256 + " is " + std::to_string(c.length) + "/" +
                                  std::to_string(c.packed) + " bytes here, " + std::to_string(use->second.length) +
                                  "/" + std::to_string(use->second.packed) + " in " + use->second.manifest});
      }
    }
  }

  // Each distinct chunk once: present, a regular file, of its stored size.
  std::vector<std::pair<std::string, const ChunkUse*>> present;
  for (const auto& [sha, use] : chunks) {
    const std::string name = ChunkServerName(sha);
    const auto status = fs::symlink_status(channel / name, ec);
    if (!fs::exists(status)) {
      problems.push_back({name, 0, "missing, named by " + use.manifest});
    } else if (!fs::is_regular_file(status)) {
      problems.push_back({name, 0, "not a regular file, named by " + use.manifest});
    } else if (const auto size = fs::file_size(channel / name, ec); ec || static_cast<long long>(size) != use.packed) {
      problems.push_back({name, 0,
                          "has " + (ec ? std::string("an unreadable size") : std::to_string(size) + " bytes") + ", " +
                              use.manifest + " says " + std::to_string(use.packed)});
    } else {
      present.emplace_back(sha, &use);
    }
  }
  if (!deep) return problems;

  // Unpacking and hashing is the work: one worker a core, each taking the
  // next chunk; a chunk is read whole, at most kMaxChunkLength unpacked.
  std::atomic<std::size_t> next{0};
  std::mutex found;
  auto work = [&] {
    for (std::size_t i = next++; i < present.size(); i = next++) {
      const auto& [sha, use] = present[i];
      const std::string name = ChunkServerName(sha);
      const auto unpacked = UnpackChunk(ReadAll(channel / name), use->length);
      std::string problem;
      if (!unpacked)
        problem = "does not unpack: " + unpacked.error().message;
      else if (Sha256Hex(*unpacked) != sha)
        problem = "unpacks to bytes of another SHA-256 than its name: launchers refuse it";
      if (problem.empty()) continue;
      std::lock_guard lock(found);
      problems.push_back({name, 0, problem});
    }
  };
  const unsigned threads =
      std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), static_cast<unsigned>(present.size()));
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back(work);
  work();
  for (auto& w : workers) w.join();
  // The workers found them in any order; the report is the same each run.
  std::stable_sort(problems.begin(), problems.end(),
            [](const SiteProblem& a, const SiteProblem& b) { return a.file < b.file; });
  return problems;
}

}  // namespace kilnar
