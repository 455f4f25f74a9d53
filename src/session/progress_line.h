#pragma once
// The machine-readable progress of `kilnar-cli update --progress=json`: one
// JSON object a line, each with the keys that changed:
//
//   {"status": "Загружается обновление (0.1.0051)"}
//   {"shown": true, "position": 3, "range": 100, "done": 1966080, "total": 6553600, "eta": 12}
//   {"result": 0}
//
// "position" and "range" are in the units of the update engine's bar,
// "done" and "total" are the running download's bytes, "eta" the whole
// seconds the update still needs (once that is meaningful; the whole chain
// when the signed snapshot sizes it, else the running download), and "result" is the
// command's exit code, on the last line. The elevated update of the window
// reads it; any other front end may.

#include <optional>
#include <string>
#include <string_view>

namespace kilnar {

struct ProgressLine {
  std::optional<std::string> status;
  std::optional<bool> shown;
  std::optional<int> position;
  std::optional<int> range;
  std::optional<long long> done;
  std::optional<long long> total;
  std::optional<long long> secondsLeft;  // "eta"
  std::optional<int> result;
};

// One line of JSON, without its line end.
std::string FormatProgressLine(const ProgressLine& line);

// Reads one line. Nothing for anything but a JSON object, or for a known key
// with a value of the wrong type or out of range; unknown keys are ignored,
// so that newer launchers may add some.
std::optional<ProgressLine> ParseProgressLine(std::string_view text);

}  // namespace kilnar
