#pragma once
// What the desktop notification says when a long job on the game folder ends
// while the player is not looking: an update, a check or a repair. Pure: the
// window hands in how the job ended and the status it shows, and gets the
// words back, in the player's language.

#include <optional>
#include <string>
#include <string_view>

#include "app/language.h"
#include "update/update_thread.h"

namespace kilnar {

// The notification's titles: one for each job and each way it can end.
inline constexpr std::string_view kUpdateDoneSummary = N_("Обновление завершено");
inline constexpr std::string_view kUpdateFailedSummary = N_("Обновление не удалось");
inline constexpr std::string_view kCheckDoneSummary = N_("Проверка файлов игры завершена");
inline constexpr std::string_view kCheckFailedSummary = N_("Проверка файлов игры не удалась");
inline constexpr std::string_view kRepairDoneSummary = N_("Восстановление файлов игры завершено");
inline constexpr std::string_view kRepairFailedSummary = N_("Восстановление файлов игры не удалось");

enum class FolderJob { Update, Check, Repair };

struct JobEnd {
  FolderJob job = FolderJob::Update;
  bool ok = false;
  // What the window shows of the end: its status line (update) or its
  // message box's text (check, repair). Plain text.
  std::string status;
};

struct Notice {
  std::string summary;
  std::string body;  // plain text; may be empty
};

// The end of the window's update pass, as a job end; nothing when the pass
// ended because the launcher is closing (Stopped) or handing over to a new
// launcher (LauncherRestarted): the player is told nothing then. Refused and
// every other outcome but UpToDate count as failed: the game was not brought
// up to date.
std::optional<JobEnd> UpdateJobEnd(UpdateOutcome outcome, const std::string& status);

Notice JobEndNotice(const JobEnd& end);

}  // namespace kilnar
