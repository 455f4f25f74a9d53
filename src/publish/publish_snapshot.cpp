// The studio's side of the signed snapshot: writing it for the folder as it
// stands, and checking a folder against it.

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "content/delta.h"
#include "content/manifest.h"
#include "crypto/digest.h"
#include "crypto/signature.h"
#include "platform/clock.h"
#include "publish/publish.h"
#include "update/server_files.h"
#include "update/snapshot.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

const std::string kSnapshotName(kSnapshotFile);
const std::string kSnapshotSigName(kSnapshotSignatureFile);
const std::string kKeyChainName(kKeyChainFile);
const std::string kSignaturesName(kSnapshotSignaturesFile);

// Size, SHA-256 and pieces of a file, read one piece at a time. Nothing when
// it cannot be read.
std::optional<SnapshotFile> Measure(const fs::path& path, const std::string& name, bool pieces) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  SnapshotFile f;
  f.name = name;
  Hasher whole(Hasher::Kind::Sha256);
  std::string piece(static_cast<std::size_t>(kSnapshotPieceSize), '\0');
  for (;;) {
    in.read(piece.data(), kSnapshotPieceSize);
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    whole.Update(piece.data(), n);
    if (pieces) f.pieces.push_back(Sha256Hex(std::string_view(piece.data(), n)));
    f.size += static_cast<long long>(n);
    if (n < piece.size()) break;
  }
  if (in.bad()) return std::nullopt;
  f.sha256 = whole.FinalHex();
  return f;
}

// The bytes a 7z archive unpacks to: the sizes its headers give for its
// regular files. Nothing when it cannot be read whole, or an entry's size is
// not given: the snapshot then says nothing rather than something wrong.
std::optional<long long> UnpackedSize(const fs::path& path) {
  archive* a = archive_read_new();
  if (a == nullptr) return std::nullopt;
  archive_read_support_format_7zip(a);
  archive_read_support_filter_none(a);
  std::optional<long long> total;
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
    long long sum = 0;
    bool sound = true;
    archive_entry* entry = nullptr;
    int rc = ARCHIVE_OK;
    while (sound && (rc = archive_read_next_header(a, &entry)) != ARCHIVE_EOF) {
      sound = rc == ARCHIVE_OK || rc == ARCHIVE_WARN;
      if (!sound || archive_entry_filetype(entry) != AE_IFREG) continue;
      const la_int64_t size = archive_entry_size(entry);
      sound = archive_entry_size_is_set(entry) && size >= 0 && size <= LLONG_MAX - sum;
      if (sound) sum += size;
    }
    if (sound) total = sum;
  }
  archive_read_free(a);
  return total;
}

// What the snapshot must cover: the text files a launcher fetches, and the
// archives it may download, present or not.
struct Coverage {
  std::vector<std::string> texts;
  std::vector<std::string> archives;
  std::vector<std::string> manifests;  // every version's content manifest and delta list present
};

Coverage CoverageOf(const fs::path& channel) {
  Coverage c;
  for (std::string_view name : {kPatchListFile, kFreshListFile, kLauncherVersionFile})
    if (fs::exists(channel / name)) c.texts.emplace_back(name);
  std::set<std::string> seen;
  auto reach = [&](const std::string& version) {
    if (!IsUsableVersion(version)) return;
    const std::string name = PatchServerName(version);
    if (seen.insert(name).second) c.archives.push_back(name);
  };
  for (std::string_view file : {kPatchListFile, kFreshListFile}) {
    const std::string list = ReadAll(channel / file);
    // Every successor the launcher can look up from a version on a line of
    // the list, so that a mark (">" or a carriage return) reads as it does.
    for (const auto& line : Lines(list)) {
      if (line.empty() || line.front() == '*') continue;
      const std::string current = line.front() == '>' ? line.substr(1) : line;
      const VersionStep step = LookUpNextVersion(list, current);
      if (step.kind == VersionStep::Kind::Next) reach(step.version);
    }
  }
  const std::string launcher = ReadAll(channel / kLauncherVersionFile);
  if (IsUsableVersion(launcher)) {
    const std::string name = LauncherServerName(launcher);
    if (seen.insert(name).second) c.archives.push_back(name);
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(channel, ec)) {
    const std::string name = entry.path().filename().string();
    // The content form's texts: manifests and delta lists.
    const bool text = (name.size() > kManifestSuffix.size() && name.ends_with(kManifestSuffix)) ||
                      (name.size() > kDeltaListSuffix.size() && name.ends_with(kDeltaListSuffix));
    if (text && entry.is_regular_file(ec)) c.manifests.push_back(name);
  }
  std::sort(c.manifests.begin(), c.manifests.end());
  return c;
}

}  // namespace

