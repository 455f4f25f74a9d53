// Repairing a game folder from the content form (content/repair.h).
//
// The staging folder ".kilnar-repair" holds, between runs:
//   <sha256>           a fetched chunk, as stored on the server, that unpacked
//                      to bytes with that very hash (renamed there only then)
//   <sha256>.zst       a chunk still arriving, with the download's resume
//                      marker beside it (<sha256>.len, <sha256>.validator)
//   <index>.tmp        a file being rebuilt; never trusted by a later run
// A kill leaves at most these; the game's own files change only by rename.

#include "content/repair.h"

#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "content/chunk_codec.h"
#include "content/staging.h"
#include "crypto/digest.h"
#include "platform/file_io.h"
#include "platform/folder_tree.h"
#include "platform/trace.h"
#include "platform/update_lock.h"
#include "update/download.h"
#include "update/download_sources.h"
#include "update/entry_writer.h"
#include "update/server_files.h"
#include "update/version_files.h"
#include "update/status_texts.h"
#include "platform/codepage.h"

namespace kilnar {
namespace {

// How often one chunk is fetched when what arrives is not that chunk, before
// the repair gives up on it (each fetch has the download's own retries).
constexpr int kChunkFetchAttempts = 3;

// Where an intact copy of a chunk stands in the folder.
struct Place {
  std::size_t file = 0;
  long long offset = 0;
};

// What a report's damage needs, shared by the plan and the repair.
struct Work {
  std::vector<std::size_t> files;                  // to put back, in manifest order
  std::set<std::size_t> modeOnly;                  // of those: intact but for the execute bit
  std::map<std::string, Place> local;              // intact chunks, by hash
  std::vector<const ManifestChunk*> fetch;         // distinct, in the order first needed
};

bool Intact(const VerifyReport& report, std::size_t file, std::size_t chunk) {
  return file < report.intact.size() && chunk < report.intact[file].size() && report.intact[file][chunk];
}

Work WorkOf(const Manifest& manifest, const VerifyReport& report) {
  Work work;
  std::vector<bool> rebuild(manifest.files.size(), false);
  for (const Damage& d : report.damage) {
    if (d.file >= manifest.files.size()) continue;
    // A file the game rewrites is put back only when it is not there as a
    // file; its contents are the game's business.
    if (manifest.files[d.file].rewritten && d.kind != DamageKind::Missing && d.kind != DamageKind::NotAFile) continue;
    // Every byte holds: the bit is set again, nothing is copied or fetched.
    // (The check tells a wrong mode only of a file with no other damage.)
    if (d.kind == DamageKind::WrongMode) {
      work.modeOnly.insert(d.file);
    } else {
      rebuild[d.file] = true;
    }
  }
  for (std::size_t f : work.modeOnly) rebuild[f] = true;
  for (std::size_t f = 0; f < manifest.files.size(); ++f) {
    const ManifestFile& file = manifest.files[f];
    if (file.rewritten) continue;  // never read, so never a source
    long long offset = 0;
    for (std::size_t c = 0; c < file.chunks.size(); ++c) {
      if (Intact(report, f, c)) work.local.emplace(file.chunks[c].sha256, Place{f, offset});
      offset += file.chunks[c].length;
    }
  }
  std::set<std::string> planned;
  for (std::size_t f = 0; f < manifest.files.size(); ++f) {
    if (!rebuild[f]) continue;
    work.files.push_back(f);
    if (work.modeOnly.count(f)) continue;
    for (const ManifestChunk& chunk : manifest.files[f].chunks)
      if (!work.local.count(chunk.sha256) && planned.insert(chunk.sha256).second) work.fetch.push_back(&chunk);
  }
  return work;
}

// Passes the chunk downloads' transfers on as the repair's: bytes over the
// whole plan rather than over one chunk. Stops when the caller's reporter does.
class PlanTransfers final : public SilentUpdateReporter {
 public:
  PlanTransfers(UpdateReporter* outer, long long total) : m_outer(outer), m_total(total) { FollowStopOf(outer); }
  // The plan's bytes before this chunk; -1: a chunk fetched while the files
  // are rebuilt (the folder changed since the check), not shown on the bar,
  // which then counts the rebuild.
  void StartChunk(long long before) { m_before = before; }
  void OnTransfer(const TransferEvent& t) override {
    if (m_outer != nullptr && m_before >= 0) m_outer->OnTransfer({m_before + (t.done > 0 ? t.done : 0), m_total, -1});
  }
 private:
  UpdateReporter* m_outer;
  long long m_total;
  long long m_before = 0;
};

class Repair {
 public:
  Repair(UpdateContext& ctx, const Manifest& manifest, const VerifyReport& report, const RepairPlan& plan)
      : m_ctx(ctx), m_manifest(manifest), m_report(report), m_plan(plan), m_work(WorkOf(manifest, report)),
        m_transfers(ctx.reporter, plan.bytes) {}

