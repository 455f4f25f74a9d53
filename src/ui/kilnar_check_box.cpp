#include "ui/kilnar_check_box.h"

#include <QMouseEvent>
#include <QPainter>

namespace kilnar {
namespace {

const QColor kBackground(60, 60, 60);
const QColor kFrame(20, 20, 20);
const QColor kFace(200, 200, 200);
const QColor kMark(80, 80, 80);
const QColor kText(240, 240, 240);

}  // namespace

CKilnarCheckBox::CKilnarCheckBox(const QString& text, QWidget* parent) : QAbstractButton(parent) { setText(text); }

QSize CKilnarCheckBox::sizeHint() const {
  return {fontMetrics().horizontalAdvance(text()) + 20, std::max(16, fontMetrics().height())};
}

void CKilnarCheckBox::mousePressEvent(QMouseEvent* event) {
  // Only the press flips the state; the release still sends the click.
  if (event->button() == Qt::LeftButton) {
    m_checked = !m_checked;
    update();
  }
  QAbstractButton::mousePressEvent(event);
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
}

}  // namespace kilnar
