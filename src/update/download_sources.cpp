/*
 * Builds the list of URLs one file may be fetched from and orders them by recent failures,
 * recorded in a single process-wide SourceHealth guarded by a mutex. MirrorUrls appends each
 * accepted mirror base joined with the percent-encoded server name. SourceFailed and SourceWorked
 * set or erase a failure time, and SourceOrder reads those times to move sources that failed
 * within the cool-down behind the rest. Records are keyed by scheme and authority, so every file
 * on one server shares a single record.
 */
#include "update/download_sources.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "net/url.h"
#include "platform/trace.h"

namespace kilnar {
namespace {

// When each source last failed.
class SourceHealth {
 public:
  static SourceHealth& Instance() {
    static SourceHealth health;
    return health;
  }
  void Failed(const std::string& url) {
    std::lock_guard lock(m_mutex);
    m_failedAt[KeyOf(url)] = std::chrono::steady_clock::now();
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_failedAt.clear();
  }
  void Worked(const std::string& url) {
    std::lock_guard lock(m_mutex);
    m_failedAt.erase(KeyOf(url));
  }
  // A stable split that keeps the given order inside each group. For example, with A, B and C
  // where B failed 30 seconds ago, the result is 0, 2, 1; after 120 seconds it is 0, 1, 2 again.
  std::vector<std::size_t> Order(const std::vector<std::string>& urls) {
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::size_t> healthy, failed;
    for (std::size_t i = 0; i < urls.size(); ++i) {
      const auto it = m_failedAt.find(KeyOf(urls[i]));
      const bool recent = it != m_failedAt.end() && now - it->second < std::chrono::seconds(kFailedSourceCoolDownSeconds);
      (recent ? failed : healthy).push_back(i);
    }
    healthy.insert(healthy.end(), failed.begin(), failed.end());
    return healthy;
  }

 private:
  static std::string KeyOf(const std::string& url) {
    const auto scheme = url.find("://");
    const auto slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
    return slash == std::string::npos ? url : url.substr(0, slash);
  }
  std::mutex m_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point> m_failedAt;
};

bool IsMirrorBase(const std::string& base) {
  return (base.rfind("http://", 0) == 0 || base.rfind("https://", 0) == 0) && base.size() > 8 &&
         base.back() == '/' && base.find_first_of(" \t\r\n\"<>\\^`{|}") == std::string::npos;
}

}  // namespace

std::vector<std::string> MirrorUrls(const std::string& primaryUrl, const std::vector<std::string>& mirrorBases,
                                    const std::string& serverName) {
  std::vector<std::string> urls{primaryUrl};
  for (const auto& base : mirrorBases) {
    if (!IsMirrorBase(base)) {
      Trace("download: mirror base refused: %s", base.c_str());
      continue;
    }
    std::string url = base + PercentEncode(serverName);
    // This check also drops a mirror URL equal to the primary.
    if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
  }
  return urls;
}

std::vector<std::size_t> SourceOrder(const std::vector<std::string>& urls) {
  return SourceHealth::Instance().Order(urls);
}
void SourceFailed(const std::string& url) { SourceHealth::Instance().Failed(url); }
void SourceWorked(const std::string& url) { SourceHealth::Instance().Worked(url); }
void ForgetSourceFailures() { SourceHealth::Instance().Clear(); }

}  // namespace kilnar
