// The progress model as a table: sequences of the engine's reports, each at
// a time, and the view they should leave.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "session/progress_line.h"
#include "session/progress_model.h"

namespace kilnar {
namespace {

struct Status {
  std::string text;
};
using Report = std::variant<Status, StageEvent, TransferEvent>;
struct At {
  long long ms;
  Report report;
};

constexpr long long kMiB = 1048576;

// A steady transfer of `total` bytes from `from` at `bytesPerSecond`, a
// report every 100 ms from `startMs` up to `untilMs`.
std::vector<At> Steady(long long startMs, long long untilMs, long long from, long long total, long long bytesPerSecond,
                       long long after = -1) {
  std::vector<At> out;
  for (long long ms = startMs; ms <= untilMs; ms += 100) {
    const long long done = std::min(total, from + (ms - startMs) * bytesPerSecond / 1000);
    out.push_back({ms, TransferEvent{done, total, after}});
  }
  return out;
}

std::vector<At> Join(std::initializer_list<std::vector<At>> parts) {
  std::vector<At> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

ProgressModel Play(const std::vector<At>& reports) {
  ProgressModel model(0);
  for (const At& at : reports) {
    if (const auto* s = std::get_if<Status>(&at.report)) model.OnStatus(s->text, at.ms);
    if (const auto* s = std::get_if<StageEvent>(&at.report)) model.OnStage(*s, at.ms);
    if (const auto* t = std::get_if<TransferEvent>(&at.report)) model.OnTransfer(*t, at.ms);
  }
  return model;
}

const std::string kDownloading = "Загружается обновление (0.1.0005)";
std::vector<At> StartDownload(long long ms = 0) {
  return {{ms, StageEvent{UpdateStage::Downloading, "0.1.0005", {}}}, {ms, Status{kDownloading}}};
}

struct Case {
  const char* name;
  std::vector<At> reports;
  std::string status;
  bool shown;
  double fraction;
  long long secondsLeft;  // -1: none shown
};

TEST(ProgressModel, Table) {
  const long long size = 356 * kMiB;
  const std::vector<Case> cases = {
      {"checking: no bar, the engine's text",
       {{0, StageEvent{UpdateStage::Checking, "", {}}}, {0, Status{"Проверка обновлений..."}}},
       "Проверка обновлений...", false, 0, -1},
      {"a download that has not told its size: its text alone, an empty bar", StartDownload(), kDownloading, true, 0,
       -1},
      {"size known: the size part at once, no speed before 3 s",
       Join({StartDownload(), Steady(0, 2900, 0, size, 1370000)}), kDownloading + ", 356 Mb", true,
       2900.0 * 1370000 / 1000 / size, 270},
      // 1.37 MB/s: 356 MiB less what came in 5 s is ~267 s left, "4 m".
      {"after 3 s: the speed part, in minutes with its blank",
       Join({StartDownload(), Steady(0, 5000, 0, size, 1370000)}), kDownloading + ", 356 Mb, 4 m (1.37Mb/s) ", true,
       5000.0 * 1370000 / 1000 / size, 268},
      {"under a minute left: seconds, rewritten at every report",
       Join({StartDownload(), Steady(0, 10000, 0, 20 * kMiB, 1000000)}), kDownloading + ", 20 Mb, 11 s (1.00Mb/s)",
       true, 10000.0 * 1000000 / 1000 / (20 * kMiB), 11},
      {"bytes after the file known: the time left counts the whole update",
       Join({StartDownload(), Steady(0, 10000, 0, 20 * kMiB, 1000000, 40000000)}),
       kDownloading + ", 20 Mb, 51 s (1.00Mb/s)", true, 10000.0 * 1000000 / 1000 / (20 * kMiB), 51},
      {"a transfer that starts again from 0: warm-up again, no speed yet",
       Join({StartDownload(), Steady(0, 5000, 0, size, 1370000), Steady(6000, 8000, 0, size, 1370000)}),
       kDownloading + ", 356 Mb", true, 2000.0 * 1370000 / 1000 / size, 271},
      {"a stall: the smoothed rate falls and the time left grows, the line keeps its last speed",
       Join({StartDownload(), Steady(0, 5000, 0, size, 1370000),
             {{5100, TransferEvent{6850000, size, -1}}, {9000, TransferEvent{6850000, size, -1}},
              {12000, TransferEvent{6850001, size, -1}}}}),
       kDownloading + ", 356 Mb, 4 m (1.37Mb/s) ", true, 6850001.0 / size, 546},
      {"a prefetch adopted part-way: its figures at once, its rate measured from there",
       Join({StartDownload(), {{0, TransferEvent{200 * kMiB, size, -1}}}, Steady(100, 4000, 200 * kMiB, size, 2000000)}),
       // The first window (the adopted bytes, then 100 ms of nothing new)
       // weighs in the smoothed rate: 1.95, not 2.00 MB/s.
       kDownloading + ", 356 Mb, 1 m (1.95Mb/s) ", true, (200.0 * kMiB + 3900.0 * 2000) / size, 81},
      {"complete, then verifying: the stage's text alone, the bar full",
       Join({StartDownload(), Steady(0, 3000, 0, 1000000, 1000000),
             {{3100, StageEvent{UpdateStage::Verifying, "0.1.0005", {}}}, {3100, Status{"Проверка версии v.0.1.0005"}}}}),
       "Проверка версии v.0.1.0005", true, 1.0, -1},
      {"a failure keeps the bar, with the failure's text and no figures",
       Join({StartDownload(), Steady(0, 5000, 0, size, 1370000),
             {{5100, StageEvent{UpdateStage::Failed, "0.1.0005", Error{ErrorCode::Unreachable, "x"}}},
              {5100, Status{"Ошибка скачивания v.0.1.0005"}}}}),
       "Ошибка скачивания v.0.1.0005", true, 5000.0 * 1370000 / 1000 / size, -1},
      {"up to date: the bar goes",
       Join({StartDownload(), Steady(0, 1000, 0, 100000, 1000000),
             {{1100, StageEvent{UpdateStage::UpToDate, "0.1.0005", {}}},
              {1100, Status{"Игра обновлена до последней версии (0.1.0005)"}}}}),
       "Игра обновлена до последней версии (0.1.0005)", false, 1.0, -1},
      {"the launcher's own download carries sizes too",
       Join({{{0, StageEvent{UpdateStage::Launcher, "1.0.0.2", {}}},
              {0, Status{"Загрузка новой версии загрузчика..."}}},
             Steady(0, 1000, 0, 5 * kMiB, 1000000)}),
       "Загрузка новой версии загрузчика..., 5120 Kb", true, 1000.0 * 1000000 / 1000 / (5 * kMiB), -1},
      {"a text after the transfer began stands alone",
       Join({StartDownload(), Steady(0, 1000, 0, size, 1000000), {{1100, Status{"Недостаточно места"}}}}),
       "Недостаточно места", true, 1000.0 * 1000000 / 1000 / size, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgressView v = Play(c.reports).View();
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.shown, c.shown);
    EXPECT_NEAR(v.fraction, c.fraction, 1e-6);
    if (c.secondsLeft < 0)
      EXPECT_EQ(v.secondsLeft, -1);
    else
      EXPECT_NEAR(static_cast<double>(v.secondsLeft), static_cast<double>(c.secondsLeft), 2.0);
  }
}

// The speed part is rewritten every 20 chunks while over a minute is left,
// not at every report: a line that flickers cannot be read.
TEST(ProgressModel, SpeedPartChangesEveryTwentyChunks) {
  ProgressModel model(0);
  for (const At& at : StartDownload()) {
    if (const auto* s = std::get_if<Status>(&at.report)) model.OnStatus(s->text, at.ms);
    if (const auto* s = std::get_if<StageEvent>(&at.report)) model.OnStage(*s, at.ms);
  }
  const long long size = 356 * kMiB;
  std::vector<std::string> lines;
  long long done = 0;
  for (long long ms = 0; ms <= 20000; ms += 50) {
    // A rate that keeps changing: 1 MB/s and 2 MB/s by turns, a chunk at a time.
    done += ((ms / 1000) % 2 == 0 ? 1 : 2) * kChunkBytes;
    model.OnTransfer({done, size, -1}, ms);
    if (lines.empty() || lines.back() != model.View().status) lines.push_back(model.View().status);
  }
  // About 800 chunks after the warm-up: at most one rewrite each 20 chunks.
  EXPECT_GT(lines.size(), 3u);
  EXPECT_LE(lines.size(), 2 + static_cast<std::size_t>(done / (kSpeedRefreshChunks * kChunkBytes)));
}

// A view that only moves the bar goes out at most every 100 ms; a new stage,
// a new text and the last bytes always.
TEST(ProgressModel, BarOnlyViewsAreSpaced) {
  ProgressModel model(0);
  EXPECT_TRUE(model.OnStage({UpdateStage::Downloading, "0.1.0005", {}}, 0));
  EXPECT_TRUE(model.OnStatus(kDownloading, 0));
  EXPECT_TRUE(model.OnTransfer({0, 10 * kChunkBytes, -1}, 1));
  int sent = 0;
  for (int i = 1; i < 10; ++i) sent += model.OnTransfer({i * kChunkBytes, 10 * kChunkBytes, -1}, 1 + i * 10) ? 1 : 0;
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(model.OnTransfer({10 * kChunkBytes, 10 * kChunkBytes, -1}, 101));
  EXPECT_TRUE(model.OnStage({UpdateStage::Unpacking, "0.1.0005", {}}, 102));
}

// The window's bar and status and the CLI's two lines come from one view:
// the same figures, whatever shows them.
TEST(ProgressModel, EveryFrontEndShowsTheModelsFigures) {
  const long long size = 20 * kMiB;
  const ProgressView v = Play(Join({StartDownload(), Steady(0, 6000, 0, size, 1000000, 1000000)})).View();
  const ProgressLine line = LineOf(v, nullptr);
  ASSERT_TRUE(line.done && line.total && line.secondsLeft && line.status && line.ms && line.stage);
  EXPECT_EQ(*line.done, v.bytesDone);
  EXPECT_EQ(*line.total, v.bytesTotal);
  EXPECT_EQ(*line.secondsLeft, v.secondsLeft);
  EXPECT_EQ(*line.status, v.status);
  EXPECT_EQ(*line.ms, 6000);
  EXPECT_EQ(*line.stage, UpdateStage::Downloading);
  // The line read back, as the window reads an elevated run's lines, is the
  // same view.
  const auto parsed = ParseProgressLine(FormatProgressLine(line));
  ASSERT_TRUE(parsed);
  const ProgressView mirrored = MirroredView({}, *parsed);
  EXPECT_EQ(mirrored.status, v.status);
  EXPECT_EQ(mirrored.bytesDone, v.bytesDone);
  EXPECT_EQ(mirrored.secondsLeft, v.secondsLeft);
  EXPECT_NEAR(mirrored.fraction, v.fraction, 1e-9);
  EXPECT_EQ(mirrored.shown, v.shown);
  // The text line: the fraction's percent, the model's rate and time left.
  char expected[160];
  std::snprintf(expected, sizeof expected, "%3d%%  %.1f/20.0 MiB  %.1f MiB/s  0:%02lld left",
                static_cast<int>(v.fraction * 100), static_cast<double>(v.bytesDone) / kMiB, v.bytesPerSecond / kMiB,
                v.secondsLeft);
  EXPECT_EQ(ProgressText(v), expected);
}

}  // namespace
}  // namespace kilnar
