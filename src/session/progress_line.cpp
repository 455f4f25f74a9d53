#include "session/progress_line.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace kilnar {

namespace {

constexpr UpdateStage kStages[] = {UpdateStage::Launcher,  UpdateStage::Checking, UpdateStage::Downloading,
                                   UpdateStage::Verifying, UpdateStage::Unpacking, UpdateStage::UpToDate,
                                   UpdateStage::Failed};

std::optional<UpdateStage> StageNamed(const std::string& name) {
  for (UpdateStage stage : kStages)
    if (name == StageName(stage)) return stage;
  return std::nullopt;
}

}  // namespace

const char* StageName(UpdateStage stage) {
  switch (stage) {
    case UpdateStage::Launcher: return "launcher";
    case UpdateStage::Checking: return "checking";
    case UpdateStage::Downloading: return "downloading";
    case UpdateStage::Verifying: return "verifying";
    case UpdateStage::Unpacking: return "unpacking";
    case UpdateStage::UpToDate: return "up-to-date";
    case UpdateStage::Failed: return "failed";
  }
  return "checking";
}

ProgressLine LineOf(const ProgressView& view, const ProgressView* before) {
  ProgressLine line;
  line.ms = view.ms;
  if (view.staged && (!before || !before->staged || before->stage != view.stage || before->version != view.version)) {
    line.stage = view.stage;
    line.version = view.version;
    if (view.stage == UpdateStage::Failed) line.error = ErrorCodeName(view.error.code);
  }
  if (!before || before->status != view.status) line.status = view.status;
  if (!view.way.empty() && (!before || before->way != view.way || before->contentBytes != view.contentBytes ||
                            before->chainBytes != view.chainBytes)) {
    line.way = view.way;
    if (view.contentBytes >= 0) line.contentBytes = view.contentBytes;
    if (view.chainBytes >= 0) line.chainBytes = view.chainBytes;
  }
  const bool moved = !before || before->shown != view.shown || before->position != view.position ||
                     before->range != view.range || before->bytesDone != view.bytesDone ||
                     before->bytesTotal != view.bytesTotal || before->bytesAfter != view.bytesAfter ||
                     before->bytesPerSecond != view.bytesPerSecond || before->secondsLeft != view.secondsLeft;
  if (moved) {
    line.shown = view.shown;
    line.position = view.position;
    line.range = view.range;
    if (view.bytesDone >= 0) line.done = view.bytesDone;
    if (view.bytesTotal >= 0) line.total = view.bytesTotal;
    if (view.bytesAfter >= 0) line.bytesAfter = view.bytesAfter;
    if (view.bytesPerSecond > 0) line.bytesPerSecond = static_cast<long long>(view.bytesPerSecond);
    if (view.secondsLeft >= 0) line.secondsLeft = view.secondsLeft;
  }
  return line;
}

ProgressView MirroredView(ProgressView view, const ProgressLine& line) {
  if (line.ms) view.ms = *line.ms;
  if (line.stage) {
    view.staged = true;
    view.stage = *line.stage;
  }
  if (line.version) view.version = *line.version;
  if (line.way) {
    view.way = *line.way;
    view.contentBytes = line.contentBytes.value_or(-1);
    view.chainBytes = line.chainBytes.value_or(-1);
  }
  if (line.status) view.status = view.stageText = *line.status;
  // A line that moves the bar tells the whole bar: a figure it leaves out
  // is not known (any more).
  if (line.shown || line.position || line.range || line.done || line.total) {
    if (line.shown) view.shown = *line.shown;
    if (line.position) view.position = *line.position;
    if (line.range) view.range = *line.range & 0xFFFF;
    view.bytesDone = line.done.value_or(-1);
    view.bytesTotal = line.total.value_or(-1);
    view.bytesAfter = line.bytesAfter.value_or(-1);
    view.bytesPerSecond = static_cast<double>(line.bytesPerSecond.value_or(0));
    view.secondsLeft = line.secondsLeft.value_or(-1);
    if (view.bytesTotal > 0 && view.bytesDone >= 0)
      view.fraction = static_cast<double>(std::min(view.bytesDone, view.bytesTotal)) / static_cast<double>(view.bytesTotal);
    else
      view.fraction = view.range > 0 ? std::min(1.0, static_cast<double>(view.position) / view.range) : 0.0;
  }
  return view;
}

