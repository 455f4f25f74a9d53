#include "page/offline_page.h"

#include <algorithm>

namespace kilnar {
namespace {

// Chromium's network error codes that the rules below name.
constexpr int kErrTimedOut = -7;
constexpr int kErrNetworkChanged = -21;
constexpr int kErrSslProtocol = -107;
constexpr int kErrSslVersionOrCipherMismatch = -113;
constexpr int kErrInvalidUrl = -300;
constexpr int kErrDisallowedUrlScheme = -301;
constexpr int kErrUnknownUrlScheme = -302;

}  // namespace

std::optional<OfflineReason> OfflineReasonFor(LoadErrorDomain domain, int code) {
  switch (domain) {
    case LoadErrorDomain::Connection:
      // A TLS handshake that failed before any certificate was looked at.
      if (code == kErrSslProtocol || code == kErrSslVersionOrCipherMismatch) return OfflineReason::InsecureConnection;
      return OfflineReason::NoConnection;
    case LoadErrorDomain::Dns:
      return OfflineReason::NoConnection;
    case LoadErrorDomain::Certificate:
      return OfflineReason::InsecureConnection;
    case LoadErrorDomain::Http:
      // The URL itself, not the server.
      if (code == kErrInvalidUrl || code == kErrDisallowedUrlScheme || code == kErrUnknownUrlScheme)
        return std::nullopt;
      return OfflineReason::ServerUnavailable;
    case LoadErrorDomain::HttpStatus:
      if (code >= 500 && code <= 599) return OfflineReason::ServerUnavailable;
      if (code == 408 || code == 429) return OfflineReason::ServerUnavailable;
      return std::nullopt;
    case LoadErrorDomain::Internal:
      // Aborted and blocked loads are the launcher's own doing; these two
      // are the network's.
      if (code == kErrTimedOut || code == kErrNetworkChanged) return OfflineReason::NoConnection;
      return std::nullopt;
    case LoadErrorDomain::None:
    case LoadErrorDomain::Ftp:
      return std::nullopt;
  }
  return std::nullopt;
}

OfflinePageView MakeOfflinePageView(OfflineReason reason, std::optional<long long> secondsLeft) {
  OfflinePageView view;
  switch (reason) {
    case OfflineReason::NoConnection:
      view.headline = Tr(kOfflineNoConnection);
      view.hint = Tr(kOfflineNoConnectionHint);
      break;
    case OfflineReason::ServerUnavailable:
      view.headline = Tr(kOfflineServerUnavailable);
      view.hint = Tr(kOfflineServerUnavailableHint);
      break;
    case OfflineReason::InsecureConnection:
      view.headline = Tr(kOfflineInsecure);
      view.hint = Tr(kOfflineInsecureHint);
      break;
  }
  if (secondsLeft) {
    // A translation without the number's mark still gets the number, last.
    const std::string text(Tr(kOfflineRetryIn));
    const auto mark = text.find("%d");
    view.countdownBefore = mark == std::string::npos ? text + " " : text.substr(0, mark);
    view.countdownAfter = mark == std::string::npos ? std::string() : text.substr(mark + 2);
    view.seconds = std::to_string(std::max(0LL, *secondsLeft));
  } else {
    view.countdownAfter = Tr(kOfflineConnecting);
  }
  view.retry = Tr(kOfflineRetry);
  view.language = LanguageCode(CurrentLanguage());
  return view;
}

long long CountdownSeconds(long long msLeft) {
  if (msLeft <= 0) return 0;
  return (msLeft + 999) / 1000;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string FillOfflinePage(std::string_view html, const OfflinePageView& view) {
  const std::pair<std::string_view, const std::string*> values[] = {
      {"headline", &view.headline}, {"hint", &view.hint},   {"before", &view.countdownBefore},
      {"seconds", &view.seconds},   {"after", &view.countdownAfter}, {"retry", &view.retry},
      {"lang", &view.language},
  };
  std::string out;
  out.reserve(html.size() + 512);
  size_t at = 0;
  while (at < html.size()) {
    const size_t open = html.find("{{", at);
    const size_t close = open == std::string_view::npos ? open : html.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(html.substr(at));
      break;
    }
    out.append(html.substr(at, open - at));
    const std::string_view name = html.substr(open + 2, close - open - 2);
    for (const auto& [key, value] : values)
      if (key == name) out += EscapeHtml(*value);
    at = close + 2;
  }
  return out;
}

}  // namespace kilnar
