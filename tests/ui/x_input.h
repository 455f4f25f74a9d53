#pragma once
// Real input for the window tests: xdotool moves the X server's pointer and
// types through XTEST, so events come to the window as a player's would, from
// the X server, not from Qt's own test helpers.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRect>
#include <QStandardPaths>
#include <QTest>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>

#include <memory>

namespace kilnar::test {

class XInput {
 public:
  static bool Available() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") && !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty();
  }

  // Gives `window` the keyboard focus of the X server.
  static bool Focus(QWidget& window) {
    window.activateWindow();
    window.raise();
    return Run({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(window.winId())});
  }

  // Moves the pointer to `local` in `widget`, by way of a point a few pixels
  // off, so the window sees motion ending there and hovers settle.
  static bool MoveTo(const QWidget& widget, QPoint local) {
    const QPoint global = widget.mapToGlobal(local);
    const bool ok = Run({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x() - 3),
                         QString::number(global.y() - 3)}) &&
                    Run({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
                         QString::number(global.y())});
    QTest::qWait(250);
    return ok;
  }
  // Moves by (dx, dy) from where the pointer is, in `steps` steps.
  static bool MoveBy(int dx, int dy, int steps = 4) {
    bool ok = true;
    for (int i = 1; i <= steps; ++i) {
      ok = ok && Run({QStringLiteral("mousemove_relative"), QStringLiteral("--sync"), QStringLiteral("--"),
                      QString::number(dx / steps), QString::number(dy / steps)});
      QTest::qWait(30);
    }
    return ok;
  }
  static bool Press(int button = 1) { return Settle(Run({QStringLiteral("mousedown"), QString::number(button)})); }
  static bool Release(int button = 1) { return Settle(Run({QStringLiteral("mouseup"), QString::number(button)})); }
  static bool Click(int button = 1) { return Settle(Run({QStringLiteral("click"), QString::number(button)})); }
  static bool ClickAt(const QWidget& widget, QPoint local, int button = 1) { return MoveTo(widget, local) && Click(button); }
  static bool Type(const QString& text) {
    return Settle(Run({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text}));
  }
  // Presses each key named, in turn ("Return", "Escape", "Return Return").
  static bool Key(const QString& names) {
    return Settle(Run(QStringList{QStringLiteral("key")} + names.split(QLatin1Char(' '), Qt::SkipEmptyParts)));
  }

  // Where the element `selector` lies in the view, from the page itself; an
  // empty rectangle when the page has no such element.
  static QRect ElementRect(QWebEngineView& view, const QString& selector) {
    const QVariant v = Evaluate(view, QStringLiteral("(function(){var e=document.querySelector(%1);"
                                                     "if(!e)return null;var b=e.getBoundingClientRect();"
                                                     "return [b.left,b.top,b.width,b.height];})()")
                                          .arg(Quote(selector)));
    const QVariantList l = v.toList();
    if (l.size() != 4) return {};
    return QRect(qRound(l[0].toDouble()), qRound(l[1].toDouble()), qRound(l[2].toDouble()), qRound(l[3].toDouble()));
  }

  // Runs `script` in the page and waits for its value.
  static QVariant Evaluate(QWebEngineView& view, const QString& script, int ms = 5000) {
    auto result = std::make_shared<std::pair<bool, QVariant>>(false, QVariant());
    view.page()->runJavaScript(script, [result](const QVariant& v) { *result = {true, v}; });
    QElapsedTimer timer;
    timer.start();
    while (!result->first && timer.elapsed() < ms) QTest::qWait(20);
    return result->second;
  }

  static QString Quote(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
  }

 private:
  static bool Run(const QStringList& args) {
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
  }
  static bool Settle(bool ok) {
    QTest::qWait(150);
    return ok;
  }
};

}  // namespace kilnar::test
