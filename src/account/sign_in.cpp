#include "account/sign_in.h"

#include <chrono>
#include <thread>

#include "account/saved_login.h"
#include "net/http_client.h"
#include "platform/open_url.h"
#include "platform/trace.h"

namespace kilnar {
namespace {

// Waits `ms`, or less when the launcher closes meanwhile.
void Pause(const AccountContext& ctx, int ms) {
  for (int waited = 0; waited < ms && !ctx.reporter.Closing(); waited += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

bool SignIn(AccountContext& ctx, bool reportRefusal) {
  AccountReporter& r = ctx.reporter;
  ctx.state.SignInStarted();
  const AccountFields input = ctx.state.Snapshot();
  r.SetSignInButtonEnabled(false);
  r.SetAccountButton(std::string(Tr(texts::kConnecting)));
  r.SetAccountCaption(input.login);

  const bool portal = !input.portalPersonId.empty();
  const std::string url = portal ? PortalSignInUrl(ctx.webServer, input.portalPersonId, input.portalToken)
                                 : PlainSignInUrl(ctx.webServer, input.login, input.password);
  // A closing launcher ends a request that waits for the server. An answer
  // cut short is no answer (FetchText gives none): a prefix of "success"
  // without the rest is never read as the server's word.
  const auto closing = [&r] { return r.Closing(); };
  std::optional<std::string> answer = FetchText(url, kTextCapacity, closing);
  while (!answer) {
    if (r.Closing()) {
      ctx.state.SignInEnded();
      return false;
    }
    r.SetSignInStatus(std::string(Tr(kilnar::texts::kConnectionErrorBox)));
    r.SetSignInButtonEnabled(true);
    Pause(ctx, ctx.retryPauseMs);
    if (r.Closing()) {
      ctx.state.SignInEnded();
      return false;
    }
    answer = FetchText(url, kTextCapacity, closing);
  }
  // A portal answer carries the account's password: it is never written out.
  if (!portal) Trace("sign-in: answer of %zu bytes", answer->size());

  bool accepted = false;
  if (portal) {
    const PortalAnswer read = ReadPortalSignInAnswer(*answer);
    if (read.accepted) {
      accepted = true;
      ctx.state.Update([&](AccountFields& f) {
        f.login = read.login;
        f.password = read.password;
        f.server = ctx.gameServer;
        f.loggedIn = true;
      });
      r.SetAccountButton(std::string(Tr(texts::kChangeAccount)));
    }
  } else {
    const PlainAnswer read = ReadPlainSignInAnswer(*answer);
    if (read.accepted && !input.login.empty()) {
      accepted = true;
      // The answer's own account: a later page sign-in may have changed the
      // fields meanwhile, and the last answer decides.
      AccountFields now;
      ctx.state.Update([&](AccountFields& f) {
        f.login = input.login;
        f.password = input.password;
        f.server = read.server.empty() ? ctx.gameServer : read.server;
        f.loggedIn = true;
        now = f;
      });
      r.SetAccountButton(std::string(Tr(texts::kChangeAccount)));
      r.SetAccountCaption(input.login);
      const PasswordKept kept = SaveLogin(ctx.store, input.login, input.password, now.storeLogin, now.storePassword);
      if (kept == PasswordKept::Store && TakeStoreNotice(ctx.store)) r.Notice(std::string(Tr(kPasswordInStoreNotice)));
    }
  }

  if (accepted) {
    r.SetSignInStatus("");
    r.HideSignInControls();
    if (ctx.state.Snapshot().gameReady) r.EnablePlay();
  } else {
    r.SetSignInStatus("");
    if (!input.login.empty()) {
      r.SetSignInStatus(std::string(Tr(texts::kSignInError)));
      r.SetAccountButton(std::string(Tr(texts::kSignInError)));
    }
    if (reportRefusal)
      r.MessageBox(std::string(Tr(texts::kWrongLogin)), std::string(Tr(texts::kSignInError)), BoxIcon::Error);
    ctx.state.Update([](AccountFields& f) { f.loggedIn = false; });
  }
  ctx.state.SignInEnded();
  r.RefreshPage();
  return accepted;
}

bool CreateAccount(AccountContext& ctx) {
  const std::string login = ctx.state.Snapshot().login;
  const auto answer = FetchText(CreateAccountUrl(ctx.webServer, login), kTextCapacity);
  if (!answer) {
    ctx.reporter.MessageBox(std::string(Tr(texts::kConnectionErrorBox)), ctx.appName, BoxIcon::None);
    return false;
  }
  const CreateAnswer read = ReadCreateAccountAnswer(*answer);
  if (read.kind == CreateAnswer::Kind::Exists) {
    ctx.reporter.MessageBox(std::string(Tr(texts::kAddressInUse)), ctx.appName, BoxIcon::None);
    return false;
  }
  if (read.kind == CreateAnswer::Kind::Failed) {
    ctx.reporter.MessageBox(std::string(Tr(texts::kCreateFailed)), ctx.appName, BoxIcon::None);
    return false;
  }
  ctx.state.Update([&](AccountFields& f) { f.password = read.password; });
  return true;
}

PasswordRequestResult RequestPassword(AccountContext& ctx, const std::string& address) {
  const auto answer = FetchText(RequestPasswordUrl(ctx.webServer, address), kTextCapacity);
  if (!answer) return PasswordRequestResult::NoConnection;
  return ReadPasswordRequestAnswer(*answer);
}

void OpenForumSignIn(AccountContext& ctx) {
  const AccountFields f = ctx.state.Snapshot();
  OpenUrlInBrowser(ForumSignInUrl(ctx.forumServer, f.login, f.password));
}

}  // namespace kilnar
