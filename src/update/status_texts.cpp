#include "update/status_texts.h"

#include <algorithm>
#include <cstdio>

namespace kilnar::texts {
namespace {

std::string Join(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s(a);
  s += b;
  s += c;
  return s;
}

}  // namespace

std::string Downloading(std::string_view n) { return Join("Загружается обновление (", n, ")"); }
std::string VerifyingDigest(std::string_view n) { return Join("Проверка версии v.", n); }
std::string DigestMismatch(std::string_view n) { return Join(kDownloadError, n); }
std::string Unpacking(std::string_view n) { return Join("Обновление версии (", n, ")"); }
std::string UpToDate(std::string_view v) { return Join("Игра обновлена до последней версии (", v, ")"); }

std::string NoSpace(std::string_view n, long long missingBytes) {
  char amount[64];
  // Rounded up without adding first: the bytes may stand near the limit.
  if (missingBytes >= 10485760)
    std::snprintf(amount, sizeof amount, " %lld Mb", missingBytes / 1048576 + (missingBytes % 1048576 != 0));
  else
    std::snprintf(amount, sizeof amount, " %lld Kb", (std::max(missingBytes, 1LL) + 1023) / 1024);
  return Join("Недостаточно места на диске (", n, "): нужно ещё") + amount;
}

std::string SizeText(long long size) {
  char text[64];
  if (size >= 10485760)
    std::snprintf(text, sizeof text, ", %d Mb", static_cast<int>(size / 1048576));
  else
    std::snprintf(text, sizeof text, ", %d Kb", static_cast<int>(size / 1024));
  return text;
}

std::string SpeedText(long long bytesThisAttempt, long long elapsedMs, long long size, long long done,
                      long long* remaining) {
  const float speed = static_cast<float>(bytesThisAttempt) * 1000.0f / static_cast<float>(elapsedMs);
  const auto left = static_cast<long long>(static_cast<float>(size - done) / speed + 0.5f);
  const float rate = speed / 1000000.0f;
  if (remaining != nullptr) *remaining = left;
  char text[96];
  if (left > 60)
    std::snprintf(text, sizeof text, ", %d m (%3.2fMb/s) ", static_cast<int>(left / 60), static_cast<double>(rate));
  else
    std::snprintf(text, sizeof text, ", %d s (%3.2fMb/s)", static_cast<int>(left), static_cast<double>(rate));
  return text;
}

std::string SpeedText(double bytesPerSecond, long long secondsLeft) {
  const long long left = std::max(secondsLeft, 0LL);
  const double rate = bytesPerSecond / 1000000.0;
  char text[96];
  if (left > 60)
    std::snprintf(text, sizeof text, ", %lld m (%3.2fMb/s) ", left / 60, rate);
  else
    std::snprintf(text, sizeof text, ", %lld s (%3.2fMb/s)", left, rate);
  return text;
}

}  // namespace kilnar::texts
