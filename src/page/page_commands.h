#pragma once
// The launcher page drives the launcher by navigating: a URL with "#play",
// "#login?newaccount=…&newpassword=…&store=1", "#create?account=…&", "#OK" or
// "#VK" is a command. This file holds the commands (PageCommand, tested in
// ClassifyNavigation's order: "#play", "#OK", "#VK", "#create", "#login",
// then the own pages and the widgets, then the rest), the rule that reads
// values out of a URL, and the page URLs the window loads, all as pure
// functions. A value's length is judged where it is taken
// (LauncherSession::SetCredentials), not here.

#include <optional>
#include <string>
#include <string_view>

#include "app/language.h"

namespace kilnar {

struct Deployment;

enum class PageCommand {
  Play,      // "#play" (also "#playBeta", "#playRU")
  SignInOk,  // "#OK"
  SignInVk,  // "#VK"
  Create,    // "#create"
  Login,     // "#login"
  OwnPage,   // a launcher page or a VK widget: it loads in the window
  Foreign,   // anything else: the desktop's browser, never the window
};

struct PageAction {
  PageCommand command = PageCommand::Foreign;
  bool cancel = false;  // true: the navigation does not happen in the window
  bool openInBrowser = false;  // a foreign web address the player clicked: the desktop's browser
  // Values, where the command's keys were present (absent keys leave the
  // launcher's fields as they are).
  std::optional<std::string> login;
  std::optional<std::string> password;
  std::optional<bool> storePassword;
  bool hasAccountKey = false;  // "#create" acts only with "?account="
};

// Who navigates. Only the main frame, showing a document of the game web
// server's origin, issues commands: a frame, a popup or a foreign document
// cannot sign the player in, create an account or start the game, whatever
// URL it navigates to.
struct NavigationSource {
  bool mainFrame = true;
  bool linkClick = false;     // the player clicked a link (a hand-off to the browser needs one)
  std::string_view document;  // the main frame's document when the navigation started
};

// Tests the URL against the commands in their order; the first match wins.
// Commands count only when `source` may issue them and the URL is on the game
// web server's own origin (scheme, host and port). Anything else is judged by
// the two last rows: the own pages and the widgets (compared as parsed scheme,
// host, port and path) load; the rest is cancelled, and a foreign web address
// that the player clicked in the main frame goes to the desktop's browser.
PageAction ClassifyNavigation(std::string_view url, const Deployment& deployment, const NavigationSource& source);
// The same for a navigation of the main frame within its document (a link to
// a fragment, or a script setting location.href = '#…').
PageAction ClassifyNavigation(std::string_view url, const Deployment& deployment);

// Whether a frame request may go out: one that lands on the game web
// server's origin must have been started by a document of that origin, or,
// with no initiator, be a main-frame load of a kind the launcher itself makes
// (`launcherKind`: typed, reload, history, redirect). An opaque origin (a
// sandboxed frame, a data: document) reads as no initiator; its requests are
// of other kinds. A foreign frame thus cannot load an own page into itself,
// where it would share the page's origin, nor send the main frame to another
// own document.
bool FrameRequestAllowed(std::string_view url, std::string_view initiator, bool launcherKind,
                         const Deployment& deployment);

// True for the launcher's own pages: the web server's origin, under "/ThaldrisLoader".
bool IsOwnPage(std::string_view url, const Deployment& deployment);
// True for the social network's widgets: the widget prefix's origin, and a
// path that starts with the prefix's path.
bool IsWidget(std::string_view url, const Deployment& deployment);


// The value rule: the text after `key` up to the next "&". Nothing when the
// key is missing; empty when no "&" follows or the value is empty. Not
// URL-decoded, and of any length: the session takes a value that does not
// fit an account field as empty.
std::optional<std::string> ValueAfter(std::string_view url, std::string_view key);

// True when `url` is on the same scheme, host and port as `webServer`.
bool IsSameOrigin(std::string_view url, std::string_view webServer);

// The pages the window loads.
std::string StartPageUrl(std::string_view webServer, bool beta);
std::string InstallPageUrl(std::string_view webServer);
std::string CommunityPageUrl(std::string_view webServer);
// The page refresh: "index2.html" with the ping and the state in its query.
// The account and password are percent-encoded, so that no value can add a
// key or a page command to the URL.
std::string RefreshPageUrl(std::string_view webServer, int pingMs, bool gameReady, bool loggedIn,
                           std::string_view login, std::string_view password);

// The language query key of every page the window loads: "lang".
inline constexpr std::string_view kPageLanguageKey = "lang";
// `url` with the player's language in its query ("lang=en"), after the
// query's other keys and before any fragment, so that the studio's pages
// can follow it. Russian, the default the pages assume, adds nothing: the
// pages' addresses stay as they always were for Russian players.
std::string PageUrlInLanguage(std::string_view url, Language language);

// The social sign-in start addresses.
std::string OkSignInUrl(const Deployment& deployment);
std::string VkSignInUrl(const Deployment& deployment);

// The social sign-in's result title: "1" or "0", a separator, then the login,
// a space and the password (further spaces belong to the password).
struct SocialResult {
  bool accepted = false;
  std::optional<std::string> login;  // both set only when the title has a space
  std::optional<std::string> password;
};
std::optional<SocialResult> ReadSocialTitle(std::string_view title);

// The password recovery dialog's form check: at least 6 characters, and an
// "@" found from the second character on at the third or later.
bool PasswordRecoveryAddressLooksValid(std::string_view address);

// The progress bar's percentage text: "%5.2f%%" in the C locale.
std::string ProgressPercentText(float fraction);

}  // namespace kilnar
