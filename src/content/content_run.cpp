// Carrying out an update by content (content/content_update.h): the chunks
// and deltas fetched on a thread of their own while the files are built in
// staging, each as soon as what it needs is there; then the renames, the
// removals and "Data/game.ver", in that order. The staging folder's contents
// are described in content_update.cpp.

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "content/chunk_codec.h"
#include "content/content_update.h"
#include "content/staging.h"
#include "crypto/digest.h"
#include "net/parallel_fetch.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/folder_tree.h"
#include "platform/leaf_files.h"
#include "platform/trace.h"
#include "platform/update_lock.h"
#include "update/entry_writer.h"
#include "update/update_reporter.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

constexpr const char* kRenamingMarker = "renaming";
constexpr const char* kStagedVersion = "game.ver";
// Read and hashed at a time when a whole file or a delta is checked.
constexpr std::size_t kHashBlock = 1u << 20;

std::string DeltaName(const Delta& delta) { return "d-" + delta.from + "-" + delta.to; }
std::string StagedName(std::size_t file) { return std::to_string(file) + ".tmp"; }

// The SHA-256 of the `size` bytes of `fd` from its start; empty when it is
// not exactly that long.
std::string HashOfOpen(int fd, long long size) {
  Hasher hasher(Hasher::Kind::Sha256);
  std::string block(kHashBlock, '\0');
  long long offset = 0;
  while (offset < size) {
    const long long want = std::min<long long>(static_cast<long long>(block.size()), size - offset);
    if (!ReadInto(fd, block.data(), want, offset)) return {};
    hasher.Update(block.data(), static_cast<std::size_t>(want));
    offset += want;
  }
  char more = 0;
  if (ReadAt(fd, &more, 1, size) != 0) return {};
  return hasher.FinalHex();
}

// Where an installed copy of a chunk stands.
struct Place {
  std::size_t file = 0;  // index into the installed manifest
  long long offset = 0;
};

class ContentRun {
 public:
  ContentRun(UpdateContext& ctx, const Manifest* installed, const VersionContent& target, const ContentPlan& plan)
      : m_ctx(ctx), m_installed(installed), m_target(target.manifest), m_plan(plan) {}
  ~ContentRun() { JoinFetch(); }

  Result<ContentUpdated> Run();

 private:
  bool Stopped() const { return m_ctx.reporter != nullptr && m_ctx.reporter->StopRequested(); }
  bool FetchStopped() const { return m_abandon.load() || Stopped(); }
  void Stage(UpdateStage stage) {
    if (m_ctx.reporter != nullptr) m_ctx.reporter->OnStage(StageEvent{stage, FromLegacy(m_plan.to), {}});
  }
  void Transfer(long long done, long long total) {
    if (m_ctx.reporter != nullptr) m_ctx.reporter->OnTransfer({done, total, -1});
  }

  Result<void> Prepare();
  bool AlreadyInPlace(const ManifestFile& file);
  void IndexLocalChunks(const std::set<std::string>& replacedPaths);
  FetchItem ChunkItem(const ManifestChunk& chunk) const;
  FetchItem DeltaItem(const Delta& delta) const;
  void StartFetch();
  void JoinFetch();
  Result<void> WaitFor(const std::vector<std::string>& names);
  Result<void> FetchNow(const std::vector<const ManifestChunk*>& chunks);
  int OpenInstalled(std::size_t file);

  enum class Trust { Installed, Nothing };
  Result<std::string_view> ChunkBytes(std::string& buffer, std::string& unpacked, const ManifestChunk& chunk,
                                      Trust trust, bool& trusted);
  Result<bool> BuildFromChunks(std::size_t index, Trust trust);
  Result<bool> BuildFromDelta(const ContentPlan::FileBuild& build);
  Result<void> Build(const ContentPlan::FileBuild& build);
  Result<void> PutEverythingInPlace();
  void RemoveOld(const std::string& path);
  Result<void> WriteVersion();

