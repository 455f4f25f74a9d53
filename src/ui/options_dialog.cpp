#include "ui/options_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStyleFactory>

#include "session/check_messages.h"
#include "settings/settings_io.h"
#include "ui/accessibility.h"
#include "ui/control_ids.h"
#include "ui/dialog_units.h"
#include "ui/kilnar_check_box.h"
#include "ui/ui_text.h"

namespace kilnar {
namespace {

const QColor kBackground(60, 60, 60);
const QColor kText(240, 240, 240);

// Template 132: 264 x 159 dialog units, "Trebuchet MS" 10 pt.
constexpr int kWidthUnits = 264;
constexpr int kHeightUnits = 159;

void FillList(QComboBox* list, std::string_view text) {
  list->clear();
  for (const std::string& row : SplitListText(TrList(text))) list->addItem(QString::fromStdString(row));
}

// The label names its control: as the control's buddy, and as its
// accessible name (a list would otherwise be named by its selected row).
void Tie(QLabel* label, QWidget* control) {
  label->setBuddy(control);
  control->setAccessibleName(label->text());
}

int Selection(const QComboBox* list) { return list->currentIndex(); }

void Select(QComboBox* list, int index) { list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1); }

}  // namespace

COptionsDlg::COptionsDlg(SettingsStore& store, QWidget* parent) : QDialog(parent), m_store(store) {
  setWindowTitle(TrQ(N_("Thaldris: настройки")));
  setWindowIcon(QApplication::windowIcon());
  // The template's face, or the nearest one installed.
  QFont font;
  font.setFamilies({QStringLiteral("Trebuchet MS"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  font.setPointSize(10);
  setFont(font);
  // The dark look for the dialog and every control in it.
  QPalette palette;
  for (auto role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::AlternateBase})
    palette.setColor(role, kBackground);
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) palette.setColor(role, kText);
  setPalette(palette);
  setAutoFillBackground(true);
  setFixedSize(Units(kOptionsScale, kWidthUnits, kHeightUnits));
  Build();
  StoreSettingsSource source(m_store);
  ApplyToControls(LoadGameSettings(source));
}

QComboBox* COptionsDlg::AddList(int id, int x, int y, bool visible, std::string_view rows) {
  auto* list = new QComboBox(this);
  // A drop-down list's template height includes its open list; the closed box
  // is one line high.
  list->setGeometry(Units(kOptionsScale, x, y, 125, 12));
  if (!rows.empty()) FillList(list, rows);
  list->setVisible(visible);
  list->setObjectName(QStringLiteral("c%1").arg(id));
  m_controls[id] = list;
  return list;
}

QLabel* COptionsDlg::AddLabel(int id, int x, int y, int w, std::string_view text, bool visible, Qt::Alignment align) {
  auto* label = new QLabel(TrQ(text), this);
  label->setGeometry(Units(kOptionsScale, x, y, w, 8));
  label->setAlignment(align | Qt::AlignVCenter);
  label->setVisible(visible);
  label->setObjectName(QStringLiteral("c%1").arg(id));
  m_controls[id] = label;
  return label;
}

QSlider* COptionsDlg::AddSlider(int id, int x, int y, int h) {
  auto* slider = new QSlider(Qt::Horizontal, this);
  slider->setGeometry(Units(kOptionsScale, x, y, 137, h));
  slider->setRange(0, 100);
  slider->setTickPosition(QSlider::NoTicks);
  slider->setObjectName(QStringLiteral("c%1").arg(id));
  m_controls[id] = slider;
  return slider;
}

void COptionsDlg::Build() {
  // Each label is its control's buddy: a screen reader names the list or the
  // slider by it.
  const Qt::Alignment right = Qt::AlignRight;
  m_fullScreen = new CKilnarCheckBox(TrQ(N_("Полноэкранный режим:")), this);
  m_fullScreen->setGeometry(Units(kOptionsScale, 7, 30, 109, 10));
  m_fullScreen->setObjectName(QStringLiteral("c1016"));
  m_controls[options_control::kFullScreen] = m_fullScreen;

  // The resolution list: the template's rows with row 0 made the desktop entry.
  m_resolution = AddList(options_control::kResolution, 110, 27, false, {});
  for (const ResolutionRow& row : kResolutions) m_resolution->addItem(TrQ(row.text));
  m_resolution->removeItem(0);
  m_resolution->insertItem(0, TrQ(settings_lists::kDesktopResolution));
  Tie(AddLabel(options_control::kResolutionLabel, 7, 28, 99, N_("Разрешение:"), false, right), m_resolution);

  m_preset = AddList(options_control::kPreset, 110, 46, true, settings_lists::kPreset);
  Tie(AddLabel(options_control::kPresetLabel, 5, 48, 100, N_("Качество графики:"), true, right), m_preset);
  m_blood = AddList(options_control::kBlood, 110, 66, true, settings_lists::kBlood);
  Tie(AddLabel(options_control::kBloodLabel, 6, 66, 99, N_("Эффекты крови:"), true, right), m_blood);
  m_sound = AddSlider(options_control::kSound, 103, 85, 15);
  Tie(AddLabel(options_control::kSoundLabel, 6, 85, 98, N_("Громкость звуков:"), true, right), m_sound);
  m_music = AddSlider(options_control::kMusic, 103, 101, 11);
  Tie(AddLabel(options_control::kMusicLabel, 5, 101, 98, N_("Громкость музыки:"), true, right), m_music);
  m_mouse = AddSlider(options_control::kMouse, 103, 117, 10);
  Tie(AddLabel(options_control::kMouseLabel, 5, 117, 98, N_("Чувствительность мыши:"), true, right), m_mouse);

  auto* save = new QPushButton(TrQ(N_("Сохранить")), this);
  save->setGeometry(Units(kOptionsScale, 149, 138, 50, 14));
  save->setDefault(true);
  save->setObjectName(QStringLiteral("c1"));
  m_controls[1] = save;
  auto* cancel = new QPushButton(TrQ(N_("Отмена")), this);
  cancel->setGeometry(Units(kOptionsScale, 207, 138, 50, 14));
  cancel->setObjectName(QStringLiteral("c2"));
  m_controls[2] = cancel;
  // Beside Save and Cancel, in their look; shown only where a check can run.
  m_checkGame = new QPushButton(TrQ(kCheckGameButton), this);
  m_checkGame->setGeometry(Units(kOptionsScale, 7, 138, 100, 14));
  m_checkGame->setAutoDefault(false);
  m_checkGame->setObjectName(QStringLiteral("c%1").arg(options_control::kCheckGame));
  m_checkGame->setVisible(false);
  m_controls[options_control::kCheckGame] = m_checkGame;

  // Kept hidden by the template, but they exist and hold their values: Save
  // writes them.
  m_shadow = AddList(options_control::kShadow, 132, 7, false, settings_lists::kShadow);
  m_texture = AddList(options_control::kTexture, 7, 7, false, settings_lists::kTexture);
  m_viewDistance = AddList(options_control::kViewDistance, 7, 7, false, settings_lists::kViewDistance);
  m_lighting = AddList(options_control::kLighting, 132, 7, false, settings_lists::kLighting);
  m_filter = AddList(options_control::kFilter, 132, 7, false, settings_lists::kFilter);
  m_uiSize = AddList(options_control::kUiSize, 132, 7, false, settings_lists::kUiSize);
  m_hdr = new QCheckBox(this);
  m_hdr->setGeometry(Units(kOptionsScale, 7, 7, 30, 10));
  m_hdr->setVisible(false);
  m_controls[options_control::kHdr] = m_hdr;
  m_blur = new CKilnarCheckBox(TrQ(N_("Размытие фона:")), this);
  m_blur->setGeometry(Units(kOptionsScale, 22, 73, 94, 10));
  m_blur->setVisible(false);
  m_controls[options_control::kBlur] = m_blur;
  m_stereo = new QCheckBox(TrQ(N_("Стерео режим:")), this);
  m_stereo->setGeometry(Units(kOptionsScale, 147, 7, 110, 10));
  m_stereo->setVisible(false);
  m_controls[options_control::kStereo] = m_stereo;
  const std::string_view hiddenLabels[] = {N_("Качество теней:"), N_("Качество текстур:"),
                                           N_("Дальность прорисовки:"), N_("Освещение:"),
                                           N_("Фильтрация:"), N_("Размер интерфейса:")};
  for (int i = 0; i < 6; ++i) AddLabel(options_control::kFirstHiddenLabel + i, 7, 7, 99, hiddenLabels[i], false, right);
  AddLabel(options_control::kStereoNote, 7, 7, 99, N_("(Требуются красно-синие очки)"), false, Qt::AlignLeft);

  connect(m_fullScreen, &QAbstractButton::clicked, this, &COptionsDlg::OnFullScreenClicked);
  connect(m_preset, &QComboBox::activated, this, &COptionsDlg::OnPresetChanged);
  connect(save, &QPushButton::clicked, this, &COptionsDlg::OnSave);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(m_checkGame, &QPushButton::clicked, this, [this] {
    if (m_onCheck) m_onCheck();
  });
}

void COptionsDlg::SetCheckGame(std::function<void()> onCheck) {
  m_onCheck = std::move(onCheck);
  m_checkGame->setVisible(static_cast<bool>(m_onCheck));
}

void COptionsDlg::SetCheckAllowed(bool allowed) { m_checkGame->setEnabled(allowed); }

QWidget* COptionsDlg::Control(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

GameSettingsState COptionsDlg::StateFromControls() const {
  GameSettingsState s;
  s.fullScreen = m_fullScreen->m_checked;
  s.resolution = Selection(m_resolution);
  s.resolutionEnabled = m_resolution->isEnabled();
  s.preset = Selection(m_preset);
  s.shadow = Selection(m_shadow);
  s.texture = Selection(m_texture);
  s.viewDistance = Selection(m_viewDistance);
  s.lighting = Selection(m_lighting);
  s.filter = Selection(m_filter);
  s.hdr = m_hdr->isChecked() ? (m_hdrValue != 0 ? m_hdrValue : 1) : 0;
  s.detailsEnabled = m_shadow->isEnabled();
  s.uiSize = Selection(m_uiSize);
  s.blood = Selection(m_blood);
  s.blur = m_blur->m_checked;
  s.blurEnabled = m_blur->isEnabled();
  s.stereo = m_stereo->isChecked();
  s.mouse = m_mouse->value();
  s.music = m_music->value();
  s.sound = m_sound->value();
  return s;
}

void COptionsDlg::ApplyToControls(const GameSettingsState& s) {
  m_fullScreen->m_checked = s.fullScreen;
  m_fullScreen->update();
  Select(m_resolution, s.resolution);
  m_resolution->setEnabled(s.resolutionEnabled);
  Select(m_preset, s.preset);
  for (QWidget* detail : std::initializer_list<QWidget*>{m_shadow, m_texture, m_viewDistance, m_lighting, m_filter, m_hdr})
    detail->setEnabled(s.detailsEnabled);
  Select(m_shadow, s.shadow);
  Select(m_texture, s.texture);
  Select(m_viewDistance, s.viewDistance);
  Select(m_lighting, s.lighting);
  Select(m_filter, s.filter);
  m_hdrValue = s.hdr;
  m_hdr->setChecked(s.hdr != 0);
  Select(m_uiSize, s.uiSize);
  Select(m_blood, s.blood);
  m_blur->m_checked = s.blur;
  m_blur->setEnabled(s.blurEnabled);
  m_blur->update();
  m_stereo->setChecked(s.stereo);
  m_mouse->setValue(s.mouse);
  m_music->setValue(s.music);
  m_sound->setValue(s.sound);
}

void COptionsDlg::OnFullScreenClicked() {
  // The box flipped its own state on the press; the list follows it.
  GameSettingsState s = StateFromControls();
  s.resolutionEnabled = s.fullScreen;
  if (s.resolution < 0) s.resolution = 0;
  ApplyToControls(s);
}

void COptionsDlg::OnPresetChanged() {
  GameSettingsState s = StateFromControls();
  ApplyPreset(s);
  ApplyToControls(s);
}

DesktopSize COptionsDlg::ScreenSize() const {
  // The screen the dialog is on, in device pixels, at the moment of saving.
  const QScreen* on = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
  if (on == nullptr) return {};
  const QSize size = on->geometry().size() * on->devicePixelRatio();
  return {size.width(), size.height()};
}

void COptionsDlg::OnSave() {
  // The dialog closes whatever the store did: a failed write is traced by the
  // store, and the player is not asked about it.
  (void)WriteGameSettings(m_store, SaveGameSettings(StateFromControls(), ScreenSize()));
  accept();
}

}  // namespace kilnar
