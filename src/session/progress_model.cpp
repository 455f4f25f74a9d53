#include "session/progress_model.h"

#include <algorithm>

#include "update/status_texts.h"

namespace kilnar {
namespace {

// The stages in which a transfer runs and the status line carries its sizes.
bool Transfers(UpdateStage stage) { return stage == UpdateStage::Downloading || stage == UpdateStage::Launcher; }

}  // namespace

void ProgressModel::StartTransfer() {
  m_running = false;
  m_rate = RateState();
  m_transferStartMs = -1;
  m_transferStartBytes = 0;
  m_detailFor.clear();
  m_sizeText.clear();
  m_speedText.clear();
  m_speedAtBytes = -1;
  m_view.bytesDone = m_view.bytesTotal = m_view.bytesAfter = -1;
  m_view.bytesPerSecond = 0;
  m_view.secondsLeft = -1;
  m_view.fraction = 0;
  // The bar of a download that has not told its size: empty, of 100 units.
  m_view.position = 0;
  m_view.range = 100;
}

void ProgressModel::ComposeStatus() {
  m_view.status = m_view.stageText;
  // The sizes belong to the text the transfer ran under: a later text (a
  // failure, the next step) stands alone.
  if (m_running && Transfers(m_view.stage) && m_view.bytesTotal >= 0 && m_view.stageText == m_detailFor)
    m_view.status += m_sizeText + m_speedText;
}

bool ProgressModel::Due(bool changed, bool last, long long ms) {
  if (!changed && !last && m_lastSentMs >= 0 && ms - m_lastSentMs < kFrequentViewMs) return false;
  m_lastSentMs = ms;
  return true;
}

bool ProgressModel::OnStatus(const std::string& text, long long ms) {
  m_view.ms = ms - m_startMs;
  const std::string before = m_view.status;
  m_view.stageText = text;
  ComposeStatus();
  return Due(m_view.status != before, false, ms);
}

bool ProgressModel::OnStage(const StageEvent& event, long long ms) {
  m_view.ms = ms - m_startMs;
  const bool same = m_view.staged && event.stage == m_view.stage && event.version == m_view.version;
  if (!same && Transfers(event.stage)) StartTransfer();
  m_view.staged = true;
  m_view.stage = event.stage;
  m_view.version = event.version;
  m_view.error = event.error;
  switch (event.stage) {
    case UpdateStage::Launcher:
    case UpdateStage::Downloading:
    case UpdateStage::Verifying:
    case UpdateStage::Unpacking:
      m_view.shown = true;
      break;
    case UpdateStage::Checking:
    case UpdateStage::UpToDate:
      m_view.shown = false;
      break;
    case UpdateStage::Failed:
      // The bar stays as it was: where it shows, it carries the failure's
      // text, which the player must still read.
      break;
  }
  if (!Transfers(event.stage)) {
    // Nothing arrives any more: no rate and no time left to show.
    m_running = false;
    m_view.bytesPerSecond = 0;
    m_view.secondsLeft = -1;
  }
  ComposeStatus();
  m_lastSentMs = ms;
  return true;
}

bool ProgressModel::OnWay(const WayEvent& way, long long ms) {
  m_view.ms = ms - m_startMs;
  m_view.way = way.content ? "content" : "chain";
  m_view.contentBytes = way.contentBytes;
  m_view.chainBytes = way.chainBytes;
  m_lastSentMs = ms;
  return true;
}

bool ProgressModel::OnTransfer(const TransferEvent& t, long long ms) {
  m_view.ms = ms - m_startMs;
  const std::string before = m_view.status;
  // A transfer that goes back, or that now names another size, is a new one
  // (a restart from the first byte, another source): its rate and its
  // warm-up start again.
  const bool restart = !m_running || t.done < m_view.bytesDone ||
                       (m_view.bytesTotal >= 0 && t.total >= 0 && t.total != m_view.bytesTotal);
  if (restart) {
    const std::string detailFor = m_running ? m_detailFor : m_view.stageText;
    StartTransfer();
    m_running = true;
    m_detailFor = detailFor;
    m_transferStartMs = ms;
    m_transferStartBytes = t.done;
  }
  m_view.bytesDone = t.done;
  m_view.bytesTotal = t.total;
  m_view.bytesAfter = t.bytesAfter;
  m_rate = NextRate(m_rate, ms, t.done);
  m_view.bytesPerSecond = m_rate.bytesPerSecond;
  if (t.total >= 0) {
    m_sizeText = texts::SizeText(t.total);
    m_view.range = static_cast<int>(std::max<long long>(1, t.total / kProgressUnitBytes));
    m_view.position = static_cast<int>(std::min(t.done, t.total) / kProgressUnitBytes);
    m_view.fraction = t.total > 0 ? static_cast<double>(std::min(t.done, t.total)) / static_cast<double>(t.total) : 1.0;
    m_view.secondsLeft = SecondsLeft(m_rate, ms, WholeBytesLeft(t.total, t.done, t.bytesAfter)).value_or(-1);
  } else {
    m_sizeText.clear();
    m_view.secondsLeft = -1;
  }
  // The speed part: once the transfer has run long enough and brought
  // enough to be measured; then rewritten every kSpeedRefreshChunks chunks,
  // and at every report while under a minute is left.
  const bool hadSpeed = !m_speedText.empty();
  const long long elapsed = ms - m_transferStartMs;
  const long long bytesIn = t.done - m_transferStartBytes;
  if (t.total >= 0 && elapsed > kSpeedWarmUpMs && bytesIn > kSpeedWarmUpBytes && m_view.secondsLeft >= 0 &&
      m_view.bytesPerSecond > 0) {
    if (m_speedText.empty() || t.done - m_speedAtBytes >= kSpeedRefreshChunks * kChunkBytes ||
        m_view.secondsLeft < 60) {
      m_speedText = texts::SpeedText(m_view.bytesPerSecond, m_view.secondsLeft);
      m_speedAtBytes = t.done;
    }
  }
  ComposeStatus();
  const bool last = t.total >= 0 && t.done >= t.total;
  // A new transfer, or a new part of the line (the size, the first speed),
  // goes out at once; the rest at most every kFrequentViewMs.
  const bool changed = restart || (!hadSpeed && !m_speedText.empty()) || (m_view.status != before && !hadSpeed);
  return Due(changed, last, ms);
}

}  // namespace kilnar