  UpdateContext& m_ctx;
  const Manifest* m_installed;
  const Manifest& m_target;
  const ContentPlan& m_plan;
  Fd m_root, m_staging;
  std::string m_stagingPath;
  ContentUpdated m_done;

  std::vector<const ContentPlan::FileBuild*> m_builds;  // still to build, in plan order
  std::map<std::string, Place> m_local;                 // installed chunks, by hash
  std::map<std::size_t, Fd> m_open;                     // installed files open for reading
  long long m_rebuiltBytes = 0;
  std::vector<ContentPlan::FileBuild> m_extra;  // builds the plan did not hold (see Prepare)
  long long m_total = 0;                        // the fetch's bytes: the plan's, and the extra builds'
  long long m_extraRebuilt = 0;

  // The fetch's thread and what it tells the builder.
  std::vector<FetchItem> m_items;
  std::vector<const ManifestChunk*> m_itemChunk;  // per item: its chunk, or null for a delta
  std::vector<const Delta*> m_itemDelta;
  std::thread m_fetch;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::set<std::string> m_arrived;  // names that passed their check
  bool m_fetchEnded = false;
  std::optional<Error> m_fetchError;
  std::optional<FetchTotals> m_fetchTotals;
  std::atomic<bool> m_abandon{false};  // the builds failed: the fetch ends
  std::set<std::string> m_kept;        // names an earlier run left in staging
};

// A file the target names that an earlier run already renamed into place:
// the target's bytes and mode, as a regular file reached without a link.
bool ContentRun::AlreadyInPlace(const ManifestFile& file) {
  Fd fd = OpenGameFile(m_root.fd, file.path);
  FileLook look;
  if (fd.fd < 0 || !LookAtOpen(fd.fd, look) || SizeOfOpen(fd.fd) != file.size) return false;
  if (((look.mode & 0100u) != 0) != file.executable) return false;
  return HashOfOpen(fd.fd, file.size) == file.sha256;
}

void ContentRun::IndexLocalChunks(const std::set<std::string>& replacedPaths) {
  if (m_installed == nullptr) return;
  for (std::size_t f = 0; f < m_installed->files.size(); ++f) {
    const ManifestFile& file = m_installed->files[f];
    // Never read: the game's own rewrites, and what a killed run replaced.
    if (file.rewritten || replacedPaths.count(file.path)) continue;
    long long offset = 0;
    for (const ManifestChunk& chunk : file.chunks) {
      m_local.emplace(chunk.sha256, Place{f, offset});
      offset += chunk.length;
    }
  }
}

