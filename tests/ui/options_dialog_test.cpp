#include "ui/options_dialog.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include "settings/settings_io.h"
#include "support/dev_server.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "ui/control_ids.h"
#include "ui/kilnar_check_box.h"

namespace kilnar {
namespace {

class OptionsDialogTest : public ::testing::Test {
 protected:
  SettingsStore& store() { return m_store; }
  // Runs the dialog modally; `act` works on it once it is shown.
  int RunDialog(const std::function<void(COptionsDlg&)>& act) {
    COptionsDlg dialog(m_store);
    QTimer::singleShot(0, &dialog, [&] {
      (void)QTest::qWaitForWindowExposed(&dialog);
      act(dialog);
    });
    return dialog.exec();
  }

  test::TempDir m_dir;
  SettingsStore m_store{(m_dir / "settings.sqlite3").string(), SettingsStore::IniPathIn((m_dir / "game").string())};
};

template <typename T>
T* As(COptionsDlg& d, int id) {
  return qobject_cast<T*>(d.Control(id));
}

TEST_F(OptionsDialogTest, SaveWithNothingStoredWritesTheModelsValues) {
  DesktopSize desktop;
  const int result = RunDialog([&](COptionsDlg& d) {
    const QSize size = d.screen()->geometry().size() * d.screen()->devicePixelRatio();
    desktop = {size.width(), size.height()};
    // A screenshot for a look by eye.
    QDir().mkpath(QStringLiteral(KILNAR_TEST_ARTIFACTS));
    d.grab().save(QStringLiteral(KILNAR_TEST_ARTIFACTS "/settings_dialog.png"));
    QTest::mouseClick(As<QPushButton>(d, 1), Qt::LeftButton);
  });
  EXPECT_EQ(result, QDialog::Accepted);
  class Nothing : public SettingsSource {
    std::int32_t ReadInt(std::string_view, std::string_view) override { return 0; }
    std::string ReadText(std::size_t, std::string_view, std::string_view) override { return {}; }
  } nothing;
  const auto expected = SaveGameSettings(LoadGameSettings(nothing), desktop);
  ASSERT_EQ(store().ListStored().size(), expected.size());
  for (const auto& w : expected) {
    const auto stored = store().ReadStored(w.section, w.key);
    ASSERT_TRUE(stored) << w.key;
    if (const auto* number = std::get_if<std::int32_t>(&w.value))
      EXPECT_EQ(std::get<std::int32_t>(*stored), *number) << w.key;
    else
      EXPECT_EQ(std::get<std::string>(*stored), std::get<std::string>(w.value)) << w.key;
  }
}

TEST_F(OptionsDialogTest, CancelEscAndCloseWriteNothing) {
  const std::vector<std::function<void(COptionsDlg&)>> ways = {
      [](COptionsDlg& d) { QTest::mouseClick(As<QPushButton>(d, 2), Qt::LeftButton); },
      [](COptionsDlg& d) { QTest::keyClick(&d, Qt::Key_Escape); },
      [](COptionsDlg& d) { d.close(); },
  };
  for (const auto& leave : ways) {
    const int result = RunDialog([&](COptionsDlg& d) {
      As<QSlider>(d, 1029)->setValue(55);
      QTest::mouseClick(As<CKilnarCheckBox>(d, 1016), Qt::LeftButton);
      As<QComboBox>(d, 1019)->setCurrentIndex(3);
      leave(d);
    });
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_TRUE(store().ListStored().empty());
  }
}

TEST_F(OptionsDialogTest, FullScreenBoxTwiceAndThePresetRule) {
  RunDialog([](COptionsDlg& d) {
    auto* box = As<CKilnarCheckBox>(d, 1016);
    auto* resolution = As<QComboBox>(d, 1015);
    EXPECT_TRUE(box->m_checked);
    EXPECT_TRUE(resolution->isEnabled());
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(box->m_checked);
    EXPECT_FALSE(resolution->isEnabled());
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_TRUE(box->m_checked);
    EXPECT_TRUE(resolution->isEnabled());

    auto* preset = As<QComboBox>(d, 1019);
    preset->setCurrentIndex(4);
    emit preset->activated(4);
    EXPECT_FALSE(d.Control(options_control::kShadow)->isEnabled());
    EXPECT_EQ(As<QComboBox>(d, 1022)->currentIndex(), 3);
    preset->setCurrentIndex(0);
    emit preset->activated(0);  // "Опционально"
    EXPECT_EQ(preset->currentText(), QStringLiteral("Опционально"));
    using namespace options_control;
    for (int id : {kShadow, kTexture, kViewDistance, kLighting, kFilter, kHdr})
      EXPECT_TRUE(d.Control(id)->isEnabled()) << id;
    EXPECT_FALSE(d.Control(options_control::kBlur)->isEnabled());
    EXPECT_EQ(As<QComboBox>(d, 1020)->currentIndex(), 0);
    EXPECT_EQ(As<QComboBox>(d, 1022)->currentIndex(), 0);
    EXPECT_EQ(As<QComboBox>(d, 1030)->currentIndex(), 1);
    EXPECT_FALSE(d.Control(options_control::kShadow)->isVisible());  // hidden, but there
    d.reject();
  });
}

TEST_F(OptionsDialogTest, TextsAndLists) {
  RunDialog([](COptionsDlg& d) {
    EXPECT_EQ(d.windowTitle(), QStringLiteral("Thaldris: настройки"));
    EXPECT_EQ(As<QPushButton>(d, 1)->text(), QStringLiteral("Сохранить"));
    EXPECT_EQ(As<QComboBox>(d, 1015)->itemText(0), QStringLiteral("Разрешение рабочего стола"));
    EXPECT_EQ(As<QComboBox>(d, 1015)->count(), 4);
    EXPECT_EQ(As<QComboBox>(d, 1031)->count(), 5);
    EXPECT_EQ(As<QSlider>(d, 1026)->maximum(), 100);
    EXPECT_EQ(d.palette().color(QPalette::Window), QColor(60, 60, 60));
    EXPECT_EQ(d.palette().color(QPalette::WindowText), QColor(240, 240, 240));
    d.reject();
  });
}

// The check box's three looks, pixel by pixel.
TEST(KilnarCheckBox, Pixels) {
  CKilnarCheckBox box(QStringLiteral("Полноэкранный режим:"));
  box.resize(190, 22);
  box.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&box));
  const int mid = 22 / 2;
  const QPoint centre(190 - 8, mid);
  const QPoint frame(190 - 16, mid);
  const QPoint face(190 - 15, mid);
  const QPoint background(2, 1);
  auto pixel = [&](QPoint p) { return box.grab().toImage().pixelColor(p); };