std::optional<long long> ParseDuration(const std::string& text) {
  if (text.size() < 2 || text.size() > 12) return std::nullopt;
  long long unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::nullopt;
  }
  long long n = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  return n * unit;
}

PublishResult WriteSnapshot(const std::string& siteDir, const std::string& privateKeyPem,
                            const SnapshotOptions& options) {
  Published result;
  const fs::path channel = ChannelDir(siteDir);
  if (!fs::is_directory(channel)) return Fail(ErrorCode::Invalid, "no channel folder " + channel.string());
  Snapshot s;
  bool unpackedSizes = options.unpackedSizes;
  if (fs::exists(channel / kSnapshotName)) {
    const SnapshotParse previous = ParseSnapshot(ReadAll(channel / kSnapshotName));
    if (!previous.snapshot)
      return Fail(ErrorCode::NotInForm, kSnapshotName + " cannot be read (" + previous.error +
                                            "), so its serial is unknown; mend it or restore it from a backup");
    s.serial = previous.snapshot->serial;
    // Wrapped to 0, the serial would be lower than every launcher's: none
    // would ever take a snapshot of this site again.
    if (s.serial == std::numeric_limits<decltype(s.serial)>::max())
      return Fail(ErrorCode::Invalid, kSnapshotName + " has the highest serial there is (" + std::to_string(s.serial) +
                                          "), so no later snapshot can follow it; launchers that took it accept no other");
    s.mirrors = previous.snapshot->mirrors;
    for (const auto& f : previous.snapshot->files) unpackedSizes = unpackedSizes || f.unpacked >= 0;
  }
  ++s.serial;
  if (options.mirrors) s.mirrors = *options.mirrors;
  // The signing time: launchers that accept this snapshot believe no clock
  // earlier than it from then on, so a clock set back cannot revive it.
  const long long now = SystemWallClock().NowSeconds();
  s.signedAt = now;
  if (options.expiresIn) s.expires = now + *options.expiresIn;
  s.successorKey = options.successorKey;
  const Coverage c = CoverageOf(channel);
  for (const auto& name : c.texts) {
    const auto f = Measure(channel / name, name, false);
    if (!f) return Fail(ErrorCode::Disk, "cannot read " + name);
    s.files.push_back(*f);
  }
  for (const auto& name : c.archives) {
    if (!fs::is_regular_file(channel / name)) {
      result.warnings.push_back(name + " is reached by a list but missing: the snapshot leaves it out");
      continue;
    }
    auto f = Measure(channel / name, name, true);
    if (!f) return Fail(ErrorCode::Disk, "cannot read " + name);
    if (!unpackedSizes) {
    } else if (const auto unpacked = UnpackedSize(channel / name)) {
      f->unpacked = *unpacked;
    } else {
      result.warnings.push_back(name + " cannot be read as a 7z archive: the snapshot gives no unpacked size");
    }
    s.files.push_back(*f);
  }
  for (const auto& name : c.manifests) {
    const auto f = Measure(channel / name, name, false);
    if (!f) return Fail(ErrorCode::Disk, "cannot read " + name);
    s.files.push_back(*f);
  }
  const auto text = SerialiseSnapshot(s);
  if (!text) return Fail(ErrorCode::Invalid, "a file name the snapshot cannot carry");
  const auto signature = SignSnapshot(privateKeyPem, *text);
  if (!signature) return Fail(ErrorCode::Invalid, "the key cannot sign");
  // A handover stays in the chain for good, for launchers that miss this
  // snapshot; it goes first, so that no snapshot names a key the chain lacks.
  if (!s.successorKey.empty()) {
    const auto line = HandoverLine(privateKeyPem, s.successorKey);
    if (!line || !WriteAtomically(channel / kKeyChainName, ReadAll(channel / kKeyChainName) + *line))
      return Fail(ErrorCode::Disk, "cannot write " + kKeyChainName);
    result.written.push_back(kKeyChainName);
  }
  // The text first, then its signature: a launcher in between refuses this
  // one pass and takes the pair at its next start.
  if (!WriteAtomically(channel / kSnapshotName, *text) ||
      !WriteAtomically(channel / kSnapshotSigName, *signature + "\n"))
    return Fail(ErrorCode::Disk, "cannot write " + kSnapshotName + (result.written.empty() ? "" : " (" + kKeyChainName + " was written)"));
  result.written.push_back(kSnapshotName + " (serial " + std::to_string(s.serial) + ")");
  result.written.push_back(kSnapshotSigName);
  // The other keys' signatures were over the snapshot this one replaced:
  // they hold for nothing now, and each key adds its own anew (sign --add).
  // Removed rather than rewritten with this key's signature, which the bare
  // ".sig" already carries.
  std::error_code ec;
  if (fs::remove(channel / kSignaturesName, ec)) result.written.push_back("removed " + kSignaturesName);
  if (ec) return Fail(ErrorCode::Disk, "cannot remove " + kSignaturesName + " of the previous snapshot (" + ec.message() + ")");
  return result;
}