Result<void> ContentRun::Prepare() {
  // A renaming marker, of this target or any other, says a run was stopped
  // during its renames: some game files may be another version's now, and the
  // installed manifest no longer describes the folder. Every target file is
  // then checked on the disk: one already the target's is not built again,
  // any other is built, whatever the plan assumed of it. The marker goes only
  // once "Data/game.ver" names a version the folder holds.
  bool renaming = false;
  if (Fd marker = OpenRegularFileAt(m_staging.fd, kRenamingMarker); marker.fd >= 0) renaming = true;
  std::set<std::size_t> planned;
  std::set<std::string> replaced;
  for (const ContentPlan::FileBuild& build : m_plan.build) {
    if (build.file >= m_target.files.size()) return Fail(ErrorCode::Invalid, "the plan is not of this manifest");
    planned.insert(build.file);
    const ManifestFile& file = m_target.files[build.file];
    if (renaming && AlreadyInPlace(file)) {
      replaced.insert(file.path);
      ++m_done.files;
      continue;
    }
    // Installed only when missing: whatever file stands there is the game's.
    if (file.rewritten && OpenGameFile(m_root.fd, file.path).fd >= 0) continue;
    if (build.delta && (m_installed == nullptr || build.oldFile >= m_installed->files.size()))
      return Fail(ErrorCode::Invalid, "the plan is not of this manifest");
    m_builds.push_back(&build);
  }
  if (renaming) {
    // The files the plan took as the same in both versions: built from
    // chunks when the disk holds anything else. Kept here, not in the plan.
    m_extra.reserve(m_target.files.size());
    for (std::size_t i = 0; i < m_target.files.size(); ++i) {
      const ManifestFile& file = m_target.files[i];
      if (planned.count(i)) continue;
      if (file.rewritten) {
        if (OpenGameFile(m_root.fd, file.path).fd >= 0) continue;
      } else if (AlreadyInPlace(file)) {
        continue;
      }
      Trace("content: %s is not the installed version's after an unfinished update; it is built again",
            file.path.c_str());
      ContentPlan::FileBuild build;
      build.file = i;
      m_extra.push_back(std::move(build));
      m_builds.push_back(&m_extra.back());
      replaced.insert(file.path);  // its bytes are not the installed manifest's
      m_extraRebuilt += file.size;
    }
  }
  IndexLocalChunks(replaced);

  // What the builds need from the server, each once, in the order first needed.
  std::set<std::string> named;
  for (const ContentPlan::FileBuild* build : m_builds) {
    if (build->delta) {
      if (named.insert(DeltaName(*build->delta)).second) {
        m_items.push_back(DeltaItem(*build->delta));
        m_itemChunk.push_back(nullptr);
        m_itemDelta.push_back(&*build->delta);
      }
      continue;
    }
    for (const ManifestChunk& chunk : m_target.files[build->file].chunks) {
      if (m_local.count(chunk.sha256) || !named.insert(chunk.sha256).second) continue;
      m_items.push_back(ChunkItem(chunk));
      m_itemChunk.push_back(&chunk);
      m_itemDelta.push_back(nullptr);
    }
  }
  // The progress's total: the plan's bytes, and what the plan did not list
  // (the extra builds' chunks, and chunks of files found changed above).
  std::set<std::string> listed;
  for (const ManifestChunk& chunk : m_plan.fetch) listed.insert(chunk.sha256);
  for (const ContentPlan::FileBuild& build : m_plan.build)
    if (build.delta) listed.insert(DeltaName(*build.delta));
  m_total = m_plan.bytes;
  for (const FetchItem& item : m_items)
    if (!listed.count(item.name)) m_total += item.size;
  return {};
}

FetchItem ContentRun::ChunkItem(const ManifestChunk& chunk) const {
  return FetchItem{ChannelFileSources(m_ctx, ChunkServerName(chunk.sha256)), chunk.packed, chunk.sha256};
}

FetchItem ContentRun::DeltaItem(const Delta& delta) const {
  return FetchItem{ChannelFileSources(m_ctx, DeltaServerName(delta.from, delta.to)), delta.size, DeltaName(delta)};
}

void ContentRun::StartFetch() {
  // Told apart from what this run fetches, for the count of it.
  for (const FetchItem& item : m_items) {
    FileLook look;
    if (LookAt(m_staging.fd, item.name, look)) m_kept.insert(item.name);
  }
  long long listed = 0;
  for (const FetchItem& item : m_items) listed += item.size;
  // What an earlier run already renamed into place counts as done.
  const long long before = std::max(0LL, m_total - listed);
  m_fetch = std::thread([this, before] {
    FetchOptions options;
    options.maxBytesPerSecond = m_ctx.maxBytesPerSecond;
    options.spaceBesides = m_plan.rebuilt + m_extraRebuilt;
    options.stop = [this] { return FetchStopped(); };
    options.check = [this](std::size_t index, int fd) {
      if (const ManifestChunk* chunk = m_itemChunk[index]) return ChunkFromPacked(fd, *chunk).has_value();
      const Delta& delta = *m_itemDelta[index];
      return HashOfOpen(fd, delta.size) == delta.sha256;
    };
    options.onBytes = [this, before](long long bytes) {
      Transfer(std::min(before + bytes, m_total), m_total);
    };
    options.onDone = [this](std::size_t index) {
      std::lock_guard<std::mutex> hold(m_mutex);
      m_arrived.insert(m_items[index].name);
      m_changed.notify_all();
    };
    auto fetched = FetchAll(m_staging.fd, m_items, options);
    std::lock_guard<std::mutex> hold(m_mutex);
    if (fetched) {
      m_fetchTotals = *fetched;
    } else {
      m_fetchError = fetched.error();
    }
    m_fetchEnded = true;
    m_changed.notify_all();
  });
}

