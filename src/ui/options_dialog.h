#pragma once
// The settings dialog: the game's settings in the launcher's dark style. It
// reads every value when it opens, writes the whole set on Save, and nothing
// on Cancel, Esc or the close box. All rules live in settings/game_settings.h;
// this class only shows them.

#include <QDialog>
#include <map>

#include "settings/game_settings.h"

class QComboBox;
class QCheckBox;
class QSlider;
class QPushButton;
class QLabel;

namespace kilnar {

class CKilnarCheckBox;
class SettingsStore;

class COptionsDlg : public QDialog {
  Q_OBJECT

 public:
  explicit COptionsDlg(SettingsStore& store, QWidget* parent = nullptr);

  // The controls by their template ids, for the window and the tests.
  QWidget* Control(int id) const;
  GameSettingsState StateFromControls() const;

 private:
  void Build();
  void ApplyToControls(const GameSettingsState& state);
  void OnFullScreenClicked();
  void OnPresetChanged();
  void OnSave();
  DesktopSize ScreenSize() const;

  QComboBox* AddList(int id, int x, int y, bool visible, std::string_view rows);
  QLabel* AddLabel(int id, int x, int y, int w, const char* text, bool visible, Qt::Alignment align);
  QSlider* AddSlider(int id, int x, int y, int h);

  SettingsStore& m_store;
  std::map<int, QWidget*> m_controls;
  CKilnarCheckBox* m_fullScreen = nullptr;
  CKilnarCheckBox* m_blur = nullptr;
  QCheckBox* m_hdr = nullptr;
  QCheckBox* m_stereo = nullptr;
  QComboBox* m_preset = nullptr;
  QComboBox* m_resolution = nullptr;
  QComboBox* m_shadow = nullptr;
  QComboBox* m_texture = nullptr;
  QComboBox* m_viewDistance = nullptr;
  QComboBox* m_lighting = nullptr;
  QComboBox* m_filter = nullptr;
  QComboBox* m_uiSize = nullptr;
  QComboBox* m_blood = nullptr;
  QSlider* m_mouse = nullptr;
  QSlider* m_music = nullptr;
  QSlider* m_sound = nullptr;
  int m_hdrValue = 0;
};

}  // namespace kilnar
