#include "platform/open_url.h"

#include "platform/process.h"
#include "platform/trace.h"

namespace kilnar {

bool IsWebUrl(const std::string& url) {
  const bool scheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  if (!scheme) return false;
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  const auto hostStart = url.find("://") + 3;
  return hostStart < url.size() && url[hostStart] != '/';
}

bool OpenUrlInBrowser(const std::string& url) {
  if (!IsWebUrl(url)) {
    Trace("open url: not an http(s) address; dropped");
    return false;
  }
  const std::string opener = FindProgram("xdg-open");
  if (opener.empty()) {
    Trace("open url: no xdg-open");
    return false;
  }
  // "--" is not understood by xdg-open; the URL starts with "http", so it can
  // never be taken for an option.
  return StartDetached(opener, {url}, "");
}

}  // namespace kilnar
