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

#include "account/ping.h"
#include "account/saved_login.h"
#include "launch/launch_game.h"
#include "page/page_commands.h"
#include "platform/codepage.h"
#include "platform/open_url.h"
#include "platform/process.h"
#include "platform/trace.h"
#include "ui/dialogs.h"
#include "ui/launcher_page.h"
#include "ui/options_dialog.h"
#include "ui/skinned_controls.h"
#include "ui/window_bridge.h"
#include "update/version_files.h"

// The pictures live in a static library: their registration must be asked for.
static void InitWindowResources() { Q_INIT_RESOURCE(kilnar); }

namespace kilnar {
namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }

QPixmap Bitmap(const char* name) { return QPixmap(QStringLiteral(":/icons/") + QString::fromLatin1(name)); }

}  // namespace

CKilnarDlg::CKilnarDlg(const Deployment& deployment, SettingsStore& store, WindowOptions options, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      m_deployment(deployment),
      m_store(store),
      m_options(std::move(options)),
      m_account(std::make_shared<AccountState>()),
      m_shared(std::make_shared<RunShared>()),
      m_link(std::make_shared<WindowLink>(this)) {
  m_updateReporter = std::make_shared<UpdateBridge>(m_link, m_account);
  m_accountReporter = std::make_shared<AccountBridge>(m_link, m_updateReporter);
  if (!m_options.openExternal) m_options.openExternal = [](const std::string& url) { OpenUrlInBrowser(url); };
  InitWindowResources();
  setWindowTitle(QStringLiteral("Thaldris"));
  setFixedSize(Units(0, 0, 640, 368).size());
  // Icon 136, for the window and, as the application's icon, for every dialog.
  QIcon icon;
  for (int size : {16, 32, 48}) icon.addFile(QStringLiteral(":/icons/136_%1.png").arg(size));
  QApplication::setWindowIcon(icon);
  setWindowIcon(icon);
  Build();
}

void CKilnarDlg::Start() {
  // The start page first; everything else follows the update thread.
  Navigate(StartPageUrl(m_deployment.webServer, m_options.beta));

  // The launcher picture is loaded once and dropped.
  (void)QImage(Q(m_options.gameDir) + QStringLiteral("/Data/Kilnar/Kilnar.png"));
  m_progressBar->Initialize(Q(m_options.gameDir));
  m_progressBar->m_progress = m_progress;
  m_progressBar->m_statusText = m_statusText;

  const std::string gameVersion = ReadGameVersion(m_options.gameDir);
  m_account->Update([&](AccountFields& f) {
    f.admin = m_options.admin;
    f.beta = m_options.beta;
    f.op = m_options.op;
    f.portalPersonId = m_options.portalPersonId;
    f.portalToken = m_options.portalToken;
    f.storeLogin = true;
  });
  if (m_options.portalPersonId.empty()) {
    const SavedLogin saved = LoadSavedLogin(m_store);
    m_account->Update([&](AccountFields& f) {
      f.login = saved.login;
      f.password = saved.password;
      f.storePassword = !saved.password.empty();
    });
  }
  Trace("window: game version %s", gameVersion.c_str());
  SetVersionLabel(Q(VersionLabel(gameVersion)));
  StartWorkers(gameVersion);
  qApp->installEventFilter(this);
}

CKilnarDlg::~CKilnarDlg() {
  qApp->removeEventFilter(this);
  StopWorkers();
  // A web profile must outlive its pages.
  delete m_view;
  delete m_page;
  delete m_profile;
}

QRect CKilnarDlg::Units(int x, int y, int w, int h) const {
  return QRect(static_cast<int>(x * kUnitX + 0.5), static_cast<int>(y * kUnitY + 0.5), static_cast<int>(w * kUnitX + 0.5),
               static_cast<int>(h * kUnitY + 0.5));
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
  m_controls[1003] = m_view;

  // Hidden native controls: they hold what the sign-in writes.
  m_progress = new QProgressBar(this);
  m_progress->setGeometry(Units(297, 327, 319, 31));
  m_progress->setValue(0);  // a fresh bar reads -1 until the first position
  m_progress->hide();
  m_controls[1000] = m_progress;
  m_playButton = new CKilnarButton(this);
  m_playButton->setText(QStringLiteral("Играть"));
  m_playButton->m_centerText = true;
  m_playButton->setGeometry(Units(281, 167, 107, 31));
  m_playButton->setEnabled(false);
  m_playButton->hide();
  m_controls[1] = m_playButton;
  m_remindButton = new QPushButton(QStringLiteral("Напомнить пароль"), this);
  m_remindButton->setGeometry(Units(501, 90, 107, 14));
  m_remindButton->hide();
  connect(m_remindButton, &QPushButton::clicked, this, &CKilnarDlg::OnRemindPassword);
  m_controls[1023] = m_remindButton;
  m_accountButton = new CKilnarButton(this);
  m_accountButton->setText(QStringLiteral("..."));
  m_accountButton->setGeometry(Units(333, 95, 132, 28));
  m_accountButton->hide();
  m_controls[1021] = m_accountButton;
  m_versionLabel = new CTransparentStatic(this);
  m_versionLabel->setGeometry(Units(519, 274, 52, 8));
  m_versionLabel->hide();
  m_controls[1005] = m_versionLabel;
  m_signInStatus = new QLabel(this);
  m_signInStatus->setGeometry(Units(125, 119, 105, 15));
  m_signInStatus->hide();
  m_controls[1002] = m_signInStatus;
  m_signInButton = new QPushButton(QStringLiteral("Войти"), this);
  m_signInButton->setGeometry(Units(503, 215, 107, 14));
  m_signInButton->hide();
  m_controls[1020] = m_signInButton;
  auto* password = new QLineEdit(this);
  password->setEchoMode(QLineEdit::Password);
  password->hide();
  m_controls[1019] = password;
  auto* login = new QComboBox(this);
  login->hide();
  m_controls[1015] = login;
  auto* newAccount = new QPushButton(QStringLiteral("Новый аккаунт"), this);
  newAccount->setGeometry(Units(151, 70, 107, 14));
  newAccount->hide();
  m_controls[1022] = newAccount;
  auto* unused = new QLabel(this);
  unused->setAlignment(Qt::AlignCenter);
  unused->setGeometry(Units(41, 309, 189, 24));
  unused->hide();
  m_controls[1004] = unused;
  // The large text label, with the title font.
  auto* title = new QLabel(QStringLiteral("Static"), this);
  title->setAlignment(Qt::AlignRight);
  title->setGeometry(Units(3, 3, 234, 42));
  QFont titleFont(QStringLiteral("Trebuchet MS"));
  titleFont.setPixelSize(24);
  titleFont.setBold(true);
  titleFont.setStyleHint(QFont::Serif);
  title->setFont(titleFont);
  title->hide();
  m_controls[1064] = title;
  m_statusText = new QLabel(this);
  m_statusText->setGeometry(Units(414, 26, 217, 10));
  m_statusText->hide();
  m_controls[1029] = m_statusText;

  // On top of the page: the progress bar and the three title buttons.
  m_progressBar = new CKilnarProgressBar(this);
  m_progressBar->setGeometry(Units(296, 324, 322, 36));
  m_progressBar->hide();
  m_controls[1036] = m_progressBar;
  m_settingsButton = new CSGBitmapButton(Bitmap("186_settings.png"), Bitmap("185_settings_hover.png"), this);
  m_minimiseButton = new CSGBitmapButton(Bitmap("182_minimise.png"), Bitmap("181_minimise_hover.png"), this);
  m_closeButton = new CSGBitmapButton(Bitmap("180_close.png"), Bitmap("179_close_hover.png"), this);
  const QRect settings = Units(569, 3, 20, 18);
  m_settingsButton->setGeometry(settings.x(), settings.y(), 30, 30);
  const QRect minimise = Units(593, 3, 20, 18);
  m_minimiseButton->setGeometry(minimise.x(), minimise.y(), 30, 30);
  const QRect close = Units(617, 3, 20, 18);
  m_closeButton->setGeometry(close.x(), close.y(), 30, 30);
  m_controls[1008] = m_settingsButton;
  m_controls[3] = m_minimiseButton;
  m_controls[1033] = m_closeButton;
  connect(m_settingsButton, &QAbstractButton::clicked, this, &CKilnarDlg::OnSettingsClicked);
  connect(m_minimiseButton, &QAbstractButton::clicked, this, &QWidget::showMinimized);
  connect(m_closeButton, &QAbstractButton::clicked, this, &CKilnarDlg::QuitLauncher);
}

AccountContext CKilnarDlg::MakeAccountContext() const {
  return AccountContext{*m_account,          *m_accountReporter,         m_store, m_deployment.webServer,
                        m_deployment.forumServer, m_deployment.gameServer};
}

void CKilnarDlg::StartWorkers(const std::string& gameVersion) {
  // The update thread: the launcher's own update, then the patch chain.
  auto ctx = std::make_shared<UpdateContext>();
  ctx->gameDir = m_options.gameDir;
  ctx->webServer = m_deployment.webServer;
  ctx->updateKey = m_deployment.updateKey;
  ctx->launcherVersion = ReadLauncherVersion();
  ctx->gameVersion = gameVersion;
  ctx->reporter = m_updateReporter.get();
  const std::string gameDir = m_options.gameDir;
  ctx->startLauncher = [gameDir](const std::string& executable, bool elevated) {
    if (!elevated) return StartDetached(executable, {}, gameDir);
    char* absolute = ::realpath(executable.c_str(), nullptr);
    const std::string path = absolute != nullptr ? absolute : executable;
    std::free(absolute);
    return StartElevated(path, gameDir);
  };
  std::packaged_task<void()> update([ctx, reporter = m_updateReporter] { UpdateThreadProc(*ctx); });
  m_updateDone = update.get_future();
  std::thread(std::move(update)).detach();

  // The ping and the page timer: whichever ends first makes the first refresh.
  auto firstRefresh = [shared = m_shared, link = m_link] {
    if (!shared->firstRefreshPosted.exchange(true)) link->Post([](CKilnarDlg& w) { w.RefreshPage(); });
  };
  std::thread([shared = m_shared, server = m_deployment.gameServer, firstRefresh] {
    shared->pingMs.store(PingGameServer(server));
    firstRefresh();
  }).detach();
  std::thread([firstRefresh, stop = m_updateReporter] {
    for (int waited = 0; waited < kPageTimerMs && !stop->StopRequested(); waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!stop->StopRequested()) firstRefresh();
  }).detach();

  const AccountFields f = m_account->Snapshot();
  if (!f.password.empty() || !f.portalPersonId.empty()) StartSignInThread(false);
}

void CKilnarDlg::StartSignInThread(bool reportRefusal) {
  std::thread([account = m_account, reporter = m_accountReporter, &store = m_store, d = m_deployment, reportRefusal] {
    AccountContext ctx{*account, *reporter, store, d.webServer, d.forumServer, d.gameServer};
    SignIn(ctx, reportRefusal);
  }).detach();
}

void CKilnarDlg::StopWorkers() {
  if (!m_link) return;
  // The download stops after its chunk; the window waits for it half a second
  // at most. Whatever still runs after that finds the link cut.
  m_updateReporter->RequestStop();
  if (m_updateDone.valid()) m_updateDone.wait_for(std::chrono::milliseconds(500));
  m_link->Cut();
}

void CKilnarDlg::Navigate(const std::string& url) {
  emit pageRequested(Q(url));
  m_view->setUrl(QUrl(Q(url)));
}

PageVerdict CKilnarDlg::OnNavigation(const PageNavigation& navigation) {
  const std::string text = navigation.url.toString().toStdString();
  const std::string document = navigation.document.toString().toStdString();
  const PageAction action =
      ClassifyNavigation(text, m_deployment, NavigationSource{navigation.mainFrame, navigation.linkClick, document});
  switch (action.command) {
    case PageCommand::Play:
      if (m_playAllowed) {
        m_playAllowed = false;
        QTimer::singleShot(0, this, &CKilnarDlg::LaunchGameNow);
      }
      return PageVerdict::Command;
    case PageCommand::SignInOk:
    case PageCommand::SignInVk: {
      const bool ok = action.command == PageCommand::SignInOk;
      // Never a modal window inside the web engine's own callback.
      QTimer::singleShot(0, this, [this, ok] { RunSocialSignIn(ok); });
      return PageVerdict::Command;
    }
    case PageCommand::Create:
      if (action.hasAccountKey) {
        m_account->Update([&](AccountFields& f) { f.login = action.login.value_or(""); });
        QTimer::singleShot(0, this, [this] {
          AccountContext ctx = MakeAccountContext();
          if (CreateAccount(ctx)) StartSignInThread(true);
        });
      }
      return PageVerdict::Command;
    case PageCommand::Login:
      m_account->Update([&](AccountFields& f) {
        if (action.login) f.login = *action.login;
        if (action.password) f.password = *action.password;
        if (action.storePassword) f.storePassword = *action.storePassword;
      });
      StartSignInThread(true);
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
  const QString status = QStringLiteral("Страница лаунчера недоступна: сервер перенаправил её на другой адрес");
  SetStatusText(status);
  QTimer::singleShot(0, this, [this, status] { ShowMessage(status, QStringLiteral("Thaldris"), true); });
}

void CKilnarDlg::RunSocialSignIn(bool ok) {
  CSocialDlg dialog(Q(ok ? OkSignInUrl(m_deployment) : VkSignInUrl(m_deployment)), Q(m_deployment.webServer), this);
  if (dialog.exec() != QDialog::Accepted) return;
  const std::string login = dialog.m_socialLogin.toStdString();
  const std::string password = dialog.m_socialPassword.toStdString();
  m_account->Update([&](AccountFields& f) {
    f.login = FitsAccountField(login) ? login : std::string();
    f.password = FitsAccountField(password) ? password : std::string();
  });
  StartSignInThread(false);
}

void CKilnarDlg::LaunchGameNow() {
  // One game a run: the launcher quits a second after the start, and Enter
  // or "#play" in that second must not start another.
  if (m_gameStarted) return;
  if (LaunchGame(m_options.gameDir, m_account->Snapshot())) {
    m_gameStarted = true;
    QTimer::singleShot(1000, this, &CKilnarDlg::QuitLauncher);
  }
}

void CKilnarDlg::RefreshPage() {
  const AccountFields f = m_account->Snapshot();
  if (m_account->SignInBusy() || f.beta) return;
  Navigate(RefreshPageUrl(m_deployment.webServer, m_shared->pingMs.load(), f.gameReady, f.loggedIn, f.login,
                          f.password));
}

void CKilnarDlg::ShowInstallPage() { Navigate(InstallPageUrl(m_deployment.webServer)); }

void CKilnarDlg::QuitLauncher() {
  hide();
  close();
}

void CKilnarDlg::closeEvent(QCloseEvent* event) {
  if (!m_closing) {
    m_closing = true;
    StopWorkers();
    emit quitRequested();
  }
  event->accept();
}

void CKilnarDlg::SetStatusText(const QString& text) { m_statusText->setText(text); }
void CKilnarDlg::SetVersionLabel(const QString& text) { m_versionLabel->setText(text); }
void CKilnarDlg::EnablePlayButton() { m_playButton->setEnabled(true); }
void CKilnarDlg::ShowProgressBar(bool shown) {
  if (shown != m_progressBar->isVisible()) Trace("window: progress bar %s", shown ? "shown" : "hidden");
  m_progressBar->setVisible(shown);
  if (shown) m_progressBar->raise();
}
void CKilnarDlg::SetProgressRange(int maximum) { m_progress->setRange(0, maximum & 0xFFFF); }
void CKilnarDlg::SetProgressPos(int position) { m_progress->setValue(position); }
void CKilnarDlg::SetSignInButtonEnabled(bool enabled) { m_signInButton->setEnabled(enabled); }
void CKilnarDlg::SetAccountButton(const QString& text) {
  m_accountButton->setText(text);
  m_accountButton->update();
}
void CKilnarDlg::SetAccountCaption(const QString& caption) { m_accountButton->m_caption = caption; }
void CKilnarDlg::SetSignInStatus(const QString& text) { m_signInStatus->setText(text); }
void CKilnarDlg::HideSignInControls() {
  for (int id : {1020, 1015, 1019, 1023, 1022, 1002})
    if (QWidget* w = Control(id)) w->hide();
}

void CKilnarDlg::ShowMessage(const QString& text, const QString& caption, bool error) {
  QMessageBox box(error ? QMessageBox::Critical : QMessageBox::NoIcon, caption, text, QMessageBox::Ok, this);
  box.exec();
}

void CKilnarDlg::OnSettingsClicked() {
  m_settingsButton->setEnabled(false);
  {
    COptionsDlg dialog(m_store, this);
    dialog.exec();
  }
  m_settingsButton->setEnabled(true);
}

void CKilnarDlg::OnRemindPassword() {
  if (m_account->Snapshot().loggedIn) {
    AccountContext ctx = MakeAccountContext();
    OpenForumSignIn(ctx);
    return;
  }
  AccountContext ctx = MakeAccountContext();
  CResetPasswordDlg dialog(ctx, this);
  dialog.exec();
}

void CKilnarDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) LaunchGameNow();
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
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        LaunchGameNow();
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
      const bool onPage = widget == m_view || m_view->isAncestorOf(widget);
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
