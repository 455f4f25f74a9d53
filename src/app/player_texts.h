#pragma once
// The texts the player reads, each written once: the window, the dialogs and
// kilnar-cli show the same words. They are the system's own and stay exactly
// as they are (UTF-8). Texts composed with a version or a size are in
// update/status_texts.h.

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
// With an update key: the launcher cannot store the serial of the snapshot it
// accepted, so it could not refuse an older one later; it does not update.
inline constexpr std::string_view kTrustNotSaved = "Обновление не выполнено: не удаётся сохранить настройки загрузчика";
// The update lock in the game folder cannot be used (a link or another
// user's file stands in its place): no update runs without it.
inline constexpr std::string_view kUpdateLockRefused = "Обновление не выполнено: файл блокировки в папке игры недоступен";

// The patch chain.
inline constexpr std::string_view kChecking = "Проверка обновления...";
inline constexpr std::string_view kDownloadError = "Ошибка скачивания v.";
inline constexpr std::string_view kDownloadsErrors = "Errors";

// The account service.
inline constexpr std::string_view kConnecting = "Соединение с сервером...";
inline constexpr std::string_view kChangeAccount = "Сменить аккаунт";
inline constexpr std::string_view kSignInError = "Ошибка авторизации";
inline constexpr std::string_view kWrongLogin = "Неверный логин/пароль";
// The same text in a message box.
inline constexpr std::string_view kConnectionErrorBox = kConnectionError;
inline constexpr std::string_view kAddressInUse = "Этот адрес электронной почты уже используется...";
inline constexpr std::string_view kCreateFailed = "Ошибка при создании аккаунта.";

// The password recovery dialog.
inline constexpr std::string_view kBadAddress = "Неверный формат";
inline constexpr std::string_view kNoSuchAccount = "Такого аккаунта не существует...";
inline constexpr std::string_view kPasswordSent = "Пароль успешно выслан";

// The game is already running when the launcher starts.
inline constexpr std::string_view kGameRunningCaption = "Игра уже запущена";
inline constexpr std::string_view kGameRunningText = "Закройте игру перед запуском загрузчика";
// Whether the game runs cannot be told (another user holds the place of its
// probe); the launcher goes on, and the player is asked to make sure.
inline constexpr std::string_view kGameProbeUnknownCaption = "Предупреждение";
inline constexpr std::string_view kGameProbeUnknownText =
    "Не удалось проверить, запущена ли игра. Если игра запущена, закройте её перед обновлением.";

}  // namespace kilnar::texts
