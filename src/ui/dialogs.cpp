#include "ui/dialogs.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include "account/sign_in.h"
#include "app/player_texts.h"
#include "page/page_commands.h"
#include "ui/dialog_units.h"
#include "ui/ui_text.h"

namespace kilnar {
namespace {

QString Text(std::string_view source) { return TrQ(source); }

}  // namespace

CSocialDlg::CSocialDlg(const QString& startUrl, const QString& webServer, QWidget* parent)
    : QDialog(parent), m_socialUrl(startUrl), m_webServer(webServer) {
  setWindowTitle(TrQ(N_("Вход через социальную сеть")));
  setFixedSize(Units(kLauncherScale, 524, 305));
  // No storage name: an off-the-record profile, gone with the dialog.
  m_profile = new QWebEngineProfile(this);
  m_profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  m_view = new QWebEngineView(this);
  m_view->setPage(new QWebEnginePage(m_profile, m_view));
  m_view->setGeometry(Units(kLauncherScale, 7, 7, 510, 291));
  connect(m_view, &QWebEngineView::titleChanged, this, &CSocialDlg::OnTitleChanged);
  m_view->setUrl(QUrl(m_socialUrl));
}

CSocialDlg::~CSocialDlg() {
  // The view and its page go before their profile.
  delete m_view;
  delete m_profile;
}

void CSocialDlg::OnTitleChanged(const QString& title) {
  // The title is never written anywhere: on success it holds a password.
  const auto result = ReadSocialTitle(title.toStdString());
  if (!result) return;
  const QUrl url = m_view->url();
  if (!IsSameOrigin(url.toString().toStdString(), m_webServer.toStdString())) return;
  // Until a page sets its own title, the web view shows its address: an
  // address such as "127.0.0.1:8080/…" is no result.
  if (title == url.toString() || title == url.toString(QUrl::RemoveScheme).mid(2)) return;
  if (result->login && result->password) {
    m_socialLogin = QString::fromStdString(*result->login);
    m_socialPassword = QString::fromStdString(*result->password);
  }
  done(result->accepted ? QDialog::Accepted : QDialog::Rejected);
}

CResetPasswordDlg::CResetPasswordDlg(AccountContext& ctx, QWidget* parent) : QDialog(parent), m_ctx(ctx) {
  setWindowTitle(TrQ(N_("Восстановление пароля")));
  setFixedSize(Units(kLauncherScale, 251, 123));
  auto* prompt = new QLabel(TrQ(N_("Введите адрес электронной почты:")), this);
  prompt->setGeometry(Units(kLauncherScale, 20, 37, 212, 8));
  m_address = new QLineEdit(this);
  m_address->setGeometry(Units(kLauncherScale, 19, 47, 213, 14));
  prompt->setBuddy(m_address);
  m_status = new QLabel(QStringLiteral(" "), this);
  m_status->setGeometry(Units(kLauncherScale, 20, 73, 211, 8));
  m_status->setAlignment(Qt::AlignCenter);
  auto* send = new QPushButton(TrQ(N_("Восстановить пароль")), this);
  send->setGeometry(Units(kLauncherScale, 118, 102, 126, 14));
  send->setDefault(true);
  auto* cancel = new QPushButton(TrQ(N_("Отмена")), this);
  cancel->setGeometry(Units(kLauncherScale, 60, 102, 51, 14));
  connect(send, &QPushButton::clicked, this, &CResetPasswordDlg::Send);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void CResetPasswordDlg::Send() {
  const std::string address = m_address->text().toStdString();
  if (!PasswordRecoveryAddressLooksValid(address)) {
    m_status->setText(Text(texts::kBadAddress));
    return;
  }
  m_status->setText(Text(texts::kConnecting));
  m_status->repaint();
  switch (RequestPassword(m_ctx, address)) {
    case PasswordRequestResult::NoConnection:
    case PasswordRequestResult::Refused:
      m_status->setText(Text(texts::kConnectionError));
      break;
    case PasswordRequestResult::NoSuchAccount:
      m_status->setText(Text(texts::kNoSuchAccount));
      break;
    case PasswordRequestResult::Sent:
      m_status->setText(Text(texts::kPasswordSent));
      QTimer::singleShot(1000, this, &QDialog::accept);
      break;
  }
}

}  // namespace kilnar
