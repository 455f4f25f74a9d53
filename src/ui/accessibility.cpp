#include "ui/accessibility.h"

#include <QAccessible>
#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QMessageBox>

#include "page/page_commands.h"
#include "ui/kilnar_check_box.h"
#include "ui/skinned_controls.h"

namespace kilnar {
namespace {

// The bar's value is its done fraction in percent; its name is the status
// line it shows, or its own name while the line is empty.
class AccessibleProgressBar : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  explicit AccessibleProgressBar(CKilnarProgressBar* bar) : QAccessibleWidget(bar, QAccessible::ProgressBar) {}

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QString text(QAccessible::Text t) const override {
    switch (t) {
      case QAccessible::Name:
        if (!bar()->accessibleName().isEmpty()) return bar()->accessibleName();
        return bar()->status().isEmpty() ? AccessibleText(kProgressBarName) : bar()->status();
      case QAccessible::Description:
        return AccessibleText(kProgressBarName);
      case QAccessible::Value:
        return QString::fromStdString(ProgressPercentText(bar()->fraction())).trimmed();
      default:
        return QAccessibleWidget::text(t);
    }
  }

  QVariant currentValue() const override { return static_cast<double>(bar()->fraction()) * 100.0; }
  void setCurrentValue(const QVariant&) override {}  // the update sets it, never the reader
  QVariant maximumValue() const override { return 100.0; }
  QVariant minimumValue() const override { return 0.0; }
  QVariant minimumStepSize() const override { return 0.0; }

 private:
  CKilnarProgressBar* bar() const { return static_cast<CKilnarProgressBar*>(widget()); }
};

// The dark box keeps its state in m_checked, which Qt's own button interface
// never sees: a check box whose checked state and toggle are the box's own.
class AccessibleCheckBox : public QAccessibleWidget {
 public:
  explicit AccessibleCheckBox(CKilnarCheckBox* box) : QAccessibleWidget(box, QAccessible::CheckBox) {
    addControllingSignal(QStringLiteral("clicked(bool)"));
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.checkable = true;
    s.checked = box()->m_checked;
    return s;
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && box()->accessibleName().isEmpty()) return box()->text();
    return QAccessibleWidget::text(t);
  }

  QStringList actionNames() const override {
    return box()->isEnabled() ? QStringList{toggleAction()} : QStringList{};
  }
  void doAction(const QString& name) override {
    if (name == toggleAction() && box()->isEnabled()) box()->Toggle();
  }

 private:
  CKilnarCheckBox* box() const { return static_cast<CKilnarCheckBox*>(widget()); }
};

QAccessibleInterface* SkinnedControlInterface(const QString& className, QObject* object) {
  // Qt asks once per class up the object's hierarchy; answer for ours only.
  if (className == QLatin1String("kilnar::CKilnarProgressBar"))
    if (auto* bar = qobject_cast<CKilnarProgressBar*>(object)) return new AccessibleProgressBar(bar);
  if (className == QLatin1String("kilnar::CKilnarCheckBox"))
    if (auto* box = qobject_cast<CKilnarCheckBox*>(object)) return new AccessibleCheckBox(box);
  return nullptr;
}

}  // namespace

QString AccessibleText(std::string_view text) {
  const std::string_view shown = Tr(text);
  return QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
}

void InstallAccessibleInterfaces() {
  static const bool installed = [] {
    QAccessible::installFactory(&SkinnedControlInterface);
    return true;
  }();
  (void)installed;
}

void NameTitleButtons(QWidget* page, QAbstractButton* settings, QAbstractButton* minimise, QAbstractButton* close) {
  settings->setAccessibleName(AccessibleText(kSettingsButtonName));
  minimise->setAccessibleName(AccessibleText(kMinimiseButtonName));
  close->setAccessibleName(AccessibleText(kCloseButtonName));
  // The page keeps the window's first focus: a window that is activated with
  // no focus widget gives it to the first one Tab reaches, and Enter on a
  // title button is that button's press, not Play.
  page->setFocus(Qt::OtherFocusReason);
  QWidget::setTabOrder(page, settings);
  QWidget::setTabOrder(settings, minimise);
  QWidget::setTabOrder(minimise, close);
}

void DescribeMessageBox(QMessageBox& box) {
  box.setAccessibleName(box.windowTitle());
  box.setAccessibleDescription(box.text());
}

}  // namespace kilnar
