#pragma once
// The launcher's dark check box: its own checked flag, flipped on the mouse
// press (or on Space from the keyboard), and drawn by hand: text on the left,
// a 16-pixel box at the right edge.

#include <QAbstractButton>

namespace kilnar {

class CKilnarCheckBox : public QAbstractButton {
  Q_OBJECT

 public:
  explicit CKilnarCheckBox(const QString& text = {}, QWidget* parent = nullptr);

  // The box keeps its state itself, not in QAbstractButton's checked state.
  bool m_checked = false;

  QSize sizeHint() const override;

  // Flips the state and sends the click, as a press and release would: for
  // the keyboard and for assistive tools.
  void Toggle();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace kilnar
