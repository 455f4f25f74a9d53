#include "update/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/trace.h"
#include "update/digest.h"
#include "update/status_texts.h"

namespace kilnar {
namespace {

constexpr const char* kUserAgent = "Kilnar";
constexpr long long kMaxSize = 0x7FFFFFFFLL;  // sizes and offsets are signed 32-bit

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandle {
  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  CurlHandle() {
    GlobalInit();
    curl = curl_easy_init();
  }
  ~CurlHandle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;
};

// Settings both operations share: identity, redirects (http and https only),
// timeouts, and always from the server, never from a cache.
void CommonOptions(CurlHandle& h, const std::string& url) {
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  h.headers = curl_slist_append(h.headers, "Cache-Control: no-cache");
  h.headers = curl_slist_append(h.headers, "Pragma: no-cache");
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
}

// ---- FetchText ------------------------------------------------------------

struct TextSink {
  std::string text;
  std::size_t room;
  bool full = false;
};

size_t OnText(char* data, size_t, size_t size, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  const std::size_t take = std::min(size, sink->room - sink->text.size());
  sink->text.append(data, take);
  if (sink->text.size() >= sink->room) {
    sink->full = true;
    return take == size ? size : 0;  // full: stop the transfer, keep what we have
  }
  return size;
}

// ---- DownloadFile ---------------------------------------------------------

// Replaces the length file whole: a crash leaves the old count or the new one,
// never a torn one. The new count is written to a spare file beside it, which
// then trades places with the length file (one atomic exchange of names, and
// no file created or freed per chunk). Where the file system cannot exchange
// names, the spare is renamed over the length file instead.
class LengthFileWriter {
 public:
  explicit LengthFileWriter(std::string path) : m_path(std::move(path)), m_spare(m_path + ".tmp") {}
  ~LengthFileWriter() { Close(); }
  LengthFileWriter(const LengthFileWriter&) = delete;
  LengthFileWriter& operator=(const LengthFileWriter&) = delete;

  bool Write(long long value) {
    const auto v = static_cast<std::uint32_t>(value);
    const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    if (m_exchange) {
      if (m_spareFd < 0) m_spareFd = ::open(m_spare.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // The spare holds exactly the 4 new bytes before it takes the name.
      if (m_spareFd < 0 || ::pwrite(m_spareFd, bytes, 4, 0) != 4) return false;
      if (::renameat2(AT_FDCWD, m_spare.c_str(), AT_FDCWD, m_path.c_str(), RENAME_EXCHANGE) == 0) {
        std::swap(m_liveFd, m_spareFd);  // the old count now lives under the spare's name
        return true;
      }
      if (errno == ENOENT && std::rename(m_spare.c_str(), m_path.c_str()) == 0) {
        // No length file yet: the spare simply becomes it.
        if (m_liveFd >= 0) ::close(m_liveFd);
        m_liveFd = m_spareFd;
        m_spareFd = -1;
        return true;
      }
      if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
      m_exchange = false;
      Close();
    }
    const int fd = ::open(m_spare.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes, 4) == 4;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || std::rename(m_spare.c_str(), m_path.c_str()) != 0) {
      ::unlink(m_spare.c_str());
      return false;
    }
    return true;
  }

  // The download is complete, or starts over: both names go.
  void Remove() {
    Close();
    ::unlink(m_path.c_str());
    ::unlink(m_spare.c_str());
  }

 private:
  void Close() {
    if (m_spareFd >= 0) ::close(m_spareFd);
    if (m_liveFd >= 0) ::close(m_liveFd);
    m_spareFd = m_liveFd = -1;
  }

  std::string m_path;
  std::string m_spare;
  int m_liveFd = -1;   // the file under m_path, once we put it there
  int m_spareFd = -1;  // the file under m_spare
  bool m_exchange = true;
};

enum class Verdict {
  Pending,    // no answer decided yet
  Write,      // answer accepted, writing
  Complete,   // nothing left to transfer
  Retry,      // try again after the pause
  Restart,    // our resume marker was wrong: start again from offset 0 at once
  Fail,       // give up: -1
};

struct Download {
  const std::string& url;
  const std::string& destination;
  const std::string lengthPath;
  UpdateReporter& reporter;
  const std::string prefix;

