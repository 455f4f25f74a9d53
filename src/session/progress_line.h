#pragma once
// The machine-readable progress of `kilnar-cli update --progress=json`: one
// JSON object a line, each with the keys that changed:
//
//   {"ms": 12, "stage": "downloading", "version": "0.1.0051", "status": "Загружается обновление (0.1.0051)"}
//   {"ms": 4210, "shown": true, "position": 3, "range": 10, "done": 1966080, "total": 6553600,
//    "rate": 1048576, "eta": 12}
//   {"ms": 40, "way": "content", "content_bytes": 13002342, "chain_bytes": 325261721}
//   {"ms": 9876, "result": 0}
//
// Every line has "ms", the milliseconds since the command started, so that
// a program can draw a timeline. "stage" (launcher, checking, downloading,
// verifying, unpacking, up-to-date, failed) and "version" come when the stage
// changes, with "error" (a short code name) for a failure. "status" is the
// status line the window shows. "position" and "range" are the bar in
// 655360-byte units, "done" and "total" the running download's bytes,
// "after" the bytes of the whole update after it when known, "rate" the
// smoothed bytes a second once measured, "eta" the whole seconds the update
// still needs (once that is meaningful; the whole chain when "after" is
// known, else the running download), and "result" the command's exit code,
// on the last line. "way" ("content" or "chain") comes once, when the
// game's update chose how to fetch, with "content_bytes" and "chain_bytes",
// what each way would fetch (left out when not known). All come from the session's progress model
// (session/progress_model.h), the same figures the window shows. The
// elevated update of the window reads these lines; any other front end may,
// and older ones ignore the keys they do not know.

#include <optional>
#include <string>
#include <string_view>

#include "session/progress_model.h"

namespace kilnar {

struct ProgressLine {
  std::optional<long long> ms;
  std::optional<UpdateStage> stage;  // an unknown stage name reads as none
  std::optional<std::string> version;
  std::optional<std::string> error;
  std::optional<std::string> status;
  std::optional<bool> shown;
  std::optional<int> position;
  std::optional<int> range;
  std::optional<long long> done;
  std::optional<long long> total;
  std::optional<long long> bytesAfter;     // "after"
  std::optional<long long> bytesPerSecond;  // "rate"
  std::optional<long long> secondsLeft;  // "eta"
  std::optional<std::string> way;          // "content" or "chain"
  std::optional<long long> contentBytes;   // "content_bytes"
  std::optional<long long> chainBytes;     // "chain_bytes"
  std::optional<int> result;
};

// The line that tells `view` to one who saw `before` (nothing: the first
// line): "ms", and the groups of keys that changed.
ProgressLine LineOf(const ProgressView& view, const ProgressView* before);

// The view a line tells, over the view told before it: what the elevated
// run's model computed, shown as it came.
ProgressView MirroredView(ProgressView view, const ProgressLine& line);

const char* StageName(UpdateStage stage);

// kilnar-cli's text line for a view: percent, MiB done and total, the
// model's rate and time left ("  42%  12.0/28.5 MiB  1.4 MiB/s  0:11 left").
std::string ProgressText(const ProgressView& progress);

// One line of JSON, without its line end.
std::string FormatProgressLine(const ProgressLine& line);

// Reads one line. Nothing for anything but a JSON object, or for a known key
// with a value of the wrong type or out of range; unknown keys are ignored,
// so that newer launchers may add some.
std::optional<ProgressLine> ParseProgressLine(std::string_view text);

}  // namespace kilnar
