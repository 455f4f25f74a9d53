#include "update/rate_limit.h"

#include <string>
#include <variant>

#include "platform/trace.h"
#include "store/settings_store.h"

namespace kilnar {

std::optional<long long> ParseRate(std::string_view text) {
  constexpr long long kLimit = 1LL << 53;
  if (text.empty()) return std::nullopt;
  long long unit = 1;
  switch (text.back()) {
    case 'k': case 'K': unit = 1LL << 10; break;
    case 'm': case 'M': unit = 1LL << 20; break;
    case 'g': case 'G': unit = 1LL << 30; break;
    default: break;
  }
  if (unit != 1) text.remove_suffix(1);
  if (text.empty() || text.size() > 16) return std::nullopt;
  long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > kLimit / unit) return std::nullopt;
  return value * unit;
}

long long StoredRate(SettingsStore& store) {
  const std::optional<SettingValue> value = store.ReadStored(kRateSection, kRateKey);
  if (!value) return 0;
  if (const auto* number = std::get_if<std::int32_t>(&*value)) return *number > 0 ? *number : 0;
  const auto rate = ParseRate(std::get<std::string>(*value));
  if (!rate) Trace("update: the stored download cap is not a rate; no cap");
  return rate.value_or(0);
}

}  // namespace kilnar