void ContentRun::JoinFetch() {
  if (m_fetch.joinable()) m_fetch.join();
}

// Until every one of `names` passed its check, or the fetch ended (its
// failure is the answer; a name it never delivered is looked for in the
// staging folder by the caller, and fetched again there).
Result<void> ContentRun::WaitFor(const std::vector<std::string>& names) {
  std::unique_lock<std::mutex> hold(m_mutex);
  // What an earlier run left is checked again by the fetch before it starts
  // and taken at once (a build checks it once more, see ChunkBytes).
  m_changed.wait(hold, [&] {
    if (m_fetchEnded) return true;
    for (const std::string& name : names)
      if (!m_arrived.count(name) && !m_kept.count(name)) return false;
    return true;
  });
  if (m_fetchEnded && m_fetchError) return tl::unexpected(*m_fetchError);
  return {};
}

// Chunks the plan meant to take from the disk, fetched after all: the
// installed copy changed since the plan. Only once the planned fetch has
// ended, so that no name is fetched twice at once.
Result<void> ContentRun::FetchNow(const std::vector<const ManifestChunk*>& chunks) {
  {
    std::unique_lock<std::mutex> hold(m_mutex);
    m_changed.wait(hold, [&] { return m_fetchEnded; });
    if (m_fetchError) return tl::unexpected(*m_fetchError);
  }
  std::vector<FetchItem> items;
  for (const ManifestChunk* chunk : chunks) items.push_back(ChunkItem(*chunk));
  FetchOptions options;
  options.maxBytesPerSecond = m_ctx.maxBytesPerSecond;
  options.stop = [this] { return Stopped(); };
  options.check = [&chunks](std::size_t index, int fd) { return ChunkFromPacked(fd, *chunks[index]).has_value(); };
  auto fetched = FetchAll(m_staging.fd, items, options);
  if (!fetched) return tl::unexpected(fetched.error());
  m_done.chunksFetched += fetched->files;
  m_done.bytesFetched += fetched->bytes;
  return {};
}

int ContentRun::OpenInstalled(std::size_t file) {
  auto it = m_open.find(file);
  if (it == m_open.end()) {
    // One file open at a time is enough for the plan's order, and keeps the
    // descriptors few however many files the game has.
    if (m_open.size() >= 16) m_open.clear();
    it = m_open.emplace(file, OpenGameFile(m_root.fd, m_installed->files[file].path)).first;
  }
  return it->second.fd;
}

// The bytes of `chunk`: from the installed file that holds it (copied on the
// installed manifest's word under Trust::Installed, which the whole file's
// SHA-256 checks; hashed on its own under Trust::Nothing), else from the
// staging folder (checked again), else fetched now. `trusted` is set when a
// chunk was taken on the manifest's word.
Result<std::string_view> ContentRun::ChunkBytes(std::string& buffer, std::string& unpacked,
                                                const ManifestChunk& chunk, Trust trust, bool& trusted) {
  const auto length = static_cast<std::size_t>(chunk.length);
  if (auto it = m_local.find(chunk.sha256); it != m_local.end()) {
    if (buffer.size() < length) buffer.resize(length);
    const std::string_view read(buffer.data(), length);
    const int fd = OpenInstalled(it->second.file);
    if (fd >= 0 && ReadInto(fd, buffer.data(), chunk.length, it->second.offset)) {
      if (trust == Trust::Installed) {
        trusted = true;
        return read;
      }
      if (Sha256Hex(read) == chunk.sha256) return read;
    }
    Trace("content: %s changed since the plan; its chunk is fetched instead",
          m_installed->files[it->second.file].path.c_str());
  }
  for (int round = 0; round < 2; ++round) {
    Fd fd = OpenRegularFileAt(m_staging.fd, chunk.sha256);
    if (fd.fd >= 0) {
      // A staged chunk passed its check when it got its name; under
      // Trust::Installed it is not hashed again here (the whole file's
      // SHA-256 stands for it), under Trust::Nothing it is.
      std::optional<std::string> bytes;
      if (trust == Trust::Installed) {
        if (auto packed = ReadExactly(fd.fd, chunk.packed, 0)) {
          if (auto plain = UnpackChunk(*packed, chunk.length)) bytes = std::move(*plain);
        }
        if (bytes) trusted = true;
      } else {
        bytes = ChunkFromPacked(fd.fd, chunk);
      }
      if (bytes) {
        unpacked = std::move(*bytes);
        return std::string_view(unpacked);
      }
      RemoveFileAt(m_staging.fd, chunk.sha256);  // not that chunk: never used
    }
    if (round == 0) {
      if (auto fetched = FetchNow({&chunk}); !fetched) return tl::unexpected(fetched.error());
    }
  }
  return Fail(ErrorCode::Disk, "the fetched chunk " + chunk.sha256 + " went from the staging folder");
}

