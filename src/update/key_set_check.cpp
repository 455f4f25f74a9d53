#include "update/key_set_check.h"

#include "net/http_client.h"
#include "platform/trace.h"
#include "update/key_rotation.h"
#include "update/key_set.h"
#include "update/metadata_caps.h"

namespace kilnar {

std::variant<SnapshotAcceptance, SnapshotStep> AcceptUnderKeySet(UpdateContext& ctx, const std::string& channelUrl,
                                                                 std::string_view text, std::string_view bareSignature,
                                                                 const SnapshotTrust& trust, long long now) {
  UpdateReporter& r = *ctx.reporter;
  const StopCheck stop = [&r] { return r.StopRequested(); };
  SnapshotAcceptance accepted = AcceptSnapshot(text, bareSignature, trust, now);
  if (accepted.verdict != SnapshotVerdict::BadSignature) return accepted;
  auto pastCap = [&](std::string_view name, MetadataFile file) {
    ctx.refusal = MetadataPastCapText(name, file);
    return SnapshotStep::PastCap;
  };

  // The other keys' signatures.
  std::vector<KeySignature> signatures;
  const TextFetch sigs =
      FetchTextDetailed(channelUrl + std::string(kSnapshotSignaturesFile), MetadataFetchCapacity(MetadataFile::SnapshotSignatures), stop);
  if (r.StopRequested()) return SnapshotStep::Stopped;
  if (sigs.kind == TextFetch::Kind::Text && PastMetadataCap(MetadataFile::SnapshotSignatures, sigs.text.size()))
    return pastCap(kSnapshotSignaturesFile, MetadataFile::SnapshotSignatures);
  // One trusted key signs in the bare ".sig"; launchers before sets went
  // from it straight to the key chain. So for one key, a signatures file the
  // server cannot give (a 403 from a store that hides missing files, a 5xx)
  // is none, and the handover chain is still tried; for a set it may hold
  // the signatures that count, and a pass without them proves nothing.
  const bool oneKey = trust.keys.keys.size() == 1;
  if (!oneKey && (sigs.kind == TextFetch::Kind::Unavailable || (sigs.kind == TextFetch::Kind::Text && !sigs.whole)))
    return SnapshotStep::Unreachable;
  if (sigs.kind == TextFetch::Kind::Text && sigs.whole) {
    const SignaturesParse parsed = ParseSignatures(sigs.text);
    if (!parsed.signatures && oneKey) {
      Trace("update: %s is malformed; one trusted key signs in the bare signature alone", kSnapshotSignaturesFile.data());
    } else if (!parsed.signatures) {
      ctx.refusal = std::string(kSnapshotSignaturesFile) + " is malformed: " + parsed.error +
                    (parsed.line > 0 ? " (line " + std::to_string(parsed.line) + ")" : "");
      return SnapshotStep::Refused;
    } else {
      signatures = *parsed.signatures;
      accepted = AcceptSnapshot(text, bareSignature, trust, now, {}, signatures);
      if (accepted.verdict != SnapshotVerdict::BadSignature) return accepted;
    }
  } else if (!oneKey && sigs.kind != TextFetch::Kind::NotFound) {
    ctx.refusal = std::string(kSnapshotSignaturesFile) + " was refused: HTTP " + std::to_string(sigs.status);
    return SnapshotStep::Refused;
  }

  // Perhaps the studio handed over to a new key, or moved to a new set,
  // while this launcher did not look: the chain leads from the trusted
  // keys to them.
  const TextFetch chain = FetchTextDetailed(channelUrl + std::string(kKeyChainFile), MetadataFetchCapacity(MetadataFile::KeyChain), stop);
  if (r.StopRequested()) return SnapshotStep::Stopped;
  if (chain.kind == TextFetch::Kind::Text && PastMetadataCap(MetadataFile::KeyChain, chain.text.size()))
    return pastCap(kKeyChainFile, MetadataFile::KeyChain);
  if (chain.kind != TextFetch::Kind::Text || !chain.whole || chain.text.empty()) return accepted;
  const SnapshotAcceptance handedOver = AcceptSnapshot(text, bareSignature, trust, now, chain.text, signatures);
  if (handedOver.verdict != SnapshotVerdict::BadSignature) return handedOver;
  const auto rotated = TrustAfterRotation(chain.text, trust, [&](const KeySet& set) {
    return KeysThatSigned(set, text, bareSignature, signatures).size() >= static_cast<std::size_t>(set.threshold);
  });
  if (!rotated) return accepted;
  Trace("update: the studio moved to a new key set; the snapshot is judged by it");
  return AcceptSnapshot(text, bareSignature, *rotated, now, {}, signatures);
}

}  // namespace kilnar
