#pragma once
// The game settings model over the settings store.

#include "settings/game_settings.h"
#include "store/settings_store.h"

namespace kilnar {

class StoreSettingsSource : public SettingsSource {
 public:
  explicit StoreSettingsSource(SettingsStore& store) : m_store(store) {}
  std::int32_t ReadInt(std::string_view section, std::string_view key) override {
    return m_store.ReadSettingInt(section, key);
  }
  std::string ReadText(std::size_t size, std::string_view section, std::string_view key) override {
    std::string text;
    m_store.ReadSettingText(text, size, section, key);
    return text;
  }

 private:
  SettingsStore& m_store;
};

// Writes the whole set, in order. A failed write does not stop the rest. Ok
// when every value was stored; otherwise the first failure.
[[nodiscard]] inline StoreResult WriteGameSettings(SettingsStore& store, const std::vector<SettingWrite>& writes) {
  StoreResult all{true, {}};
  for (const SettingWrite& w : writes) {
    StoreResult one = std::holds_alternative<std::int32_t>(w.value)
                          ? store.WriteSettingInt(std::get<std::int32_t>(w.value), w.section, w.key)
                          : store.WriteSettingText(std::get<std::string>(w.value), w.section, w.key);
    if (!one.ok && all.ok) all = std::move(one);
  }
  return all;
}

}  // namespace kilnar