// One build of target file `index` into staging. False (nothing kept): a
// chunk taken on the installed manifest's word was not that chunk, so the
// folder changed since the plan; the caller builds it again trusting nothing.
Result<bool> ContentRun::BuildFromChunks(std::size_t index, Trust trust) {
  const ManifestFile& file = m_target.files[index];
  const std::string staged = StagedName(index);
  RemoveFileAt(m_staging.fd, staged);
  // As the update's unpack makes a file: 0666, with the execute bits for an
  // executable, under the umask.
  Fd out = CreateFileAt(m_staging.fd, staged, file.executable ? 0777 : 0666);
  if (out.fd < 0) return Fail(DiskCode(errno), "cannot create the new " + file.path + ": " + std::strerror(errno));
  auto fail = [&](Error e) -> Result<bool> {
    out = Fd();
    RemoveFileAt(m_staging.fd, staged);
    return tl::unexpected(std::move(e));
  };
  const long long before = m_rebuiltBytes;
  bool trusted = false;
  Hasher whole(Hasher::Kind::Sha256);
  // The whole file's hash runs beside the copy, as the repair's does: chunk
  // c is hashed while chunk c+1 is read into the other pair of buffers.
  std::string buffers[2], unpacked[2];
  std::future<void> hashing;
  const auto hashed = [&hashing] {
    if (hashing.valid()) hashing.get();
  };
  long long offset = 0;
  for (std::size_t c = 0; c < file.chunks.size(); ++c) {
    if (Stopped()) return fail({ErrorCode::Stopped, "stopped"});
    auto bytes = ChunkBytes(buffers[c % 2], unpacked[c % 2], file.chunks[c], trust, trusted);
    if (!bytes) return fail(bytes.error());
    hashed();
    const std::string_view view = *bytes;
    hashing = std::async(std::launch::async | std::launch::deferred,
                         [&whole, view] { whole.Update(view.data(), view.size()); });
    for (long long written = 0; written < static_cast<long long>(view.size());) {
      const long long n = WriteAt(out.fd, view.data() + written, view.size() - written, offset + written);
      if (n < 0) {
        if (errno == EINTR) continue;
        hashed();
        return fail({DiskCode(errno), "cannot write the new " + file.path + ": " + std::strerror(errno)});
      }
      written += n;
    }
    offset += file.chunks[c].length;
    m_rebuiltBytes += file.chunks[c].length;
  }
  hashed();
  if (whole.FinalHex() != file.sha256) {
    if (trusted) {
      out = Fd();
      RemoveFileAt(m_staging.fd, staged);
      m_rebuiltBytes = before;
      return false;
    }
    return fail({ErrorCode::Digest, "the built " + file.path + " differs from the manifest's SHA-256"});
  }
  if (!CloseChecked(out))
    return fail({DiskCode(errno), "cannot write the new " + file.path + ": " + std::strerror(errno)});
  return true;
}

