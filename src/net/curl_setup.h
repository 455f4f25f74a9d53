#pragma once
// The settings every request of the launcher shares, whichever way it is
// run (one transfer at a time in net/http_client, many at once in
// net/parallel_fetch): who we say we are, redirects over http and https only
// and at most 5, TLS verified (libcurl's default, never switched off), the
// proxy from the environment, the connection and stall bounds, and from the
// server, never from a cache, unless the file is immutable.

#include <curl/curl.h>

#include <string>
#include <vector>

namespace kilnar {

// libcurl's process-wide set-up, done once whoever asks first.
void CurlGlobalInit();

// Applies the shared settings to `curl` for a GET of `url`, with
// `extraHeaders` ("Name: value") sent as well. The header list it builds is
// returned: libcurl keeps using it, so the caller frees it
// (curl_slist_free_all) only after the transfer, or after giving the handle
// another list. `cacheable`: sent without "Cache-Control: no-cache" and
// "Pragma: no-cache", for files that never change under their name.
curl_slist* SetCommonOptions(CURL* curl, const std::string& url, const std::vector<std::string>& extraHeaders,
                             bool cacheable);

}  // namespace kilnar
