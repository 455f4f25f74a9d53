#pragma once
// The texts the player reads, each written once: the window, the dialogs and
// kilnar-cli show the same words. They are the system's own and stay exactly
// as they are (UTF-8): each is the source of its translation, and is shown
// through Tr() (app/language.h). Texts composed with a version or a size are
// in update/status_texts.h.

#include <string_view>

#include "app/language.h"

namespace kilnar::texts {

// The launcher step.
inline constexpr std::string_view kConnectionError = N_("Ошибка соединения...");
inline constexpr std::string_view kLauncherDownload = N_("Загрузка новой версии загрузчика...");
inline constexpr std::string_view kLauncherUpdating = N_("Обновление загрузчика");
inline constexpr std::string_view kArchiveError = N_("Ошибка архива");
inline constexpr std::string_view kLauncherRestart = N_("Перезапуск загрузчика");
inline constexpr std::string_view kElevationText =
    N_("Доступна новая версия. Для обновления загрузчик будет перезапущен с правами администратора.");
inline constexpr std::string_view kElevationCaption = N_("Предупреждение");
// The elevated update of a folder the player may not write did not happen.
inline constexpr std::string_view kElevatedUpdateFailed = N_("Обновление не выполнено: нужны права администратора");
// With an update key: the launcher cannot store the serial of the snapshot it
// accepted, so it could not refuse an older one later; it does not update.
inline constexpr std::string_view kTrustNotSaved = N_("Обновление не выполнено: не удаётся сохранить настройки загрузчика");
// The update lock in the game folder cannot be used (a link or another
// user's file stands in its place): no update runs without it.
inline constexpr std::string_view kUpdateLockRefused = N_("Обновление не выполнено: файл блокировки в папке игры недоступен");

// The patch chain.
inline constexpr std::string_view kChecking = N_("Проверка обновления...");
inline constexpr std::string_view kDownloadError = N_("Ошибка скачивания v.");
inline constexpr std::string_view kDownloadsErrors = "Errors";

// The account service.
inline constexpr std::string_view kConnecting = N_("Соединение с сервером...");
inline constexpr std::string_view kChangeAccount = N_("Сменить аккаунт");
inline constexpr std::string_view kSignInError = N_("Ошибка авторизации");
inline constexpr std::string_view kWrongLogin = N_("Неверный логин/пароль");
// The same text in a message box.
inline constexpr std::string_view kConnectionErrorBox = kConnectionError;
inline constexpr std::string_view kAddressInUse = N_("Этот адрес электронной почты уже используется...");
inline constexpr std::string_view kCreateFailed = N_("Ошибка при создании аккаунта.");

// The password recovery dialog.
inline constexpr std::string_view kBadAddress = N_("Неверный формат");
inline constexpr std::string_view kNoSuchAccount = N_("Такого аккаунта не существует...");
inline constexpr std::string_view kPasswordSent = N_("Пароль успешно выслан");

// The game is already running when the launcher starts.
inline constexpr std::string_view kGameRunningCaption = N_("Игра уже запущена");
inline constexpr std::string_view kGameRunningText = N_("Закройте игру перед запуском загрузчика");
// Whether the game runs cannot be told (another user holds the place of its
// probe); the launcher goes on, and the player is asked to make sure.
inline constexpr std::string_view kGameProbeUnknownCaption = N_("Предупреждение");
inline constexpr std::string_view kGameProbeUnknownText =
    N_("Не удалось проверить, запущена ли игра. Если игра запущена, закройте её перед обновлением.");

}  // namespace kilnar::texts
