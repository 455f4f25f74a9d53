#pragma once
#include <string>

namespace kilnar {

// Hands an http or https URL to the desktop's browser (xdg-open) and returns
// at once. Any other scheme is dropped. True when the browser was started.
bool OpenUrlInBrowser(const std::string& url);

// True for an absolute http:// or https:// URL without control characters.
bool IsWebUrl(const std::string& url);

}  // namespace kilnar
