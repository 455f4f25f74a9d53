#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus).
//
// Contract: Notify never blocks and never tells the player anything itself.
// Without a session bus nothing is sent; without a notification service, or
// one that does not answer within kNotifyAnswerMs, the call simply ends.
// `answered` reports, once per call, whether the service took the
// notification.

#include <QImage>
#include <QObject>
#include <QString>

namespace kilnar {

// How long a notification service may take to answer before the call is
// given up (it may be started on demand by the bus).
inline constexpr int kNotifyAnswerMs = 5000;

// The name desktops know the launcher by: its .desktop file and its icon.
inline constexpr const char* kDesktopEntry = "thaldris-kilnar";

// `text` as a notification body that shows as it reads: servers may take a
// subset of HTML in the body, so every character markup could use is
// written as an entity.
QString PlainNotificationBody(const QString& text);

class DesktopNotifier : public QObject {
  Q_OBJECT

 public:
  // `icon`: the picture sent with every notification.
  explicit DesktopNotifier(QImage icon, QObject* parent = nullptr);

  // Asks the service to show `summary` and `body`, both plain text. False
  // when there is no session bus (nothing sent, `answered` is not emitted).
  bool Notify(const QString& summary, const QString& body);

 signals:
  void answered(bool shown);

 private:
  QImage m_icon;
};

}  // namespace kilnar
