/*
 * Tests how game settings are loaded, edited and saved, with no real config behind most of them:
 * MapSource feeds LoadGameSettings from a map, and SaveGameSettings turns the resulting
 * GameSettingsState, plus a desktop size, into an ordered list of SettingWrite. The state holds
 * list positions and box states, while the writes hold stored values, so each test goes load, then
 * optionally ApplyPreset, ToggleFullScreen or direct edits, then save. Separate tests cover the
 * mouse text/slider conversion and the splitting of list texts. The last test runs the same path
 * through a real SettingsStore and WriteGameSettings.
 */
#include "settings/game_settings.h"

#include <gtest/gtest.h>

#include <map>

#include "settings/settings_io.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

using V = std::variant<std::int32_t, std::string>;

// Stored values by "section/key"; what is not there reads as 0 or empty.
class MapSource : public SettingsSource {
 public:
  // Keys are "section/key", joined exactly as the two Read methods build them, so section case
  // must match: "INPUT/x" would not be found by a read of "Input".
  explicit MapSource(std::map<std::string, V> values) : m_values(std::move(values)) {}
  // A missing key and a key holding text both read as 0.
  std::int32_t ReadInt(std::string_view section, std::string_view key) override {
    const auto it = m_values.find(std::string(section) + "/" + std::string(key));
    return it != m_values.end() && std::holds_alternative<std::int32_t>(it->second) ? std::get<std::int32_t>(it->second)
                                                                                    : 0;
  }
  // The leading size argument is ignored; a missing key and a key holding an integer both read as
  // "".
  std::string ReadText(std::size_t, std::string_view section, std::string_view key) override {
    const auto it = m_values.find(std::string(section) + "/" + std::string(key));
    return it != m_values.end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second)
                                                                                   : "";
  }

 private:
  std::map<std::string, V> m_values;
};

// The value Save writes for one key.
V Saved(const std::vector<SettingWrite>& writes, const std::string& key) {
  // Matches on key only, ignoring the section, and returns the first match; when absent it records
  // a non-fatal failure and returns 0 so the case loop can go on.
  for (const auto& w : writes)
    if (w.key == key) return w.value;
  ADD_FAILURE() << "not written: " << key;
  return 0;
}

// Save writes this size as Width/Height whenever the resolution is the desktop entry, as both the
// empty case and "resolution 7" show.
constexpr DesktopSize kDesktop{2560, 1440};

// Save writes stored values, not the state's positions: uiSize 1 is written as UISize 3, blood 0
// as Blood 1.
TEST(GameSettings, NothingStoredSavesExactlyTheListedValues) {
  MapSource nothing({});
  const GameSettingsState s = LoadGameSettings(nothing);
  EXPECT_TRUE(s.fullScreen);
  EXPECT_TRUE(s.resolutionEnabled);
  EXPECT_EQ(s.resolution, 0);
  EXPECT_EQ(s.preset, 0);
  EXPECT_TRUE(s.detailsEnabled);
  EXPECT_FALSE(s.blurEnabled);
  EXPECT_EQ(s.uiSize, 1);
  EXPECT_EQ(s.blood, 0);
  EXPECT_FALSE(s.blur);
  EXPECT_FALSE(s.stereo);
  EXPECT_EQ(s.mouse + s.music + s.sound, 0);
  // Compared as a whole vector, so the order of the writes counts as well as their values;
  // HDRBloom is not among them, and the mouse is text under "INPUT" with six decimals.
  const std::vector<SettingWrite> expected = {
      {"Video", "Window", V(0)},          {"Video", "Width", V(2560)},          {"Video", "Height", V(1440)},
      {"Video", "Resolution", V(0)},      {"Video", "GraphicQuality", V(0)},    {"Video", "UISize", V(3)},
      {"Video", "Blood", V(1)},           {"Video", "NoShadows", V(1)},         {"Video", "ShadowMap", V(0)},
      {"sEffects", "ShadowMapSize", V(2048)}, {"Video", "TextureQuality", V(1)}, {"Video", "VisibleRadius", V(128)},
      {"sEffects", "HalfLighting", V(1)}, {"sEffects", "DOF", V(0)},            {"Video", "Anisotropy", V(1)},
      {"INPUT", "MouseSensitivity", V(std::string("0.000000"))},
      {"Audio", "MusicVolume", V(0)},     {"Audio", "SoundVolume", V(0)},       {"Video", "Stereo", V(0)},
  };
  EXPECT_EQ(SaveGameSettings(s, kDesktop), expected);
}

