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

std::string WayBytesText(long long bytes) {
  char text[64];
  if (bytes >= 1048576) {
    const long long tenths = (bytes * 10 + 524288) / 1048576;
    std::snprintf(text, sizeof text, "%lld,%lld МБ", tenths / 10, tenths % 10);
  } else {
    std::snprintf(text, sizeof text, "%lld КБ", (std::max(bytes, 0LL) + 1023) / 1024);
  }
  return text;
}

namespace {

std::string WayText(std::string_view way, long long bytes, long long other) {
  std::string s(way);
  s += WayBytesText(bytes);
  if (other >= 0) s += " вместо " + WayBytesText(other);
  return s;
}

}  // namespace

std::string ContentWay(long long contentBytes, long long chainBytes) {
  return WayText("Обновление по частям: ", contentBytes, chainBytes);
}
std::string ChainWay(long long chainBytes, long long contentBytes) {
  return WayText("Обновление целиком: ", chainBytes, contentBytes);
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
    {UpdateSubject::List, ErrorCode::NotInForm, "Ошибка списка версий: ответ сервера не является списком"},
    {UpdateSubject::List, ErrorCode::Encoded, "Ошибка списка версий: сервер прислал сжатый ответ"},
    {UpdateSubject::List, ErrorCode::Loop, "Ошибка списка версий: версия %N встречается дважды"},
    {UpdateSubject::List, ErrorCode::Invalid, "Ошибка списка версий: недопустимая версия %N"},
    {UpdateSubject::List, ErrorCode::Signature, "Ошибка списка версий: список не совпадает с подписанным"},
    {UpdateSubject::List, ErrorCode::Empty, "Ошибка списка версий: в списке нет версии для установки игры"},
    {UpdateSubject::LauncherVersion, ErrorCode::Unreachable, kConnectionError},
    {UpdateSubject::LauncherVersion, ErrorCode::Refused, kConnectionError},
    {UpdateSubject::LauncherVersion, ErrorCode::NotInForm,
     "Ошибка версии загрузчика: ответ сервера не является версией"},
    {UpdateSubject::LauncherVersion, ErrorCode::Encoded, "Ошибка версии загрузчика: сервер прислал сжатый ответ"},
    {UpdateSubject::Archive, ErrorCode::Unreachable, "Ошибка скачивания v.%N: сервер не отвечает"},
    {UpdateSubject::Archive, ErrorCode::Refused, "Ошибка скачивания v.%N: сервер отказал в файле"},
    {UpdateSubject::Archive, ErrorCode::Encoded, "Ошибка скачивания v.%N: сервер прислал сжатый ответ"},
    {UpdateSubject::Archive, ErrorCode::NotInForm, "Ошибка скачивания v.%N: сервер прислал не архив"},
    {UpdateSubject::Archive, ErrorCode::Digest, "Ошибка скачивания v.%N: контрольная сумма не совпадает"},
    {UpdateSubject::Archive, ErrorCode::Signature, "Ошибка проверки v.%N: файл не совпадает с подписанным"},
    {UpdateSubject::Archive, ErrorCode::Damaged, "Ошибка распаковки v.%N: архив повреждён"},
    {UpdateSubject::Archive, ErrorCode::Empty, "Ошибка распаковки v.%N: архив пуст"},
    {UpdateSubject::Archive, ErrorCode::Invalid, "Ошибка распаковки v.%N: архив содержит недопустимый файл"},
    {UpdateSubject::Archive, ErrorCode::Unsupported, "Ошибка распаковки v.%N: метод сжатия не поддерживается"},
    {UpdateSubject::Archive, ErrorCode::NoSpace, "Недостаточно места на диске (%N)"},
    // A patch's file kept out by what stands in the game folder (a folder or
    // a link where it goes), or a write that failed there.
    {UpdateSubject::Archive, ErrorCode::Disk, "Ошибка записи v.%N: не удаётся записать файлы игры", true},
    {UpdateSubject::Archive, ErrorCode::NotWritable, "Ошибка записи v.%N: папка игры недоступна для записи"},
    // A launcher archive that does not unpack, or brings no runnable
    // launcher, is told in the system's own words.
    {UpdateSubject::Launcher, ErrorCode::Damaged, kArchiveError},
    {UpdateSubject::Launcher, ErrorCode::Empty, kArchiveError},
    {UpdateSubject::Launcher, ErrorCode::Invalid, kArchiveError},
    {UpdateSubject::Launcher, ErrorCode::Unsupported, kArchiveError},
    {UpdateSubject::Launcher, ErrorCode::Signature, kArchiveError},
    {UpdateSubject::Launcher, ErrorCode::Unreachable, "Ошибка обновления загрузчика v.%N: сервер не отвечает"},
    {UpdateSubject::Launcher, ErrorCode::Refused, "Ошибка обновления загрузчика v.%N: сервер отказал в файле"},
    {UpdateSubject::Launcher, ErrorCode::Encoded, "Ошибка обновления загрузчика v.%N: сервер прислал сжатый ответ"},
    {UpdateSubject::Launcher, ErrorCode::NotInForm, "Ошибка обновления загрузчика v.%N: сервер прислал не архив"},
    {UpdateSubject::Launcher, ErrorCode::Digest,
     "Ошибка обновления загрузчика v.%N: контрольная сумма не совпадает"},
    {UpdateSubject::Launcher, ErrorCode::NoSpace, "Ошибка обновления загрузчика v.%N: недостаточно места на диске"},
    {UpdateSubject::Launcher, ErrorCode::Disk, "Ошибка обновления загрузчика v.%N: не удаётся записать файлы"},
    {UpdateSubject::Launcher, ErrorCode::NotWritable,
     "Ошибка обновления загрузчика v.%N: папка игры недоступна для записи"},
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
  if (damagedFiles == 0) return Join("Файлы игры в порядке (v.", v, ")");
  return "Найдены повреждённые файлы игры: " + std::to_string(damagedFiles) + Join(" (v.", v, ")");
}

