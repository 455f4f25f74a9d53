#include "ui/skinned_controls.h"

#include <algorithm>

#include <QAccessible>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QTimerEvent>
#include <QWindow>

#include "page/page_commands.h"
#include "ui/accessibility.h"

namespace kilnar {

void DrawShadowedText(QPainter& painter, const QRect& rect, int flags, const QString& text, const QColor& color,
                      int offset) {
  painter.setPen(Qt::black);
  painter.drawText(rect.translated(offset, offset), flags, text);
  painter.setPen(color);
  painter.drawText(rect, flags, text);
}

QPixmap SkinPixmap(const QString& path) {
  if (qApp != nullptr && qApp->devicePixelRatio() > 1.0) {
    QString twice = path;
    const qsizetype dot = twice.lastIndexOf(QLatin1Char('.'));
    twice.insert(dot < 0 ? twice.size() : dot, QStringLiteral("@2x"));
    QPixmap sharp(twice);
    if (!sharp.isNull()) {
      sharp.setDevicePixelRatio(2.0);
      return sharp;
    }
  }
  return QPixmap(path);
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
  // Tab only: a click on a title button leaves the keyboard with the page.
  setFocusPolicy(Qt::TabFocus);
  setAttribute(Qt::WA_Hover);
}

void CSGBitmapButton::keyPressEvent(QKeyEvent* event) {
  // Space is QAbstractButton's own; Enter and Return press a button too.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && !event->isAutoRepeat()) {
    animateClick();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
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
  // The focus shows as the hovered picture, as the pointer's hover does: the
  // skin has no third picture for it.
  QPainter painter(this);
  painter.drawPixmap(0, 0, (isDown() || m_hover || hasFocus()) ? m_hoverPixmap : m_normal);
}

void CKilnarButton::paintEvent(QPaintEvent*) {
  // The launcher never gives these buttons an image: nothing is drawn.
  if (m_normalImage.isNull()) return;
  const qreal ratio = devicePixelRatioF();
  QImage surface(size() * ratio, QImage::Format_ARGB32_Premultiplied);
  surface.setDevicePixelRatio(ratio);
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
  InstallAccessibleInterfaces();
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_NoSystemBackground);
}

void CKilnarProgressBar::Initialize(const QString& gameDir) {
  const QString skin = gameDir + QStringLiteral("/Data/Kilnar/");
  m_backImage.load(skin + QStringLiteral("btn.gif"));
  m_fillImage.load(skin + QStringLiteral("btn_done.gif"));
  // The sharper pair is used only whole: one picture of each size would put
  // the fill and its frame out of step.
  m_backImage2x.load(skin + QStringLiteral("btn@2x.gif"));
  m_fillImage2x.load(skin + QStringLiteral("btn_done@2x.gif"));
  if (m_backImage2x.isNull() || m_fillImage2x.isNull()) {
    m_backImage2x = QImage();
    m_fillImage2x = QImage();
  }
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
      QString::fromStdString(ProgressPercentText(fraction)) != textBefore || (before == 0.0f) != (fraction == 0.0f)) {
    Repaint();
    if (QAccessible::isActive()) {
      QAccessibleValueChangeEvent event(this, static_cast<double>(fraction) * 100.0);
      QAccessible::updateAccessibility(&event);
    }
  }
}

void CKilnarProgressBar::SetStatus(const QString& text) {
  if (text == m_status) return;
  m_status = text;
  Repaint();
  // The status line is the bar's accessible name.
  if (QAccessible::isActive()) {
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
  }
}

void CKilnarProgressBar::Repaint() {
  ++m_repaints;
  update();
}

QRect CKilnarProgressBar::FieldRect(const QSize& size) {
  // The skin's frame (rim, inlay and the edge of the field) is 9 of its 56
  // rows at the top and at the bottom, and 9 of its 480 columns at each side;
  // a bar of another size scales it, rounded outwards.
  const int dy = (size.height() * 9 + 55) / 56;
  const int dx = (size.width() * 9 + 479) / 480;
  return QRect(QPoint(0, 0), size).adjusted(dx, dy, -dx, -dy);
}

QImage CKilnarProgressBar::Compose(qreal devicePixelRatio) const {
  // One surface per paint, recomposed whole; nothing of it outlives the paint.
  const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : devicePixelRatioF();
  QImage surface((QSizeF(size()) * ratio).toSize(), QImage::Format_RGB32);
  surface.setDevicePixelRatio(ratio);
  surface.fill(Qt::black);
  QPainter painter(&surface);
  const QRect r = rect();
  const float f = m_fraction;
  const bool sharp = ratio > 1.0 && !m_backImage2x.isNull();
  const QImage& back = sharp ? m_backImage2x : m_backImage;
  const QImage& fill = sharp ? m_fillImage2x : m_fillImage;
  if (!back.isNull() && !fill.isNull()) {
    painter.drawImage(QRectF(r), back, QRectF(back.rect()));
    const float fillSource = static_cast<float>(fill.width()) * f;
    const float fillTarget = static_cast<float>(r.width()) * f;
    if (fillSource > 0 && fillTarget > 0)
      painter.drawImage(QRectF(0, 0, fillTarget, r.height()), fill, QRectF(0, 0, fillSource, fill.height()));
  }
  // The texts are laid out in the field and clipped to it: no glyph, accent
  // or shadow lands on the frame.
  const QRect field = FieldRect(size());
  painter.setClipRect(field);
  if (f != 0.0f) {
    QRect percentRect = field;
    percentRect.setTop(field.top() + field.height() * 3 / 8);
    painter.setFont(SkinFont(18));
    DrawShadowedText(painter, percentRect, Qt::AlignCenter | Qt::TextSingleLine,
                     QString::fromStdString(ProgressPercentText(f)), Qt::white, 1);
  }
  if (!m_status.isEmpty()) {
    QRect statusRect = field;
    statusRect.setBottom(field.top() + field.height() * 4 / 8 - 1);
    painter.setFont(SkinFont(12));
    DrawShadowedText(painter, statusRect, Qt::AlignCenter | Qt::TextSingleLine, m_status, Qt::white, 1);
  }
  return surface;
}

void CKilnarProgressBar::paintEvent(QPaintEvent*) { QPainter(this).drawImage(0, 0, Compose()); }

}  // namespace kilnar