// Stored values in, what Save writes out.
TEST(GameSettings, EdgeCases) {
  // Each case loads from `stored`, saves, and checks only the keys in `saved`; other writes may be
  // anything.
  struct Case {
    const char* name;
    std::map<std::string, V> stored;
    std::map<std::string, V> saved;  // only the keys this case is about
  };
  const Case cases[] = {
      {"a preset overrides the stored details",
       {{"Video/GraphicQuality", 3}, {"Video/VisibleRadius", 200}, {"Video/Anisotropy", 3}, {"Video/NoShadows", 1}},
       {{"VisibleRadius", 256}, {"Anisotropy", 4}, {"NoShadows", 0}, {"ShadowMap", 1}, {"GraphicQuality", 3}}},
      {"no preset keeps the stored details",
       {{"Video/GraphicQuality", 9}, {"Video/VisibleRadius", 200}, {"Video/Anisotropy", 3}},
       {{"VisibleRadius", 256}, {"Anisotropy", 1}, {"GraphicQuality", -1}}},
      {"preset 4", {{"Video/GraphicQuality", 4}},
       {{"NoShadows", 0}, {"ShadowMap", 1}, {"TextureQuality", 0}, {"VisibleRadius", 320}, {"HalfLighting", 0},
        {"Anisotropy", 16}}},
      {"preset 2", {{"Video/GraphicQuality", 2}},
       {{"NoShadows", 1}, {"TextureQuality", 0}, {"VisibleRadius", 192}, {"HalfLighting", 0}, {"Anisotropy", 2}}},
      {"UISize 7 has no row", {{"Video/UISize", 7}}, {{"UISize", 1}}},
      {"UISize 4", {{"Video/UISize", 4}}, {{"UISize", 4}}},
      {"Blood 3 has no row", {{"Video/Blood", 3}}, {{"Blood", 0}}},
      {"Blood 2", {{"Video/Blood", 2}}, {{"Blood", 2}}},
      {"HalfLighting 5 has no row", {{"Video/GraphicQuality", 9}, {"sEffects/HalfLighting", 5}}, {{"HalfLighting", -1}}},
      {"windowed", {{"Video/Window", 1}}, {{"Window", 1}}},
      {"resolution 2", {{"Video/Resolution", 2}}, {{"Resolution", 2}, {"Width", 1366}, {"Height", 768}}},
      {"resolution 1 is 1920x1024", {{"Video/Resolution", 1}}, {{"Width", 1920}, {"Height", 1024}}},
      {"resolution 7 saves as the desktop", {{"Video/Resolution", 7}},
       {{"Resolution", 0}, {"Width", 2560}, {"Height", 1440}}},
      {"volumes are held at the slider's ends", {{"Audio/MusicVolume", 150}, {"Audio/SoundVolume", -5}},
       {{"MusicVolume", 100}, {"SoundVolume", 0}}},
      {"DOF only when exactly 1; stereo when above 0",
       {{"Video/GraphicQuality", 2}, {"sEffects/DOF", 2}, {"Video/Stereo", 5}}, {{"DOF", 0}, {"Stereo", 1}}},
      {"mouse 1.5", {{"Input/MouseSensitivity", std::string("1.5")}}, {{"MouseSensitivity", std::string("1.500000")}}},
      {"mouse 0.33", {{"Input/MouseSensitivity", std::string("0.33")}}, {{"MouseSensitivity", std::string("0.300000")}}},
      {"mouse 7.5 held at 100", {{"Input/MouseSensitivity", std::string("7.5")}},
       {{"MouseSensitivity", std::string("5.000000")}}},
      {"mouse text that is no number", {{"Input/MouseSensitivity", std::string("fast")}},
       {{"MouseSensitivity", std::string("0.000000")}}},
      {"mouse with a comma reads up to it", {{"Input/MouseSensitivity", std::string("1,5")}},
       {{"MouseSensitivity", std::string("1.000000")}}},
  };
  // Worked trace: stored mouse "0.33" loads as position 6 (0.33 × 20 = 6.6, cut to 6), which saves
  // back as 6 / 20 = "0.300000".
  for (const auto& c : cases) {
    MapSource source(c.stored);
    const auto writes = SaveGameSettings(LoadGameSettings(source), kDesktop);
    for (const auto& [key, value] : c.saved) EXPECT_EQ(Saved(writes, key), value) << c.name << ": " << key;
  }
}

