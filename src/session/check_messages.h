#pragma once
// What the player reads at the end of a check or a repair of the game files
// started from the settings dialog: one message box each, composed here from
// the results as plain values, so that the window only shows them. The texts
// are the launcher's own, in Russian, as every other box.

#include <string>

#include "base/result.h"
#include "content/game_content.h"
#include "content/repair.h"
#include "update/status_texts.h"

namespace kilnar {

// The settings dialog's button, and the status line while a check or a
// repair runs.
inline constexpr std::string_view kCheckGameButton = N_("Проверить файлы игры");
inline constexpr std::string_view kCheckingGameFiles = texts::kVerifyingFiles;
inline constexpr std::string_view kRepairingGameFiles = texts::kRepairingFiles;
inline constexpr std::string_view kGameFilesCaption = N_("Проверка файлов игры");

struct CheckMessage {
  enum class Kind {
    None,   // nothing to show (the launcher is closing)
    Info,   // one OK button
    Error,  // one OK button, the error icon
    Offer,  // Yes / No: Yes repairs
  };
  Kind kind = Kind::None;
  std::string text;
  std::string caption = std::string(Tr(kGameFilesCaption));
};

// "1,5 МБ" from 1 MiB on (one decimal, a comma), else "N КБ" (rounded up, so
// that a few bytes never read 0).
std::string MegabytesText(long long bytes);

// How many files the report finds damaged (each file once, however many of
// its chunks are).
std::size_t DamagedFileCount(const VerifyReport& report);

// The end of a check. `plan` is the repair the damage needs (ignored when
// the check found none or failed). A repair is offered only for damage found
// against a vouched manifest: a repair needs the key.
CheckMessage CheckEndMessage(const Result<GameCheck>& check, const RepairPlan& plan);

// The end of a repair.
CheckMessage RepairEndMessage(const Result<Repaired>& repaired);

// Why a check or repair could not start: an update, a check or a repair runs.
CheckMessage BusyMessage();

}  // namespace kilnar
