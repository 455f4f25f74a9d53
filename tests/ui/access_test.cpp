// What a screen reader and a keyboard get from the settings dialog and the
// skinned controls, read through Qt's own accessibility interfaces; and the
// skin on a screen scaled by 2 (this binary also runs with QT_SCALE_FACTOR=2,
// see tests/CMakeLists.txt: the HiDpi cases check whatever scale they run at).

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <vector>

#include "settings/settings_io.h"
#include "support/dev_server.h"
#include "support/temp_dir.h"
#include "ui/control_ids.h"
#include "ui/kilnar_check_box.h"
#include "ui/options_dialog.h"
#include "ui/skinned_controls.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

}  // namespace
namespace test {
// Waits (a few seconds at most) until Qt's accessibility is on: it turns on
// once the AT-SPI bus answers on the session bus.
bool WaitForAccessibility() {
  QElapsedTimer timer;
  timer.start();
  while (!QAccessible::isActive() && timer.elapsed() < 5000) QTest::qWait(50);
  return QAccessible::isActive();
}
}  // namespace test
namespace {

// The accessibility events Qt sends while a test runs; Qt is told a reader
// listens, and no platform bridge is given the events.
class RecordedEvents {
 public:
  RecordedEvents() {
    s_events = &m_events;
    m_previous = QAccessible::installUpdateHandler(&Record);
    QAccessible::setActive(true);
  }
  ~RecordedEvents() {
    QAccessible::setActive(false);
    QAccessible::installUpdateHandler(m_previous);
    s_events = nullptr;
  }
  struct Event {
    QObject* object;
    QAccessible::Event type;
    QVariant value;
  };
  const std::vector<Event>& events() const { return m_events; }

 private:
  static void Record(QAccessibleEvent* event) {
    if (s_events == nullptr) return;
    QVariant value;
    if (event->type() == QAccessible::ValueChanged) value = static_cast<QAccessibleValueChangeEvent*>(event)->value();
    s_events->push_back({event->object(), event->type(), value});
  }
  static inline std::vector<Event>* s_events = nullptr;
  std::vector<Event> m_events;
  QAccessible::UpdateHandler m_previous = nullptr;
};

TEST(Access, SettingsDialogControlsAreNamedByTheirLabels) {
  test::TempDir dir;
  SettingsStore store((dir / "settings.sqlite3").string(), SettingsStore::IniPathIn((dir / "game").string()));
  COptionsDlg dialog(store);
  struct Row {
    int control;
    const char* name;
    QAccessible::Role role;
  };
  const Row rows[] = {
      {options_control::kPreset, "Качество графики:", QAccessible::ComboBox},
      {options_control::kBlood, "Эффекты крови:", QAccessible::ComboBox},
      {options_control::kSound, "Громкость звуков:", QAccessible::Slider},
      {options_control::kMusic, "Громкость музыки:", QAccessible::Slider},
      {options_control::kMouse, "Чувствительность мыши:", QAccessible::Slider},
      {options_control::kFullScreen, "Полноэкранный режим:", QAccessible::CheckBox},
      {1, "Сохранить", QAccessible::Button},
      {2, "Отмена", QAccessible::Button},
  };
  for (const Row& row : rows) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(dialog.Control(row.control));
    ASSERT_NE(iface, nullptr) << row.name;
    EXPECT_EQ(iface->role(), row.role) << row.name;
    // A reader names the control by its label: its name, or (a list, whose
    // name on this platform is its selected row) the label that labels it.
    bool named = iface->text(QAccessible::Name) == QString::fromUtf8(row.name);
    for (const auto& [label, relation] : iface->relations(QAccessible::Label))
      named = named || label->text(QAccessible::Name) == QString::fromUtf8(row.name);
    EXPECT_TRUE(named) << row.name;
    EXPECT_GE(QAccessible::queryAccessibleInterface(&dialog)->indexOfChild(iface), 0) << row.name;
  }
  // A slider says its value and its range.
  auto* music = qobject_cast<QSlider*>(dialog.Control(options_control::kMusic));
  music->setValue(35);
  QAccessibleValueInterface* value = QAccessible::queryAccessibleInterface(music)->valueInterface();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->currentValue().toInt(), 35);
  EXPECT_EQ(value->maximumValue().toInt(), 100);
}

