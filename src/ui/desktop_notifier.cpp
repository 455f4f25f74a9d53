#include "ui/desktop_notifier.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "platform/secret_store.h"
#include "platform/trace.h"

namespace kilnar {
namespace {

// The "image-data" hint: raw RGBA rows, as the notification protocol lays
// them out (iiibiiay).
struct NotificationImage {
  int width = 0;
  int height = 0;
  int rowStride = 0;
  bool hasAlpha = true;
  int bitsPerSample = 8;
  int channels = 4;
  QByteArray data;
};

}  // namespace
}  // namespace kilnar

Q_DECLARE_METATYPE(kilnar::NotificationImage)

namespace kilnar {
namespace {

QDBusArgument& operator<<(QDBusArgument& out, const NotificationImage& image) {
  out.beginStructure();
  out << image.width << image.height << image.rowStride << image.hasAlpha << image.bitsPerSample << image.channels
      << image.data;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, NotificationImage& image) {
  in.beginStructure();
  in >> image.width >> image.height >> image.rowStride >> image.hasAlpha >> image.bitsPerSample >> image.channels >>
      image.data;
  in.endStructure();
  return in;
}

NotificationImage ImageData(const QImage& icon) {
  const QImage rgba = icon.convertToFormat(QImage::Format_RGBA8888);
  NotificationImage image;
  image.width = rgba.width();
  image.height = rgba.height();
  image.rowStride = static_cast<int>(rgba.bytesPerLine());
  image.data = QByteArray(reinterpret_cast<const char*>(rgba.constBits()), static_cast<int>(rgba.sizeInBytes()));
  return image;
}

}  // namespace

QString PlainNotificationBody(const QString& text) {
  QString body;
  body.reserve(text.size());
  for (const QChar c : text) {
    switch (c.unicode()) {
      case '&': body += QStringLiteral("&amp;"); break;
      case '<': body += QStringLiteral("&lt;"); break;
      case '>': body += QStringLiteral("&gt;"); break;
      case '"': body += QStringLiteral("&quot;"); break;
      case '\'': body += QStringLiteral("&#39;"); break;
      default: body += c;
    }
  }
  return body;
}

DesktopNotifier::DesktopNotifier(QImage icon, QObject* parent) : QObject(parent), m_icon(std::move(icon)) {
  static const QMetaType registered = qDBusRegisterMetaType<NotificationImage>();
  (void)registered;
}

bool DesktopNotifier::Notify(const QString& summary, const QString& body) {
  // Without a session bus of the player's, none is started for a
  // notification (an autolaunched bus would outlive the launcher).
  if (!SessionBusAddress()) {
    Trace("notify: no session bus");
    return false;
  }
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    Trace("notify: no session bus");
    return false;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                     QStringLiteral("/org/freedesktop/Notifications"),
                                     QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
  QVariantMap hints;
  hints.insert(QStringLiteral("desktop-entry"), QString::fromLatin1(kDesktopEntry));
  if (!m_icon.isNull()) hints.insert(QStringLiteral("image-data"), QVariant::fromValue(ImageData(m_icon)));
  // A summary is plain text by the protocol; only the body may be read as
  // markup, so only the body is escaped.
  call << QStringLiteral("Kilnar") << 0u << QString::fromLatin1(kDesktopEntry) << summary
       << PlainNotificationBody(body) << QStringList() << hints << -1;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kNotifyAnswerMs), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    const QDBusPendingReply<uint> reply = *w;
    w->deleteLater();
    if (reply.isError())
      Trace("notify: not shown: %s", reply.error().name().toUtf8().constData());
    emit answered(!reply.isError());
  });
  return true;
}

}  // namespace kilnar
