#include "update/snapshot_check.h"

#include <algorithm>
#include <climits>

#include "crypto/digest.h"
#include "crypto/signature.h"
#include "net/http_client.h"
#include "net/retry_policy.h"
#include "platform/trace.h"
#include "update/key_set_check.h"
#include "update/metadata_caps.h"
#include "update/server_files.h"
#include "update/status_texts.h"
#include "update/timestamp_check.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

constexpr int kSnapshotFetchTries = 10;


bool ParseSerial(std::string_view s, unsigned long long& out) {
  if (s.empty() || s.size() > 20) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const unsigned long long next = out * 10 + static_cast<unsigned long long>(c - '0');
    if (next / 10 != out) return false;
    out = next;
  }
  return true;
}

}  // namespace

std::string TrustStoreKey(const std::string& updateKey) { return Sha256Hex(updateKey); }
std::string FloorStoreKey(const std::string& updateKey) { return TrustStoreKey(updateKey) + ".floor"; }
std::string SetStoreKey(const std::string& updateKey) { return TrustStoreKey(updateKey) + ".set"; }
std::string TimestampStoreKey(const std::string& updateKey) { return TrustStoreKey(updateKey) + ".timestamp"; }

namespace {

KeySet DeploymentSet(const std::string& updateKey, const std::string& timestampKey) {
  KeySet set = ParseKeySetSpec(updateKey).value_or(KeySet(updateKey));
  set.timestampKey = timestampKey;
  return set;
}

std::optional<std::string> StoredText(SettingsStore* store, const std::string& name) {
  const auto stored = store->ReadStored(kTrustSection, name);
  if (!stored) return std::nullopt;
  const auto* text = std::get_if<std::string>(&*stored);
  if (text == nullptr) return std::string("\x01");  // not a text: unusable
  return *text;
}

// A stored count (a serial, a time); nothing when missing or unusable.
std::optional<unsigned long long> StoredCount(SettingsStore* store, const std::string& name, const char* what) {
  const auto text = StoredText(store, name);
  if (!text) return std::nullopt;
  unsigned long long value = 0;
  if (ParseSerial(*text, value)) return value;
  Trace("update: the stored %s is unusable", what);
  return std::nullopt;
}

}  // namespace

namespace {

// The floor stored under `name`, 0 when none is usable.
long long StoredFloor(SettingsStore* store, const std::string& name) {
  const auto floor = StoredCount(store, name, "clock floor");
  return floor && *floor <= static_cast<unsigned long long>(LLONG_MAX) ? static_cast<long long>(*floor) : 0;
}

// "SPEC TIMESTAMP_KEY SERIAL TIMESTAMP_SERIAL": the set a rotation moved to
// and the serials accepted under it, in one value.
std::optional<SnapshotTrust> ParseMovedTrust(const std::string& text) {
  std::vector<std::string> fields;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t space = text.find(' ', at);
    if (space == std::string::npos) space = text.size();
    fields.push_back(text.substr(at, space - at));
    at = space + 1;
  }
  if (fields.size() != 4) return std::nullopt;
  SnapshotTrust trust;
  auto keys = ParseKeySetSpec(fields[0]);
  if (!keys) return std::nullopt;
  keys->timestampKey = fields[1] == "-" ? std::string() : fields[1];
  if (!keys->Valid() || !ParseSerial(fields[2], trust.serial) || !ParseSerial(fields[3], trust.timestampSerial))
    return std::nullopt;
  trust.keys = *keys;
  return trust;
}

}  // namespace

