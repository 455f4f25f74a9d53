#pragma once
// The download speed cap: parsed the way curl's --limit-rate takes it, and
// read from the per-user store where the window finds it.

#include <optional>
#include <string_view>

namespace kilnar {

class SettingsStore;

// Where the cap lives in the store: a whole number of bytes a second, or a
// text in the form ParseRate takes. Absent, 0 or unreadable: no cap.
inline constexpr std::string_view kRateSection = "Download";
inline constexpr std::string_view kRateKey = "LimitRate";

// "RATE": a whole number of bytes a second, optionally followed by one of
// K, M, G (either case) for 1024, 1024^2, 1024^3. Nothing for anything else:
// an empty text, a sign, a fraction, blanks, another suffix, or a value past
// 2^53. "0" is no cap.
std::optional<long long> ParseRate(std::string_view text);

// The cap stored for this player, bytes a second; 0: none.
long long StoredRate(SettingsStore& store);

}  // namespace kilnar
