// Pruning the content form: the manifests of old versions, and the chunks
// that only they named.

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "content/delta.h"
#include "content/manifest.h"
#include "publish/content_form.h"
#include "publish/publish.h"
#include "update/server_files.h"
#include "update/snapshot.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// "Thaldris_<V>.manifest" -> V.
std::optional<std::string> ManifestVersion(const std::string& fileName) {
  if (!fileName.starts_with(kPatchPrefix) || !fileName.ends_with(kManifestSuffix) ||
      fileName.size() <= kPatchPrefix.size() + kManifestSuffix.size())
    return std::nullopt;
  return fileName.substr(kPatchPrefix.size(), fileName.size() - kPatchPrefix.size() - kManifestSuffix.size());
}

long long SizeOf(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::symlink_status(path, ec);
  if (!fs::is_regular_file(status)) return 0;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<long long>(size);
}

}  // namespace

Result<Pruned> PruneContent(const std::string& siteDir, int keep, const std::string& privateKeyPem,
                            const SnapshotOptions& snapshot) {
  if (keep < 1) return Fail(ErrorCode::Invalid, "--keep takes a number of versions, at least 1");
  const fs::path channel = ChannelDir(siteDir);
  if (!fs::is_directory(channel)) return Fail(ErrorCode::Invalid, "no channel folder " + channel.string());
  std::error_code ec;
  if (fs::exists(channel / kSnapshotFile) && privateKeyPem.empty())
    return Fail(ErrorCode::Invalid, std::string(kSnapshotFile) +
                                        " names the manifests: prune needs --key to sign one that no longer does");

  // Every manifest here, as the snapshot lists them (every regular file
  // named "*.manifest"): by version, and apart those named for none (a
  // studio's copy under another name), which are kept with their chunks, as
  // the snapshot goes on vouching for them and check reads them.
  std::map<std::string, std::string> manifests;  // version -> file name
  std::vector<std::string> unversioned;
  for (const auto& entry : fs::directory_iterator(channel, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code kindEc;
    if (name.size() <= kManifestSuffix.size() || !name.ends_with(kManifestSuffix) || !entry.is_regular_file(kindEc))
      continue;
    if (const auto version = ManifestVersion(name)) {
      manifests.emplace(*version, name);
    } else {
      unversioned.push_back(name);
    }
  }
  std::sort(unversioned.begin(), unversioned.end());
  if (ec) return Fail(ErrorCode::Disk, "cannot list " + channel.string() + ": " + ec.message());

  const auto patchVersions = ListedVersions(ReadAll(channel / kPatchListFile));
  std::set<std::string> listed(patchVersions.begin(), patchVersions.end());
  for (const auto& v : ListedVersions(ReadAll(channel / kFreshListFile))) listed.insert(v);
  std::set<std::string> newest;
  for (auto v = patchVersions.rbegin(); v != patchVersions.rend() && newest.size() < static_cast<std::size_t>(keep);
       ++v)
    if (manifests.count(*v)) newest.insert(*v);

  Pruned result;
  std::vector<std::string> doomed;
  std::set<std::string> neededChunks;  // chunk server names
  for (const auto& [version, name] : manifests) {
    const bool kept = newest.count(version) > 0 || listed.count(version) == 0;
    if (!kept) {
      doomed.push_back(name);
      continue;
    }
    if (listed.count(version) == 0)
      result.warnings.push_back(name + ": no list names " + version + ", so it is kept (a version still to come?)");
    const auto m = ParseManifest(ReadAll(channel / name));
    if (!m)
      return Fail(ErrorCode::NotInForm, name + " does not read (" + m.error().message +
                                            "), so the chunks it needs are unknown: nothing was removed");
    for (const auto& f : m->files)
      for (const auto& c : f.chunks) neededChunks.insert(ChunkServerName(c.sha256));
    result.kept.push_back(name);
  }
  for (const auto& name : unversioned) {
    const auto m = ParseManifest(ReadAll(channel / name));
    if (!m)
      return Fail(ErrorCode::NotInForm, name + " does not read (" + m.error().message +
                                            "), so the chunks it needs are unknown: nothing was removed");
    result.warnings.push_back(name + ": not named for a version (Thaldris_<version>.manifest), so it is kept with "
                                     "its chunks; remove it by hand to let prune free them");
    for (const auto& f : m->files)
      for (const auto& c : f.chunks) neededChunks.insert(ChunkServerName(c.sha256));
    result.kept.push_back(name);
  }

  // The delta lists go with their versions' manifests: a kept version's list
  // is read (the deltas it names stay), any other is removed with the
  // manifests. A kept list that does not read stops the prune before
  // anything is removed, as a manifest does.
  std::set<std::string> keptVersions;
  for (const auto& [version, name] : manifests)
    if (newest.count(version) > 0 || listed.count(version) == 0) keptVersions.insert(version);
  std::set<std::string> neededDeltas;  // delta server names
  for (const auto& entry : fs::directory_iterator(channel, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code kindEc;
    if (name.size() <= kDeltaListSuffix.size() || !name.ends_with(kDeltaListSuffix) || !entry.is_regular_file(kindEc))
      continue;
    std::optional<std::string> version;
    if (name.starts_with(kPatchPrefix) && name.size() > kPatchPrefix.size() + kDeltaListSuffix.size())
      version = name.substr(kPatchPrefix.size(), name.size() - kPatchPrefix.size() - kDeltaListSuffix.size());
    if (version && !keptVersions.count(*version)) {
      doomed.push_back(name);
      continue;
    }
    const auto list = ParseDeltaList(ReadAll(channel / name));
    if (!list)
      return Fail(ErrorCode::NotInForm, name + " does not read (" + list.error().message +
                                            "), so the deltas it needs are unknown: nothing was removed");
    for (const auto& d : list->deltas) neededDeltas.insert(DeltaServerName(d.from, d.to));
    result.kept.push_back(name);
  }
  if (ec) return Fail(ErrorCode::Disk, "cannot list " + channel.string() + ": " + ec.message());

  // The manifests and lists first: until the new snapshot is signed, the old
  // one names them, but their chunks and deltas are still all there.
  for (const auto& name : doomed) {
    const long long size = SizeOf(channel / name);
    if (!fs::remove(channel / name, ec) || ec)
      return Fail(ErrorCode::Disk, "cannot remove " + name + (result.removed.empty() ? "" : " (others were removed)"));
    result.removed.push_back(name);
    result.freedBytes += size;
  }
  if (!privateKeyPem.empty()) {
    auto signedResult = WriteSnapshot(siteDir, privateKeyPem, snapshot);
    if (!signedResult)
      return Fail(signedResult.error().code, signedResult.error().message +
                                                 " (manifests removed before it, no chunk yet: run prune again)");
    result.written = std::move(signedResult->written);
    for (auto& w : signedResult->warnings) result.warnings.push_back(std::move(w));
  }

  // Then every file under chunks/ that no kept manifest names and under
  // deltas/ that no kept list names, leftovers of an interrupted publish
  // among them; then the folders left empty.
  for (const auto& [folder, needed] : {std::pair<std::string_view, const std::set<std::string>*>{kChunkFolder, &neededChunks},
                                       std::pair<std::string_view, const std::set<std::string>*>{kDeltaFolder, &neededDeltas}}) {
    const fs::path root = channel / std::string(folder);
    if (!fs::is_directory(fs::symlink_status(root, ec))) continue;
    std::vector<fs::path> unneeded, folders;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (fs::is_directory(status)) {
        folders.push_back(it->path());
        continue;
      }
      const std::string rel = fs::relative(it->path(), channel).generic_string();
      if (!needed->count(rel)) unneeded.push_back(it->path());
    }
    if (ec) return Fail(ErrorCode::Disk, "cannot list " + root.string() + ": " + ec.message());
    std::sort(unneeded.begin(), unneeded.end());
    for (const auto& path : unneeded) {
      const long long size = SizeOf(path);
      if (!fs::remove(path, ec) || ec)
        return Fail(ErrorCode::Disk, "cannot remove " + path.string() + " (" + std::to_string(result.removed.size()) +
                                         " files were removed before it)");
      result.removed.push_back(fs::relative(path, channel).generic_string());
      result.freedBytes += size;
    }
    // Deepest first; a folder that still holds something stays.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.string() > b.string(); });
    for (const auto& f : folders)
      if (fs::is_empty(f, ec) && !ec) fs::remove(f, ec);
  }
  return result;
}

}  // namespace kilnar
