#include "session/progress_line.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace kilnar {

std::string FormatProgressLine(const ProgressLine& line) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (line.status) j["status"] = *line.status;
  if (line.shown) j["shown"] = *line.shown;
  if (line.position) j["position"] = *line.position;
  if (line.range) j["range"] = *line.range;
  if (line.done) j["done"] = *line.done;
  if (line.total) j["total"] = *line.total;
  if (line.secondsLeft) j["eta"] = *line.secondsLeft;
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
      !ReadInteger(j, "eta", line.secondsLeft) ||
      !ReadInteger(j, "result", line.result))
    return std::nullopt;
  return line;
}

}  // namespace kilnar