  // Per attempt.
  long status = 0;
  long long contentLength = -1;
  long long rangeStart = -1, rangeEnd = -1, rangeTotal = -1;
  bool rangeUnsatisfied = false;
  long long offset = 0;  // O: where this attempt writes from
  long long size = -1;   // S
  long long done = 0;    // D
  long long bytesThisAttempt = 0;
  long long chunkIndex = 0;
  std::chrono::steady_clock::time_point t0;
  std::string sizeText;
  Verdict verdict = Verdict::Pending;
  bool writeFailed = false;
  bool stopped = false;
  int fd = -1;
  std::vector<unsigned char> chunk;
  std::size_t chunkFill = 0;
  LengthFileWriter marker{lengthPath};
  bool hashing = false;
  Hasher sha{Hasher::Kind::Sha256};

  Download(const std::string& u, const std::string& d, UpdateReporter& r)
      : url(u), destination(d), lengthPath(LengthFilePath(d)), reporter(r), prefix(r.Status()) {
    chunk.resize(kChunkSize);
  }
};

long long ReadSavedOffset(const std::string& lengthPath) {
  const int fd = ::open(lengthPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned char bytes[4];
  const ssize_t n = ::read(fd, bytes, 4);
  ::close(fd);
  if (n != 4) return 0;  // a shorter file counts as offset 0
  const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(bytes[0]) |
                                               static_cast<std::uint32_t>(bytes[1]) << 8 |
                                               static_cast<std::uint32_t>(bytes[2]) << 16 |
                                               static_cast<std::uint32_t>(bytes[3]) << 24);
  return value > 0 ? value : 0;
}

size_t OnHeader(char* data, size_t, size_t size, void* user) {
  auto* d = static_cast<Download*>(user);
  std::string line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or a 100 Continue): forget the last one.
    d->status = 0;
    d->contentLength = -1;
    d->rangeStart = d->rangeEnd = d->rangeTotal = -1;
    d->rangeUnsatisfied = false;
    const auto space = line.find(' ');
    if (space != std::string::npos) d->status = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return size;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return size;
  std::string name = line.substr(0, colon);
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value = line.substr(colon + 1);
  value.erase(0, value.find_first_not_of(" \t"));
  if (name == "content-length") {
    char* end = nullptr;
    const long long v = std::strtoll(value.c_str(), &end, 10);
    if (end != value.c_str() && v >= 0) d->contentLength = v;
  } else if (name == "content-range") {
    long long a = -1, b = -1, total = -1;
    if (std::sscanf(value.c_str(), "bytes %lld-%lld/%lld", &a, &b, &total) == 3) {
      d->rangeStart = a;
      d->rangeEnd = b;
      d->rangeTotal = total;
    } else if (std::sscanf(value.c_str(), "bytes */%lld", &total) == 1) {
      d->rangeUnsatisfied = true;
      d->rangeTotal = total;
    }
  }
  return size;
}

// Opens the destination for this attempt: fresh (created, truncated, given its
// full size) or resumed at `offset` (the bytes before it are hashed again).
bool OpenDestination(Download& d) {
  d.sha.Reset();
  if (d.offset == 0 || !d.hashing) {
    if (d.offset > 0) {
      d.fd = ::open(d.destination.c_str(), O_RDWR | O_CLOEXEC);
      return d.fd >= 0 && ftruncate(d.fd, d.size) == 0;
    }
    d.fd = ::open(d.destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (d.fd < 0) return false;
    // Reserve the space up front: a full disk shows now, not half-way.
    const int rc = posix_fallocate(d.fd, 0, d.size);
    if (rc != 0 && (rc != EOPNOTSUPP && rc != EINVAL)) return false;
    if (rc != 0 && ftruncate(d.fd, d.size) != 0) return false;
    return true;
  }
  d.fd = ::open(d.destination.c_str(), O_RDWR | O_CLOEXEC);
  if (d.fd < 0) return false;
  // The resource may have another size than the attempt that sized the file.
  if (ftruncate(d.fd, d.size) != 0) return false;
  std::vector<unsigned char> buffer(1 << 20);
  for (long long at = 0; at < d.offset;) {
    const ssize_t n = ::pread(d.fd, buffer.data(), static_cast<std::size_t>(std::min<long long>(buffer.size(), d.offset - at)), at);
    if (n <= 0) return false;
    d.sha.Update(buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

// Decides what to do with the answer, once its headers are in.
void Decide(Download& d) {
  const long s = d.status;
  if (s == 200 && d.offset > 0) {
    // A server that ignores Range sends the whole file. libcurl refuses such
    // an answer to a resume anyway; the file starts again at offset 0 on the
    // next attempt, and nothing is ever written at the wrong place.
    Trace("download: the server ignored the range; starting from 0");
    d.verdict = Verdict::Restart;
    return;
  } else if (s == 200) {
    d.size = d.contentLength;
  } else if (s == 206 && d.offset > 0 && d.rangeStart == d.offset && d.rangeTotal > 0) {
    d.size = d.rangeTotal;
  } else if (s == 206) {
    Trace("download: unexpected range answer %lld-%lld/%lld for offset %lld", d.rangeStart, d.rangeEnd,
          d.rangeTotal, d.offset);
    d.verdict = Verdict::Restart;
    return;
  } else if (s == 416 && d.offset > 0) {
    // Our offset is at or past the end. At the end: the file is complete.
    if (d.rangeUnsatisfied && d.rangeTotal == d.offset) {
      d.size = d.offset;
      d.done = d.offset;
      d.verdict = Verdict::Complete;
    } else {
      d.verdict = Verdict::Restart;
    }
  } else if (s >= 400 && s < 500) {
    Trace("download: HTTP %ld", s);
    d.verdict = Verdict::Fail;
    return;
  } else {
    Trace("download: HTTP %ld, will retry", s);
    d.verdict = Verdict::Retry;
    return;
  }
  d.sizeText = texts::SizeText(d.size);
  d.reporter.SetStatus(d.prefix + d.sizeText);
  if (d.size < 0 || d.size > kMaxSize) {
    Trace("download: size unknown or too large");
    d.size = -1;
    d.verdict = Verdict::Fail;
    return;
  }
  d.reporter.SetProgressRange(static_cast<int>(std::max<long long>(1, d.size / kProgressUnit)));
  d.reporter.SetProgressPos(static_cast<int>(d.offset / kProgressUnit));
  if (d.verdict == Verdict::Complete) return;
  if (!OpenDestination(d)) {
    Trace("download: cannot open %s: %s", d.destination.c_str(), std::strerror(errno));
    d.writeFailed = true;
    d.verdict = Verdict::Fail;
    return;
  }
  d.done = d.offset;
  d.t0 = std::chrono::steady_clock::now();
  d.verdict = d.done == d.size ? Verdict::Complete : Verdict::Write;
}

// Writes the buffered chunk, then moves the resume marker past it.
bool CommitChunk(Download& d) {
  if (d.chunkFill == 0) return true;
  const auto r = static_cast<long long>(d.chunkFill);
  if (::pwrite(d.fd, d.chunk.data(), d.chunkFill, d.done) != static_cast<ssize_t>(d.chunkFill)) {
    Trace("download: write failed: %s", std::strerror(errno));
    d.writeFailed = true;
    return false;
  }
  if (d.hashing) d.sha.Update(d.chunk.data(), d.chunkFill);
  d.chunkFill = 0;
  d.done += r;
  d.reporter.SetProgressPos(static_cast<int>(d.done / kProgressUnit));
  d.reporter.OnDownloadProgress(d.done, d.size);
  if (d.done == d.size) {
    d.marker.Remove();
  } else if (!d.marker.Write(d.done)) {
    Trace("download: cannot rewrite the length file: %s", std::strerror(errno));
    d.writeFailed = true;
    return false;
  }
  d.bytesThisAttempt += r;
  const long long elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - d.t0).count();
  if (elapsed > 3000 && d.bytesThisAttempt > 10000) {
    long long remaining = 0;
    const std::string speed = texts::SpeedText(d.bytesThisAttempt, elapsed, d.size, d.done, &remaining);
    if (d.chunkIndex % 20 == 0 || remaining < 60) d.reporter.SetStatus(d.prefix + d.sizeText + speed);
  }
  ++d.chunkIndex;
  if (d.reporter.StopRequested()) {
    d.stopped = true;
    return false;
  }
  return true;
}

// A stop request also ends a transfer that is waiting for data.
int OnTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* d = static_cast<Download*>(user);
  if (!d->reporter.StopRequested()) return 0;
  d->stopped = true;
  return 1;
}

size_t OnBody(char* data, size_t, size_t size, void* user) {
  auto* d = static_cast<Download*>(user);
  if (d->verdict == Verdict::Pending) Decide(*d);
  if (d->verdict != Verdict::Write) return d->verdict == Verdict::Complete ? size : 0;
  std::size_t used = 0;
  while (used < size) {
    const long long target = std::min<long long>(kChunkSize, d->size - d->done);
    if (target <= 0) break;  // more than the announced size: ignore the excess
    const std::size_t take = std::min<std::size_t>(size - used, static_cast<std::size_t>(target) - d->chunkFill);
    std::memcpy(d->chunk.data() + d->chunkFill, data + used, take);
    d->chunkFill += take;
    used += take;
    if (static_cast<long long>(d->chunkFill) == target && !CommitChunk(*d)) return 0;
  }
  if (d->done == d->size) d->verdict = Verdict::Complete;
  return size;
}

// One attempt. Returns the verdict that ends it.
Verdict Attempt(Download& d) {
  d.status = 0;
  d.verdict = Verdict::Pending;
  d.writeFailed = false;
  d.bytesThisAttempt = 0;
  d.chunkIndex = 0;
  d.chunkFill = 0;
  d.size = -1;
  d.offset = ReadSavedOffset(d.lengthPath);
  if (d.offset > 0) {
    struct stat st {};
    if (::stat(d.destination.c_str(), &st) != 0 || st.st_size < d.offset) {
      Trace("download: resume marker without its file; starting afresh");
      d.offset = 0;
    }
  }

  CurlHandle h;
  if (h.curl == nullptr) return Verdict::Retry;
  CommonOptions(h, d.url);
  curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(h.curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFOFUNCTION, OnTransferInfo);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFODATA, &d);
  curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
  if (d.offset > 0) curl_easy_setopt(h.curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(d.offset));
  // Answers with an error status still reach the callbacks, so that Decide
  // sees every answer; ones without a body are decided below.
  const CURLcode rc = curl_easy_perform(h.curl);
  if (d.verdict == Verdict::Pending && d.status != 0) Decide(d);

  Verdict result = d.verdict;
  if (d.verdict == Verdict::Write) {
    // The transfer ended before the last byte. Keep every whole byte that came.
    if (!d.writeFailed && !d.stopped) CommitChunk(d);
    if (d.writeFailed || d.stopped) {
      result = Verdict::Fail;
    } else if (d.done == d.size) {
      result = Verdict::Complete;
    } else if (rc == CURLE_OK || rc == CURLE_PARTIAL_FILE) {
      // The server closed the connection early: a read that returned nothing.
      Trace("download: connection closed at %lld of %lld", d.done, d.size);
      result = Verdict::Fail;
    } else {
      Trace("download: %s at %lld of %lld; will retry", curl_easy_strerror(rc), d.done, d.size);
      result = Verdict::Retry;
    }
  } else if (d.verdict == Verdict::Pending) {
    Trace("download: %s; will retry", curl_easy_strerror(rc));
    result = Verdict::Retry;
  }
  if (d.fd >= 0) {
    ::close(d.fd);
    d.fd = -1;
  }
  return result;
}

}  // namespace

std::optional<std::string> FetchText(const std::string& url, std::size_t capacity) {
  if (capacity == 0) return std::nullopt;
  CurlHandle h;
  if (h.curl == nullptr) return std::nullopt;
  CommonOptions(h, url);
  TextSink sink{{}, capacity - 1};
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, OnText);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(h.curl);
  long status = 0;
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status == 0) {
    Trace("fetch: %s", curl_easy_strerror(rc));
    return std::nullopt;
  }
  if (status >= 400) {
    Trace("fetch: HTTP %ld", status);
    return std::nullopt;
  }
  if (rc != CURLE_OK && !sink.full) Trace("fetch: %s after %zu bytes", curl_easy_strerror(rc), sink.text.size());
  return sink.text;
}

