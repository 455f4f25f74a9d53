#include "ui/kilnar_check_box.h"

#include <QAccessible>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/accessibility.h"

namespace kilnar {
namespace {

const QColor kBackground(60, 60, 60);
const QColor kFrame(20, 20, 20);
const QColor kFace(200, 200, 200);
const QColor kMark(80, 80, 80);
const QColor kText(240, 240, 240);

}  // namespace

CKilnarCheckBox::CKilnarCheckBox(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  InstallAccessibleInterfaces();
  setText(text);
}

QSize CKilnarCheckBox::sizeHint() const {
  return {fontMetrics().horizontalAdvance(text()) + 20, std::max(16, fontMetrics().height())};
}

namespace {

void Flip(CKilnarCheckBox& box) {
  box.m_checked = !box.m_checked;
  box.update();
  if (QAccessible::isActive()) {
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(&box, changed);
    QAccessible::updateAccessibility(&event);
  }
}

}  // namespace

void CKilnarCheckBox::mousePressEvent(QMouseEvent* event) {
  // Only the press flips the state; the release still sends the click.
  if (event->button() == Qt::LeftButton) Flip(*this);
  QAbstractButton::mousePressEvent(event);
}

void CKilnarCheckBox::keyPressEvent(QKeyEvent* event) {
  // Space is the keyboard's press: it flips the state before the click that
  // its release sends, so the click's handler sees the new state.
  if (event->key() == Qt::Key_Space && !event->isAutoRepeat() && isEnabled()) Flip(*this);
  QAbstractButton::keyPressEvent(event);
}

void CKilnarCheckBox::Toggle() {
  if (!isEnabled()) return;
  Flip(*this);
  click();
}

void CKilnarCheckBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect r = rect();
  // Windows rectangles: right and bottom are one past the last pixel.
  const int right = r.left() + r.width();
  const int mid = (r.top() + r.top() + r.height()) / 2;
  painter.fillRect(r, kBackground);

  QRect box(right - 16, mid - 8, 16, 16);
  painter.fillRect(box, kFrame);
  box.adjust(1, 1, -1, -1);
  painter.fillRect(box, kFace);
  box.adjust(2, 2, -2, -2);
  if (isDown()) painter.fillRect(box, Qt::white);
  if (m_checked) painter.fillRect(box, kMark);

  if (!text().isEmpty()) {
    const QFontMetrics metrics = fontMetrics();
    const int cx = metrics.horizontalAdvance(text());
    const int cy = metrics.height();
    const QRect textRect(right - cx - 20, mid - cy / 2, cx, cy);
    painter.setPen(isEnabled() ? kText : palette().color(QPalette::Disabled, QPalette::WindowText));
    painter.drawText(textRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text());
  }
  // The keyboard's place: a dotted line around the box, in the text's colour.
  if (hasFocus()) {
    painter.setPen(QPen(kText, 1, Qt::DotLine));
    painter.drawRect(right - 18, mid - 10, 17, 19);
  }
}

}  // namespace kilnar
