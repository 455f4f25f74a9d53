#include "update/status_texts.h"

#include "app/language.h"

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

std::string Downloading(std::string_view n) { return Fill(Tr(N_("Загружается обновление (%N)")), {{"%N", n}}); }
std::string VerifyingDigest(std::string_view n) { return Fill(Tr(N_("Проверка версии v.%N")), {{"%N", n}}); }
std::string DigestMismatch(std::string_view n) { return Join(Tr(kDownloadError), n); }
std::string Unpacking(std::string_view n) { return Fill(Tr(N_("Обновление версии (%N)")), {{"%N", n}}); }
std::string UpToDate(std::string_view v) {
  return Fill(Tr(N_("Игра обновлена до последней версии (%V)")), {{"%V", v}});
}

std::string NoSpace(std::string_view n, long long missingBytes) {
  char amount[64];
  // Rounded up without adding first: the bytes may stand near the limit.
  if (missingBytes >= 10485760)
    std::snprintf(amount, sizeof amount, " %lld Mb", missingBytes / 1048576 + (missingBytes % 1048576 != 0));
  else
    std::snprintf(amount, sizeof amount, " %lld Kb", (std::max(missingBytes, 1LL) + 1023) / 1024);
  // The figure keeps its one form ("Mb", "Kb") in every language.
  return Fill(Tr(N_("Недостаточно места на диске (%N): нужно ещё%X")), {{"%N", n}, {"%X", amount}});
}

std::string WayBytesText(long long bytes) {
  // The decimal mark and the unit are the language's: "12,4 МБ", "12.4 MB".
  if (bytes >= 1048576) {
    const long long tenths = (bytes * 10 + 524288) / 1048576;
    return Fill(Tr(N_("%1,%2 МБ")), {{"%1", std::to_string(tenths / 10)}, {"%2", std::to_string(tenths % 10)}});
  }
  return Fill(Tr(N_("%1 КБ")), {{"%1", std::to_string((std::max(bytes, 0LL) + 1023) / 1024)}});
}

namespace {

std::string WayText(std::string_view way, std::string_view wayWithOther, long long bytes, long long other) {
  if (other < 0) return Fill(Tr(way), {{"%1", WayBytesText(bytes)}});
  return Fill(Tr(wayWithOther), {{"%1", WayBytesText(bytes)}, {"%2", WayBytesText(other)}});
}

}  // namespace