SnapshotTrust LoadSnapshotTrust(SettingsStore* store, const std::string& updateKey, const std::string& timestampKey) {
  const KeySet deployed = DeploymentSet(updateKey, timestampKey);
  SnapshotTrust trust{deployed, 0};
  if (store == nullptr) return trust;
  // A floor that cannot be read is none: expiry is then judged by the clock
  // alone, as before any floor was kept, until the next accepted snapshot.
  trust.floor = StoredFloor(store, FloorStoreKey(updateKey));
  // A set a rotation moved to, with its own serials: it wins over H, which
  // keeps what the deployment's keys accepted.
  if (const auto set = StoredText(store, SetStoreKey(updateKey)); set && !set->empty()) {
    if (auto moved = ParseMovedTrust(*set)) {
      moved->floor = trust.floor;
      return *moved;
    }
    Trace("update: the stored key set is unusable; trusting the deployment's");
  }
  const auto stored = StoredText(store, TrustStoreKey(updateKey));
  if (!stored) {
    // A deployment that names a set where it named one of its keys before
    // goes on from what that key accepted: the studio's serials and signing
    // times run on across the change.
    if (deployed.keys.size() > 1)
      for (const std::string& key : deployed.keys) {
        const SnapshotTrust before = LoadSnapshotTrust(store, key, timestampKey);
        trust.serial = std::max(trust.serial, before.serial);
        trust.timestampSerial = std::max(trust.timestampSerial, before.timestampSerial);
        trust.floor = std::max(trust.floor, before.floor);
      }
    return trust;
  }
  const std::string& text = *stored;
  const std::size_t space = text.find(' ');
  unsigned long long serial = 0;
  const std::string successor = space == std::string::npos ? std::string() : text.substr(space + 1);
  if (!ParseSerial(std::string_view(text).substr(0, space), serial) ||
      (space != std::string::npos && !IsPublicKey(successor))) {
    Trace("update: the stored snapshot serial is unusable; starting from the deployment key");
    return trust;
  }
  trust.serial = serial;
  if (!successor.empty()) trust.keys = KeySet({successor}, 1, timestampKey);
  if (const auto ts = StoredCount(store, TimestampStoreKey(updateKey), "timestamp serial")) trust.timestampSerial = *ts;
  return trust;
}

StoreResult SaveSnapshotTrust(SettingsStore* store, const std::string& updateKey, const std::string& timestampKey,
                              const SnapshotTrust& trust) {
  if (store == nullptr) return {false, "no store"};
  const KeySet deployed = DeploymentSet(updateKey, timestampKey);
  const bool successorForm = trust.keys.keys.size() == 1 && trust.keys.threshold == 1 &&
                             trust.keys.timestampKey == deployed.timestampKey;
  auto writeFloor = [&]() -> StoreResult {
    if (trust.floor <= 0) return {true, {}};
    return store->WriteSettingText(std::to_string(trust.floor), kTrustSection, FloorStoreKey(updateKey));
  };
  if (!successorForm && trust.keys != deployed) {
    // Moved: the set and its serials in one write, so that no crash leaves
    // the new set with serials of the old (which a stolen old key may have
    // pushed to the top, locking the player out for good). H stays as the
    // deployment's keys left it.
    const std::string moved = KeySetSpec(trust.keys) + " " +
                              (trust.keys.timestampKey.empty() ? std::string("-") : trust.keys.timestampKey) + " " +
                              std::to_string(trust.serial) + " " + std::to_string(trust.timestampSerial);
    StoreResult saved = store->WriteSettingText(moved, kTrustSection, SetStoreKey(updateKey));
    if (!saved.ok) return saved;
    return writeFloor();
  }
  std::string value = std::to_string(trust.serial);
  if (successorForm && trust.keys.keys != deployed.keys) value += " " + trust.keys.keys[0];
  StoreResult saved = store->WriteSettingText(value, kTrustSection, TrustStoreKey(updateKey));
  if (!saved.ok) return saved;
  saved = writeFloor();
  if (!saved.ok) return saved;
  if (trust.timestampSerial > 0 || StoredText(store, TimestampStoreKey(updateKey))) {
    saved = store->WriteSettingText(std::to_string(trust.timestampSerial), kTrustSection, TimestampStoreKey(updateKey));
    if (!saved.ok) return saved;
  }
  // A moved set given up (a move back to the deployment's) is cleared last:
  // until then it wins, with serials of its own.
  if (const auto storedSet = StoredText(store, SetStoreKey(updateKey)); storedSet && !storedSet->empty())
    saved = store->WriteSettingText("", kTrustSection, SetStoreKey(updateKey));
  return saved;
}

