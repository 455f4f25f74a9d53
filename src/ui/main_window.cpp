#include "ui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWindow>
#include <QWebEngineProfile>
#include <QWebEngineSettings>

#include <chrono>

#include "account/sign_in.h"
#include "page/page_commands.h"
#include "platform/codepage.h"
#include "platform/open_url.h"
#include "platform/trace.h"
#include "session/check_messages.h"
#include "ui/accessibility.h"
#include "ui/control_ids.h"
#include "ui/dialog_units.h"
#include "ui/dialogs.h"
#include "ui/launcher_page.h"
#include "ui/offline_page.h"
#include "ui/options_dialog.h"
#include "ui/skinned_controls.h"
#include "ui/ui_text.h"
#include "ui/tray.h"
#include "ui/window_bridge.h"

// The pictures live in a static library: their registration must be asked for.
static void InitWindowResources() { Q_INIT_RESOURCE(kilnar); }

namespace kilnar {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

QPixmap Bitmap(const char* name) { return SkinPixmap(QStringLiteral(":/icons/") + QString::fromLatin1(name)); }

}  // namespace

CKilnarDlg::CKilnarDlg(const Deployment& deployment, std::shared_ptr<SettingsStore> store, WindowOptions options,
                       QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), m_deployment(deployment), m_options(std::move(options)) {
  if (!m_options.openExternal) m_options.openExternal = [](const std::string& url) { OpenUrlInBrowser(url); };
  m_session = LauncherSession::Create(m_deployment, std::move(store), m_options.session,
                                      std::make_shared<WindowReporter>(this));
  InitWindowResources();
  setWindowTitle(QStringLiteral("Thaldris"));
  setFixedSize(Units(kLauncherScale, 640, 368));
  // Icon 136, for the window and, as the application's icon, for every dialog.
  QIcon icon;
  for (int size : {16, 32, 48}) icon.addFile(QStringLiteral(":/icons/136_%1.png").arg(size));
  QApplication::setWindowIcon(icon);
  setWindowIcon(icon);
  Build();
  m_tray = new LauncherTray(this, icon,
                            TrayActions{[this] {
                                          showNormal();
                                          raise();
                                          activateWindow();
                                        },
                                        [this] { LaunchGameNow(PlaySource::Key); }, [this] { QuitLauncher(); },
                                        [this] { return PlayAllowed(); }});
}

void CKilnarDlg::Start() {
  // The start page first; everything else follows the update thread.
  Navigate(StartPageUrl(m_deployment.webServer, m_options.session.beta));

  // The launcher picture is loaded once and dropped.
  (void)QImage(Q(m_options.session.gameDir) + QStringLiteral("/Data/Kilnar/Kilnar.png"));
  m_progressBar->Initialize(Q(m_options.session.gameDir));
  m_session->Start();
  qApp->installEventFilter(this);
}

CKilnarDlg::~CKilnarDlg() {
  qApp->removeEventFilter(this);
  m_session->Close();
  delete m_offline;
  // A web profile must outlive its pages.
  delete m_view;
  delete m_page;
  delete m_profile;
}

