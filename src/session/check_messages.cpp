#include "session/check_messages.h"

#include <set>

namespace kilnar {
namespace {

CheckMessage Message(CheckMessage::Kind kind, std::string text) {
  CheckMessage m;
  m.kind = kind;
  m.text = std::move(text);
  return m;
}

// Why the list of the game's files could not be had or trusted, or the
// folder not read.
std::string CheckFailureText(const Error& error) {
  switch (error.code) {
    case ErrorCode::Unreachable:
    case ErrorCode::Refused:
      return std::string(Tr(N_("Не удалось проверить файлы игры: сервер не отвечает или не знает этой версии игры.")));
    case ErrorCode::Signature:
      return std::string(Tr(N_("Не удалось проверить файлы игры: список файлов на сервере не совпадает с подписанным.")));
    case ErrorCode::NotInForm:
      return std::string(Tr(N_("Не удалось проверить файлы игры: сервер прислал неверный список файлов.")));
    case ErrorCode::Invalid:
      return std::string(Tr(N_("Игра не установлена: проверять нечего.")));
    case ErrorCode::Disk:
    case ErrorCode::NotWritable:
      return std::string(Tr(N_("Не удалось проверить файлы игры: папка игры недоступна для чтения.")));
    case ErrorCode::Unsupported:
      return std::string(Tr(N_("Проверка файлов игры недоступна.")));
    default:
      return std::string(Tr(N_("Не удалось проверить файлы игры.")));
  }
}

std::string RepairFailureText(const Error& error) {
  std::string_view why;
  switch (error.code) {
    case ErrorCode::Unreachable:
      why = Tr(N_("сервер не отвечает"));
      break;
    case ErrorCode::Refused:
      why = Tr(N_("сервер отказал в файлах или папка игры занята обновлением"));
      break;
    case ErrorCode::Signature:
    case ErrorCode::Digest:
    case ErrorCode::Damaged:
    case ErrorCode::NotInForm:
      why = Tr(N_("сервер прислал данные, не совпадающие с подписанными"));
      break;
    case ErrorCode::NoSpace:
      why = Tr(N_("недостаточно места на диске"));
      break;
    case ErrorCode::Disk:
    case ErrorCode::NotWritable:
      why = Tr(N_("не удаётся записать файлы игры"));
      break;
    case ErrorCode::Unsupported:
      why = Tr(N_("восстановление недоступно"));
      break;
    default:
      break;
  }
  if (why.empty()) return std::string(Tr(N_("Не удалось восстановить файлы игры.")));
  return Fill(Tr(N_("Не удалось восстановить файлы игры: %W.")), {{"%W", why}});
}

}  // namespace

std::string MegabytesText(long long bytes) {
  if (bytes < 0) bytes = 0;
  // The decimal mark and the unit are the language's, as in the update's
  // texts (the same two texts of the catalogue).
  if (bytes >= 1048576) {
    // Tenths of a MiB, rounded up: the box never promises less than comes.
    const long long tenths = (bytes * 10 + 1048575) / 1048576;
    return Fill(Tr(N_("%1,%2 МБ")), {{"%1", std::to_string(tenths / 10)}, {"%2", std::to_string(tenths % 10)}});
  }
  return Fill(Tr(N_("%1 КБ")), {{"%1", std::to_string((bytes + 1023) / 1024)}});
}

std::size_t DamagedFileCount(const VerifyReport& report) {
  std::set<std::size_t> files;
  for (const Damage& d : report.damage) files.insert(d.file);
  return files.size();
}

CheckMessage CheckEndMessage(const Result<GameCheck>& check, const RepairPlan& plan) {
  if (!check) {
    if (check.error().code == ErrorCode::Stopped) return {};
    return Message(CheckMessage::Kind::Error, CheckFailureText(check.error()));
  }
  const bool vouched = check->content.vouched;
  // Without the key nothing vouches for the list the files were compared
  // with, and the player is told so, as the update warns.
  const std::string unvouched =
      vouched ? "" : std::string(Tr(N_(" Список файлов не подписан: его подлинность не проверена.")));
  if (check->report.Intact())
    return Message(CheckMessage::Kind::Info, std::string(Tr(N_("Файлы игры в порядке."))) + unvouched);
  std::string text =
      Fill(Tr(N_("Повреждено файлов: %K.")), {{"%K", std::to_string(DamagedFileCount(check->report))}});
  if (!vouched)
    return Message(CheckMessage::Kind::Error, text + unvouched + std::string(Tr(N_(" Восстановление невозможно."))));
  text += Tr(N_(" Восстановить? "));
  text += plan.bytes > 0 ? Fill(Tr(N_("Будет скачано %S.")), {{"%S", MegabytesText(plan.bytes)}})
                         : std::string(Tr(N_("Скачивать ничего не нужно.")));
  return Message(CheckMessage::Kind::Offer, text);
}

CheckMessage RepairEndMessage(const Result<Repaired>& repaired) {
  if (!repaired) {
    if (repaired.error().code == ErrorCode::Stopped) return {};
    return Message(CheckMessage::Kind::Error, RepairFailureText(repaired.error()));
  }
  return Message(CheckMessage::Kind::Info,
                 Fill(Tr(N_("Файлы игры восстановлены: %K. Скачано %S.")),
                      {{"%K", std::to_string(repaired->files)}, {"%S", MegabytesText(repaired->bytesFetched)}}));
}

CheckMessage BusyMessage() {
  return Message(CheckMessage::Kind::Info, std::string(Tr(N_("Дождитесь окончания обновления или проверки файлов игры."))));
}

}  // namespace kilnar
