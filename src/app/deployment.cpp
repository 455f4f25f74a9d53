#include "app/deployment.h"

#include <cctype>
#include <cstdlib>

#include "crypto/signature.h"
#include "platform/codepage.h"
#include "update/key_set.h"

namespace kilnar {
namespace {

Deployment g_current;

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool IsDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "scheme://host[:port]" + rest; fills the parts. Host: a DNS name or dotted
// address, or a bracketed IPv6 literal. No user info.
bool SplitUrl(const std::string& url, std::string& scheme, std::string& rest) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  scheme = url.substr(0, sep);
  std::string authority = url.substr(sep + 3);
  const auto slash = authority.find('/');
  rest = slash == std::string::npos ? "" : authority.substr(slash);
  authority = authority.substr(0, slash);
  if (authority.empty()) return false;
  std::string host = authority;
  std::string port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos || close == 1) return false;
    for (char c : authority.substr(1, close - 1))
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      host = authority.substr(0, colon);
      if (port.empty()) return false;
    }
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (char c : host)
      if (!IsHostChar(c)) return false;
  }
  if (!port.empty()) {
    if (!IsDigits(port) || port.size() > 5) return false;
    const long p = std::strtol(port.c_str(), nullptr, 10);
    if (p < 1 || p > 65535) return false;
  }
  return true;
}

std::string TrimTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/' && s.find("://") + 3 < s.size()) s.pop_back();
  return s;
}

}  // namespace

bool IsBaseUrl(const std::string& url, bool httpsOnly) {
  std::string scheme, rest;
  if (!SplitUrl(url, scheme, rest)) return false;
  if (scheme != "https" && (httpsOnly || scheme != "http")) return false;
  return rest.empty() || rest == "/";
}

bool IsDottedIpv4(const std::string& text) {
  int parts = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto dot = text.find('.', pos);
    const std::string part = text.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    if (!IsDigits(part) || part.size() > 3 || std::strtol(part.c_str(), nullptr, 10) > 255) return false;
    if (part.size() > 1 && part.front() == '0') return false;  // no octal look-alikes
    ++parts;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

std::string CanonicalBaseUrl(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos) return url;
  std::string scheme = url.substr(0, sep);
  const auto slash = url.find('/', sep + 3);
  std::string authority = url.substr(sep + 3, slash == std::string::npos ? std::string::npos : slash - sep - 3);
  std::string path = slash == std::string::npos ? "" : url.substr(slash);
  for (auto* part : {&scheme, &authority})
    for (auto& c : *part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A port is a number: ":0080" is port 80, as the web engine reads it.
  if (const auto colon = authority.rfind(':'); colon != std::string::npos && authority.back() != ']' &&
                                               authority.find(']', colon) == std::string::npos) {
    std::string port = authority.substr(colon + 1);
    while (port.size() > 1 && port.front() == '0') port.erase(0, 1);
    authority = authority.substr(0, colon + 1) + port;
  }
  const std::string defaultPort = scheme == "http" ? ":80" : scheme == "https" ? ":443" : "";
  if (!defaultPort.empty() && authority.size() > defaultPort.size() && authority.ends_with(defaultPort) &&
      authority.back() != ']')
    authority.resize(authority.size() - defaultPort.size());
  if (path == "/") path.clear();
  return scheme + "://" + authority + path;
}

std::string Deployment::WebHost() const {
  const auto sep = webServer.find("://");
  return sep == std::string::npos ? webServer : webServer.substr(sep + 3);
}

DeploymentResult LoadDeployment(const EnvLookup& env) {
  const EnvLookup lookup = env ? env : EnvLookup([](const char* n) { return std::getenv(n); });
  Deployment d{KILNAR_DEFAULT_WEB_SERVER,   KILNAR_DEFAULT_FORUM_SERVER, KILNAR_DEFAULT_GAME_SERVER,
               KILNAR_DEFAULT_VK_OAUTH,     KILNAR_DEFAULT_VK_APP_ID,    KILNAR_DEFAULT_VK_WIDGET_PREFIX,
               KILNAR_DEFAULT_CODEPAGE,     KILNAR_DEFAULT_UPDATE_KEY,
               KILNAR_DEFAULT_TIMESTAMP_KEY};

  struct Field {
    const char* variable;
    std::string* value;
    bool (*valid)(const std::string&);
    const char* expected;
  };
  const Field fields[] = {
      {"KILNAR_WEB_SERVER", &d.webServer, [](const std::string& v) { return IsBaseUrl(v); },
       "an http or https base URL such as http://host:8080"},
      {"KILNAR_FORUM_SERVER", &d.forumServer, [](const std::string& v) { return IsBaseUrl(v); },
       "an http or https base URL"},
      {"KILNAR_GAME_SERVER", &d.gameServer, IsDottedIpv4, "a dotted IPv4 address"},
      {"KILNAR_VK_OAUTH", &d.vkOAuth, [](const std::string& v) { return IsBaseUrl(v); },
       "an http or https base URL"},
      {"KILNAR_VK_APP_ID", &d.vkAppId, IsDigits, "decimal digits"},
      {"KILNAR_VK_WIDGET_PREFIX", &d.vkWidgetPrefix,
       [](const std::string& v) {
         std::string scheme, rest;
         return SplitUrl(v, scheme, rest) && scheme == "https" && rest.size() > 1 &&
                rest.find_first_of("?#") == std::string::npos;
       },
       "an https URL with a path, such as https://vk.com/widget"},
      {"KILNAR_CODEPAGE", &d.codepage, IsKnownCodepage, "a code page name that iconv knows"},
      // Set but empty means no key, whatever was compiled in.
      {"KILNAR_UPDATE_KEY", &d.updateKey, [](const std::string& v) { return v.empty() || IsKeySetSpec(v); },
       "the base64 text of a 32-byte Ed25519 public key, \"K:KEY1,...,KEYn\" (n distinct keys, 1 <= K <= n), or "
       "nothing"},
      {"KILNAR_TIMESTAMP_KEY", &d.timestampKey, [](const std::string& v) { return v.empty() || IsPublicKey(v); },
       "the base64 text of a 32-byte Ed25519 public key, or nothing"},
  };
  for (const Field& f : fields) {
    if (const char* v = lookup(f.variable); v != nullptr) *f.value = v;
    if (!f.valid(*f.value))
      return {std::nullopt, std::string(f.variable) + " is \"" + *f.value + "\": expected " + f.expected};
  }
  // A timestamp vouches for a signed snapshot: without update keys there is
  // none to vouch for.
  if (!d.timestampKey.empty() && d.updateKey.empty())
    return {std::nullopt, "KILNAR_TIMESTAMP_KEY is set but KILNAR_UPDATE_KEY is empty: a timestamp needs the update keys"};
  // The web engine reports hosts in lower case and without a default port;
  // the settings are compared with what it reports.
  d.webServer = CanonicalBaseUrl(TrimTrailingSlash(d.webServer));
  d.forumServer = CanonicalBaseUrl(TrimTrailingSlash(d.forumServer));
  d.vkOAuth = CanonicalBaseUrl(TrimTrailingSlash(d.vkOAuth));
  d.vkWidgetPrefix = CanonicalBaseUrl(d.vkWidgetPrefix);
  return {d, {}};
}

const Deployment& CurrentDeployment() { return g_current; }
void SetCurrentDeployment(Deployment deployment) {
  SetLegacyCodepage(deployment.codepage);
  g_current = std::move(deployment);
}

}  // namespace kilnar
