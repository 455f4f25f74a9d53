#pragma once
// The update engine's status texts and the download's size and speed texts.
// The texts are the system's own and stay exactly as they are.

#include <string>
#include <string_view>

namespace kilnar::texts {

// The launcher step.
inline constexpr std::string_view kConnectionError = "Ошибка соединения...";
inline constexpr std::string_view kLauncherDownload = "Загрузка новой версии загрузчика...";
inline constexpr std::string_view kLauncherUpdating = "Обновление загрузчика";
inline constexpr std::string_view kArchiveError = "Ошибка архива";
inline constexpr std::string_view kLauncherRestart = "Перезапуск загрузчика";
inline constexpr std::string_view kElevationText =
    "Доступна новая версия. Для обновления загрузчик будет перезапущен с правами администратора.";
inline constexpr std::string_view kElevationCaption = "Предупреждение";
// The elevated update of a folder the player may not write did not happen.
inline constexpr std::string_view kElevatedUpdateFailed = "Обновление не выполнено: нужны права администратора";

// The patch chain; N is the next version, V the game version.
inline constexpr std::string_view kChecking = "Проверка обновления...";
inline constexpr std::string_view kDownloadError = "Ошибка скачивания v.";
inline constexpr std::string_view kDownloadsErrors = "Errors";
std::string Downloading(std::string_view n);       // "Загружается обновление (N)"
std::string VerifyingDigest(std::string_view n);   // "Проверка версии v.N"
std::string DigestMismatch(std::string_view n);    // "Ошибка скачивания v.N"
std::string Unpacking(std::string_view n);         // "Обновление версии (N)"
std::string UpToDate(std::string_view v);          // "Игра обновлена до последней версии (V)"

// ", %d Mb" from 10485760 bytes on, else ", %d Kb"; a negative size shows 0 Kb.
std::string SizeText(long long size);
// ", %d m (%3.2fMb/s) " over a minute left, else ", %d s (%3.2fMb/s)". Uses
// single precision throughout, as the rule was first written. `remaining`
// receives R, the whole seconds left.
std::string SpeedText(long long bytesThisAttempt, long long elapsedMs, long long size, long long done,
                      long long* remaining = nullptr);

}  // namespace kilnar::texts
