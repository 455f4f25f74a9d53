// The studio's side of the timestamp: renewing it for the snapshot on disk,
// and checking it.

#include <filesystem>
#include <limits>

#include "crypto/digest.h"
#include "crypto/signature.h"
#include "platform/clock.h"
#include "publish/publish.h"
#include "update/metadata_caps.h"
#include "update/snapshot.h"
#include "update/timestamp.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

const std::string kTimestampName(kTimestampFile);
const std::string kTimestampSigName(kTimestampSignatureFile);
const std::string kSnapshotName(kSnapshotFile);

}  // namespace

PublishResult WriteTimestamp(const std::string& siteDir, const std::string& timestampKeyPem, long long expiresIn) {
  Published result;
  const fs::path channel = ChannelDir(siteDir);
  if (!fs::is_directory(channel)) return Fail(ErrorCode::Invalid, "no channel folder " + channel.string());
  if (expiresIn <= 0) return Fail(ErrorCode::Invalid, "a timestamp must expire, and not at once");
  std::error_code ec;
  if (!fs::is_regular_file(channel / kSnapshotName, ec))
    return Fail(ErrorCode::Invalid, "no " + kSnapshotName + " to vouch for: sign the folder first (kilnar-publish sign)");
  const std::string snapshot = ReadAll(channel / kSnapshotName);
  if (snapshot.empty()) return Fail(ErrorCode::Disk, "cannot read " + kSnapshotName);
  Timestamp t;
  if (fs::exists(channel / kTimestampName, ec)) {
    const TimestampParse previous = ParseTimestamp(ReadAll(channel / kTimestampName));
    if (!previous.timestamp)
      return Fail(ErrorCode::NotInForm, kTimestampName + " cannot be read (" + previous.error +
                                            "), so its serial is unknown; mend it or restore it from a backup");
    t.serial = previous.timestamp->serial;
    // Wrapped to 0, the serial would be lower than every launcher's.
    if (t.serial == std::numeric_limits<decltype(t.serial)>::max())
      return Fail(ErrorCode::Invalid, kTimestampName + " has the highest serial there is (" + std::to_string(t.serial) +
                                          "), so no later timestamp can follow it");
  }
  ++t.serial;
  const long long now = SystemWallClock().NowSeconds();
  t.signedAt = now;
  if (expiresIn > std::numeric_limits<long long>::max() - now) return Fail(ErrorCode::Invalid, "the lifetime is too long");
  t.expires = now + expiresIn;
  t.snapshotSize = static_cast<long long>(snapshot.size());
  t.snapshotSha256 = Sha256Hex(snapshot);
  const auto text = SerialiseTimestamp(t);
  if (!text) return Fail(ErrorCode::Invalid, "the timestamp cannot be written");
  if (text->size() > MetadataBytes(MetadataFile::Timestamp))
    return Fail(ErrorCode::Invalid, "the timestamp is longer than its cap");
  const auto signature = SignTimestamp(timestampKeyPem, *text);
  if (!signature) return Fail(ErrorCode::Invalid, "the timestamp key cannot sign");
  // The text first, then its signature, as for the snapshot: a launcher that
  // fetches between the two renames gets the new text with the old
  // signature, which does not hold; it refuses that one pass, keeps the
  // trust it had, and takes the pair at its next start.
  if (!WriteAtomically(channel / kTimestampName, *text))
    return Fail(ErrorCode::Disk, "cannot write " + kTimestampName);
  if (!WriteAtomically(channel / kTimestampSigName, *signature + "\n"))
    return Fail(ErrorCode::Disk, "cannot write " + kTimestampSigName + " (" + kTimestampName +
                                     " was written: launchers refuse it until a timestamp is written again)");
  result.written.push_back(kTimestampName + " (serial " + std::to_string(t.serial) + ", expires " +
                           std::to_string(t.expires) + ")");
  result.written.push_back(kTimestampSigName);
  return result;
}

std::vector<SiteProblem> CheckTimestamp(const std::string& siteDir, const std::string& timestampKeyBase64,
                                        long long clockNow) {
  std::vector<SiteProblem> problems;
  auto add = [&](const std::string& file, const std::string& message) { problems.push_back({file, 0, message}); };
  const fs::path channel = ChannelDir(siteDir);
  std::error_code ec;
  const bool haveSnapshot = fs::is_regular_file(channel / kSnapshotName, ec);
  const std::string snapshot = haveSnapshot ? ReadAll(channel / kSnapshotName) : std::string();
  if (haveSnapshot && snapshot.size() > MetadataBytes(MetadataFile::Snapshot))
    add(kSnapshotName, "larger than its cap (" + std::to_string(snapshot.size()) + " bytes, at most " +
                           std::to_string(MetadataBytes(MetadataFile::Snapshot)) + "): launchers stop reading it");
  if (!fs::exists(channel / kTimestampName, ec)) {
    if (!timestampKeyBase64.empty()) add(kTimestampName, "missing: launchers with a timestamp key do not update");
    return problems;
  }
  const std::string text = ReadAll(channel / kTimestampName);
  if (text.size() > MetadataBytes(MetadataFile::Timestamp))
    add(kTimestampName, "larger than its cap (" + std::to_string(MetadataBytes(MetadataFile::Timestamp)) + " bytes)");
  const TimestampParse parsed = ParseTimestamp(text);
  if (!parsed.timestamp) {
    problems.push_back({kTimestampName, parsed.line, "malformed: " + parsed.error});
    return problems;
  }
  const Timestamp& t = *parsed.timestamp;
  if (!timestampKeyBase64.empty()) {
    if (!fs::exists(channel / kTimestampSigName, ec))
      add(kTimestampSigName, "missing signature");
    else if (!TimestampSignatureHolds(timestampKeyBase64, text, ReadAll(channel / kTimestampSigName)))
      add(kTimestampSigName, "bad signature: the timestamp was changed, or signed by another key than the timestamp key");
  }
  if (clockNow >= t.expires) {
    add(kTimestampName, "expired at " + std::to_string(t.expires) +
                            ": launchers with a timestamp key do not update; renew it (kilnar-publish timestamp), "
                            "and check the job that should renew it");
  } else if (const long long lifetime = t.expires - t.signedAt; lifetime > 0 && (t.expires - clockNow) * 4 < lifetime) {
    // About to expire: less than a quarter of its lifetime left. The job
    // that renews it should have run by then (every hour for a day's
    // lifetime), so a timestamp this old means it has stopped.
    add(kTimestampName, "about to expire (at " + std::to_string(t.expires) + ", " +
                            std::to_string(t.expires - clockNow) +
                            " s from now, less than a quarter of its lifetime): is the job that renews it running?");
  }
  if (t.signedAt > clockNow + kSigningTimeLeadSeconds)
    add(kTimestampName, "signed in the future (" + std::to_string(t.signedAt) + ", now " + std::to_string(clockNow) +
                            "): was the signing machine's clock wrong?");
  if (!haveSnapshot)
    add(kTimestampName, "names a snapshot, but there is no " + kSnapshotName);
  else if (static_cast<long long>(snapshot.size()) != t.snapshotSize || Sha256Hex(snapshot) != t.snapshotSha256)
    add(kTimestampName, "does not name the snapshot on disk: launchers with a timestamp key refuse it; renew it "
                        "(kilnar-publish timestamp)");
  return problems;
}

}  // namespace kilnar