std::string ContentWay(long long contentBytes, long long chainBytes) {
  return WayText(N_("Обновление по частям: %1"), N_("Обновление по частям: %1 вместо %2"), contentBytes, chainBytes);
}
std::string ChainWay(long long chainBytes, long long contentBytes) {
  return WayText(N_("Обновление целиком: %1"), N_("Обновление целиком: %1 вместо %2"), chainBytes, contentBytes);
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

namespace {

// One row: the subject and code, the text with "%N" where the version goes,
// and whether the check of the game files is suggested after it.
struct FailureRow {
  UpdateSubject subject;
  ErrorCode code;
  std::string_view text;
  bool suggestsCheck = false;
};

constexpr FailureRow kFailureTexts[] = {
    {UpdateSubject::List, ErrorCode::Unreachable, kConnectionError},
    {UpdateSubject::List, ErrorCode::Refused, kConnectionError},
    {UpdateSubject::List, ErrorCode::NotInForm, N_("Ошибка списка версий: ответ сервера не является списком")},
    {UpdateSubject::List, ErrorCode::Encoded, N_("Ошибка списка версий: сервер прислал сжатый ответ")},
    {UpdateSubject::List, ErrorCode::Loop, N_("Ошибка списка версий: версия %N встречается дважды")},
    {UpdateSubject::List, ErrorCode::Invalid, N_("Ошибка списка версий: недопустимая версия %N")},
    {UpdateSubject::List, ErrorCode::Signature, N_("Ошибка списка версий: список не совпадает с подписанным")},
    {UpdateSubject::List, ErrorCode::Empty, N_("Ошибка списка версий: в списке нет версии для установки игры")},
    {UpdateSubject::LauncherVersion, ErrorCode::Unreachable, kConnectionError},
    {UpdateSubject::LauncherVersion, ErrorCode::Refused, kConnectionError},
    {UpdateSubject::LauncherVersion, ErrorCode::NotInForm,
     N_("Ошибка версии загрузчика: ответ сервера не является версией")},
    {UpdateSubject::LauncherVersion, ErrorCode::Encoded, N_("Ошибка версии загрузчика: сервер прислал сжатый ответ")},
    {UpdateSubject::Archive, ErrorCode::Unreachable, N_("Ошибка скачивания v.%N: сервер не отвечает")},
    {UpdateSubject::Archive, ErrorCode::Refused, N_("Ошибка скачивания v.%N: сервер отказал в файле")},
    {UpdateSubject::Archive, ErrorCode::Encoded, N_("Ошибка скачивания v.%N: сервер прислал сжатый ответ")},
    {UpdateSubject::Archive, ErrorCode::NotInForm, N_("Ошибка скачивания v.%N: сервер прислал не архив")},
    {UpdateSubject::Archive, ErrorCode::Digest, N_("Ошибка скачивания v.%N: контрольная сумма не совпадает")},
    {UpdateSubject::Archive, ErrorCode::Signature, N_("Ошибка проверки v.%N: файл не совпадает с подписанным")},
    {UpdateSubject::Archive, ErrorCode::Damaged, N_("Ошибка распаковки v.%N: архив повреждён")},
    {UpdateSubject::Archive, ErrorCode::Empty, N_("Ошибка распаковки v.%N: архив пуст")},
    {UpdateSubject::Archive, ErrorCode::Invalid, N_("Ошибка распаковки v.%N: архив содержит недопустимый файл")},
    {UpdateSubject::Archive, ErrorCode::Unsupported, N_("Ошибка распаковки v.%N: метод сжатия не поддерживается")},
    {UpdateSubject::Archive, ErrorCode::NoSpace, N_("Недостаточно места на диске (%N)")},
    // A patch's file kept out by what stands in the game folder (a folder or
    // a link where it goes), or a write that failed there.
    {UpdateSubject::Archive, ErrorCode::Disk, N_("Ошибка записи v.%N: не удаётся записать файлы игры"), true},
    {UpdateSubject::Archive, ErrorCode::NotWritable, N_("Ошибка записи v.%N: папка игры недоступна для записи")},
    // A launcher archive that does not unpack, or brings no runnable
    // launcher, is told in the system's own words.
    {UpdateSubject::Launcher, ErrorCode::Damaged, kArchiveError},
    {UpdateSubject::Launcher, ErrorCode::Empty, kArchiveError},
    {UpdateSubject::Launcher, ErrorCode::Invalid, kArchiveError},
    {UpdateSubject::Launcher, ErrorCode::Unsupported, kArchiveError},
    {UpdateSubject::Launcher, ErrorCode::Signature, kArchiveError},
    {UpdateSubject::Launcher, ErrorCode::Unreachable, N_("Ошибка обновления загрузчика v.%N: сервер не отвечает")},
    {UpdateSubject::Launcher, ErrorCode::Refused, N_("Ошибка обновления загрузчика v.%N: сервер отказал в файле")},
    {UpdateSubject::Launcher, ErrorCode::Encoded, N_("Ошибка обновления загрузчика v.%N: сервер прислал сжатый ответ")},
    {UpdateSubject::Launcher, ErrorCode::NotInForm, N_("Ошибка обновления загрузчика v.%N: сервер прислал не архив")},
    {UpdateSubject::Launcher, ErrorCode::Digest,
     N_("Ошибка обновления загрузчика v.%N: контрольная сумма не совпадает")},
    {UpdateSubject::Launcher, ErrorCode::NoSpace, N_("Ошибка обновления загрузчика v.%N: недостаточно места на диске")},
    {UpdateSubject::Launcher, ErrorCode::Disk, N_("Ошибка обновления загрузчика v.%N: не удаётся записать файлы")},
    {UpdateSubject::Launcher, ErrorCode::NotWritable,
     N_("Ошибка обновления загрузчика v.%N: папка игры недоступна для записи")},
};

const FailureRow* RowOf(UpdateSubject subject, ErrorCode code) {
  const FailureRow* found = nullptr;
  for (const auto& row : kFailureTexts)
    if (row.subject == subject && row.code == code) found = &row;
  return found;
}

}  // namespace

bool SuggestsGameCheck(UpdateSubject subject, ErrorCode code) {
  const FailureRow* row = RowOf(subject, code);
  return row != nullptr && row->suggestsCheck;
}

std::string VerifyResult(std::string_view v, std::size_t damagedFiles) {
  if (damagedFiles == 0) return Fill(Tr(N_("Файлы игры в порядке (v.%V)")), {{"%V", v}});
  return Fill(Tr(N_("Найдены повреждённые файлы игры: %K (v.%V)")), {{"%K", std::to_string(damagedFiles)}, {"%V", v}});
}

std::string VerifyFailureText(ErrorCode code, std::string_view v) {
  switch (code) {
    case ErrorCode::Stopped:
      return {};
    case ErrorCode::Unreachable:
    case ErrorCode::Refused:
      return Fill(Tr(N_("Ошибка проверки файлов v.%V: список файлов версии недоступен")), {{"%V", v}});
    case ErrorCode::Signature:
      return Fill(Tr(N_("Ошибка проверки файлов v.%V: список файлов не совпадает с подписанным")), {{"%V", v}});
    case ErrorCode::Disk:
    case ErrorCode::NotWritable:
      return std::string(Tr(N_("Ошибка проверки файлов: папка игры недоступна для чтения")));
    case ErrorCode::Invalid:
      return std::string(Tr(N_("Ошибка проверки файлов: игра не установлена")));
    default:
      return Fill(Tr(N_("Ошибка проверки файлов v.%V: сервер прислал не список файлов")), {{"%V", v}});
  }
}

std::string RepairResult(std::string_view v) { return Fill(Tr(N_("Файлы игры восстановлены (v.%V)")), {{"%V", v}}); }

std::string RepairFailureText(ErrorCode code, std::string_view v) {
  std::string_view text;
  switch (code) {
    case ErrorCode::Stopped:
      return {};
    case ErrorCode::Digest:
    case ErrorCode::Signature:
    case ErrorCode::Damaged:
      text = N_("Ошибка восстановления файлов v.%V: сервер прислал повреждённые данные");
      break;
    case ErrorCode::NoSpace:
      text = N_("Ошибка восстановления файлов v.%V: недостаточно места на диске");
      break;
    case ErrorCode::Invalid:
      text = N_("Ошибка восстановления файлов v.%V: на месте файла игры находится папка или ссылка");
      break;
    case ErrorCode::Unreachable:
      text = N_("Ошибка восстановления файлов v.%V: сервер недоступен");
      break;
    case ErrorCode::NotWritable:
      return std::string(Tr(N_("Ошибка восстановления файлов: папка игры недоступна для записи")));
    case ErrorCode::Refused:
      text = N_("Ошибка восстановления файлов v.%V: файлы игры изменились после проверки или заняты; проверьте их ещё раз");
      break;
    case ErrorCode::Disk:
      text = N_("Ошибка восстановления файлов v.%V: ошибка записи на диск");
      break;
    default:
      text = N_("Ошибка восстановления файлов v.%V");
      break;
  }
  return Fill(Tr(text), {{"%V", v}});
}

std::string FailureText(UpdateSubject subject, ErrorCode code, std::string_view n) {
  if (code == ErrorCode::Stopped) return {};
  const FailureRow* row = RowOf(subject, code);
  const std::string_view text = row != nullptr ? row->text : std::string_view();
  if (text.empty()) {
    // A code without a row of its own: the general text of the subject.
    if (subject == UpdateSubject::Archive) return std::string(Tr(kDownloadError)) + std::string(n);
    if (subject == UpdateSubject::Launcher) return Fill(Tr(N_("Ошибка обновления загрузчика v.%N")), {{"%N", n}});
    return std::string(Tr(kConnectionError));
  }
  std::string out = Fill(Tr(text), {{"%N", n}});
  if (row->suggestsCheck) out += Tr(kCheckGameFilesHint);
  return out;
}

}  // namespace kilnar::texts
