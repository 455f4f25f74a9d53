#include "page/page_commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "app/deployment.h"
#include "net/url.h"
#include "platform/open_url.h"

namespace kilnar {
namespace {

struct Origin {
  std::string scheme, host, port;
  std::string path;  // up to "?" or "#"; not part of the comparison
  bool operator==(const Origin& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

std::optional<Origin> OriginOf(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = std::string(url.substr(0, sep));
  for (auto& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(sep + 3);
  const std::string_view afterAuthority = rest.substr(std::min(rest.size(), rest.find_first_of("/?#")));
  o.path = std::string(afterAuthority.substr(0, afterAuthority.find_first_of("?#")));
  if (o.path.empty()) o.path = "/";
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;  // no user info in our URLs
  std::string_view host = rest;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') o.port = std::string(rest.substr(close + 2));
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    o.port = std::string(rest.substr(colon + 1));
  }
  o.host = std::string(host);
  for (auto& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (o.host.empty()) return std::nullopt;
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : o.scheme == "http" ? "80" : "";
  return o;
}

bool Contains(std::string_view url, std::string_view text) { return url.find(text) != std::string_view::npos; }

}  // namespace

bool IsOwnPage(std::string_view url, const Deployment& d) {
  const auto a = OriginOf(url);
  const auto b = OriginOf(d.webServer);
  if (!a || !b || !(*a == *b)) return false;
  constexpr std::string_view kFolder = "/ThaldrisLoader";
  return a->path == kFolder || a->path.starts_with(std::string(kFolder) + "/");
}

bool IsWidget(std::string_view url, const Deployment& d) {
  if (d.vkWidgetPrefix.empty()) return false;
  const auto a = OriginOf(url);
  const auto b = OriginOf(d.vkWidgetPrefix);
  return a && b && *a == *b && a->path.starts_with(b->path);
}

bool FrameRequestAllowed(std::string_view url, std::string_view initiator, bool launcherKind, const Deployment& d) {
  if (!IsSameOrigin(url, d.webServer)) return true;
  if (initiator.empty()) return launcherKind;
  return IsSameOrigin(initiator, d.webServer);
}

bool IsSameOrigin(std::string_view url, std::string_view webServer) {
  const auto a = OriginOf(url);
  const auto b = OriginOf(webServer);
  return a && b && *a == *b;
}

std::optional<std::string> ValueAfter(std::string_view url, std::string_view key) {
  const auto at = url.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = url.substr(at + key.size());
  const auto amp = rest.find('&');
  if (amp == std::string_view::npos) return std::string();
  return std::string(rest.substr(0, amp));
}

PageAction ClassifyNavigation(std::string_view url, const Deployment& d) {
  return ClassifyNavigation(url, d, NavigationSource{true, false, url});
}

PageAction ClassifyNavigation(std::string_view url, const Deployment& d, const NavigationSource& source) {
  PageAction action;
  if (source.mainFrame && IsSameOrigin(source.document, d.webServer) && IsSameOrigin(url, d.webServer)) {
    if (Contains(url, "#play")) {
      action.command = PageCommand::Play;
      return action;
    }
    if (Contains(url, "#OK")) {
      action.command = PageCommand::SignInOk;
      return action;
    }
    if (Contains(url, "#VK")) {
      action.command = PageCommand::SignInVk;
      return action;
    }
    if (Contains(url, "#create")) {
      action.command = PageCommand::Create;
      action.hasAccountKey = Contains(url, "?account=");
      if (action.hasAccountKey) action.login = ValueAfter(url, "?account=");
      return action;
    }
    if (Contains(url, "#login")) {
      action.command = PageCommand::Login;
      action.login = ValueAfter(url, "?newaccount=");
      action.password = ValueAfter(url, "&newpassword=");
      if (const auto at = url.find("&store="); at != std::string_view::npos)
        action.storePassword = at + 7 < url.size() && url[at + 7] == '1';
      return action;
    }
  }
  if (IsOwnPage(url, d) || IsWidget(url, d)) {
    action.command = PageCommand::OwnPage;
    return action;
  }
  action.command = PageCommand::Foreign;
  action.cancel = true;
  action.openInBrowser = source.mainFrame && source.linkClick && IsWebUrl(std::string(url));
  return action;
}

std::string StartPageUrl(std::string_view webServer, bool beta) {
  return std::string(webServer) + (beta ? "/ThaldrisLoader/beta.html" : "/ThaldrisLoader/loading.html");
}

std::string InstallPageUrl(std::string_view webServer) { return std::string(webServer) + "/ThaldrisLoader/ss.html"; }

std::string CommunityPageUrl(std::string_view webServer) { return std::string(webServer) + "/community.html"; }

std::string RefreshPageUrl(std::string_view webServer, int pingMs, bool gameReady, bool loggedIn,
                           std::string_view login, std::string_view password) {
  std::string url = std::string(webServer) + "/ThaldrisLoader/index2.html?RUPing=" + std::to_string(pingMs);
  if (!gameReady) return url + "&outdated=1";
  if (loggedIn) url += "&logged=1";
  return url + "&account=" + PercentEncode(login) + "&password=" + PercentEncode(password);
}

std::string PageUrlInLanguage(std::string_view url, Language language) {
  if (language == Language::Russian) return std::string(url);
  const std::size_t hash = std::min(url.size(), url.find('#'));
  const std::string_view before = url.substr(0, hash);
  std::string out(before);
  out += before.find('?') == std::string_view::npos ? '?' : '&';
  out += kPageLanguageKey;
  out += '=';
  out += LanguageCode(language);
  out += url.substr(hash);
  return out;
}

std::string OkSignInUrl(const Deployment& d) { return d.webServer + "/api/ok_auth.php"; }

std::string VkSignInUrl(const Deployment& d) {
  // The redirect address goes in as it is, as the VK service expects it.
  return d.vkOAuth + "/authorize?client_id=" + d.vkAppId + "&redirect_uri=" + d.webServer +
         "/api/vk_auth.php&v=5.14&response_type=code";
}

std::optional<SocialResult> ReadSocialTitle(std::string_view title) {
  if (title.empty() || (title.front() != '1' && title.front() != '0')) return std::nullopt;
  SocialResult result;
  result.accepted = title.front() == '1';
  const std::string_view rest = title.size() > 2 ? title.substr(2) : std::string_view();
  if (const auto space = rest.find(' '); space != std::string_view::npos) {
    result.login = std::string(rest.substr(0, space));
    result.password = std::string(rest.substr(space + 1));
  }
  return result;
}

bool PasswordRecoveryAddressLooksValid(std::string_view address) {
  // Characters as the dialog counts them: UTF-16 units, here code points.
  std::u32string text;
  for (std::size_t i = 0; i < address.size();) {
    const auto c = static_cast<unsigned char>(address[i]);
    const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    text.push_back(c == '@' ? U'@' : U'x');
    i += len;
  }
  if (text.size() < 6) return false;
  const auto at = text.find(U'@', 1);
  return at != std::u32string::npos && at >= 2;
}

std::string ProgressPercentText(float fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%5.2f%%", static_cast<double>(fraction * 100.0f));
  // "%f" follows LC_NUMERIC, which Qt sets from the environment: keep ".".
  for (char* p = text; *p != '\0'; ++p)
    if (*p == ',') *p = '.';
  return text;
}

}  // namespace kilnar
