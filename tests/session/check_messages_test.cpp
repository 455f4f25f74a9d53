// The message boxes at the end of a check and a repair of the game files.

#include "session/check_messages.h"

#include <gtest/gtest.h>

namespace kilnar {
namespace {

// The version is fixed. vouched tells whether the file list is signed. damage lists what the check
// found.
GameCheck Checked(bool vouched, std::vector<Damage> damage) {
  GameCheck c;
  c.content.version = "0.1.0011";
  c.content.vouched = vouched;
  c.report.damage = std::move(damage);
  return c;
}

// Damage in one chunk of the file at index file.
Damage Chunk(std::size_t file, std::size_t chunk) {
  Damage d;
  d.file = file;
  d.kind = DamageKind::DamagedChunk;
  d.chunk = chunk;
  return d;
}

// A whole file missing. No chunk is set.
Damage Missing(std::size_t file) {
  Damage d;
  d.file = file;
  d.kind = DamageKind::Missing;
  return d;
}

// Below 1048576 bytes sizes are whole KB rounded up: 1025 gives 2, and 0 stays 0. From 1 MiB on
// they are MB with one decimal after a comma, also rounded up: 1048577 gives "1,1", and 1572864 is
// exactly 1.5 MiB.
TEST(CheckMessages, Sizes) {
  struct Row {
    long long bytes;
    const char* text;
  } rows[] = {
      {0, "0 КБ"},          {1, "1 КБ"},          {1024, "1 КБ"},          {1025, "2 КБ"},
      {1048575, "1024 КБ"}, {1048576, "1,0 МБ"}, {1048577, "1,1 МБ"},    {1572864, "1,5 МБ"},
      {10 * 1048576LL, "10,0 МБ"},
  };
  for (const Row& r : rows) EXPECT_EQ(MegabytesText(r.bytes), r.text) << r.bytes;
}

TEST(CheckMessages, EndOfACheck) {
  RepairPlan plan;
  // 1572864 bytes shows as "1,5 МБ" in the offer text.
  plan.bytes = 1572864;
  // A default plan. Its offer says nothing has to be downloaded.
  RepairPlan nothingToFetch;
  struct Row {
    const char* name;
    Result<GameCheck> check;
    // A reference, so rows share the two plans above, which outlive the loop.
    const RepairPlan& plan;
    CheckMessage::Kind kind;
    std::string text;
  };
  // Damaged files are counted, not damages: two chunks of file 0 plus missing file 2 give 2.
  // Unsigned content gets an error instead of an offer. A stopped check gives kind None with empty
  // text: no box.
  const Row rows[] = {
      {"intact", Checked(true, {}), plan, CheckMessage::Kind::Info, "Файлы игры в порядке."},
      {"intact, nothing vouches", Checked(false, {}), plan, CheckMessage::Kind::Info,
       "Файлы игры в порядке. Список файлов не подписан: его подлинность не проверена."},
      {"two chunks of one file and a missing file", Checked(true, {Chunk(0, 1), Chunk(0, 3), Missing(2)}), plan,
       CheckMessage::Kind::Offer, "Повреждено файлов: 2. Восстановить? Будет скачано 1,5 МБ."},
      {"everything to rebuild is already here", Checked(true, {Missing(4)}), nothingToFetch,
       CheckMessage::Kind::Offer, "Повреждено файлов: 1. Восстановить? Скачивать ничего не нужно."},
      {"damage, nothing vouches: no repair offered", Checked(false, {Missing(0)}), plan, CheckMessage::Kind::Error,
       "Повреждено файлов: 1. Список файлов не подписан: его подлинность не проверена. Восстановление невозможно."},
      {"the server down", Fail(ErrorCode::Unreachable, "x"), plan, CheckMessage::Kind::Error,
       "Не удалось проверить файлы игры: сервер не отвечает или не знает этой версии игры."},
      {"a manifest the snapshot does not vouch for", Fail(ErrorCode::Signature, "x"), plan,
       CheckMessage::Kind::Error,
       "Не удалось проверить файлы игры: список файлов на сервере не совпадает с подписанным."},
      {"no game", Fail(ErrorCode::Invalid, "x"), plan, CheckMessage::Kind::Error,
       "Игра не установлена: проверять нечего."},
      {"stopped: the launcher closes", Fail(ErrorCode::Stopped, "x"), plan, CheckMessage::Kind::None, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CheckMessage m = CheckEndMessage(r.check, r.plan);
    EXPECT_EQ(m.kind, r.kind);
    EXPECT_EQ(m.text, r.text);
  }
}

// 2 × 1048576 bytes shows as "2,0 МБ". A lack of disk space is an error box, and a stop shows
// none.
TEST(CheckMessages, EndOfARepair) {
  Repaired done;
  done.files = 3;
  done.bytesFetched = 2 * 1048576;
  EXPECT_EQ(RepairEndMessage(done).text, "Файлы игры восстановлены: 3. Скачано 2,0 МБ.");
  EXPECT_EQ(RepairEndMessage(done).kind, CheckMessage::Kind::Info);
  const CheckMessage noSpace = RepairEndMessage(Fail(ErrorCode::NoSpace, "x"));
  EXPECT_EQ(noSpace.kind, CheckMessage::Kind::Error);
  EXPECT_EQ(noSpace.text, "Не удалось восстановить файлы игры: недостаточно места на диске.");
  EXPECT_EQ(RepairEndMessage(Fail(ErrorCode::Stopped, "x")).kind, CheckMessage::Kind::None);
}

}  // namespace
}  // namespace kilnar
