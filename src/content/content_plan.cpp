// What an update by content needs, and which way an update takes
// (content/content_update.h). Pure: no files, no network.

#include <map>
#include <utility>
#include <set>
#include <string_view>

#include "content/content_update.h"

namespace kilnar {
namespace {

// The packed sizes of `file`'s chunks that no installed file holds, each
// counted once: what building it from chunks fetches at most.
long long MissingBytes(const ManifestFile& file, const std::set<std::string_view>& local) {
  std::set<std::string_view> counted;
  long long bytes = 0;
  for (const ManifestChunk& chunk : file.chunks)
    if (!local.count(chunk.sha256) && counted.insert(chunk.sha256).second) bytes += chunk.packed;
  return bytes;
}

}  // namespace

ContentPlan PlanContentUpdate(const Manifest* installed, const Manifest& target, const DeltaList* deltas) {
  ContentPlan plan;
  plan.from = installed != nullptr ? installed->version : std::string();
  plan.to = target.version;

  // Every chunk an installed file holds, wherever it stands. The files the
  // game rewrites are no source: their bytes are not the manifest's.
  std::set<std::string_view> local;
  std::map<std::string_view, std::size_t> installedAt;
  if (installed != nullptr) {
    for (std::size_t i = 0; i < installed->files.size(); ++i) {
      const ManifestFile& file = installed->files[i];
      installedAt.emplace(file.path, i);
      if (file.rewritten) continue;
      for (const ManifestChunk& chunk : file.chunks) local.insert(chunk.sha256);
    }
  }

  using Pair = std::pair<std::string_view, std::string_view>;
  std::map<Pair, const Delta*> deltaOf;
  if (deltas != nullptr)
    for (const Delta& delta : deltas->deltas) deltaOf.emplace(Pair(delta.from, delta.to), &delta);

  for (std::size_t i = 0; i < target.files.size(); ++i) {
    const ManifestFile& file = target.files[i];
    const auto at = installedAt.find(file.path);
    const ManifestFile* old = at != installedAt.end() ? &installed->files[at->second] : nullptr;
    // What the game rewrites is the player's once installed.
    if (file.rewritten && old != nullptr) continue;
    if (old != nullptr && old->sha256 == file.sha256 && old->executable == file.executable) continue;
    ContentPlan::FileBuild build;
    build.file = i;
    if (deltas != nullptr && old != nullptr && !old->rewritten) {
      const auto found = deltaOf.find({old->sha256, file.sha256});
      const Delta* delta = found != deltaOf.end() ? found->second : nullptr;
      if (delta != nullptr && delta->size < MissingBytes(file, local)) {
        build.delta = *delta;
        build.oldFile = at->second;
      }
    }
    plan.build.push_back(std::move(build));
  }

  // A chunk a delta spares is fetched still when a file built from chunks
  // needs it.
  std::set<std::string_view> planned;
  for (const ContentPlan::FileBuild& build : plan.build) {
    const ManifestFile& file = target.files[build.file];
    plan.rebuilt += file.size;
    if (build.delta) {
      plan.bytes += build.delta->size;
      continue;
    }
    for (const ManifestChunk& chunk : file.chunks) {
      if (local.count(chunk.sha256) || !planned.insert(chunk.sha256).second) continue;
      plan.fetch.push_back(chunk);
      plan.bytes += chunk.packed;
    }
  }

  if (installed != nullptr) {
    // Also an old file where the target has a folder of its files: it goes
    // before the new files are put in place (content_run.cpp).
    std::set<std::string_view> kept;
    for (const ManifestFile& file : target.files) kept.insert(file.path);
    // What the game rewrites is the player's once installed: never removed,
    // even when the target no longer names it, nor anything either version
    // says the game rewrites.
    const auto rewrittenPath = [&](const std::string& path) {
      for (const Manifest* m : {installed, &target})
        for (const std::string& pattern : m->rewrites)
          if (MatchesRewrite(pattern, path)) return true;
      return false;
    };
    for (const ManifestFile& file : installed->files)
      if (!kept.count(file.path) && !file.rewritten && !rewrittenPath(file.path)) plan.remove.push_back(file.path);
  }
  return plan;
}

WayChoice ChooseWay(long long contentBytes, long long chainBytes, bool freshInstall) {
  WayChoice choice;
  choice.contentBytes = contentBytes;
  choice.chainBytes = chainBytes;
  // The chain runs as it always has unless the content way is known to cost less.
  if (contentBytes < 0 || chainBytes < 0) return choice;
  if (contentBytes < chainBytes) {
    choice.way = UpdateWay::Content;
  } else if (freshInstall) {
    // contentBytes <= chainBytes * (100 + allowance) / 100, without overflow.
    const long long allowance = chainBytes / 100 * kFreshInstallAllowancePercent +
                                chainBytes % 100 * kFreshInstallAllowancePercent / 100;
    if (contentBytes - chainBytes <= allowance) choice.way = UpdateWay::Content;
  }
  return choice;
}

}  // namespace kilnar
