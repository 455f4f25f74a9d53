#pragma once
// Dialog units: the layouts give every position and size in units of their
// dialog's font, as the templates they were drawn in did. A scale turns
// them into pixels; every window and dialog converts through Units().

#include <QRect>
#include <QSize>

#include <cmath>

namespace kilnar {

// Pixels per horizontal and per vertical dialog unit.
struct DialogScale {
  double x;
  double y;
};
// "MS Shell Dlg" 8 pt: the launcher window and its small dialogs.
inline constexpr DialogScale kLauncherScale{1.5, 1.625};
// The settings dialog's larger font.
inline constexpr DialogScale kOptionsScale{1.75, 2.25};

// One coordinate: rounded to the nearest pixel, halves away from zero, as
// the templates' own conversion (MulDiv) rounds.
inline int DialogPixels(double pixelsPerUnit, int units) {
  return static_cast<int>(std::lround(units * pixelsPerUnit));
}

inline QRect Units(DialogScale scale, int x, int y, int w, int h) {
  return QRect(DialogPixels(scale.x, x), DialogPixels(scale.y, y), DialogPixels(scale.x, w),
               DialogPixels(scale.y, h));
}

inline QSize Units(DialogScale scale, int w, int h) { return QSize(DialogPixels(scale.x, w), DialogPixels(scale.y, h)); }

}  // namespace kilnar
