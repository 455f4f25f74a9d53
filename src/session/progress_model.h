#pragma once
// What the player sees of an update, as one value computed from the engine's
// reports: the status line, the bar, the bytes, the rate and the time left.
// The window, kilnar-cli's text line and its JSON line all show this view,
// so they show the same figures.
//
// The model is pure: it is fed the engine's status texts, its stage and
// transfer events, each with the time it arrived (ms on a monotonic clock,
// passed in), and it never reads a clock or a status text back. It is not
// thread-safe; its owner keeps it under one lock.

#include <string>

#include "update/time_left.h"
#include "update/update_progress.h"

namespace kilnar {

// Bytes per unit of the bar's position and range: the units the engine's bar
// has always counted in (16 chunks of 40960 bytes).
inline constexpr long long kProgressUnitBytes = 655360;
// The download's chunk: the status line's speed part is rewritten every
// kSpeedRefreshChunks of them, and at every report while under a minute is left.
inline constexpr long long kChunkBytes = 40960;
inline constexpr long long kSpeedRefreshChunks = 20;
// Before the speed part first shows: more than this long and more than this
// many bytes into the transfer.
inline constexpr long long kSpeedWarmUpMs = 3000;
inline constexpr long long kSpeedWarmUpBytes = 10000;
// A view that only moves the bar goes out at most this often; the last one
// of a transfer, and any change of stage, status or visibility, at once.
inline constexpr long long kFrequentViewMs = 100;

struct ProgressView {
  long long ms = 0;  // when this view was made, from the model's start
  UpdateStage stage = UpdateStage::Checking;
  bool staged = false;  // false until the engine told a stage
  std::string version;  // of the stage, as shown
  Error error;          // of a Failed stage
  // The engine's own text ("Загружается обновление (N)", ...) and the line
  // the player sees: that text, plus while an archive arrives its size and,
  // once measured, its speed and time left.
  std::string stageText;
  std::string status;
  bool shown = false;     // the bar
  double fraction = 0;    // of the bar, 0..1
  int position = 0;       // the bar in kProgressUnitBytes
  int range = 0;          // 0: nothing told yet
  long long bytesDone = -1;   // of the running transfer; -1: none
  long long bytesTotal = -1;  // -1: not known
  long long bytesAfter = -1;  // of the whole update after this file; -1: not known
  double bytesPerSecond = 0;  // the smoothed rate; 0 until measured
  // Whole seconds the update still needs: the whole update when bytesAfter
  // is known, else the running file; -1 until the rate means something.
  long long secondsLeft = -1;
  // The way the game's update took, once told: "content" or "chain" (empty
  // before), with each way's bytes (-1: not known).
  std::string way;
  long long contentBytes = -1;
  long long chainBytes = -1;
};

class ProgressModel {
 public:
  // `startMs`: the time the views count from.
  explicit ProgressModel(long long startMs = 0) : m_startMs(startMs) {}

  // Each returns whether the view should go out now: it changed in what
  // the player reads, or the bar moved and kFrequentViewMs have passed since
  // the last view that went out. Every call changes the view.
  bool OnStatus(const std::string& text, long long ms);
  bool OnStage(const StageEvent& stage, long long ms);
  bool OnTransfer(const TransferEvent& transfer, long long ms);
  bool OnWay(const WayEvent& way, long long ms);

  const ProgressView& View() const { return m_view; }

 private:
  void StartTransfer();
  void ComposeStatus();
  bool Due(bool changed, bool last, long long ms);

  long long m_startMs;
  ProgressView m_view;
  // The running transfer: its rate, where it started (time and bytes), and
  // the speed part of the status line with the bytes it was written at.
  RateState m_rate;
  long long m_transferStartMs = -1;
  long long m_transferStartBytes = 0;
  bool m_running = false;  // a transfer was told since its stage began
  std::string m_detailFor;  // the stage text the size and speed belong to
  std::string m_sizeText;
  std::string m_speedText;
  long long m_speedAtBytes = -1;
  long long m_lastSentMs = -1;
};

}  // namespace kilnar
