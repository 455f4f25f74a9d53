#pragma once
// The two small dialogs the main window opens: the social sign-in window and
// the password recovery dialog.

#include <QDialog>
#include <QString>

class QLabel;
class QLineEdit;
class QWebEngineView;
class QWebEngineProfile;

namespace kilnar {

struct AccountContext;

// A web view on a social network's sign-in pages. The exchange ends on a page
// whose title is "1"/"0", a separator, the login, a space and the password.
// Each attempt has a fresh off-the-record profile: no cookie survives it. A
// result title counts only from a page of the game web server's own origin:
// any page can set a title, and no other page may sign the player in.
class CSocialDlg : public QDialog {
  Q_OBJECT

 public:
  CSocialDlg(const QString& startUrl, const QString& webServer, QWidget* parent = nullptr);
  ~CSocialDlg() override;

  QString m_socialUrl;
  QString m_socialLogin;
  QString m_socialPassword;
  QWebEngineView* view() const { return m_view; }

 private:
  void OnTitleChanged(const QString& title);

  QString m_webServer;
  QWebEngineProfile* m_profile = nullptr;
  QWebEngineView* m_view = nullptr;
};

// The e-mail address of a forgotten account; the server mails the password.
class CResetPasswordDlg : public QDialog {
  Q_OBJECT

 public:
  CResetPasswordDlg(AccountContext& ctx, QWidget* parent = nullptr);
  QLineEdit* address() const { return m_address; }
  QLabel* status() const { return m_status; }
  void Send();

 private:
  AccountContext& m_ctx;
  QLineEdit* m_address = nullptr;
  QLabel* m_status = nullptr;
};

}  // namespace kilnar
