#pragma once
// What a screen reader hears from the launcher's own controls. Qt describes
// its standard widgets by itself; the skinned ones draw themselves and keep
// their state in their own members, so they get their accessible interfaces
// here: the progress bar (a bar with a value and the status line) and the
// dark check box (a check box whose state is its own flag). The title
// buttons are plain buttons to Qt: they only need their names.

#include <string_view>

#include "app/language.h"

class QAbstractButton;
class QMessageBox;
class QString;
class QWidget;

namespace kilnar {

// The title buttons' accessible names: the buttons show only a picture.
inline constexpr std::string_view kSettingsButtonName = N_("Настройки игры");
inline constexpr std::string_view kMinimiseButtonName = N_("Свернуть окно");
inline constexpr std::string_view kCloseButtonName = N_("Закрыть лаунчер");
// The progress bar's name while it has no status line to say.
inline constexpr std::string_view kProgressBarName = N_("Ход обновления");

// `text` in the current language, as a QString.
QString AccessibleText(std::string_view text);

// Registers the interfaces of the skinned controls with Qt. Safe to call any
// number of times; every window that shows such a control calls it before
// building its controls; the skinned controls call it themselves.
void InstallAccessibleInterfaces();

// Names the three title buttons and puts them after `page` in the Tab order,
// left to right as they stand: settings, minimise, close. The page keeps the
// window's first focus.
void NameTitleButtons(QWidget* page, QAbstractButton* settings, QAbstractButton* minimise, QAbstractButton* close);

// Gives a message box its caption as its accessible name and its text as the
// description, so that a reader says what the box is about when it opens.
void DescribeMessageBox(QMessageBox& box);

}  // namespace kilnar