// GraphicQuality 9 matches no preset, so the details keep their stored values but are disabled,
// and NoShadows 0 loads as shadow position 1.
TEST(GameSettings, PresetRuleAndFullScreenBox) {
  MapSource source({{"Video/GraphicQuality", 9}, {"Video/NoShadows", 0}});
  GameSettingsState s = LoadGameSettings(source);
  EXPECT_FALSE(s.detailsEnabled);  // no preset: the details keep their values, disabled
  EXPECT_FALSE(s.blurEnabled);
  EXPECT_EQ(s.shadow, 1);
  s.preset = 0;  // "Опционально": details enabled, set to "Минимальное"
  ApplyPreset(s);
  EXPECT_TRUE(s.detailsEnabled);
  EXPECT_EQ(s.shadow, 0);
  EXPECT_EQ(s.lighting, 1);
  s.preset = 3;
  ApplyPreset(s);
  EXPECT_FALSE(s.detailsEnabled);
  EXPECT_TRUE(s.blurEnabled);

  // Resolution 9 is stored while windowed; the resolution list is disabled until full screen is
  // switched on.
  MapSource windowed({{"Video/Window", 1}, {"Video/Resolution", 9}});
  s = LoadGameSettings(windowed);
  EXPECT_FALSE(s.resolutionEnabled);
  // Turning full screen on enables the list and moves it to entry 0, dropping the stored 9.
  ToggleFullScreen(s);
  EXPECT_TRUE(s.fullScreen);
  EXPECT_TRUE(s.resolutionEnabled);
  EXPECT_EQ(s.resolution, 0);  // the desktop entry
  ToggleFullScreen(s);
  EXPECT_FALSE(s.resolutionEnabled);
}

// A stored HDRBloom is read by nothing that Save writes back.
TEST(GameSettings, HdrIsNeverWritten) {
  MapSource source({{"sEffects/HDRBloom", 1}});
  for (const auto& w : SaveGameSettings(LoadGameSettings(source), kDesktop)) EXPECT_NE(w.key, "HDRBloom");
}

// Position is the number times 20, cut to an integer and held to 0..100; the reverse divides by 20
// and prints six decimals.
TEST(GameSettings, MouseConversion) {
  EXPECT_EQ(MouseSensitivityToPosition("1.5"), 30);
  EXPECT_EQ(MouseSensitivityToPosition("0.33"), 6);
  EXPECT_EQ(MouseSensitivityToPosition("7.5"), 100);
  EXPECT_EQ(MouseSensitivityToPosition("-1"), 0);
  // Leading spaces and a plus sign are accepted: 2 × 20 = 40.
  EXPECT_EQ(MouseSensitivityToPosition(" +2"), 40);
  // NaN lands at 0, and a huge value is held at 100.
  EXPECT_EQ(MouseSensitivityToPosition("nan"), 0);
  EXPECT_EQ(MouseSensitivityToPosition("1e300"), 100);
  EXPECT_EQ(MouseSensitivityToPosition(""), 0);
  // 7 / 20 = 0.35.
  EXPECT_EQ(MouseSensitivityFromPosition(7), "0.350000");
  EXPECT_EQ(MouseSensitivityFromPosition(0), "0.000000");
  EXPECT_EQ(MouseSensitivityFromPosition(100), "5.000000");
}

TEST(GameSettings, ListTexts) {
  EXPECT_EQ(SplitListText(settings_lists::kShadow), (std::vector<std::string>{"Нет", "Максимальное"}));
  // Fields are split at each ';', keeping empty fields, and a trailing ';' gives a trailing empty
  // item: four items here.
  EXPECT_EQ(SplitListText("a;;b;"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(SplitListText(settings_lists::kFilter).size(), 5u);
  EXPECT_EQ(SplitListText(settings_lists::kViewDistance)[2], "Высооке");
}

// Through the real store: reading "Input" finds what was written as "INPUT",
// and the file's values count until the first save.
TEST(GameSettings, ThroughTheStore) {
  test::TempDir dir;
  // The ini lives at Data/Config/cfg.ini under the game folder, which IniPathIn is given.
  dir.Write("game/Data/Config/cfg.ini", "[Audio]\nMusicVolume=70\n[Input]\nMouseSensitivity=2.5\n");
  SettingsStore store((dir / "settings.sqlite3").string(), SettingsStore::IniPathIn((dir / "game").string()));
  StoreSettingsSource source(store);
  GameSettingsState s = LoadGameSettings(source);
  EXPECT_EQ(s.music, 70);
  // 2.5 × 20 = 50.
  EXPECT_EQ(s.mouse, 50);
  EXPECT_TRUE(store.ListStored().empty());  // loading writes nothing
  s.mouse = 30;
  ASSERT_TRUE(WriteGameSettings(store, SaveGameSettings(s, kDesktop)).ok);
  EXPECT_EQ(LoadGameSettings(source).mouse, 30);
  // 19 is the number of writes Save produces, the length of the list in the first test.
  EXPECT_EQ(store.ListStored().size(), 19u);
}

}  // namespace
}  // namespace kilnar