// The file made by its delta from the installed one. False (nothing kept):
// the delta did not make the target's bytes (the installed file changed
// since the plan); the caller builds it from chunks.
Result<bool> ContentRun::BuildFromDelta(const ContentPlan::FileBuild& build) {
  const ManifestFile& file = m_target.files[build.file];
  const Delta& delta = *build.delta;
  const std::string staged = StagedName(build.file);
  RemoveFileAt(m_staging.fd, staged);
  Fd old = OpenGameFile(m_root.fd, m_installed->files[build.oldFile].path);  // never through a link
  Fd patch = OpenRegularFileAt(m_staging.fd, DeltaName(delta));
  if (old.fd < 0 || patch.fd < 0 || SizeOfOpen(patch.fd) != delta.size) return false;
  // Made as every built file is (its mode under the umask), then opened
  // again for reading too: the delta is decoded into the file mapped.
  Fd out = CreateFileAt(m_staging.fd, staged, file.executable ? 0777 : 0666);
  if (out.fd >= 0) out = Fd(OpenRegularAt(m_staging.fd, staged, O_RDWR));
  if (out.fd < 0) return Fail(DiskCode(errno), "cannot create the new " + file.path + ": " + std::strerror(errno));
  auto applied = ApplyDelta(old.fd, SizeOfOpen(old.fd), patch.fd, delta.size, out.fd, file.size);
  if (!applied) {
    out = Fd();
    RemoveFileAt(m_staging.fd, staged);
    const ErrorCode code = applied.error().code;
    if (code == ErrorCode::Stopped || code == ErrorCode::NoSpace || code == ErrorCode::NotWritable)
      return tl::unexpected(applied.error());
    Trace("content: the delta for %s did not apply: %s", file.path.c_str(), applied.error().message.c_str());
    return false;
  }
  if (HashOfOpen(out.fd, file.size) != file.sha256 || !CloseChecked(out)) {
    out = Fd();
    RemoveFileAt(m_staging.fd, staged);
    Trace("content: the delta for %s made other bytes; the file is built from chunks", file.path.c_str());
    return false;
  }
  m_rebuiltBytes += file.size;
  return true;
}

Result<void> ContentRun::Build(const ContentPlan::FileBuild& build) {
  const ManifestFile& file = m_target.files[build.file];
  if (build.delta) {
    if (auto waited = WaitFor({DeltaName(*build.delta)}); !waited) return waited;
    auto built = BuildFromDelta(build);
    if (!built) return tl::unexpected(built.error());
    if (*built) return {};
  } else {
    std::vector<std::string> names;
    for (const ManifestChunk& chunk : file.chunks)
      if (!m_local.count(chunk.sha256)) names.push_back(chunk.sha256);
    if (auto waited = WaitFor(names); !waited) return waited;
  }
  auto built = BuildFromChunks(build.file, Trust::Installed);
  if (!built) return tl::unexpected(built.error());
  if (*built) return {};
  Trace("content: %s: an installed chunk changed since the plan; built again with each chunk checked",
        file.path.c_str());
  built = BuildFromChunks(build.file, Trust::Nothing);
  if (!built) return tl::unexpected(built.error());
  if (!*built) return Fail(ErrorCode::Digest, "the built " + file.path + " differs from the manifest's SHA-256");
  return {};
}