// The dark box keeps its state itself: a reader sees it, and the keyboard's
// Space and the reader's toggle flip it before the click, as the mouse does.
TEST(Access, DarkCheckBoxStateKeyboardAndToggle) {
  QWidget parent;
  auto* box = new CKilnarCheckBox(QStringLiteral("Полноэкранный режим:"), &parent);
  box->setGeometry(0, 0, 200, 24);
  std::vector<bool> seenByClick;
  QObject::connect(box, &QAbstractButton::clicked, [&] { seenByClick.push_back(box->m_checked); });
  parent.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&parent));
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(box);
  EXPECT_EQ(iface->role(), QAccessible::CheckBox);
  EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Полноэкранный режим:"));
  EXPECT_TRUE(iface->state().checkable);
  EXPECT_FALSE(iface->state().checked);

  box->setFocus();
  QTest::keyClick(box, Qt::Key_Space);
  EXPECT_TRUE(box->m_checked);
  EXPECT_TRUE(iface->state().checked);
  iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_FALSE(box->m_checked);
  EXPECT_EQ(seenByClick, (std::vector<bool>{true, false}));
}

fs::path SkinDir() { return fs::path(test::SourceDir()) / "resources"; }

// A game folder with the launcher's skin, both sizes.
void WriteSkin(const test::TempDir& dir) {
  fs::create_directories(dir / "Data/Kilnar");
  for (const char* name : {"btn.gif", "btn_done.gif", "btn@2x.gif", "btn_done@2x.gif"})
    fs::copy_file(SkinDir() / "skin" / name, dir / "Data/Kilnar" / name);
}

TEST(Access, ProgressBarValueAndStatusLine) {
  CKilnarProgressBar bar;
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&bar);
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::ProgressBar);
  EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Ход обновления"));
  bar.SetStatus(QStringLiteral("Загружается обновление (0.1.0054)"));
  bar.SetFraction(0.455f);
  EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Загружается обновление (0.1.0054)"));
  EXPECT_EQ(iface->text(QAccessible::Value), QStringLiteral("45.50%"));
  QAccessibleValueInterface* value = iface->valueInterface();
  ASSERT_NE(value, nullptr);
  EXPECT_NEAR(value->currentValue().toDouble(), 45.5, 1e-3);
  EXPECT_EQ(value->minimumValue().toDouble(), 0.0);
  EXPECT_EQ(value->maximumValue().toDouble(), 100.0);
}

// Changes announce themselves to a listening reader: the bar's value and its
// status line, the dark box's state. Qt sends events only while a reader's
// bus is there (ctest runs this under a private session bus with the AT-SPI
// bus, ui_tests_atspi); without one the case is skipped.
TEST(AccessEvents, BarAndBoxAnnounceTheirChanges) {
  RecordedEvents recorded;
  if (!test::WaitForAccessibility()) GTEST_SKIP() << "no accessibility bus: Qt sends no events";
  CKilnarProgressBar bar;
  bar.SetStatus(QStringLiteral("Загружается обновление (0.1.0054)"));
  bar.SetFraction(0.455f);
  CKilnarCheckBox box(QStringLiteral("Полноэкранный режим:"));
  box.Toggle();
  bool named = false, valued = false, toggled = false;
  for (const auto& e : recorded.events()) {
    named = named || (e.object == &bar && e.type == QAccessible::NameChanged);
    valued = valued || (e.object == &bar && e.type == QAccessible::ValueChanged && std::abs(e.value.toDouble() - 45.5) < 1e-3);
    toggled = toggled || (e.object == &box && e.type == QAccessible::StateChanged);
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(valued);
  EXPECT_TRUE(toggled);
}

// The status line and the percentage are written inside the bar's field: the
// skin's frame looks the same whatever the texts say, accents and all.
TEST(Access, BarTextsStayOffTheFrame) {
  test::TempDir dir;
  WriteSkin(dir);
  const QSize size(483, 59);  // the launcher window's bar
  auto compose = [&](const QString& status, float fraction) {
    CKilnarProgressBar bar;
    bar.resize(size);
    bar.Initialize(QString::fromStdString(dir.str()));
    bar.SetStatus(status);
    bar.SetFraction(fraction);
    return bar.Compose(1.0);
  };
  const QImage plain = compose(QString(), 0.0f);
  const QImage written = compose(QStringLiteral("ЁЙ Загружается обновление (0.1.0054), 5 Мб из 12 Мб ЁЙ"), 0.0f);
  written.save(QStringLiteral(KILNAR_TEST_ARTIFACTS "/bar_status.png"));
  const QRect field = CKilnarProgressBar::FieldRect(size);
  int onFrame = 0, inField = 0;
  for (int y = 0; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x) {
      if (plain.pixel(x, y) == written.pixel(x, y)) continue;
      if (field.contains(x, y)) ++inField;
      else ++onFrame;
    }
  EXPECT_GT(inField, 100) << "the status line is drawn";
  EXPECT_EQ(onFrame, 0) << "pixels of the frame changed by the text";
  // The status line sits in the field's upper half.
  for (int y = field.top() + field.height() / 2 + 1; y < size.height(); ++y)
    for (int x = 0; x < size.width(); ++x) ASSERT_EQ(plain.pixel(x, y), written.pixel(x, y)) << x << "," << y;
}

QImage Grab(QWidget& widget) {
  widget.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget));
  return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QString Artifact(const char* name) {
  QDir().mkpath(QStringLiteral(KILNAR_TEST_ARTIFACTS));
  return QStringLiteral(KILNAR_TEST_ARTIFACTS "/%1-scale%2.png").arg(QLatin1String(name)).arg(qApp->devicePixelRatio());
}