std::string ProgressText(const ProgressView& progress) {
  const long long done = std::max<long long>(0, progress.bytesDone);
  const long long total = std::max<long long>(0, progress.bytesTotal);
  char eta[32] = "--";
  if (progress.secondsLeft >= 0)
    std::snprintf(eta, sizeof eta, "%lld:%02lld", progress.secondsLeft / 60, progress.secondsLeft % 60);
  const int percent = static_cast<int>(progress.fraction * 100.0);
  char text[160];
  std::snprintf(text, sizeof text, "%3d%%  %.1f/%.1f MiB  %.1f MiB/s  %s left", percent,
                static_cast<double>(done) / 1048576.0, static_cast<double>(total) / 1048576.0,
                progress.bytesPerSecond / 1048576.0, eta);
  return text;
}

std::string FormatProgressLine(const ProgressLine& line) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (line.ms) j["ms"] = *line.ms;
  if (line.stage) j["stage"] = StageName(*line.stage);
  if (line.version) j["version"] = *line.version;
  if (line.error) j["error"] = *line.error;
  if (line.status) j["status"] = *line.status;
  if (line.shown) j["shown"] = *line.shown;
  if (line.position) j["position"] = *line.position;
  if (line.range) j["range"] = *line.range;
  if (line.done) j["done"] = *line.done;
  if (line.total) j["total"] = *line.total;
  if (line.bytesAfter) j["after"] = *line.bytesAfter;
  if (line.bytesPerSecond) j["rate"] = *line.bytesPerSecond;
  if (line.secondsLeft) j["eta"] = *line.secondsLeft;
  if (line.way) j["way"] = *line.way;
  if (line.contentBytes) j["content_bytes"] = *line.contentBytes;
  if (line.chainBytes) j["chain_bytes"] = *line.chainBytes;
  if (line.result) j["result"] = *line.result;
  // Invalid UTF-8 in a status comes out replaced, never as a broken line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

template <typename T>
bool ReadInteger(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  const auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number_integer()) return false;
  const auto value = it->get<long long>();
  if (value < 0 || value > static_cast<long long>(std::numeric_limits<T>::max())) return false;
  out = static_cast<T>(value);
  return true;
}

}  // namespace

std::optional<ProgressLine> ParseProgressLine(std::string_view text) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ProgressLine line;
  for (const char* key : {"stage", "version", "error", "way"}) {
    if (const auto it = j.find(key); it != j.end() && !it->is_string()) return std::nullopt;
  }
  if (const auto it = j.find("stage"); it != j.end()) line.stage = StageNamed(it->get<std::string>());
  if (const auto it = j.find("version"); it != j.end()) line.version = it->get<std::string>();
  if (const auto it = j.find("error"); it != j.end()) line.error = it->get<std::string>();
  if (const auto it = j.find("way"); it != j.end()) line.way = it->get<std::string>();
  if (const auto it = j.find("status"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    line.status = it->get<std::string>();
  }
  if (const auto it = j.find("shown"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    line.shown = it->get<bool>();
  }
  if (!ReadInteger(j, "position", line.position) || !ReadInteger(j, "range", line.range) ||
      !ReadInteger(j, "done", line.done) || !ReadInteger(j, "total", line.total) ||
      !ReadInteger(j, "eta", line.secondsLeft) || !ReadInteger(j, "ms", line.ms) ||
      !ReadInteger(j, "after", line.bytesAfter) || !ReadInteger(j, "rate", line.bytesPerSecond) ||
      !ReadInteger(j, "result", line.result) || !ReadInteger(j, "content_bytes", line.contentBytes) ||
      !ReadInteger(j, "chain_bytes", line.chainBytes))
    return std::nullopt;
  return line;
}

}  // namespace kilnar
