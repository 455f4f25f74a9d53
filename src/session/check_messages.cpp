#include "session/check_messages.h"

#include <cstdio>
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
      return "Не удалось проверить файлы игры: сервер не отвечает или не знает этой версии игры.";
    case ErrorCode::Signature:
      return "Не удалось проверить файлы игры: список файлов на сервере не совпадает с подписанным.";
    case ErrorCode::NotInForm:
      return "Не удалось проверить файлы игры: сервер прислал неверный список файлов.";
    case ErrorCode::Invalid:
      return "Игра не установлена: проверять нечего.";
    case ErrorCode::Disk:
    case ErrorCode::NotWritable:
      return "Не удалось проверить файлы игры: папка игры недоступна для чтения.";
    case ErrorCode::Unsupported:
      return "Проверка файлов игры недоступна.";
    default:
      return "Не удалось проверить файлы игры.";
  }
}

std::string RepairFailureText(const Error& error) {
  std::string why;
  switch (error.code) {
    case ErrorCode::Unreachable:
      why = "сервер не отвечает";
      break;
    case ErrorCode::Refused:
      why = "сервер отказал в файлах или папка игры занята обновлением";
      break;
    case ErrorCode::Signature:
    case ErrorCode::Digest:
    case ErrorCode::Damaged:
    case ErrorCode::NotInForm:
      why = "сервер прислал данные, не совпадающие с подписанными";
      break;
    case ErrorCode::NoSpace:
      why = "недостаточно места на диске";
      break;
    case ErrorCode::Disk:
    case ErrorCode::NotWritable:
      why = "не удаётся записать файлы игры";
      break;
    case ErrorCode::Unsupported:
      why = "восстановление недоступно";
      break;
    default:
      break;
  }
  return why.empty() ? "Не удалось восстановить файлы игры." : "Не удалось восстановить файлы игры: " + why + ".";
}

}  // namespace

std::string MegabytesText(long long bytes) {
  char text[64];
  if (bytes < 0) bytes = 0;
  if (bytes >= 1048576) {
    // Tenths of a MiB, rounded up: the box never promises less than comes.
    const long long tenths = (bytes * 10 + 1048575) / 1048576;
    std::snprintf(text, sizeof text, "%lld,%lld МБ", tenths / 10, tenths % 10);
  } else {
    std::snprintf(text, sizeof text, "%lld КБ", (bytes + 1023) / 1024);
  }
  return text;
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
  const std::string unvouched = vouched ? "" : " Список файлов не подписан: его подлинность не проверена.";
  if (check->report.Intact()) return Message(CheckMessage::Kind::Info, "Файлы игры в порядке." + unvouched);
  std::string text = "Повреждено файлов: " + std::to_string(DamagedFileCount(check->report)) + ".";
  if (!vouched) return Message(CheckMessage::Kind::Error, text + unvouched + " Восстановление невозможно.");
  text += " Восстановить? ";
  text += plan.bytes > 0 ? "Будет скачано " + MegabytesText(plan.bytes) + "." : "Скачивать ничего не нужно.";
  return Message(CheckMessage::Kind::Offer, text);
}

CheckMessage RepairEndMessage(const Result<Repaired>& repaired) {
  if (!repaired) {
    if (repaired.error().code == ErrorCode::Stopped) return {};
    return Message(CheckMessage::Kind::Error, RepairFailureText(repaired.error()));
  }
  return Message(CheckMessage::Kind::Info, "Файлы игры восстановлены: " + std::to_string(repaired->files) +
                                               ". Скачано " + MegabytesText(repaired->bytesFetched) + ".");
}

CheckMessage BusyMessage() {
  return Message(CheckMessage::Kind::Info, "Дождитесь окончания обновления или проверки файлов игры.");
}

}  // namespace kilnar