// Title buttons: at the screen's scale the grab is the picture drawn for that
// scale, pixel for pixel: at 2, the 60-pixel art, not the 30-pixel one blown
// up.
TEST(HiDpi, TitleButtonIsTheArtOfTheScale) {
  const qreal ratio = qApp->devicePixelRatio();
  const QString normal = QString::fromStdString((SkinDir() / "icons/180_close.png").string());
  const QString hover = QString::fromStdString((SkinDir() / "icons/179_close_hover.png").string());
  CSGBitmapButton button(SkinPixmap(normal), SkinPixmap(hover));
  button.setFixedSize(30, 30);
  const QImage shot = Grab(button);
  ASSERT_EQ(shot.size(), QSize(30, 30) * ratio);
  QString art = normal;
  if (ratio > 1.0) art.replace(QStringLiteral(".png"), QStringLiteral("@2x.png"));
  EXPECT_EQ(shot, QImage(art).convertToFormat(QImage::Format_RGB32)) << "scale " << ratio;
}

// The bar is composed at the screen's pixels: on a screen scaled by 2 its
// texts and edges have detail finer than a 1x pixel (a frame composed at 1x
// and blown up is made of uniform 2 x 2 blocks), and its frame is the 2x art.
TEST(HiDpi, ProgressBarIsComposedAtTheScreensPixels) {
  const qreal ratio = qApp->devicePixelRatio();
  test::TempDir dir;
  WriteSkin(dir);
  CKilnarProgressBar bar;
  bar.resize(483, 59);
  bar.Initialize(QString::fromStdString(dir.str()));
  bar.SetStatus(QStringLiteral("Загружается обновление (0.1.0054)"));
  bar.SetFraction(0.455f);
  const QImage shot = Grab(bar);
  shot.save(Artifact("progress-bar"));
  ASSERT_EQ(shot.size(), QSize(483, 59) * ratio);
  if (ratio < 2.0) return;
  int fineBlocks = 0;
  for (int y = 0; y + 1 < shot.height(); y += 2)
    for (int x = 0; x + 1 < shot.width(); x += 2) {
      const QRgb p = shot.pixel(x, y);
      if (shot.pixel(x + 1, y) != p || shot.pixel(x, y + 1) != p || shot.pixel(x + 1, y + 1) != p) ++fineBlocks;
    }
  EXPECT_GT(fineBlocks, 500);
  // The top-left corner of the frame (no text there) is the 2x art's.
  const QImage art = QImage(QString::fromStdString((dir / "Data/Kilnar/btn@2x.gif").string()))
                         .convertToFormat(QImage::Format_RGB32)
                         .scaled(shot.size(), Qt::IgnoreAspectRatio, Qt::FastTransformation);
  int differ = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if (shot.pixel(x, y) != art.pixel(x, y)) ++differ;
  EXPECT_LE(differ, 8);
}

// The settings dialog at the screen's scale: every shown label's text fits its
// label, and the grab has the screen's pixels.
TEST(HiDpi, SettingsDialogFitsAtTheScale) {
  const qreal ratio = qApp->devicePixelRatio();
  test::TempDir dir;
  SettingsStore store((dir / "settings.sqlite3").string(), SettingsStore::IniPathIn((dir / "game").string()));
  COptionsDlg dialog(store);
  dialog.SetCheckGame([] {});
  const QImage shot = Grab(dialog);
  shot.save(Artifact("settings"));
  EXPECT_EQ(shot.size(), dialog.size() * ratio);
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    if (!label->isVisible()) continue;
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << label->text().toStdString();
    EXPECT_TRUE(dialog.rect().contains(label->geometry())) << label->text().toStdString();
  }
  for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
    if (!button->isVisible()) continue;
    EXPECT_TRUE(dialog.rect().contains(button->geometry())) << button->text().toStdString();
  }
  dialog.close();
}

}  // namespace
}  // namespace kilnar