QWidget* CKilnarDlg::Control(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

void CKilnarDlg::Build() {
  // A fresh profile for the launcher page: its cookies live as long as the
  // process, as the page's session cookies always did.
  m_profile = new QWebEngineProfile(this);
  m_profile->setHttpUserAgent(m_profile->httpUserAgent() + QStringLiteral(" Kilnar"));
  auto* guard = new FrameRequestGuard(m_deployment, this);
  m_profile->setUrlRequestInterceptor(guard);
  m_page = new LauncherPage(
      m_profile, [this](const PageNavigation& navigation) { return OnNavigation(navigation); }, guard, this);
  m_view = new QWebEngineView(this);
  m_view->setPage(m_page);
  m_view->setContextMenuPolicy(Qt::NoContextMenu);
  connect(m_page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
    if (m_startPageSeen || !ok || !IsOwnPage(m_page->url().toString().toStdString(), m_deployment)) return;
    m_startPageSeen = true;
    Trace("window: first page loaded");
  });
  // The page reaches two pixels past every edge, so no border shows.
  m_view->setGeometry(rect().adjusted(-2, -2, 2, 2));
  m_controls[window_control::kPage] = m_view;

  // Hidden native controls: they hold what the sign-in writes.
  m_playButton = new CKilnarButton(this);
  m_playButton->setText(TrQ(N_("Играть")));
  m_playButton->m_centerText = true;
  m_playButton->setGeometry(Units(kLauncherScale, 281, 167, 107, 31));
  m_playButton->setEnabled(false);
  m_playButton->hide();
  m_controls[window_control::kPlay] = m_playButton;
  m_remindButton = new QPushButton(TrQ(N_("Напомнить пароль")), this);
  m_remindButton->setGeometry(Units(kLauncherScale, 501, 90, 107, 14));
  m_remindButton->hide();
  connect(m_remindButton, &QPushButton::clicked, this, &CKilnarDlg::OnRemindPassword);
  m_controls[window_control::kRemind] = m_remindButton;
  m_accountButton = new CKilnarButton(this);
  m_accountButton->setText(QStringLiteral("..."));
  m_accountButton->setGeometry(Units(kLauncherScale, 333, 95, 132, 28));
  m_accountButton->hide();
  m_controls[window_control::kAccount] = m_accountButton;
  m_versionLabel = new CTransparentStatic(this);
  m_versionLabel->setGeometry(Units(kLauncherScale, 519, 274, 52, 8));
  m_versionLabel->hide();
  m_controls[window_control::kVersionLabel] = m_versionLabel;
  m_signInStatus = new QLabel(this);
  m_signInStatus->setGeometry(Units(kLauncherScale, 125, 119, 105, 15));
  m_signInStatus->hide();
  m_controls[window_control::kSignInStatus] = m_signInStatus;
  m_signInButton = new QPushButton(TrQ(N_("Войти")), this);
  m_signInButton->setGeometry(Units(kLauncherScale, 503, 215, 107, 14));
  m_signInButton->hide();
  m_controls[window_control::kSignIn] = m_signInButton;
  auto* password = new QLineEdit(this);
  password->setEchoMode(QLineEdit::Password);
  password->hide();
  m_controls[window_control::kPassword] = password;
  auto* login = new QComboBox(this);
  login->hide();
  m_controls[window_control::kLogin] = login;
  auto* newAccount = new QPushButton(TrQ(N_("Новый аккаунт")), this);
  newAccount->setGeometry(Units(kLauncherScale, 151, 70, 107, 14));
  newAccount->hide();
  m_controls[window_control::kNewAccount] = newAccount;
  auto* unused = new QLabel(this);
  unused->setAlignment(Qt::AlignCenter);
  unused->setGeometry(Units(kLauncherScale, 41, 309, 189, 24));
  unused->hide();
  m_controls[window_control::kUnused] = unused;
  // The large text label, with the title font.
  auto* title = new QLabel(QStringLiteral("Static"), this);
  title->setAlignment(Qt::AlignRight);
  title->setGeometry(Units(kLauncherScale, 3, 3, 234, 42));
  QFont titleFont(QStringLiteral("Trebuchet MS"));
  titleFont.setPixelSize(24);
  titleFont.setBold(true);
  titleFont.setStyleHint(QFont::Serif);
  title->setFont(titleFont);
  title->hide();
  m_controls[window_control::kTitle] = title;
  m_statusText = new QLabel(this);
  m_statusText->setGeometry(Units(kLauncherScale, 414, 26, 217, 10));
  m_statusText->hide();
  m_controls[window_control::kStatusText] = m_statusText;

  // On top of the page: the progress bar and the three title buttons.
  m_progressBar = new CKilnarProgressBar(this);
  m_progressBar->setGeometry(Units(kLauncherScale, 296, 324, 322, 36));
  m_progressBar->hide();
  m_controls[window_control::kProgressBar] = m_progressBar;
  m_settingsButton = new CSGBitmapButton(Bitmap("186_settings.png"), Bitmap("185_settings_hover.png"), this);
  m_minimiseButton = new CSGBitmapButton(Bitmap("182_minimise.png"), Bitmap("181_minimise_hover.png"), this);
  m_closeButton = new CSGBitmapButton(Bitmap("180_close.png"), Bitmap("179_close_hover.png"), this);
  const QRect settings = Units(kLauncherScale, 569, 3, 20, 18);
  m_settingsButton->setGeometry(settings.x(), settings.y(), 30, 30);
  const QRect minimise = Units(kLauncherScale, 593, 3, 20, 18);
  m_minimiseButton->setGeometry(minimise.x(), minimise.y(), 30, 30);
  const QRect close = Units(kLauncherScale, 617, 3, 20, 18);
  m_closeButton->setGeometry(close.x(), close.y(), 30, 30);
  m_controls[window_control::kSettings] = m_settingsButton;
  m_controls[window_control::kMinimise] = m_minimiseButton;
  m_controls[window_control::kClose] = m_closeButton;
  NameTitleButtons(m_view, m_settingsButton, m_minimiseButton, m_closeButton);
  connect(m_settingsButton, &QAbstractButton::clicked, this, &CKilnarDlg::OnSettingsClicked);
  connect(m_minimiseButton, &QAbstractButton::clicked, this, &QWidget::showMinimized);
  connect(m_closeButton, &QAbstractButton::clicked, this, &CKilnarDlg::QuitLauncher);

  // Our own page over the launcher page while that cannot load; the title
  // buttons and the progress bar stay over it.
  m_offline = new OfflinePage(
      this, m_view, m_deployment,
      [this](const QUrl& url) {
        emit pageRequested(url.toString());
        m_view->setUrl(url);
      },
      m_options.offlineRetryPauseMs);
}

