#pragma once
// The game's settings as the settings dialog shows them: which keys, how a
// stored value becomes a control's state and back, the list texts, the
// resolution table and the quality presets. Pure data and pure functions over
// GameSettingsState, which mirrors the dialog's controls.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/language.h"

namespace kilnar {

// The dialog's controls. A list index of -1 means no selection.
struct GameSettingsState {
  bool fullScreen = false;        // 1016
  int resolution = -1;            // 1015
  bool resolutionEnabled = false;
  int preset = -1;                // 1019
  int shadow = -1;                // 1020
  int texture = -1;               // 1021
  int viewDistance = -1;          // 1022
  int lighting = -1;              // 1030
  int filter = -1;                // 1031
  int hdr = 0;                    // 1018, its check state as stored
  bool detailsEnabled = false;    // 1020, 1021, 1022, 1030, 1031 and 1018
  int uiSize = -1;                // 1025
  int blood = -1;                 // 1027
  bool blur = false;              // 1023
  bool blurEnabled = false;
  bool stereo = false;            // 1024
  int mouse = 0;                  // slider 1026, 0..100
  int music = 0;                  // slider 1029
  int sound = 0;                  // slider 1028

  bool operator==(const GameSettingsState&) const = default;
};

// Where the values come from: the settings store, or a stand-in in tests.
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  virtual std::int32_t ReadInt(std::string_view section, std::string_view key) = 0;
  // The text as a field of `size` bytes holds it; empty when absent.
  virtual std::string ReadText(std::size_t size, std::string_view section, std::string_view key) = 0;
};

// One value that Save writes.
struct SettingWrite {
  std::string section;
  std::string key;
  std::variant<std::int32_t, std::string> value;
  bool operator==(const SettingWrite&) const = default;
};

struct DesktopSize {
  int width = 0;
  int height = 0;
};

// Reads every value in the load order, applying each to its control, with the
// preset rule right after "GraphicQuality".
GameSettingsState LoadGameSettings(SettingsSource& source);

// The preset rule: enables the detail controls for "Опционально" (0) only and
// the blur box for the real presets; for 0..4 sets the details from the table.
void ApplyPreset(GameSettingsState& state);

// The full-screen box was clicked: it toggles, the resolution list follows it,
// and a list without a selection gets the desktop entry.
void ToggleFullScreen(GameSettingsState& state);

// Every value Save writes, in the save order. A resolution list without a
// selection saves as the desktop entry: the game gets a size it can use.
std::vector<SettingWrite> SaveGameSettings(const GameSettingsState& state, DesktopSize desktop);

// The mouse sensitivity conversion, in single precision.
int MouseSensitivityToPosition(std::string_view text);
std::string MouseSensitivityFromPosition(int position);

// "a;b;c" -> rows; an empty piece is an empty row.
std::vector<std::string> SplitListText(std::string_view text);

// The dialog's lists, filled from these texts (marked player texts).
namespace settings_lists {
inline constexpr std::string_view kShadow = N_("Нет;Максимальное");
inline constexpr std::string_view kPreset = N_("Опционально;Минимальное;Среднее;Высокое;Максимальное");
inline constexpr std::string_view kTexture = N_("Низкое;Высокое");
inline constexpr std::string_view kViewDistance = N_("Минимальное;Среднее;Высооке;Максимальное");
inline constexpr std::string_view kUiSize = N_("Мелкий;Средний;Крупный");
inline constexpr std::string_view kBlood = N_("Реалистичные;Альтернативные");
inline constexpr std::string_view kLighting = N_("Упрощенное;Полное");
inline constexpr std::string_view kFilter =
    N_("Трилинейная;Анизотропная x2;Анизотропная x4;Анизотропная x8;Анизотропная x16");
inline constexpr std::string_view kDesktopResolution = N_("Разрешение рабочего стола");
}  // namespace settings_lists

// The list `rows` ("a;b;c") in the current language. A row's place is what
// the dialog saves, so a translation with another count of rows is not
// taken: the list then shows as written.
std::string_view TrList(std::string_view rows);

struct ResolutionRow {
  std::string_view text;
  int width;   // 0: the desktop's, at the moment of saving
  int height;
};
inline constexpr std::array<ResolutionRow, 4> kResolutions = {{
    {settings_lists::kDesktopResolution, 0, 0},
    {"1920x1024", 1920, 1024},
    {"1366x768", 1366, 768},
    {"1024x768", 1024, 768},
}};

}  // namespace kilnar