  EXPECT_EQ(pixel(background), QColor(60, 60, 60));
  EXPECT_EQ(pixel(frame), QColor(20, 20, 20));
  EXPECT_EQ(pixel(face), QColor(200, 200, 200));
  EXPECT_EQ(pixel(centre), QColor(200, 200, 200));  // unchecked
  box.m_checked = true;
  EXPECT_EQ(pixel(centre), QColor(80, 80, 80));     // checked
  box.m_checked = false;
  box.setDown(true);
  EXPECT_EQ(pixel(centre), QColor(255, 255, 255));  // pressed
  box.m_checked = true;
  EXPECT_EQ(pixel(centre), QColor(80, 80, 80));     // checked and pressed: dark
  box.setDown(false);

  // A press flips the state by itself.
  box.m_checked = false;
  QTest::mousePress(&box, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(box.m_checked);
  QTest::mouseRelease(&box, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_TRUE(box.m_checked);
}

}  // namespace
}  // namespace kilnar

namespace kilnar {
namespace {

// The check of the game files: on its own (kilnar-settings) the dialog has
// no check to run and shows no button; opened by the launcher window it shows
// it, enabled only while a check may start, and a press hands the check on
// and closes nothing.
TEST_F(OptionsDialogTest, CheckGameButton) {
  RunDialog([&](COptionsDlg& d) {
    auto* check = As<QPushButton>(d, options_control::kCheckGame);
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(check->isVisible());
    d.reject();
  });
  int pressed = 0;
  bool stillOpen = false;
  const int result = RunDialog([&](COptionsDlg& d) {
    d.SetCheckGame([&] { ++pressed; });
    auto* check = As<QPushButton>(d, options_control::kCheckGame);
    EXPECT_TRUE(check->isVisible());
    EXPECT_EQ(check->text(), QStringLiteral("Проверить файлы игры"));
    d.SetCheckAllowed(false);
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(pressed, 0) << "a disabled button runs nothing";
    d.SetCheckAllowed(true);
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(pressed, 1);
    stillOpen = d.isVisible();
    d.reject();
  });
  EXPECT_TRUE(stillOpen);
  EXPECT_EQ(result, QDialog::Rejected);
}

// The demo's game comes with a cfg.ini the dialog reads: its music volume
// must open where the demo set it, not at 0 under a key the game never reads.
TEST(DemoGameSettings, MusicSliderOpensAtTheDemosVolume) {
  test::TempDir dir;
  const auto made = test::RunProcess({"python3", test::SourceDir() + "/tools/devserver/make_demo_site.py", "--out",
                                      (dir / "site").string(), "--size-kb", "16"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  for (const char* version : {"0.1.0050", "0.1.0053"}) {
    SettingsStore store((dir / "settings.sqlite3").string(),
                        SettingsStore::IniPathIn((dir / "site" / (std::string("game-") + version)).string()));
    COptionsDlg dialog(store);
    EXPECT_EQ(qobject_cast<QSlider*>(dialog.Control(options_control::kMusic))->value(), 80) << version;
  }
}

}  // namespace
}  // namespace kilnar