void CKilnarDlg::Navigate(const std::string& page) {
  const std::string url = PageUrlInLanguage(page, CurrentLanguage());
  emit pageRequested(Q(url));
  m_view->setUrl(QUrl(Q(url)));
}

PageVerdict CKilnarDlg::OnNavigation(const PageNavigation& navigation) {
  // A closing window takes no more commands, nor loads.
  if (m_closing) return PageVerdict::Cancel;
  const std::string text = navigation.url.toString().toStdString();
  const std::string document = navigation.document.toString().toStdString();
  const PageAction action =
      ClassifyNavigation(text, m_deployment, NavigationSource{navigation.mainFrame, navigation.linkClick, document});
  switch (action.command) {
    case PageCommand::Play:
      QTimer::singleShot(0, this, [this] { LaunchGameNow(PlaySource::Page); });
      return PageVerdict::Command;
    case PageCommand::SignInOk:
    case PageCommand::SignInVk: {
      const bool ok = action.command == PageCommand::SignInOk;
      // Never a modal window inside the web engine's own callback.
      QTimer::singleShot(0, this, [this, ok] { RunSocialSignIn(ok); });
      return PageVerdict::Command;
    }
    case PageCommand::Create:
      if (action.hasAccountKey)
        QTimer::singleShot(0, this, [this, address = action.login.value_or("")] { m_session->CreateAccount(address); });
      return PageVerdict::Command;
    case PageCommand::Login:
      m_session->SetCredentials(action.login, action.password, action.storePassword);
      m_session->StartSignIn(true);
      return PageVerdict::Command;
    case PageCommand::OwnPage:
      return PageVerdict::Load;
    case PageCommand::Foreign:
      // Another site never shows inside the launcher. A web address the
      // player clicked in the page leaves it for the desktop's browser, in
      // its encoded form; anything else is dropped.
      if (action.openInBrowser) m_options.openExternal(navigation.url.toEncoded().toStdString());
      else if (navigation.mainFrame && !m_startPageSeen) OnStartPageElsewhere(text);
      return PageVerdict::Cancel;
  }
  return PageVerdict::Cancel;
}

