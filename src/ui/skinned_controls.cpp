#include "ui/skinned_controls.h"

#include <algorithm>

#include <QPainter>
#include <QTimerEvent>

#include "page/page_commands.h"

namespace kilnar {

void DrawShadowedText(QPainter& painter, const QRect& rect, int flags, const QString& text, const QColor& color,
                      int offset) {
  painter.setPen(Qt::black);
  painter.drawText(rect.translated(offset, offset), flags, text);
  painter.setPen(color);
  painter.drawText(rect, flags, text);
}

namespace {

// "Trebuchet MS", or the nearest face installed, at a pixel height.
QFont SkinFont(int pixelHeight, bool bold = false) {
  QFont font;
  font.setFamilies({QStringLiteral("Trebuchet MS"), QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")});
  font.setPixelSize(pixelHeight);
  font.setBold(bold);
  return font;
}

}  // namespace

CSGBitmapButton::CSGBitmapButton(const QPixmap& normal, const QPixmap& hover, QWidget* parent)
    : QAbstractButton(parent), m_normal(normal), m_hoverPixmap(hover) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
}

void CSGBitmapButton::enterEvent(QEnterEvent* event) {
  m_hover = true;
  update();
  QAbstractButton::enterEvent(event);
}

void CSGBitmapButton::leaveEvent(QEvent* event) {
  m_hover = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void CSGBitmapButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawPixmap(0, 0, (isDown() || m_hover) ? m_hoverPixmap : m_normal);
}

void CKilnarButton::paintEvent(QPaintEvent*) {
  // The launcher never gives these buttons an image: nothing is drawn.
  if (m_normalImage.isNull()) return;
  QImage surface(size(), QImage::Format_ARGB32_Premultiplied);
  QPainter painter(&surface);
  painter.drawImage(rect(), m_normalImage);
  if (isEnabled() && m_active) {
    QRect p = rect();
    if (!m_centerText) p.setLeft(p.left() + 18);
    if (!m_caption.isEmpty()) {
      painter.setFont(SkinFont(15));
      QRect captionRect = p;
      captionRect.setBottom(p.top() + p.height() * 5 / 8);
      DrawShadowedText(painter, captionRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, m_caption,
                       Qt::white, 2);
      p.setTop(p.top() + p.height() * 7 / 16);
      painter.setFont(SkinFont(12));
    } else {
      painter.setFont(SkinFont(15));
    }
    DrawShadowedText(painter, p,
                     (m_centerText ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter | Qt::TextSingleLine,
                     text(), Qt::white, 2);
  }
  painter.end();
  QPainter(this).drawImage(0, 0, surface);
}

CTransparentStatic::CTransparentStatic(QWidget* parent) : QLabel(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  QPalette p = palette();
  p.setColor(QPalette::WindowText, Qt::white);
  setPalette(p);
}

CKilnarProgressBar::CKilnarProgressBar(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
}

void CKilnarProgressBar::Initialize(const QString& gameDir) {
  m_backImage.load(gameDir + QStringLiteral("/Data/Kilnar/btn.gif"));
  m_fillImage.load(gameDir + QStringLiteral("/Data/Kilnar/btn_done.gif"));
  Repaint();
}

void CKilnarProgressBar::SetFraction(float fraction) {
  fraction = std::clamp(fraction, 0.0f, 1.0f);
  if (fraction == m_fraction) return;
  // The picture changes with the fill's pixel width or the percentage text.
  const float before = m_fraction;
  const int widthBefore = static_cast<int>(static_cast<float>(width()) * before);
  const QString textBefore = QString::fromStdString(ProgressPercentText(before));
  m_fraction = fraction;
  if (static_cast<int>(static_cast<float>(width()) * fraction) != widthBefore ||
      QString::fromStdString(ProgressPercentText(fraction)) != textBefore || (before == 0.0f) != (fraction == 0.0f))
    Repaint();
}

void CKilnarProgressBar::SetStatus(const QString& text) {
  if (text == m_status) return;
  m_status = text;
  Repaint();
}

void CKilnarProgressBar::Repaint() {
  ++m_repaints;
  update();
}

QImage CKilnarProgressBar::Compose() const {
  // One surface per paint, recomposed whole; nothing of it outlives the paint.
  QImage surface(size(), QImage::Format_RGB32);
  surface.fill(Qt::black);
  QPainter painter(&surface);
  const QRect r = rect();
  const float f = m_fraction;
  if (!m_backImage.isNull() && !m_fillImage.isNull()) {
    painter.drawImage(QRectF(r), m_backImage, QRectF(m_backImage.rect()));
    const float fillSource = static_cast<float>(m_fillImage.width()) * f;
    const float fillTarget = static_cast<float>(r.width()) * f;
    if (fillSource > 0 && fillTarget > 0)
      painter.drawImage(QRectF(0, 0, fillTarget, r.height()), m_fillImage,
                        QRectF(0, 0, fillSource, m_fillImage.height()));
  }
  if (f != 0.0f) {
    QRect percentRect = r;
    percentRect.setTop(r.top() + r.height() * 3 / 8);
    painter.setFont(SkinFont(18));
    DrawShadowedText(painter, percentRect, Qt::AlignCenter | Qt::TextSingleLine,
                     QString::fromStdString(ProgressPercentText(f)), Qt::white, 1);
  }
  if (!m_status.isEmpty()) {
    QRect statusRect = r;
    statusRect.setBottom(r.top() + r.height() * 4 / 8 - 1);
    painter.setFont(SkinFont(12));
    DrawShadowedText(painter, statusRect, Qt::AlignCenter | Qt::TextSingleLine, m_status, Qt::white, 1);
  }
  return surface;
}

void CKilnarProgressBar::paintEvent(QPaintEvent*) { QPainter(this).drawImage(0, 0, Compose()); }

}  // namespace kilnar
