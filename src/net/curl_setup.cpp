/*
 * Sets up libcurl handles with one shared set of options and builds each request's header list.
 * CurlGlobalInit runs libcurl's global set-up behind a once flag, so concurrent first callers
 * trigger it only once. SetCommonOptions returns the header list it installs, and the caller keeps
 * it alive until the transfer ends.
 */
#include "net/curl_setup.h"

#include <mutex>

#include "net/http_client.h"

namespace kilnar {
namespace {

constexpr const char* kUserAgent = "Kilnar";

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

curl_slist* SetCommonOptions(CURL* curl, const std::string& url, const std::vector<std::string>& extraHeaders,
                             bool cacheable) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that moves less than 1 byte per second for kStallSeconds seconds is aborted as
  // stalled. The connect phase alone is bounded by the 30-second timeout above.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_slist* headers = nullptr;
  if (!cacheable) {
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
  }
  for (const auto& header : extraHeaders) headers = curl_slist_append(headers, header.c_str());
  // The list is set even when it is null, so a reused handle drops any list it was given before.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  return headers;
}

}  // namespace kilnar