void CKilnarDlg::OnStartPageElsewhere(const std::string& url) {
  // The web server setting must be the origin the pages finally come from:
  // a redirect to https or to another host leaves every page command foreign.
  m_startPageSeen = true;
  Trace("window: the start page went to %s, not to the web server %s", url.c_str(), m_deployment.webServer.c_str());
  const QString status = TrQ(N_("Страница лаунчера недоступна: сервер перенаправил её на другой адрес"));
  SetStatusText(status);
  QTimer::singleShot(0, this, [this, status] { ShowMessage(status, QStringLiteral("Thaldris"), true); });
}

void CKilnarDlg::RunSocialSignIn(bool ok) {
  CSocialDlg dialog(Q(ok ? OkSignInUrl(m_deployment) : VkSignInUrl(m_deployment)), Q(m_deployment.webServer), this);
  if (dialog.exec() != QDialog::Accepted) return;
  const std::string login = dialog.m_socialLogin.toStdString();
  const std::string password = dialog.m_socialPassword.toStdString();
  m_session->SetCredentials(login, password, std::nullopt);
  m_session->StartSignIn(false);
}

void CKilnarDlg::LaunchGameNow(PlaySource source) {
  if (m_session->Play(source)) QTimer::singleShot(1000, this, &CKilnarDlg::QuitLauncher);
}

bool CKilnarDlg::PlayAllowed() const {
  const AccountFields f = m_session->Account();
  // The tray's menu has no parent, so a dialog the window runs (the
  // settings, a repair offer) does not block it: no game while one is open,
  // or the launcher would quit from inside that dialog's loop.
  return !m_closing && QApplication::activeModalWidget() == nullptr && f.loggedIn && f.gameReady &&
         !m_session->FolderJobRunning() && !m_session->GameStarted();
}

void CKilnarDlg::RefreshPage() {
  // Every change of the play gate's inputs ends in a refresh.
  m_tray->PlayStateChanged();
  if (const auto url = m_session->RefreshPageUrl()) Navigate(*url);
}

void CKilnarDlg::ShowPage(const std::string& url) { Navigate(url); }

void CKilnarDlg::QuitLauncher() {
  hide();
  close();
}

void CKilnarDlg::closeEvent(QCloseEvent* event) {
  if (!m_closing) {
    m_closing = true;
    m_session->Close();
    emit quitRequested();
  }
  event->accept();
}

void CKilnarDlg::SetStatusText(const QString& text) {
  m_statusText->setText(text);
  m_progressBar->SetStatus(text);
}
void CKilnarDlg::SetVersionLabel(const QString& text) { m_versionLabel->setText(text); }
void CKilnarDlg::EnablePlayButton() {
  // A sign-in that ends during a check of the game files leaves Play off.
  if (!m_session->FolderJobRunning()) m_playButton->setEnabled(true);
}
void CKilnarDlg::ShowProgress(const ProgressView& progress) {
  // The bar and its text from the session's progress model: the figures
  // kilnar-cli prints for the same view.
  if (progress.shown != m_progressBar->isVisible()) Trace("window: progress bar %s", progress.shown ? "shown" : "hidden");
  SetStatusText(Q(progress.status));
  m_progressBar->SetFraction(static_cast<float>(progress.fraction));
  // Raised when it appears only: a raise repaints the bar, and progress
  // comes many times a second.
  const bool appears = progress.shown && !m_progressBar->isVisible();
  m_progressBar->setVisible(progress.shown);
  if (appears) m_progressBar->raise();
}
void CKilnarDlg::ShowSignIn(const SignInView& signIn) {
  m_signInStatus->setText(Q(signIn.status));
  m_accountButton->setText(Q(signIn.accountText));
  m_accountButton->m_caption = Q(signIn.accountCaption);
  m_accountButton->update();
  m_signInButton->setEnabled(signIn.buttonEnabled);
  if (signIn.controlsHidden)
    for (int id : {window_control::kSignIn, window_control::kLogin, window_control::kPassword, window_control::kRemind,
                   window_control::kNewAccount, window_control::kSignInStatus})
      if (QWidget* w = Control(id)) w->hide();
}