std::string LengthFilePath(const std::string& destination) {
  const auto slash = destination.rfind('/');
  const auto dot = destination.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return destination + ".len";
  return destination.substr(0, dot + 1) + "len";
}

DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             bool sha256) {
  Download d(url, destination, reporter);
  d.hashing = sha256;
  int restarts = 0;
  for (;;) {
    const Verdict v = Attempt(d);
    if (v == Verdict::Complete) {
      // Also when the saved offset already stood at the end: the marker goes.
      d.marker.Remove();
      if (d.stopped || reporter.StopRequested()) return {};
      if (d.done == d.size && d.size >= 0) {
        if (d.hashing && d.offset == d.size && d.size > 0) {
          // Nothing was transferred; the hash needs the whole file.
          const bool hashed = OpenDestination(d);
          if (d.fd >= 0) ::close(d.fd);
          d.fd = -1;
          if (!hashed) return {};
        }
        return {d.size, d.hashing ? d.sha.FinalHex() : std::string()};
      }
      return {};
    }
    if (v == Verdict::Fail || reporter.StopRequested()) return {};
    // A wrong resume marker restarts at once; a server that keeps answering
    // ranges wrongly gets the usual pause between attempts.
    if (v == Verdict::Restart) {
      d.marker.Remove();
      if (++restarts == 1) continue;
    } else {
      restarts = 0;
    }
    // The pause between attempts; a stop request ends it (and the download).
    for (int waited = 0; waited < kRetryPauseMs && !reporter.StopRequested(); waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace kilnar