std::string VerifyFailureText(ErrorCode code, std::string_view v) {
  switch (code) {
    case ErrorCode::Stopped:
      return {};
    case ErrorCode::Unreachable:
    case ErrorCode::Refused:
      return Join("Ошибка проверки файлов v.", v, ": список файлов версии недоступен");
    case ErrorCode::Signature:
      return Join("Ошибка проверки файлов v.", v, ": список файлов не совпадает с подписанным");
    case ErrorCode::Disk:
    case ErrorCode::NotWritable:
      return "Ошибка проверки файлов: папка игры недоступна для чтения";
    case ErrorCode::Invalid:
      return "Ошибка проверки файлов: игра не установлена";
    default:
      return Join("Ошибка проверки файлов v.", v, ": сервер прислал не список файлов");
  }
}

std::string RepairResult(std::string_view v) { return Join("Файлы игры восстановлены (v.", v, ")"); }

std::string RepairFailureText(ErrorCode code, std::string_view v) {
  const std::string head = Join("Ошибка восстановления файлов v.", v);
  switch (code) {
    case ErrorCode::Stopped:
      return {};
    case ErrorCode::Digest:
    case ErrorCode::Signature:
    case ErrorCode::Damaged:
      return head + ": сервер прислал повреждённые данные";
    case ErrorCode::NoSpace:
      return head + ": недостаточно места на диске";
    case ErrorCode::Invalid:
      return head + ": на месте файла игры находится папка или ссылка";
    case ErrorCode::Unreachable:
      return head + ": сервер недоступен";
    case ErrorCode::NotWritable:
      return "Ошибка восстановления файлов: папка игры недоступна для записи";
    case ErrorCode::Refused:
      return head + ": файлы игры изменились после проверки или заняты; проверьте их ещё раз";
    case ErrorCode::Disk:
      return head + ": ошибка записи на диск";
    default:
      return head;
  }
}

std::string FailureText(UpdateSubject subject, ErrorCode code, std::string_view n) {
  if (code == ErrorCode::Stopped) return {};
  const FailureRow* row = RowOf(subject, code);
  const std::string_view text = row != nullptr ? row->text : std::string_view();
  if (text.empty()) {
    // A code without a row of its own: the general text of the subject.
    if (subject == UpdateSubject::Archive) return std::string(kDownloadError) + std::string(n);
    if (subject == UpdateSubject::Launcher) return "Ошибка обновления загрузчика v." + std::string(n);
    return std::string(kConnectionError);
  }
  std::string out(text);
  if (const auto mark = text.find("%N"); mark != std::string_view::npos)
    out = std::string(text.substr(0, mark)).append(n).append(text.substr(mark + 2));
  if (row->suggestsCheck) out += kCheckGameFilesHint;
  return out;
}

}  // namespace kilnar::texts