// A file the installed version has and the target does not: deleted when it
// is a file or a link (the link itself), never through a link on the way;
// the folders it leaves empty go with it.
void ContentRun::RemoveOld(const std::string& path) {
  std::vector<std::string> parts;
  if (!SplitPath(path, parts)) return;
  std::vector<Fd> dirs;
  dirs.push_back(SameFolder(m_root.fd));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next = OpenFolderAt(dirs.back().fd, parts[i]);
    if (next.fd < 0) return;  // nothing there, or not a folder of ours to walk
    dirs.push_back(std::move(next));
  }
  FileLook look;
  if (!LookAt(dirs.back().fd, parts.back(), look)) return;
  if (look.kind == FileLook::Kind::Folder) {
    Trace("content: %s is a folder now, not the old version's file; it stays", path.c_str());
    return;
  }
  if (!RemoveFileAt(dirs.back().fd, parts.back())) {
    // The new version is whole without it: counted and told, not a failure.
    Trace("content: cannot remove the old version's %s: %s", path.c_str(), std::strerror(errno));
    ++m_done.notRemoved;
    return;
  }
  ++m_done.removed;
  for (std::size_t i = parts.size() - 1; i-- > 0;) {
    dirs.pop_back();
    if (!RemoveEmptyFolderAt(dirs.back().fd, parts[i])) break;
  }
}

Result<void> ContentRun::WriteVersion() {
  RemoveFileAt(m_staging.fd, kStagedVersion);
  Fd out = CreateFileAt(m_staging.fd, kStagedVersion, 0666);
  const std::string text = m_plan.to + "\n";
  if (out.fd < 0 || WriteAt(out.fd, text.data(), text.size(), 0) != static_cast<long long>(text.size()) ||
      !SyncToDisk(out.fd) || !CloseChecked(out))
    return Fail(DiskCode(errno), "cannot write the new " + std::string(kGameVersionFile) + ": " + std::strerror(errno));
  return PutInPlace(m_root.fd, m_staging.fd, kStagedVersion, std::string(kGameVersionFile));
}

Result<void> ContentRun::PutEverythingInPlace() {
  // From here on some game files may be the target's: a later run of this
  // target knows them by this marker and does not build them again.
  // Written aside and renamed over an earlier run's marker: there is no
  // moment without one once any renames began.
  {
    const std::string text = m_plan.to + "\n";
    const std::string aside = std::string(kRenamingMarker) + ".new";
    RemoveFileAt(m_staging.fd, aside);
    Fd marker = CreateFileAt(m_staging.fd, aside, 0600);
    if (marker.fd < 0 || WriteAt(marker.fd, text.data(), text.size(), 0) != static_cast<long long>(text.size()) ||
        !SyncToDisk(marker.fd) || !CloseChecked(marker) ||
        !RenameAt(m_staging.fd, aside, m_staging.fd, kRenamingMarker))
      return Fail(DiskCode(errno), "cannot mark the update's renames: " + std::string(std::strerror(errno)));
  }
  // An old file where a new one needs a folder, or an old file in a folder
  // where a new file goes, is out of the way first.
  std::set<std::string> early;
  const auto under = [](const std::string& path, const std::string& folder) {
    return path.size() > folder.size() && path[folder.size()] == '/' && path.compare(0, folder.size(), folder) == 0;
  };
  for (const std::string& removed : m_plan.remove)
    for (const ContentPlan::FileBuild* build : m_builds) {
      const std::string& path = m_target.files[build->file].path;
      if (under(path, removed) || under(removed, path)) early.insert(removed);
    }
  for (const std::string& removed : early) RemoveOld(removed);
  // A file that cannot go in place (a folder in the way) does not keep the
  // others from it; the first failure is the answer, and the version stays.
  std::optional<Error> first;
  std::size_t failed = 0;
  for (const ContentPlan::FileBuild* build : m_builds) {
    const std::string& path = m_target.files[build->file].path;
    auto placed = PutInPlace(m_root.fd, m_staging.fd, StagedName(build->file), path);
    if (placed) {
      ++m_done.files;
      continue;
    }
    const ErrorCode code = placed.error().code;
    if (code == ErrorCode::NoSpace || code == ErrorCode::NotWritable) return placed;
    Trace("content: %s", placed.error().message.c_str());
    if (!first) first = placed.error();
    ++failed;
  }
  if (first) {
    if (failed > 1) first->message += " (and " + std::to_string(failed - 1) + " more files not put in place)";
    return tl::unexpected(*first);
  }
  for (const std::string& path : m_plan.remove)
    if (!early.count(path)) RemoveOld(path);
  return WriteVersion();
}

