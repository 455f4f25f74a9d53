#pragma once
// The launcher's own page, shown in place of the launcher page when that page
// cannot be loaded from the game web server, and the rules behind it: which
// failed loads it stands in for, what it says, and how its words are put into
// its HTML. Pure: the window (ui/offline_page.h) feeds it what the web view
// reported and shows what it makes.
//
// The page is shipped with the launcher (resources/offline/offline.html). It
// is a template: "{{name}}" marks a value the window fills in; every value is
// escaped for HTML text and attributes, whatever language catalogue it came
// from. It has no script of its own.

#include <optional>
#include <string>
#include <string_view>

#include "app/language.h"

namespace kilnar {

// Where the web view says a load failed: the kinds of its error domains.
enum class LoadErrorDomain {
  None,         // no error
  Internal,     // the engine's own: aborted, blocked by the launcher, ...
  Connection,   // refused, reset, closed, unreachable, timed out
  Certificate,  // TLS: the server's certificate was not accepted
  Http,         // the answer was not HTTP that can be read (empty, malformed, redirect loop)
  Ftp,
  Dns,          // the host name did not resolve
  HttpStatus,   // the server answered, with this HTTP status
};

// What the player is told failed.
enum class OfflineReason {
  NoConnection,        // the server cannot be reached
  ServerUnavailable,   // it answered, but with a server error
  InsecureConnection,  // the secure connection to it was not established
};

// Whether a failed main-frame load of a launcher page (`code` in `domain`, as
// the web view reports it: negative network error codes, or an HTTP status)
// is one the offline page stands in for, and for what reason. Nothing for a
// load that did not fail for want of the server: one the launcher itself
// aborted or blocked (a newer navigation took its place, or the frame guard
// refused it), and an HTTP 4xx other than 408 and 429, which is the server's
// own answer about that page and is shown as it came. 408 (Request Timeout)
// and 429 (Too Many Requests) say "come back later", as a 5xx does.
std::optional<OfflineReason> OfflineReasonFor(LoadErrorDomain domain, int code);

// The player's words (Russian sources; shown through Tr).
inline constexpr std::string_view kOfflineNoConnection = N_("Нет соединения с сервером игры");
inline constexpr std::string_view kOfflineServerUnavailable = N_("Сервер игры временно недоступен");
inline constexpr std::string_view kOfflineInsecure = N_("Защищённое соединение не установлено");
inline constexpr std::string_view kOfflineNoConnectionHint =
    N_("Проверьте подключение к интернету. Лаунчер подключится сам, как только сервер ответит.");
inline constexpr std::string_view kOfflineServerUnavailableHint =
    N_("Сервер отвечает с ошибкой. Лаунчер подключится сам, как только сервер заработает.");
inline constexpr std::string_view kOfflineInsecureHint =
    N_("Сертификат сервера не прошёл проверку. Проверьте дату и время на компьютере.");
// "%d" stands for the number of seconds.
inline constexpr std::string_view kOfflineRetryIn = N_("Повторная попытка через %d с");
inline constexpr std::string_view kOfflineConnecting = N_("Подключение...");
inline constexpr std::string_view kOfflineRetry = N_("Повторить");

// What the page shows, in the current language (Tr): the reason's headline
// and hint, the countdown split around its number, and the button. With
// `secondsLeft` empty the countdown reads "connecting" instead.
struct OfflinePageView {
  std::string headline;
  std::string hint;
  std::string countdownBefore;  // the words before the number
  std::string seconds;          // the number, or empty while connecting
  std::string countdownAfter;   // the words after it (or the whole "connecting" text)
  std::string retry;
  std::string language;         // "ru", "en": the page's lang attribute
};
OfflinePageView MakeOfflinePageView(OfflineReason reason, std::optional<long long> secondsLeft);

// Whole seconds shown for `msLeft` milliseconds left: rounded up, so that
// "0" never shows before the try starts; never below 0.
long long CountdownSeconds(long long msLeft);

// `text` escaped for HTML text and quoted attribute values: & < > " '.
std::string EscapeHtml(std::string_view text);

// The template with each "{{name}}" replaced by the view's value of that name
// (headline, hint, before, seconds, after, retry, lang), escaped. An unknown
// name becomes empty; an unclosed "{{" stays as it is.
std::string FillOfflinePage(std::string_view html, const OfflinePageView& view);

}  // namespace kilnar