void CKilnarDlg::ShowMessage(const QString& text, const QString& caption, bool error) {
  QMessageBox box(error ? QMessageBox::Critical : QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
  DescribeMessageBox(box);
  box.exec();
}

void CKilnarDlg::OnSettingsClicked() {
  m_settingsButton->setEnabled(false);
  {
    COptionsDlg dialog(*m_session->store(), this);
    dialog.SetCheckGame([this] { StartCheckGame(); });
    dialog.SetCheckAllowed(m_session->CheckAllowed());
    m_optionsDialog = &dialog;
    dialog.exec();
    m_optionsDialog = nullptr;
  }
  m_settingsButton->setEnabled(true);
}

void CKilnarDlg::StartCheckGame() {
  // The button is off while the session would refuse; a press that still
  // meets a refusal (the update began a moment ago) is told why.
  if (!m_session->StartCheckGame()) AskOrTell(BusyMessage());
}

bool CKilnarDlg::AskOrTell(const CheckMessage& message) {
  if (message.kind == CheckMessage::Kind::None) return false;
  QWidget* over = m_optionsDialog ? static_cast<QWidget*>(m_optionsDialog.data()) : this;
  const bool offer = message.kind == CheckMessage::Kind::Offer;
  QMessageBox box(message.kind == CheckMessage::Kind::Error ? QMessageBox::Critical
                  : offer                                  ? QMessageBox::Question
                                                           : QMessageBox::NoIcon,
                  Q(message.caption), Q(message.text), offer ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                  over);
  if (offer) {
    box.button(QMessageBox::Yes)->setText(TrQ(N_("Да")));
    box.button(QMessageBox::No)->setText(TrQ(N_("Нет")));
    box.setDefaultButton(QMessageBox::Yes);
  }
  DescribeMessageBox(box);
  return box.exec() == QMessageBox::Yes;
}

void CKilnarDlg::DisablePlayButton() { m_playButton->setEnabled(false); }

void CKilnarDlg::SetCheckAllowed(bool allowed) {
  if (m_optionsDialog) m_optionsDialog->SetCheckAllowed(allowed);
}

void CKilnarDlg::ShowUpdateEnded(UpdateOutcome outcome, const std::string& status) {
  // The status line as the player reads it, once it has shown the pass's end.
  const std::string shown = m_statusText->text().isEmpty() ? status : m_statusText->text().toStdString();
  if (const auto end = UpdateJobEnd(outcome, shown)) m_tray->JobEnded(*end);
}

void CKilnarDlg::ShowGameChecked(const Result<GameCheck>& check, const RepairPlan& plan) {
  const CheckMessage message = CheckEndMessage(check, plan);
  m_tray->JobEnded(JobEnd{FolderJob::Check, check.has_value(), message.text});
  if (check) Trace("window: the game files were checked: %zu damaged", DamagedFileCount(check->report));
  else Trace("window: the game files were not checked: %s", check.error().message.c_str());
  if (AskOrTell(message) && message.kind == CheckMessage::Kind::Offer && !m_closing &&
      !m_session->StartRepair(*check))
    AskOrTell(BusyMessage());
}

void CKilnarDlg::ShowRepaired(const Result<Repaired>& repaired) {
  if (!repaired) Trace("window: the repair failed: %s", repaired.error().message.c_str());
  const CheckMessage message = RepairEndMessage(repaired);
  m_tray->JobEnded(JobEnd{FolderJob::Repair, repaired.has_value(), message.text});
  AskOrTell(message);
}

void CKilnarDlg::OnRemindPassword() {
  AccountContext ctx = m_session->AccountService();
  if (m_session->Account().loggedIn) {
    OpenForumSignIn(ctx);
    return;
  }
  CResetPasswordDlg dialog(ctx, this);
  dialog.exec();
}

void CKilnarDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) LaunchGameNow(PlaySource::Key);
}