  Result<Repaired> Run();

 private:
  bool Stopped() const { return m_transfers.StopRequested(); }
  void Stage(UpdateStage stage) {
    if (m_ctx.reporter != nullptr) m_ctx.reporter->OnStage(StageEvent{stage, m_manifest.version, {}});
  }
  void Transfer(long long done, long long total) {
    if (m_ctx.reporter != nullptr) m_ctx.reporter->OnTransfer({done, total, -1});
  }
  Result<void> OpenStaging();
  std::vector<std::string> Sources(const ManifestChunk& chunk) const;
  Result<void> Fetch(const ManifestChunk& chunk);
  std::optional<std::string> FetchedChunk(const ManifestChunk& chunk);
  // How far a rebuild takes the check's word. InPlace: a chunk the check
  // found intact where it belongs in the file itself is copied without a hash
  // of its own (the whole file's SHA-256 catches any change since the check).
  // Nothing: that chunk is hashed on its own too, as every other source is.
  enum class Trust { InPlace, Nothing };
  // Where a chunk's bytes are held while the file is built: two of them,
  // so that one chunk is hashed while the next is read.
  struct Slot {
    std::string read;      // read from the folder; one buffer for every chunk
    std::string unpacked;  // a staged chunk, unpacked
  };
  Result<std::string_view> ChunkBytes(Slot& slot, int own, std::size_t file, std::size_t index, long long offset,
                                      Trust trust, bool& trusted);
  Result<bool> Build(std::size_t file, Trust trust);
  Result<void> Rebuild(std::size_t file);
  Result<void> SetMode(std::size_t file);
  Result<void> PutInPlace(std::size_t file, const std::string& staged);

