#pragma once
// The settings dialog: the game's settings in the launcher's dark style. It
// reads every value when it opens, writes the whole set on Save, and nothing
// on Cancel, Esc or the close box. All rules live in settings/game_settings.h;
// this class only shows them.
//
// Opened from the launcher window it also offers "Проверить файлы игры": the
// press hands the check to the window (SetCheckGame) and closes nothing; the
// window's bar shows it and a message box its end. On its own
// (kilnar-settings) there is no bar to show a check on and no session to run
// it: the button is not shown.

#include <QDialog>
#include <functional>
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

  // Shows the check button, which calls `onCheck` when pressed.
  void SetCheckGame(std::function<void()> onCheck);
  // Whether a check may start now (not while an update, a check or a repair
  // runs): the button is enabled only then.
  void SetCheckAllowed(bool allowed);

 private:
  void Build();
  void ApplyToControls(const GameSettingsState& state);
  void OnFullScreenClicked();
  void OnPresetChanged();
  void OnSave();
  DesktopSize ScreenSize() const;

  QComboBox* AddList(int id, int x, int y, bool visible, std::string_view rows);
  QLabel* AddLabel(int id, int x, int y, int w, std::string_view text, bool visible, Qt::Alignment align);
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
  QPushButton* m_checkGame = nullptr;
  std::function<void()> m_onCheck;
};

}  // namespace kilnar
