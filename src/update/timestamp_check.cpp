/*
 * Fetches the timestamp and its signature from the folder of the launcher version file, retrying
 * passing failures within the startup retry budget, then maps what arrived to a TimestampStep.
 * Checks work on a copy of the trust; when the trusted key does not bear the signature out, the
 * key chain is fetched and the copy moved along it. Only an accepted timestamp writes the copy
 * back, with its serial and floor.
 */
#include "update/timestamp_check.h"

#include "net/http_client.h"
#include "net/retry_policy.h"
#include "platform/trace.h"
#include "update/key_rotation.h"
#include "update/metadata_caps.h"
#include "update/server_files.h"
#include "update/status_texts.h"
#include "update/version_files.h"

namespace kilnar {
namespace {

// Tries per pass; each fetch also spends a try of ctx.startupRetries, which may end the loop
// sooner.
constexpr int kTimestampFetchTries = 10;

// A fetch that never answered or stopped partway may succeed on another try, unlike a refusal or a
// not-found.
bool CutShort(const TextFetch& f) {
  return f.kind == TextFetch::Kind::Unavailable || (f.kind == TextFetch::Kind::Text && !f.whole);
}

}  // namespace

TimestampStep EstablishTimestamp(UpdateContext& ctx, SnapshotTrust& trust, std::optional<Timestamp>& timestamp) {
  UpdateReporter& r = *ctx.reporter;
  const StopCheck stop = [&r] { return r.StopRequested(); };
  const std::string versionUrl = ServerFileUrls(ctx.webServer).launcherVersionUrl;
  // The version file's name is cut from the end of its URL and the timestamp's name put in its
  // place.
  const std::string base = versionUrl.substr(0, versionUrl.size() - kLauncherVersionFile.size());
  const std::string url = base + std::string(kTimestampFile);

  // The timestamp, then its signature; a failure that may pass is tried
  // again, as the snapshot is.
  TextFetch text, signature;
  RetryBackoff backoff;
  for (int i = 0; i < kTimestampFetchTries && !r.StopRequested(); ++i) {
    if (i > 0) {
      // The pause is computed from the signature's retryAfterMs when the text came as text, else
      // from the text's.
      const TextFetch& failed = text.kind == TextFetch::Kind::Text ? signature : text;
      const auto pause =
          ctx.startupRetries.NextPauseMs(backoff.NextPauseMs(failed.retryAfterMs), failed.retryAfterMs);
      if (!pause) break;  // the pass's wait is spent: unreachable
      PauseUnlessStopped(*pause, stop);
      if (r.StopRequested()) break;
    }
    if (!ctx.startupRetries.BeginTry()) break;
    text = FetchTextDetailed(url, MetadataFetchCapacity(MetadataFile::Timestamp), stop);
    // A text past its cap is not tried again; the check after the loop reports it.
    if (text.kind == TextFetch::Kind::Text && PastMetadataCap(MetadataFile::Timestamp, text.text.size())) break;
    if (text.kind == TextFetch::Kind::Text && text.whole) {
      // Cleared so that a signature left from an earlier try is never paired with this text.
      signature = TextFetch{};
      if (!ctx.startupRetries.BeginTry()) break;
      signature = FetchTextDetailed(std::string(base) + std::string(kTimestampSignatureFile),
                                    MetadataFetchCapacity(MetadataFile::TimestampSignature), stop);
      // Any signature answer that is not cut short ends the loop, a refusal as well as a success;
      // the checks below sort them.
      if (signature.kind != TextFetch::Kind::Unavailable && !(signature.kind == TextFetch::Kind::Text && !signature.whole))
        break;
    } else if (text.kind != TextFetch::Kind::Unavailable && text.kind != TextFetch::Kind::Text) {
      break;
    }
    if (!r.StopRequested()) r.SetStatus(std::string(Tr(texts::kConnectionError)));
  }
  if (r.StopRequested()) return TimestampStep::Stopped;
  auto refuse = [&](const std::string& why) {
    ctx.refusal = why;
    return TimestampStep::Refused;
  };
  auto pastCap = [&](std::string_view name, MetadataFile file) {
    ctx.refusal = MetadataPastCapText(name, file);
    return TimestampStep::PastCap;
  };
  // The checks follow the fetch order, text before signature, so the first file that failed
  // decides the step.
  if (text.kind == TextFetch::Kind::Text && PastMetadataCap(MetadataFile::Timestamp, text.text.size()))
    return pastCap(kTimestampFile, MetadataFile::Timestamp);
  if (CutShort(text)) return TimestampStep::Unreachable;
  if (text.kind == TextFetch::Kind::NotFound)
    return refuse("the server has no timestamp (" + std::string(kTimestampFile) +
                  "), and this launcher is set to need one (a timestamp key)");
  if (text.kind != TextFetch::Kind::Text) return refuse("the timestamp was refused: HTTP " + std::to_string(text.status));
  if (signature.kind == TextFetch::Kind::Text && PastMetadataCap(MetadataFile::TimestampSignature, signature.text.size()))
    return pastCap(kTimestampSignatureFile, MetadataFile::TimestampSignature);
  if (CutShort(signature)) return TimestampStep::Unreachable;
  if (signature.kind != TextFetch::Kind::Text)
    return refuse("the timestamp has no signature (" + std::string(kTimestampSignatureFile) + ")");

  const long long now = ctx.clock->NowSeconds();
  // A copy, so that a refused timestamp leaves `trust` as it was.
  SnapshotTrust moved = trust;
  TimestampAcceptance accepted =
      AcceptTimestamp(text.text, signature.text, trust.keys.timestampKey, trust.timestampSerial, trust.floor, now);
  if (accepted.verdict == TimestampVerdict::BadSignature) {
    // Perhaps the studio moved to a new timestamp key while this launcher
    // did not look: the keyset lines lead from the trusted set to it.
    const TextFetch chain =
        FetchTextDetailed(base + std::string(kKeyChainFile), MetadataFetchCapacity(MetadataFile::KeyChain), stop);
    if (r.StopRequested()) return TimestampStep::Stopped;
    if (chain.kind == TextFetch::Kind::Text && PastMetadataCap(MetadataFile::KeyChain, chain.text.size()))
      return pastCap(kKeyChainFile, MetadataFile::KeyChain);
    // The chain that could bear the timestamp out did not arrive: the next
    // start tries again, as for any file the server did not give.
    if (chain.kind == TextFetch::Kind::Unavailable || (chain.kind == TextFetch::Kind::Text && !chain.whole))
      return TimestampStep::Unreachable;
    // An empty chain moves nothing, and the BadSignature verdict stands.
    if (chain.kind == TextFetch::Kind::Text && !chain.text.empty()) {
      const auto rotated = TrustAfterRotation(chain.text, trust, [&](const KeySet& set) {
        return TimestampSignatureHolds(set.timestampKey, text.text, signature.text);
      });
      if (rotated) {
        moved = *rotated;
        // Checked again from the start with the rotated set's key, serial and floor; this verdict,
        // whether it accepts or refuses, is the one used below.
        accepted = AcceptTimestamp(text.text, signature.text, moved.keys.timestampKey, moved.timestampSerial,
                                   moved.floor, now);
      }
    }
  }
  if (accepted.verdict != TimestampVerdict::Accepted) return refuse(accepted.reason);
  if (moved.keys != trust.keys) Trace("update: the timestamp is signed by a key a rotation moved to");
  moved.timestampSerial = accepted.serial;
  moved.floor = accepted.floor;
  trust = std::move(moved);
  timestamp = std::move(accepted.timestamp);
  Trace("update: timestamp %llu accepted", trust.timestampSerial);
  return TimestampStep::Accepted;
}

}  // namespace kilnar