void CKilnarDlg::paintEvent(QPaintEvent*) {
  // The page covers the client area; black shows only for a moment at start.
  QPainter(this).fillRect(rect(), Qt::black);
}

bool CKilnarDlg::PageShowsArrow() const {
  // The page's cursor is not set on any widget: Chromium reports it to the
  // view's Qt Quick item, and Qt Quick sets it on the top-level window that
  // renders it, ours. That is also the cursor the player sees.
  const QWindow* handle = windowHandle();
  return handle == nullptr || handle->cursor().shape() == Qt::ArrowCursor;
}

void CKilnarDlg::ReplayPendingPress() {
  if (!m_pendingPress) return;
  std::unique_ptr<QMouseEvent> press = std::move(m_pendingPress);
  QPointer<QWidget> target = m_pendingTarget;
  m_pendingTarget = nullptr;
  if (target == nullptr) return;
  m_replaying = true;
  QCoreApplication::sendEvent(target, press.get());
  m_replaying = false;
}

void CKilnarDlg::StartDrag(const QPoint& now) {
  m_pendingPress.reset();
  m_pendingTarget = nullptr;
  m_dragging = true;
  move(pos() + (now - m_dragOrigin));
  m_dragOrigin = now;
}

bool CKilnarDlg::eventFilter(QObject* watched, QEvent* event) {
  // The filter sees the whole application's events, some of them for objects
  // that are being built or torn down: look at the event's type first, and at
  // the object only for input events.
  switch (event->type()) {
    case QEvent::CursorChange:
      // A held press on what looked like background: the page now shows
      // another cursor under it (a link or a field that the last hover had
      // not yet reported), so the press is the page's.
      if (m_pendingPress && watched == windowHandle() && !PageShowsArrow()) ReplayPendingPress();
      return false;
    case QEvent::KeyPress:
    case QEvent::ContextMenu:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
      break;
    default:
      return false;
  }
  if (m_replaying) return false;
  auto* widget = qobject_cast<QWidget*>(watched);
  if (widget == nullptr || widget->window() != this) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::KeyPress: {
      const int key = static_cast<QKeyEvent*>(event)->key();
      // A title button that has the keyboard takes Enter as its press.
      if (qobject_cast<CSGBitmapButton*>(widget) != nullptr && key != Qt::Key_Escape) break;
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        LaunchGameNow(PlaySource::Key);
        return true;  // Enter never reaches the page
      }
      if (key == Qt::Key_Escape) return true;
      break;
    }
    case QEvent::ContextMenu:
      return true;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::RightButton) return true;
      const bool onPage = widget == m_view || m_view->isAncestorOf(widget) || m_offline->Covers(widget);
      if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && onPage &&
          PageShowsArrow()) {
        // Where the page shows the arrow, a press may start a window drag.
        // It is held until the pointer moves past the drag distance (a drag)
        // or the button comes up (a click, given to the page then), so the
        // page never loses a press to a drag it did not become.
        m_pendingPress.reset(static_cast<QMouseEvent*>(mouse->clone()));
        m_pendingTarget = widget;
        m_dragOrigin = mouse->globalPosition().toPoint();
        return true;
      }
      if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton) {
        if (m_dragging) {
          m_dragging = false;
          return true;  // the page never saw the press
        }
        ReplayPendingPress();
      }
      break;
    }
    case QEvent::MouseMove: {
      const QPoint now = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
      if (m_dragging) {
        move(pos() + (now - m_dragOrigin));
        m_dragOrigin = now;
        return true;
      }
      if (m_pendingPress) {
        if (!PageShowsArrow()) {
          ReplayPendingPress();
          break;
        }
        if ((now - m_dragOrigin).manhattanLength() >= QApplication::startDragDistance()) {
          StartDrag(now);
          return true;
        }
      }
      break;
    }
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace kilnar
