#include "settings/game_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kilnar {
namespace {

struct PresetRow {
  int shadow, texture, viewDistance, lighting, filter;
};
// Index 0 ("Опционально") sets what 1 sets; it only leaves the details editable.
constexpr std::array<PresetRow, 5> kPresets = {{
    {0, 0, 0, 1, 0},
    {0, 0, 0, 1, 0},
    {0, 1, 1, 0, 1},
    {1, 1, 2, 0, 2},
    {1, 1, 3, 0, 4},
}};

constexpr std::array<int, 4> kViewDistances = {128, 192, 256, 320};
constexpr std::array<int, 5> kAnisotropy = {1, 2, 4, 8, 16};
constexpr int kShadowMapSize = 2048;
constexpr std::size_t kMouseTextSize = 256;

// A slider brings a position outside 0..100 to the nearer end.
int Slider(std::int64_t value) { return static_cast<int>(std::clamp<std::int64_t>(value, 0, 100)); }

// A list selects `index` only when it has such a row.
int Row(int index, int rows) { return index >= 0 && index < rows ? index : -1; }

}  // namespace

std::string_view TrList(std::string_view rows) {
  const std::string_view translated = Tr(rows);
  return SplitListText(translated).size() == SplitListText(rows).size() ? translated : rows;
}

std::vector<std::string> SplitListText(std::string_view text) {
  std::vector<std::string> rows;
  for (;;) {
    const auto semicolon = text.find(';');
    if (semicolon == std::string_view::npos) {
      rows.emplace_back(text);
      return rows;
    }
    rows.emplace_back(text.substr(0, semicolon));
    text.remove_prefix(semicolon + 1);
  }
}

int MouseSensitivityToPosition(std::string_view text) {
  // A decimal number in the "C" format; text that does not start with one is 0.
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double number = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::general).ec != std::errc())
    number = 0;
  const float scaled = static_cast<float>(number) * 20.0f;
  if (std::isnan(scaled)) return 0;
  // Truncated toward zero, then held within the slider's range.
  if (scaled >= 100.0f) return 100;
  if (scaled <= 0.0f) return 0;
  return Slider(static_cast<std::int64_t>(scaled));
}

std::string MouseSensitivityFromPosition(int position) {
  const float value = static_cast<float>(position) / 20.0f;
  // "%f" without the locale's decimal separator: always ".".
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, static_cast<double>(value), std::chars_format::fixed, 6);
  return std::string(text, result.ptr);
}

void ApplyPreset(GameSettingsState& s) {
  const int p = s.preset;
  s.detailsEnabled = p == 0;
  s.blurEnabled = p > 0;
  if (p < 0 || p > 4) return;
  const PresetRow& row = kPresets[static_cast<std::size_t>(p)];
  s.shadow = row.shadow;
  s.texture = row.texture;
  s.viewDistance = row.viewDistance;
  s.lighting = row.lighting;
  s.filter = row.filter;
  s.hdr = 1;
}

void ToggleFullScreen(GameSettingsState& s) {
  s.fullScreen = !s.fullScreen;
  s.resolutionEnabled = s.fullScreen;
  if (s.resolution < 0) s.resolution = 0;
}

GameSettingsState LoadGameSettings(SettingsSource& in) {
  GameSettingsState s;
  s.fullScreen = in.ReadInt("Video", "Window") == 0;
  s.resolutionEnabled = s.fullScreen;
  s.resolution = Row(in.ReadInt("Video", "Resolution"), 4);
  s.shadow = in.ReadInt("Video", "NoShadows") == 0 ? 1 : 0;
  s.texture = in.ReadInt("Video", "TextureQuality") == 0 ? 1 : 0;
  const int radius = in.ReadInt("Video", "VisibleRadius");
  s.viewDistance = radius <= 128 ? 0 : radius <= 192 ? 1 : radius <= 256 ? 2 : 3;
  const int anisotropy = in.ReadInt("Video", "Anisotropy");
  s.filter = anisotropy == 2 ? 1 : anisotropy == 4 ? 2 : anisotropy == 8 ? 3 : anisotropy == 16 ? 4 : 0;
  s.lighting = Row(in.ReadInt("sEffects", "HalfLighting"), 2);
  const int uiSize = in.ReadInt("Video", "UISize");
  s.uiSize = uiSize <= 1 ? 1 : Row(uiSize - 2, 3);
  const int blood = in.ReadInt("Video", "Blood");
  s.blood = blood >= 1 ? Row(blood - 1, 2) : 0;
  s.blur = in.ReadInt("sEffects", "DOF") == 1;
  s.hdr = in.ReadInt("sEffects", "HDRBloom");
  s.preset = Row(in.ReadInt("Video", "GraphicQuality"), 5);
  ApplyPreset(s);
  s.mouse = MouseSensitivityToPosition(in.ReadText(kMouseTextSize, "Input", "MouseSensitivity"));
  s.music = Slider(in.ReadInt("Audio", "MusicVolume"));
  s.sound = Slider(in.ReadInt("Audio", "SoundVolume"));
  s.stereo = in.ReadInt("Video", "Stereo") > 0;
  return s;
}

std::vector<SettingWrite> SaveGameSettings(const GameSettingsState& s, DesktopSize desktop) {
  // Never index the table with a missing selection: that saves as the desktop.
  const int resolution = s.resolution >= 0 && s.resolution < static_cast<int>(kResolutions.size()) ? s.resolution : 0;
  const ResolutionRow& row = kResolutions[static_cast<std::size_t>(resolution)];
  const int width = row.width != 0 ? row.width : desktop.width;
  const int height = row.height != 0 ? row.height : desktop.height;
  const int radius = s.viewDistance >= 0 && s.viewDistance < 4 ? kViewDistances[static_cast<std::size_t>(s.viewDistance)]
                                                                 : kViewDistances[0];
  const int anisotropy = s.filter >= 0 && s.filter < 4 ? kAnisotropy[static_cast<std::size_t>(s.filter)] : 16;
  using V = std::variant<std::int32_t, std::string>;
  return {
      {"Video", "Window", V(s.fullScreen ? 0 : 1)},
      {"Video", "Width", V(width)},
      {"Video", "Height", V(height)},
      {"Video", "Resolution", V(resolution)},
      {"Video", "GraphicQuality", V(s.preset)},
      {"Video", "UISize", V(s.uiSize + 2)},
      {"Video", "Blood", V(s.blood + 1)},
      {"Video", "NoShadows", V(s.shadow == 0 ? 1 : 0)},
      {"Video", "ShadowMap", V(s.shadow > 0 ? 1 : 0)},
      {"sEffects", "ShadowMapSize", V(kShadowMapSize)},
      {"Video", "TextureQuality", V(s.texture == 0 ? 1 : 0)},
      {"Video", "VisibleRadius", V(radius)},
      {"sEffects", "HalfLighting", V(s.lighting)},
      {"sEffects", "DOF", V(s.blur ? 1 : 0)},
      {"Video", "Anisotropy", V(anisotropy)},
      {"INPUT", "MouseSensitivity", V(MouseSensitivityFromPosition(s.mouse))},
      {"Audio", "MusicVolume", V(s.music)},
      {"Audio", "SoundVolume", V(s.sound)},
      {"Video", "Stereo", V(s.stereo ? 1 : 0)},
  };
}

}  // namespace kilnar
