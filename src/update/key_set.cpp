#include "update/key_set.h"

#include <algorithm>

#include "crypto/digest.h"
#include "crypto/signature.h"
#include "update/snapshot.h"

namespace kilnar {

bool KeySet::Contains(std::string_view key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

bool KeySet::Valid() const {
  if (keys.empty() || static_cast<int>(keys.size()) > kMaxSetKeys) return false;
  if (threshold < 1 || threshold > static_cast<int>(keys.size())) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!IsPublicKey(keys[i])) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (keys[j] == keys[i]) return false;
  }
  return timestampKey.empty() || IsPublicKey(timestampKey);
}

std::optional<KeySet> ParseKeySetSpec(std::string_view spec) {
  KeySet set;
  const std::size_t colon = spec.find(':');
  if (colon == std::string_view::npos) {
    if (spec.find(',') != std::string_view::npos) return std::nullopt;  // a list says its threshold
    set.keys = {std::string(spec)};
  } else {
    const std::string_view k = spec.substr(0, colon);
    if (k.empty() || k.size() > 2 || k[0] == '0') return std::nullopt;
    set.threshold = 0;
    for (char c : k) {
      if (c < '0' || c > '9') return std::nullopt;
      set.threshold = set.threshold * 10 + (c - '0');
    }
    std::string_view rest = spec.substr(colon + 1);
    for (std::size_t at = 0; at <= rest.size();) {
      std::size_t comma = rest.find(',', at);
      if (comma == std::string_view::npos) comma = rest.size();
      set.keys.emplace_back(rest.substr(at, comma - at));
      at = comma + 1;
      if (static_cast<int>(set.keys.size()) > kMaxSetKeys) return std::nullopt;
    }
  }
  if (!set.Valid()) return std::nullopt;
  return set;
}

bool IsKeySetSpec(std::string_view spec) { return ParseKeySetSpec(spec).has_value(); }

std::string KeySetSpec(const KeySet& set) {
  if (set.keys.size() == 1 && set.threshold == 1) return set.keys[0];
  std::string out = std::to_string(set.threshold) + ":";
  for (std::size_t i = 0; i < set.keys.size(); ++i) out += (i > 0 ? "," : "") + set.keys[i];
  return out;
}

std::string KeySetId(const KeySet& set) {
  return Sha256Hex(KeySetSpec(set) + " " + (set.timestampKey.empty() ? std::string("-") : set.timestampKey));
}

std::vector<std::string> KeysThatSigned(const KeySet& set, std::string_view snapshotText,
                                        std::string_view bareSignature, const std::vector<KeySignature>& signatures) {
  std::vector<std::string> signers;
  auto count = [&](const std::string& key) {
    if (std::find(signers.begin(), signers.end(), key) == signers.end()) signers.push_back(key);
  };
  if (!bareSignature.empty())
    for (const std::string& key : set.keys)
      if (SnapshotSignatureHolds(key, snapshotText, bareSignature)) count(key);
  for (const KeySignature& s : signatures)
    if (set.Contains(s.key) && SnapshotSignatureHolds(s.key, snapshotText, s.signature)) count(s.key);
  return signers;
}

}  // namespace kilnar
