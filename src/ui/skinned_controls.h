#pragma once
// The main window's skinned controls: the title buttons, the two-line button,
// the transparent label and the progress bar.

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

namespace kilnar {

// A 30 x 30 bitmap button: its normal picture, and the hovered one while the
// pointer is on it, it is pressed or it has the keyboard focus. The hand
// cursor. Tab reaches it (a click does not take the focus from the page);
// Space, Enter and Return press it. Pictures with a device pixel ratio of 2
// are drawn as they are on a screen scaled by 2.
class CSGBitmapButton : public QAbstractButton {
  Q_OBJECT

 public:
  CSGBitmapButton(const QPixmap& normal, const QPixmap& hover, QWidget* parent = nullptr);
  bool hovered() const { return m_hover; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QPixmap m_normal;
  QPixmap m_hoverPixmap;
  bool m_hover = false;
};

// The owner-drawn button with an optional caption line. Without images it
// paints nothing at all, which is how the launcher uses it: hidden.
class CKilnarButton : public QAbstractButton {
  Q_OBJECT

 public:
  using QAbstractButton::QAbstractButton;
  QString m_caption;
  bool m_centerText = false;
  bool m_active = false;
  QImage m_normalImage;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A label that draws white text straight on whatever lies behind it.
class CTransparentStatic : public QLabel {
  Q_OBJECT

 public:
  explicit CTransparentStatic(QWidget* parent = nullptr);
};

// The progress bar: the position within its range and the status text, drawn
// from its two skin images. It repaints when its picture changes, never on a
// timer. Both texts stay inside the bar's field, the part of the skin within
// its frame: the status line in the field's upper half, the percentage in its
// lower five eighths. On a scaled screen it composes at the screen's pixel
// size, from the skin's "@2x" images where the game has them. Screen readers
// get its value and its status line (ui/accessibility.h).
class CKilnarProgressBar : public QWidget {
  Q_OBJECT

 public:
  explicit CKilnarProgressBar(QWidget* parent = nullptr);
  // Loads "Data/Kilnar/btn.gif" and "Data/Kilnar/btn_done.gif" from the game
  // folder, and "btn@2x.gif" and "btn_done@2x.gif" beside them when the
  // screen is scaled. Missing images draw nothing; a missing "@2x" pair
  // leaves the 1x pair in use.
  void Initialize(const QString& gameDir);

  // The done fraction, 0..1, as the session's progress model gives it.
  void SetFraction(float fraction);
  void SetStatus(const QString& text);
  float fraction() const { return m_fraction; }
  const QString& status() const { return m_status; }
  // How many times the bar was asked to repaint.
  int repaints() const { return m_repaints; }

  // One composed frame, as it would be painted now, at `devicePixelRatio`
  // (0: the widget's own).
  QImage Compose(qreal devicePixelRatio = 0) const;

  // The part of a bar of `size` that lies inside the skin's frame: the texts
  // are laid out in it and never drawn outside it.
  static QRect FieldRect(const QSize& size);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Repaint();

  QImage m_backImage;
  QImage m_fillImage;
  QImage m_backImage2x;
  QImage m_fillImage2x;
  float m_fraction = 0.0f;
  QString m_status;
  int m_repaints = 0;
};

// The picture at `path`; on a screen scaled by more than 1, its twice-sized
// twin ("name@2x.png" beside "name.png") where there is one, marked as such.
QPixmap SkinPixmap(const QString& path);

// Shadowed text: black one `offset` down and right, then the colour.
void DrawShadowedText(QPainter& painter, const QRect& rect, int flags, const QString& text, const QColor& color,
                      int offset);

}  // namespace kilnar