  UpdateContext& m_ctx;
  const Manifest& m_manifest;
  const VerifyReport& m_report;
  const RepairPlan& m_plan;
  Work m_work;
  PlanTransfers m_transfers;
  Fd m_root, m_staging;
  std::string m_stagingPath;
  Repaired m_done;
  long long m_rebuiltBytes = 0;
  Slot m_slots[2];
};

Result<void> Repair::OpenStaging() {
  auto staging = OpenStagingFolder(m_ctx.gameDir, kRepairFolder);
  if (!staging) return tl::unexpected(staging.error());
  m_root = std::move(staging->root);
  m_staging = std::move(staging->folder);
  m_stagingPath = std::move(staging->path);
  return {};
}

std::vector<std::string> Repair::Sources(const ManifestChunk& chunk) const {
  return ChannelFileSources(m_ctx, ChunkServerName(chunk.sha256));
}

// A chunk fetched by an earlier run or this one, checked again.
std::optional<std::string> Repair::FetchedChunk(const ManifestChunk& chunk) {
  Fd fd = OpenRegularFileAt(m_staging.fd, chunk.sha256);
  if (fd.fd < 0) return std::nullopt;
  auto bytes = ChunkFromPacked(fd.fd, chunk);
  if (!bytes) RemoveFileAt(m_staging.fd, chunk.sha256);  // not that chunk: never used
  return bytes;
}

Result<void> Repair::Fetch(const ManifestChunk& chunk) {
  if (Stopped()) return Fail(ErrorCode::Stopped, "stopped");
  if (FetchedChunk(chunk)) return {};  // verified by an earlier run
  const std::string arriving = chunk.sha256 + ".zst";
  const std::string destination = m_stagingPath + "/" + arriving;
  DownloadSources sources{Sources(chunk), chunk.packed, {}};
  DownloadOptions options;
  options.maxBytesPerSecond = m_ctx.maxBytesPerSecond;
  // The rebuilt files are staged beside the chunks before they replace
  // the damaged ones.
  options.spaceBesides = m_plan.rebuilt;
  std::string last;
  for (int attempt = 0; attempt < kChunkFetchAttempts; ++attempt) {
    const DownloadOutcome got = DownloadFile(sources, destination, m_transfers, options);
    if (!got.Ok()) {
      if (Stopped() || got.Is(ErrorCode::Stopped)) return Fail(ErrorCode::Stopped, "stopped");
      const Error e = *got.error;
      return Fail(e.code, "chunk " + chunk.sha256 + ": " + e.message);
    }
    Fd fd = OpenRegularFileAt(m_staging.fd, arriving);
    if (fd.fd >= 0 && ChunkFromPacked(fd.fd, chunk)) {
      // Kept under its name only once checked: a later run trusts no
      // other file here (and checks this one again before use).
      if (!RenameAt(m_staging.fd, arriving, m_staging.fd, chunk.sha256))
        return Fail(DiskCode(errno), "cannot keep chunk " + chunk.sha256 + ": " + std::strerror(errno));
      ++m_done.chunksFetched;
      m_done.bytesFetched += got.size;
      return {};
    }
    // Served with other bytes: that source counts as failed, the bytes go.
    last = (got.source.empty() ? std::string("a source") : got.source) +
           " served bytes that are not the chunk " + chunk.sha256;
    Trace("repair: %s", last.c_str());
    if (!got.source.empty()) SourceFailed(got.source);
    RemoveFileAt(m_staging.fd, arriving);
    RemoveResumeMarker(destination);
  }
  return Fail(ErrorCode::Digest, last + " (" + std::to_string(kChunkFetchAttempts) + " times); nothing was used");
}

// The bytes of chunk `index` of `file`, which starts at `offset` there
// (`own`: that file open for reading, or -1): from the file itself where the
// check found it intact, else from another intact copy in the folder, else
// from the staging folder, else fetched now. Every source but the first under
// Trust::InPlace is hashed on its own before use: the folder may have changed
// since the check. `trusted` is set when a chunk was taken on the check's word.
// The view, into `slot`, holds until the next call with that slot.
Result<std::string_view> Repair::ChunkBytes(Slot& slot, int own, std::size_t file, std::size_t index, long long offset,
                                            Trust trust, bool& trusted) {
  const ManifestChunk& chunk = m_manifest.files[file].chunks[index];
  const auto length = static_cast<std::size_t>(chunk.length);
  if (slot.read.size() < length) slot.read.resize(length);
  const std::string_view read(slot.read.data(), length);
  if (own >= 0 && Intact(m_report, file, index) && ReadInto(own, slot.read.data(), chunk.length, offset)) {
    if (trust == Trust::InPlace) {
      trusted = true;
      return read;
    }
    if (Sha256Hex(read) == chunk.sha256) return read;
    Trace("repair: %s changed since the check; its chunk at %lld is taken elsewhere",
          m_manifest.files[file].path.c_str(), offset);
  }
  if (auto it = m_work.local.find(chunk.sha256);
      it != m_work.local.end() && !(it->second.file == file && it->second.offset == offset)) {
    const Place& place = it->second;
    std::vector<std::string> parts;
    Fd fd = SplitPath(m_manifest.files[place.file].path, parts) ? OpenInFolder(m_root.fd, parts) : Fd();
    if (fd.fd >= 0 && ReadInto(fd.fd, slot.read.data(), chunk.length, place.offset) &&
        Sha256Hex(read) == chunk.sha256)
      return read;
    Trace("repair: %s changed since the check; its chunk is fetched instead",
          m_manifest.files[place.file].path.c_str());
  }
  if (auto bytes = FetchedChunk(chunk)) {
    slot.unpacked = std::move(*bytes);
    return std::string_view(slot.unpacked);
  }
  m_transfers.StartChunk(-1);
  if (auto fetched = Fetch(chunk); !fetched) return tl::unexpected(fetched.error());
  if (auto bytes = FetchedChunk(chunk)) {
    slot.unpacked = std::move(*bytes);
    return std::string_view(slot.unpacked);
  }
  return Fail(ErrorCode::Disk, "the fetched chunk " + chunk.sha256 + " went from the staging folder");
}

// One rebuild of `file` in staging, put in place when its SHA-256 is the
// manifest's. False (nothing put in place): a chunk taken on the check's word
// was not what the check saw, so the file changed since; the caller builds it
// again trusting nothing.
Result<bool> Repair::Build(std::size_t index, Trust trust) {
  const ManifestFile& file = m_manifest.files[index];
  const std::string staged = std::to_string(index) + ".tmp";
  RemoveFileAt(m_staging.fd, staged);  // an earlier run's, never trusted
  // As the update's unpack makes a file: 0666, with the execute bits for an
  // executable, under the umask.
  Fd out = CreateFileAt(m_staging.fd, staged, file.executable ? 0777 : 0666);
  if (out.fd < 0) return Fail(DiskCode(errno), "cannot create the new " + file.path + ": " + std::strerror(errno));
  auto fail = [&](Error e) -> Result<bool> {
    out = Fd();
    RemoveFileAt(m_staging.fd, staged);
    return tl::unexpected(std::move(e));
  };
  // The file as it stands, opened once for all of its chunks (never through
  // a link); a file that cannot be opened gives none.
  std::vector<std::string> parts;
  Fd own = SplitPath(file.path, parts) ? OpenInFolder(m_root.fd, parts) : Fd();
  const long long before = m_rebuiltBytes;
  bool trusted = false;
  Hasher whole(Hasher::Kind::Sha256);
  // The whole file's hash runs beside the copy: chunk c is hashed while it
  // is written and chunk c+1 is read into the other slot. A slot is read
  // into only once the hash of the chunk it held has ended.
  std::future<void> hashing;
  const auto hashed = [&hashing] {
    if (hashing.valid()) hashing.get();
  };
  long long offset = 0;
  for (std::size_t c = 0; c < file.chunks.size(); ++c) {
    if (Stopped()) return fail({ErrorCode::Stopped, "stopped"});
    auto bytes = ChunkBytes(m_slots[c % 2], own.fd, index, c, offset, trust, trusted);
    if (!bytes) return fail(bytes.error());
    hashed();
    const std::string_view view = *bytes;
    // Where no thread can be had, the hash runs at the next wait instead.
    hashing = std::async(std::launch::async | std::launch::deferred,
                         [&whole, view] { whole.Update(view.data(), view.size()); });
    for (long long written = 0; written < static_cast<long long>(bytes->size());) {
      const long long n = WriteAt(out.fd, bytes->data() + written, bytes->size() - written, offset + written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail({DiskCode(errno), "cannot write the new " + file.path + ": " + std::strerror(errno)});
      }
      written += n;
    }
    offset += file.chunks[c].length;
    m_rebuiltBytes += file.chunks[c].length;
    Transfer(m_rebuiltBytes, m_plan.rebuilt);
  }
  hashed();
  own = Fd();
  if (whole.FinalHex() != file.sha256) {
    if (trusted) {
      out = Fd();
      RemoveFileAt(m_staging.fd, staged);
      m_rebuiltBytes = before;  // counted again by the next build
      return false;
    }
    return fail({ErrorCode::Digest, "the rebuilt " + file.path + " differs from the manifest's SHA-256"});
  }
  // No fsync, as the update's unpack: after a kill the rename below has
  // either happened or not, and the file is whole, old or new, either way.
  if (!CloseChecked(out))
    return fail({DiskCode(errno), "cannot write the new " + file.path + ": " + std::strerror(errno)});
  if (auto placed = PutInPlace(index, staged); !placed) {
    RemoveFileAt(m_staging.fd, staged);
    return tl::unexpected(placed.error());
  }
  return true;
}

Result<void> Repair::Rebuild(std::size_t index) {
  auto built = Build(index, Trust::InPlace);
  if (!built) return tl::unexpected(built.error());
  if (*built) return {};
  Trace("repair: %s changed since the check; built again with each chunk checked on its own",
        m_manifest.files[index].path.c_str());
  built = Build(index, Trust::Nothing);
  if (!built) return tl::unexpected(built.error());
  return {};
}

Result<void> Repair::PutInPlace(std::size_t index, const std::string& staged) {
  if (auto placed = kilnar::PutInPlace(m_root.fd, m_staging.fd, staged, m_manifest.files[index].path); !placed)
    return placed;
  ++m_done.files;
  return {};
}

// A file whose bytes are all intact, given the execute bits the manifest
// says: for each of owner, group and others that may read it, or none.
Result<void> Repair::SetMode(std::size_t index) {
  const ManifestFile& file = m_manifest.files[index];
  std::vector<std::string> parts;
  if (!SplitPath(file.path, parts)) return Fail(ErrorCode::Invalid, "not a path: " + file.path);
  Fd fd = OpenInFolder(m_root.fd, parts);
  FileLook look;
  if (fd.fd < 0 || !LookAtOpen(fd.fd, look))
    return Fail(ErrorCode::Invalid, file.path + " is no longer the file that was checked: check again");
  const unsigned mode = file.executable ? look.mode | ((look.mode & 0444u) >> 2) : look.mode & ~0111u;
  if (!SetFileMode(fd.fd, mode))
    return Fail(DiskCode(errno), "cannot set the mode of " + file.path + ": " + std::strerror(errno));
  ++m_done.files;
  return {};
}

Result<Repaired> Repair::Run() {
  if (m_ctx.updateKey.empty())
    return Fail(ErrorCode::Refused, "repair needs an update key: without one nothing vouches for the manifest");
  if (!m_ctx.snapshot || m_ctx.snapshot->Find(ManifestServerName(m_manifest.version)) == nullptr)
    return Fail(ErrorCode::Refused, "repair needs a signed manifest: the snapshot does not vouch for " +
                                        ManifestServerName(m_manifest.version));
  if (m_work.files.empty()) return m_done;

  const UpdateLock lock = HoldUpdateLock(m_ctx.gameDir, [this] { return Stopped(); });
  const Fd held(lock.fd);
  switch (lock.state) {
    case UpdateLock::State::Held: break;
    case UpdateLock::State::Stopped: return Fail(ErrorCode::Stopped, "stopped");
    case UpdateLock::State::ReadOnly: return Fail(ErrorCode::NotWritable, lock.why);
    case UpdateLock::State::Refused: return Fail(ErrorCode::Refused, lock.why);
  }
  // The check and the repair hold the lock one after the other: an update in
  // between would have the repair put the old version's bytes into the new
  // version's folder. Such a check is stale; nothing is fetched by it.
  if (const std::string installed = ReadGameVersion(m_ctx.gameDir); installed != m_manifest.version)
    return Fail(ErrorCode::Refused, "the game is at version " + installed + " now, not " + m_manifest.version +
                                        " as when it was checked: check it again");
  if (auto opened = OpenStaging(); !opened) return tl::unexpected(opened.error());

  // Every chunk first: a fetch that fails leaves every game file as it was.
  Stage(UpdateStage::Downloading);
  Transfer(0, m_plan.bytes);
  // Over the plan's bytes: a chunk a killed run kept counts as done.
  long long planned = 0;
  for (const ManifestChunk* chunk : m_work.fetch) {
    m_transfers.StartChunk(planned);
    if (auto fetched = Fetch(*chunk); !fetched) return tl::unexpected(fetched.error());
    planned += chunk->packed;
    Transfer(planned, m_plan.bytes);
  }

  Stage(UpdateStage::Unpacking);
  Transfer(0, m_plan.rebuilt);
  // A file that cannot be put back (a folder in its place) does not keep the
  // others from being repaired; the first such failure is the answer.
  std::optional<Error> first;
  std::size_t failed = 0;
  for (std::size_t index : m_work.files) {
    auto rebuilt = m_work.modeOnly.count(index) ? SetMode(index) : Rebuild(index);
    if (rebuilt) continue;
    const ErrorCode code = rebuilt.error().code;
    if (code == ErrorCode::Stopped || code == ErrorCode::NoSpace || code == ErrorCode::NotWritable ||
        code == ErrorCode::Unreachable)
      return tl::unexpected(rebuilt.error());
    Trace("repair: %s", rebuilt.error().message.c_str());
    if (!first) first = rebuilt.error();
    ++failed;
  }
  if (first) {
    if (failed > 1) first->message += " (and " + std::to_string(failed - 1) + " more files not repaired)";
    return tl::unexpected(*first);
  }
  // Done: nothing of the repair stays behind.
  RemoveFilesIn(m_staging.fd);
  m_staging = Fd();
  RemoveEmptyFolderAt(m_root.fd, std::string(kRepairFolder));
  return m_done;
}

}  // namespace

RepairPlan PlanRepair(const Manifest& manifest, const VerifyReport& report) {
  const Work work = WorkOf(manifest, report);
  RepairPlan plan;
  plan.files = work.files;
  plan.chunks = work.fetch.size();
  for (const ManifestChunk* chunk : work.fetch) plan.bytes += chunk->packed;
  for (std::size_t f : work.files)
    if (!work.modeOnly.count(f)) plan.rebuilt += manifest.files[f].size;
  return plan;
}

Result<Repaired> RepairFolder(UpdateContext& ctx, const Manifest& manifest, const VerifyReport& report,
                              const RepairPlan& plan) {
  if (ctx.reporter != nullptr) ctx.reporter->SetStatus(std::string(Tr(texts::kRepairingFiles)));
  auto done = Repair(ctx, manifest, report, plan).Run();
  if (ctx.reporter != nullptr) {
    const std::string version = FromLegacy(manifest.version);
    const std::string text = done ? texts::RepairResult(version) : texts::RepairFailureText(done.error().code, version);
    if (!text.empty()) ctx.reporter->SetStatus(text);
  }
  return done;
}

}  // namespace kilnar