SnapshotStep EstablishSnapshot(UpdateContext& ctx) {
  UpdateReporter& r = *ctx.reporter;
  const StopCheck stop = [&r] { return r.StopRequested(); };
  const std::string versionUrl = ServerFileUrls(ctx.webServer).launcherVersionUrl;
  const std::string url =
      versionUrl.substr(0, versionUrl.size() - kLauncherVersionFile.size()) + std::string(kSnapshotFile);

  // What is trusted, before anything is fetched: the timestamp's step may
  // move it (a newer timestamp serial, a raised floor, a rotated set).
  const SnapshotTrust stored = LoadSnapshotTrust(ctx.store, ctx.updateKey, ctx.timestampKey);
  SnapshotTrust trust = stored;
  // With a timestamp key, the timestamp first: it names the one snapshot to
  // take, by its size (which bounds the fetch) and SHA-256.
  std::optional<Timestamp> timestamp;
  std::size_t snapshotCap = MetadataBytes(MetadataFile::Snapshot);
  if (!trust.keys.timestampKey.empty()) {
    switch (EstablishTimestamp(ctx, trust, timestamp)) {
      case TimestampStep::Accepted: break;
      case TimestampStep::Refused: return SnapshotStep::Refused;
      case TimestampStep::Unreachable: return SnapshotStep::Unreachable;
      case TimestampStep::Stopped: return SnapshotStep::Stopped;
      case TimestampStep::PastCap: return SnapshotStep::PastCap;
    }
    if (timestamp->snapshotSize >= 0 && static_cast<unsigned long long>(timestamp->snapshotSize) < snapshotCap)
      snapshotCap = static_cast<std::size_t>(timestamp->snapshotSize);
  }

  // The snapshot, then its signature; a failure that may pass is tried
  // again, as the launcher version file is.
  TextFetch text, signature;
  RetryBackoff backoff;
  for (int i = 0; i < kSnapshotFetchTries && !r.StopRequested(); ++i) {
    if (i > 0) {
      const TextFetch& failed = text.kind == TextFetch::Kind::Text ? signature : text;
      const auto pause =
          ctx.startupRetries.NextPauseMs(backoff.NextPauseMs(failed.retryAfterMs), failed.retryAfterMs);
      if (!pause) break;  // the pass's wait is spent: unreachable
      PauseUnlessStopped(*pause, stop);
      if (r.StopRequested()) break;
    }
    // No fetch starts once the pass's wait for its start-up files is spent.
    if (!ctx.startupRetries.BeginTry()) break;
    text = FetchTextDetailed(url, snapshotCap + 2, stop);
    // Past its cap the fetch has ended already; its signature is not asked
    // for, and no retry would bring a shorter one.
    if (text.kind == TextFetch::Kind::Text && text.text.size() > snapshotCap) break;
    if (text.kind == TextFetch::Kind::Text && text.whole) {
      signature = TextFetch{};
      if (!ctx.startupRetries.BeginTry()) break;
      signature =
          FetchTextDetailed(url + std::string(kSignatureSuffix), MetadataFetchCapacity(MetadataFile::SnapshotSignature), stop);
      if (signature.kind != TextFetch::Kind::Unavailable &&
          !(signature.kind == TextFetch::Kind::Text && !signature.whole))
        break;
    } else if (text.kind != TextFetch::Kind::Unavailable && text.kind != TextFetch::Kind::Text) {
      break;
    }
    if (!r.StopRequested()) r.SetStatus(std::string(Tr(texts::kConnectionError)));
  }
  if (r.StopRequested()) return SnapshotStep::Stopped;
  auto refuse = [&](const std::string& why) {
    ctx.refusal = why;
    return SnapshotStep::Refused;
  };
  auto pastCap = [&](std::string_view name, MetadataFile file) {
    ctx.refusal = MetadataPastCapText(name, file);
    return SnapshotStep::PastCap;
  };
  if (text.kind == TextFetch::Kind::Text && text.text.size() > snapshotCap) {
    if (!timestamp) return pastCap(kSnapshotFile, MetadataFile::Snapshot);
    ctx.refusal = MetadataPastCapText(kSnapshotFile, snapshotCap);  // the size the timestamp signed
    return SnapshotStep::PastCap;
  }
  if (text.kind == TextFetch::Kind::Unavailable || (text.kind == TextFetch::Kind::Text && !text.whole))
    return SnapshotStep::Unreachable;
  if (text.kind == TextFetch::Kind::NotFound)
    return refuse("the server has no snapshot (" + std::string(kSnapshotFile) + ")");
  if (text.kind != TextFetch::Kind::Text)
    return refuse("the snapshot was refused: HTTP " + std::to_string(text.status));
  if (signature.kind == TextFetch::Kind::Unavailable || (signature.kind == TextFetch::Kind::Text && !signature.whole))
    return SnapshotStep::Unreachable;
  if (signature.kind != TextFetch::Kind::Text) return refuse("the snapshot has no signature");
  if (PastMetadataCap(MetadataFile::SnapshotSignature, signature.text.size()))
    return pastCap(kSnapshotSignatureFile, MetadataFile::SnapshotSignature);

  if (timestamp)
    if (auto why = TimestampRefusesSnapshot(*timestamp, text.text)) return refuse(*why);
  const long long now = ctx.clock->NowSeconds();
  // The other keys' signatures, handovers and key set moves, when the bare
  // signature does not do.
  auto judged = AcceptUnderKeySet(ctx, url.substr(0, url.size() - kSnapshotFile.size()), text.text, signature.text,
                                  trust, now);
  if (const auto* step = std::get_if<SnapshotStep>(&judged)) return *step;
  SnapshotAcceptance accepted = std::move(std::get<SnapshotAcceptance>(judged));
  if (accepted.verdict != SnapshotVerdict::Accepted) return refuse(accepted.reason);
  if (accepted.trust.keys != trust.keys)
    Trace("update: the snapshot names a successor key; only it is trusted from now on");
  // Remembered before anything is applied: what follows must match this
  // snapshot anyway, and an older one is never taken again. A launcher that
  // cannot remember it would take any older one at its next start, so it
  // applies none.
  if (accepted.trust.serial != stored.serial || accepted.trust.keys != stored.keys ||
      accepted.trust.floor != stored.floor || accepted.trust.timestampSerial != stored.timestampSerial) {
    const StoreResult saved = SaveSnapshotTrust(ctx.store, ctx.updateKey, ctx.timestampKey, accepted.trust);
    if (!saved.ok) {
      ctx.refusal = "cannot store the accepted snapshot's serial " + std::to_string(accepted.trust.serial) +
                    " and clock floor " + std::to_string(accepted.trust.floor) + " in the settings store (" +
                    saved.error + "): an older or expired snapshot could be taken later";
      return SnapshotStep::NotRemembered;
    }
  }
  Trace("update: snapshot %llu accepted", accepted.trust.serial);
  ctx.snapshot = std::move(accepted.snapshot);
  return SnapshotStep::Accepted;
}

std::optional<std::string> SnapshotRefusesText(const Snapshot& snapshot, std::string_view name, std::string_view text) {
  const SnapshotFile* entry = snapshot.Find(name);
  if (entry == nullptr) return std::string(name) + " is not in the snapshot";
  if (!SnapshotFileHolds(*entry, text))
    return std::string(name) + " differs from the snapshot (" + std::to_string(text.size()) + " bytes, signed " +
           std::to_string(entry->size) + ")";
  return std::nullopt;
}

}  // namespace kilnar