Result<ContentUpdated> ContentRun::Run() {
  if (m_installed != nullptr && m_installed->version != m_plan.from)
    return Fail(ErrorCode::Invalid, "the plan is not from the installed manifest's version");
  if (m_target.version != m_plan.to) return Fail(ErrorCode::Invalid, "the plan is not to the target's version");

  // Called from the update pass, the lock is the pass's already: taking it
  // again would wait for ourselves.
  UpdateLock lock;
  if (m_ctx.holdsUpdateLock)
    lock.state = UpdateLock::State::Held;
  else
    lock = HoldUpdateLock(m_ctx.gameDir, [this] { return Stopped(); });
  const Fd held(lock.fd);
  switch (lock.state) {
    case UpdateLock::State::Held: break;
    case UpdateLock::State::Stopped: return Fail(ErrorCode::Stopped, "stopped");
    case UpdateLock::State::ReadOnly: return Fail(ErrorCode::NotWritable, lock.why);
    case UpdateLock::State::Refused: return Fail(ErrorCode::Refused, lock.why);
  }
  // Another launcher may have updated the folder since the plan was made.
  const std::string expected = m_plan.from.empty() ? std::string(kDefaultGameVersion) : m_plan.from;
  if (const std::string installed = ReadGameVersion(m_ctx.gameDir); installed != expected)
    return Fail(ErrorCode::Invalid, "the game is at version " + FromLegacy(installed) + " now, not " +
                                        FromLegacy(expected) + " as when the update was planned");

  auto staging = OpenStagingFolder(m_ctx.gameDir, kContentStagingFolder);
  if (!staging) return tl::unexpected(staging.error());
  m_root = std::move(staging->root);
  m_staging = std::move(staging->folder);
  m_stagingPath = std::move(staging->path);
  if (auto prepared = Prepare(); !prepared) return tl::unexpected(prepared.error());

  Stage(UpdateStage::Downloading);
  Transfer(0, m_total);
  StartFetch();
  // Built meanwhile, in plan order, each once what it needs is there. The
  // first failure ends the builds; the fetch is stopped by the same stop or
  // its own failure, and is waited for before anything is said.
  std::optional<Error> failure;
  for (const ContentPlan::FileBuild* build : m_builds) {
    if (Stopped()) {
      failure = Error{ErrorCode::Stopped, "stopped"};
      break;
    }
    if (auto built = Build(*build); !built) {
      failure = built.error();
      break;
    }
  }
  // A failed build ends the fetch too: nothing fetched now would be used.
  if (failure) m_abandon.store(true);
  JoinFetch();
  if (!failure && m_fetchError) failure = m_fetchError;
  if (m_fetchTotals) m_done.bytesFetched += m_fetchTotals->bytes;
  for (const FetchItem& item : m_items) {
    if (!m_arrived.count(item.name) || m_kept.count(item.name)) continue;
    if (item.name.rfind("d-", 0) == 0) {
      ++m_done.deltasFetched;
    } else {
      ++m_done.chunksFetched;
    }
  }
  if (failure) {
    for (const ContentPlan::FileBuild* build : m_builds) RemoveFileAt(m_staging.fd, StagedName(build->file));
    return tl::unexpected(*failure);
  }
  m_open.clear();

  Stage(UpdateStage::Unpacking);
  Transfer(m_plan.rebuilt + m_extraRebuilt, m_plan.rebuilt + m_extraRebuilt);
  if (auto placed = PutEverythingInPlace(); !placed) return tl::unexpected(placed.error());

  // Done: nothing of the update stays behind.
  RemoveFilesIn(m_staging.fd);
  m_staging = Fd();
  RemoveEmptyFolderAt(m_root.fd, std::string(kContentStagingFolder));
  return m_done;
}

}  // namespace

Result<ContentUpdated> UpdateByContent(UpdateContext& ctx, const Manifest* installed, const VersionContent& target,
                                       const ContentPlan& plan) {
  return ContentRun(ctx, installed, target, plan).Run();
}

}  // namespace kilnar
