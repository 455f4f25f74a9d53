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
// pointer is on it or it is pressed. The hand cursor.
class CSGBitmapButton : public QAbstractButton {
  Q_OBJECT

 public:
  CSGBitmapButton(const QPixmap& normal, const QPixmap& hover, QWidget* parent = nullptr);
  bool hovered() const { return m_hover; }

 protected:
  void paintEvent(QPaintEvent* event) override;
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
// timer.
class CKilnarProgressBar : public QWidget {
  Q_OBJECT

 public:
  explicit CKilnarProgressBar(QWidget* parent = nullptr);
  // Loads "Data/Kilnar/btn.gif" and "Data/Kilnar/btn_done.gif" from the game
  // folder. Missing images draw nothing.
  void Initialize(const QString& gameDir);

  // The done fraction, 0..1, as the session's progress model gives it.
  void SetFraction(float fraction);
  void SetStatus(const QString& text);
  float fraction() const { return m_fraction; }
  // How many times the bar was asked to repaint.
  int repaints() const { return m_repaints; }

  // One composed frame, as it would be painted now.
  QImage Compose() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Repaint();

  QImage m_backImage;
  QImage m_fillImage;
  float m_fraction = 0.0f;
  QString m_status;
  int m_repaints = 0;
};

// Shadowed text: black one `offset` down and right, then the colour.
void DrawShadowedText(QPainter& painter, const QRect& rect, int flags, const QString& text, const QColor& color,
                      int offset);

}  // namespace kilnar