std::vector<SiteProblem> CheckSnapshot(const std::string& siteDir, const std::string& publicKeyBase64) {
  std::vector<SiteProblem> problems;
  auto add = [&](const std::string& file, int line, const std::string& message) {
    problems.push_back({file, line, message});
  };
  const fs::path channel = ChannelDir(siteDir);
  std::optional<KeySet> set = ParseKeySetSpec(publicKeyBase64);
  if (fs::exists(channel / kKeyChainName)) {
    const std::string chain = ReadAll(channel / kKeyChainName);
    std::vector<std::string> lines = Lines(chain);
    for (const auto& [line, message] : ParseKeyChain(chain).problems)
      if (line < 1 || line > static_cast<int>(lines.size()) || !lines[line - 1].starts_with("keyset "))
        add(kKeyChainName, line, message);
    for (auto& p : CheckKeySetMoves(siteDir, set)) problems.push_back(std::move(p));
  }
  if (!fs::exists(channel / kSnapshotName)) {
    if (!publicKeyBase64.empty()) add(kSnapshotName, 0, "missing: launchers with a key do not update");
    return problems;
  }
  const std::string text = ReadAll(channel / kSnapshotName);
  const SnapshotParse parsed = ParseSnapshot(text);
  if (!parsed.snapshot) {
    add(kSnapshotName, parsed.line, parsed.error);
    return problems;
  }
  const Snapshot& s = *parsed.snapshot;
  std::vector<KeySignature> signatures;
  if (fs::exists(channel / kSignaturesName)) {
    const SignaturesParse p = ParseSignatures(ReadAll(channel / kSignaturesName));
    if (p.signatures)
      signatures = *p.signatures;
    else
      add(kSignaturesName, p.line, p.error + ": launchers with a key set refuse the snapshot");
  }
  if (set && set->keys.size() == 1 && set->threshold == 1 && signatures.empty()) {
    if (!fs::exists(channel / kSnapshotSigName))
      add(kSnapshotSigName, 0, "missing signature");
    else if (!SnapshotSignatureHolds(publicKeyBase64, text, ReadAll(channel / kSnapshotSigName)))
      add(kSnapshotSigName, 0, "bad signature: the snapshot was changed, or signed by another key");
  } else if (set) {
    const std::size_t signers = KeysThatSigned(*set, text, ReadAll(channel / kSnapshotSigName), signatures).size();
    if (signers < static_cast<std::size_t>(set->threshold))
      add(kSnapshotName, 0,
          std::to_string(signers) + " valid signature(s) by distinct keys of the set, " +
              std::to_string(set->threshold) + " needed: add the others (kilnar-publish sign --add)");
  }
  const long long clockNow = SystemWallClock().NowSeconds();
  if (s.signedAt && *s.signedAt > clockNow + kSigningTimeLeadSeconds)
    add(kSnapshotName, 0,
        "signed in the future (" + std::to_string(*s.signedAt) + ", now " + std::to_string(clockNow) +
            "): was the signing machine's clock wrong? Launchers hold their clock floor back to their own time");
  if (s.expires && clockNow >= *s.expires)
    add(kSnapshotName, 0, "expired: launchers with a key do not update; re-sign it (kilnar-publish sign)");
  for (const auto& f : s.files) {
    if (!fs::is_regular_file(channel / f.name)) {
      add(kSnapshotName, f.line, f.name + " is listed but missing");
      continue;
    }
    const auto now = Measure(channel / f.name, f.name, !f.pieces.empty());
    if (!now) {
      add(kSnapshotName, f.line, f.name + " cannot be read");
    } else if (now->size != f.size) {
      add(kSnapshotName, f.line,
          f.name + " has " + std::to_string(now->size) + " bytes, the snapshot says " + std::to_string(f.size));
    } else if (now->sha256 != f.sha256) {
      add(kSnapshotName, f.line, f.name + " has another SHA-256 than the snapshot says");
    } else if (now->pieces != f.pieces) {
      add(kSnapshotName, f.line, f.name + ": a piece's SHA-256 differs from the snapshot");
    }
  }
  const Coverage c = CoverageOf(channel);
  for (const auto& name : c.texts)
    if (s.Find(name) == nullptr) add(name, 0, "not in the snapshot: launchers with a key refuse it");
  for (const auto& name : c.archives)
    if (fs::exists(channel / name) && s.Find(name) == nullptr)
      add(name, 0, "not in the snapshot: launchers with a key refuse it");
  for (const auto& name : c.manifests)
    if (s.Find(name) == nullptr) add(name, 0, "not in the snapshot: launchers with a key cannot verify or repair by it");
  return problems;
}

}  // namespace kilnar
