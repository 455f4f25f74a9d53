#pragma once
// The deployment: the few values that tie a launcher build to one studio's
// servers. Compiled-in defaults (CMake cache variables of the same names),
// overridden at run time by environment variables:
//
//   KILNAR_WEB_SERVER       game web server base URL, http or https, host, optional port
//   KILNAR_FORUM_SERVER     forum base URL, same form
//   KILNAR_GAME_SERVER      main game server, dotted IPv4
//   KILNAR_VK_OAUTH         VK OAuth service base URL, same form as the web server
//   KILNAR_VK_APP_ID        the game's VK application id, decimal digits
//   KILNAR_VK_WIDGET_PREFIX address prefix of the VK widgets, an https URL
//   KILNAR_CODEPAGE         legacy code page of the Windows peers (iconv name)
//   KILNAR_UPDATE_KEY       the keys that sign every update: one Ed25519 public
//                           key (base64), or "K:KEY1,KEY2,...,KEYn", n keys of
//                           which K must sign (update/key_set.h); empty: no
//                           signatures, MD5 checks only
//   KILNAR_TIMESTAMP_KEY    Ed25519 public key (base64) that signs the
//                           timestamp; empty: none is asked for. Needs
//                           KILNAR_UPDATE_KEY.

#include <functional>
#include <optional>
#include <string>

namespace kilnar {

struct Deployment {
  std::string webServer;       // "http://host[:port]", no trailing "/"
  std::string forumServer;
  std::string gameServer;      // "a.b.c.d"
  std::string vkOAuth;
  std::string vkAppId;
  std::string vkWidgetPrefix;
  std::string codepage;
  std::string updateKey;       // a key set's text (update/key_set.h), or empty
  std::string timestampKey;    // base64 of 32 bytes, or empty

  // host[:port] of the web server, as it stands in its URLs.
  std::string WebHost() const;
};

struct DeploymentResult {
  std::optional<Deployment> deployment;
  std::string error;  // names the variable, when deployment is empty
};

using EnvLookup = std::function<const char*(const char* name)>;

// Builds the deployment from the compiled-in defaults and `env` (getenv by
// default). A malformed value is an error naming its variable; nothing is
// guessed or repaired.
DeploymentResult LoadDeployment(const EnvLookup& env = {});

// The process's deployment (and with it the legacy code page), loaded once by the entry points (kilnar-cli, the
// window) before any worker starts. Every other piece of code reads it here.
const Deployment& CurrentDeployment();
void SetCurrentDeployment(Deployment deployment);

// Validators, exposed for the tests and for the studio's tools.
bool IsBaseUrl(const std::string& url, bool httpsOnly = false);
bool IsDottedIpv4(const std::string& text);

// A base URL in the form the web engine reports URLs in: scheme and host in
// lower case, no default port (":80" for http, ":443" for https), no lone
// trailing "/". The path, if any, is kept as it is.
std::string CanonicalBaseUrl(const std::string& url);

}  // namespace kilnar
