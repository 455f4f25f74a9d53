#pragma once
// The update engine's composed status texts and the download's size and
// speed texts; the fixed ones are in app/player_texts.h. The texts are the
// system's own and stay exactly as they are in Russian; each function
// answers in the current language (app/language.h). The size and speed
// texts (", 12 Mb", "(1.50Mb/s)") keep their one form in every language.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/player_texts.h"
#include "base/result.h"

namespace kilnar::texts {

// The patch chain; N is the next version, V the game version.
std::string Downloading(std::string_view n);       // "Загружается обновление (N)"
std::string VerifyingDigest(std::string_view n);   // "Проверка версии v.N"
std::string DigestMismatch(std::string_view n);    // "Ошибка скачивания v.N"
std::string Unpacking(std::string_view n);         // "Обновление версии (N)"
std::string UpToDate(std::string_view v);          // "Игра обновлена до последней версии (V)"
// "Недостаточно места на диске (N): нужно ещё X Mb" (Kb below 10 MiB, as the
// size text; rounded up, so that it never reads 0).
std::string NoSpace(std::string_view n, long long missingBytes);

// The way the game's update takes, said once before it fetches, with what
// it fetches and what the other way would have: "Обновление по частям: 12,4
// МБ вместо 310,2 МБ" (the content way: only the parts of the files the
// folder lacks), "Обновление целиком: 12,4 МБ вместо 310,2 МБ" (the chain of
// archives, when it is the cheaper). The "вместо" part is left out when the
// other way's bytes are not known (negative).
std::string ContentWay(long long contentBytes, long long chainBytes);
std::string ChainWay(long long chainBytes, long long contentBytes);
// The content way's parts did not come (never, or damaged each time) before
// any game file changed: the chain of archives runs instead.
inline constexpr std::string_view kContentWayFellBack =
    N_("Обновление по частям не загрузилось, загружается обновление целиком");
// Bytes for those lines: "12,4 МБ" (MiB, one decimal), under a MiB "512 КБ"
// (rounded up).
std::string WayBytesText(long long bytes);

// What a failed pass was about when it ended.
enum class UpdateSubject {
  List,             // a version list
  LauncherVersion,  // "Kilnar.ver"
  Archive,          // the archive of version N: its download, digest, signature, unpack, disk
  Launcher,         // the launcher's own update to version N: its archive's download, unpack, disk
};

// The player's text for a pass that ended on `code` at `subject`, naming the
// version N (as shown) where there is one, from a table: the step first, then
// what happened, in the style of "Ошибка скачивания v.N". Empty for Stopped.
// A shortage of space with its figure is NoSpace above.
std::string FailureText(UpdateSubject subject, ErrorCode code, std::string_view n = {});

// Whether such a failure may come of the game folder itself (a patch's file
// that a folder, a link or a damaged file keeps out): its text then ends
// with kCheckGameFilesHint, which points the player to the settings dialog's
// check of the game files.
bool SuggestsGameCheck(UpdateSubject subject, ErrorCode code);
inline constexpr std::string_view kCheckGameFilesHint = N_(" Нажмите «Проверить файлы игры» в настройках.");

// The check of the installed game's files against its version's manifest.
inline constexpr std::string_view kVerifyingFiles = N_("Проверка файлов игры");
// Its end: "Файлы игры в порядке (v.V)", or "Найдены повреждённые файлы
// игры: K (v.V)" with the count of damaged files.
std::string VerifyResult(std::string_view v, std::size_t damagedFiles);
// A check that could not be made, about version V; empty for Stopped. The
// manifest unreachable (or none for the version), not vouched for by the
// signed snapshot, not a manifest, the folder unreadable, no version installed.
std::string VerifyFailureText(ErrorCode code, std::string_view v);

// The repair of the installed game's files from its version's chunks.
inline constexpr std::string_view kRepairingFiles = N_("Восстановление файлов игры");
// Its end: "Файлы игры восстановлены (v.V)".
std::string RepairResult(std::string_view v);
// A repair that did not finish, about version V; empty for Stopped. A chunk
// served with other bytes, the disk full, a folder (or a link on the way) in
// a file's place, the server unreachable, the folder not writable, no signed
// manifest to repair from.
std::string RepairFailureText(ErrorCode code, std::string_view v);

// ", %d Mb" from 10485760 bytes on, else ", %d Kb"; a negative size shows 0 Kb.
std::string SizeText(long long size);
// ", %d m (%3.2fMb/s) " over a minute left, else ", %d s (%3.2fMb/s)". Uses
// single precision throughout, as the rule was first written. `remaining`
// receives R, the whole seconds left.
std::string SpeedText(long long bytesThisAttempt, long long elapsedMs, long long size, long long done,
                      long long* remaining = nullptr);
// The same form for a measured rate and a time left R (whole seconds, never
// negative).
std::string SpeedText(double bytesPerSecond, long long secondsLeft);

}  // namespace kilnar::texts
