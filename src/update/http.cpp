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

#include "crypto/digest.h"
#include "platform/trace.h"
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
void CommonOptions(CurlHandle& h, const std::string& url, const std::vector<std::string>& extraHeaders = {}) {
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
  for (const auto& header : extraHeaders) h.headers = curl_slist_append(h.headers, header.c_str());
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
}

// Runs the transfer, looking at the stop check at least every 100 ms
// whatever the server does: libcurl's own progress callback may wait a whole
// second between calls while nothing arrives. `stopped` tells whether the
// check ended it.
constexpr int kStopPollMs = 100;

CURLcode Perform(CurlHandle& h, const StopCheck& stop, bool& stopped) {
  stopped = false;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  CURLcode result = CURLE_OK;
  if (curl_multi_add_handle(multi, h.curl) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      break;
    }
    if (stop && stop()) {
      stopped = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, kStopPollMs, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, h.curl);
  curl_multi_cleanup(multi);
  return result;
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
  DownloadFiles& files;
  UpdateReporter& reporter;
  const std::string prefix;

  // Per attempt.
  long status = 0;
  long long contentLength = -1;
  long long rangeStart = -1, rangeEnd = -1, rangeTotal = -1;
  bool rangeUnsatisfied = false;
  std::string etag, lastModified, date;  // the answer's validators and its Date
  std::string validator;                 // the one kept beside the archive, sent as If-Range
  long long offset = 0;  // O: where this attempt writes from
  long long size = -1;   // S
  long long end = -1;    // where this answer's data ends: S, or the end of a shorter range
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
  bool hashing = false;
  Hasher sha{Hasher::Kind::Sha256};

  Download(const std::string& u, const std::string& d, DownloadFiles& f, UpdateReporter& r)
      : url(u), destination(d), files(f), reporter(r), prefix(r.Status()) {
    chunk.resize(kChunkSize);
  }
};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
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
    d->etag.clear();
    d->lastModified.clear();
    d->date.clear();
    const auto space = line.find(' ');
    if (space != std::string::npos) d->status = std::strtol(line.c_str() + space + 1, nullptr, 10);
    return size;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return size;
  const std::string name = Lower(line.substr(0, colon));
  std::string value = line.substr(colon + 1);
  value.erase(0, value.find_first_not_of(" \t"));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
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
  } else if (name == "etag") {
    d->etag = value;
  } else if (name == "last-modified") {
    d->lastModified = value;
  } else if (name == "date") {
    d->date = value;
  }
  return size;
}

// The validator to keep for a later If-Range: a strong ETag, else a
// Last-Modified that is itself strong, that is at least a second older than
// the answer's Date (a file changed twice within its last second would look
// the same). Empty when the answer has neither.
std::string ValidatorOf(const Download& d) {
  if (UsableValidator(d.etag) && d.etag.front() == '"') return d.etag;
  if (!UsableValidator(d.lastModified) || d.lastModified.front() == '"' || d.date.empty()) return {};
  const time_t modified = curl_getdate(d.lastModified.c_str(), nullptr);
  const time_t now = curl_getdate(d.date.c_str(), nullptr);
  return modified >= 0 && now >= 0 && modified < now ? d.lastModified : std::string();
}

// Whether a 206 belongs to the version our partial file holds. A server that
// ignores If-Range but honours Range shows a validator of another version.
bool SameVersion(const Download& d) {
  if (d.validator.empty()) return true;
  const std::string& theirs = d.validator.front() == '"' ? d.etag : d.lastModified;
  return theirs.empty() || theirs == d.validator;
}

// Opens the destination for this attempt: fresh (created anew, given its
// full size) or resumed at `offset` (sized again, and the bytes before the
// offset hashed again).
bool OpenDestination(Download& d) {
  d.sha.Reset();
  if (d.offset == 0) {
    d.fd = d.files.CreateArchive();
    if (d.fd < 0) return false;
    // Reserve the space up front: a full disk shows now, not half-way.
    const int rc = posix_fallocate(d.fd, 0, d.size);
    if (rc != 0 && (rc != EOPNOTSUPP && rc != EINVAL)) {
      errno = rc;
      return false;
    }
    return rc == 0 || ftruncate(d.fd, d.size) == 0;
  }
  d.fd = d.files.OpenArchive();
  if (d.fd < 0) return false;
  // The resource may have another size than the attempt that sized the file.
  if (ftruncate(d.fd, d.size) != 0) return false;
  if (!d.hashing) return true;
  std::vector<unsigned char> buffer(1 << 20);
  for (long long at = 0; at < d.offset;) {
    const ssize_t n =
        ::pread(d.fd, buffer.data(), static_cast<std::size_t>(std::min<long long>(buffer.size(), d.offset - at)), at);
    if (n <= 0) return false;
    d.sha.Update(buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

// Decides what to do with the answer, once its headers are in.
void Decide(Download& d) {
  const long s = d.status;
  bool fresh = false;
  if (s == 200) {
    // The whole file from its first byte: to a first request, to a resume
    // whose If-Range no longer matches (the file changed on the server), or
    // from a server that ignores Range. Either way it is written from 0, and
    // the marker goes first so that a crash cannot splice two versions.
    if (d.offset > 0) {
      Trace("download: the server sent the whole file instead of the rest; starting from 0");
      d.files.RemoveLength();
      d.offset = 0;
    }
    d.size = d.contentLength;
    d.end = d.size;
    fresh = true;
  } else if (s == 206 && d.offset > 0 && d.rangeStart == d.offset && d.rangeEnd >= d.rangeStart &&
             d.rangeTotal > d.rangeEnd) {
    if (!SameVersion(d)) {
      Trace("download: the rest belongs to another version of the file; starting from 0");
      d.verdict = Verdict::Restart;
      return;
    }
    d.size = d.rangeTotal;
    d.end = d.rangeEnd + 1;
  } else if (s == 206) {
    Trace("download: unexpected range answer %lld-%lld/%lld for offset %lld", d.rangeStart, d.rangeEnd,
          d.rangeTotal, d.offset);
    d.verdict = Verdict::Restart;
    return;
  } else if (s == 416 && d.offset > 0) {
    // Our offset is at or past the end. At the end: the file is complete.
    if (d.rangeUnsatisfied && d.rangeTotal == d.offset) {
      d.size = d.end = d.done = d.offset;
      d.verdict = Verdict::Complete;
    } else {
      d.verdict = Verdict::Restart;
      return;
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
  // The complete file too is opened: it is given its size (an earlier answer
  // may have announced more) and hashed whole.
  if (!OpenDestination(d) || (fresh && !d.files.WriteValidator(ValidatorOf(d)))) {
    Trace("download: cannot write %s: %s", d.destination.c_str(), std::strerror(errno));
    d.writeFailed = true;
    d.verdict = Verdict::Fail;
    return;
  }
  if (d.verdict == Verdict::Complete) return;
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
    d.files.RemoveLength();
  } else if (!d.files.WriteLength(d.done)) {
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

// Takes the body up to the end of this answer's range and not a byte more:
// a server that keeps sending past it (no Content-Length, or one larger than
// its Content-Range) is cut off there.
size_t OnBody(char* data, size_t, size_t size, void* user) {
  auto* d = static_cast<Download*>(user);
  if (d->verdict == Verdict::Pending) Decide(*d);
  if (d->verdict != Verdict::Write) return 0;  // nothing (more) to take: end the transfer
  std::size_t used = 0;
  while (used < size) {
    const long long target = std::min<long long>(kChunkSize, d->end - d->done);
    if (target <= 0) break;
    const std::size_t take = std::min<std::size_t>(size - used, static_cast<std::size_t>(target) - d->chunkFill);
    std::memcpy(d->chunk.data() + d->chunkFill, data + used, take);
    d->chunkFill += take;
    used += take;
    if (static_cast<long long>(d->chunkFill) == target && !CommitChunk(*d)) return 0;
  }
  if (d->done == d->size) d->verdict = Verdict::Complete;
  return used == size ? size : 0;
}

// One attempt. Returns the verdict that ends it.
Verdict Attempt(Download& d) {
  d.status = 0;
  d.verdict = Verdict::Pending;
  d.writeFailed = false;
  d.bytesThisAttempt = 0;
  d.chunkIndex = 0;
  d.chunkFill = 0;
  d.size = d.end = -1;
  d.validator.clear();
  d.offset = d.files.ReadLength();
  if (d.offset > 0) {
    if (d.files.ResumableArchiveSize() < d.offset) {
      Trace("download: resume marker without its file; starting afresh");
      d.offset = 0;
    } else if (d.files.ReadValidator(d.validator) == DownloadFiles::ValidatorState::Unusable) {
      // Which version the partial file holds can no longer be told.
      Trace("download: the saved validator is unusable; starting afresh");
      d.offset = 0;
    }
  }

  CurlHandle h;
  if (h.curl == nullptr) return Verdict::Retry;
  std::vector<std::string> headers;
  if (d.offset > 0 && !d.validator.empty()) headers.push_back("If-Range: " + d.validator);
  CommonOptions(h, d.url, headers);
  curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(h.curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
  // A plain Range header rather than libcurl's resume: its answer decides
  // (Decide), and a 200 carrying the whole file is taken, not refused.
  const std::string range = std::to_string(d.offset) + "-";
  if (d.offset > 0) curl_easy_setopt(h.curl, CURLOPT_RANGE, range.c_str());
  // Answers with an error status still reach the callbacks, so that Decide
  // sees every answer; ones without a body are decided below. A stop request
  // also ends a transfer that is waiting for data.
  bool stopped = false;
  const CURLcode rc = Perform(h, [&d] { return d.reporter.StopRequested(); }, stopped);
  if (stopped) d.stopped = true;
  if (d.verdict == Verdict::Pending && d.status != 0) Decide(d);

  Verdict result = d.verdict;
  if (d.verdict == Verdict::Write) {
    // The transfer ended before the last byte. Keep every whole byte that came.
    if (!d.writeFailed && !d.stopped) CommitChunk(d);
    if (d.writeFailed || d.stopped) {
      result = Verdict::Fail;
    } else if (d.done == d.size) {
      result = Verdict::Complete;
    } else {
      // A body that ended early (the connection closed, cleanly or not), a
      // range shorter than asked, or a failed read: resume from what is kept.
      Trace("download: %s at %lld of %lld; will resume", rc == CURLE_OK ? "the answer ended" : curl_easy_strerror(rc),
            d.done, d.size);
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

TextFetch FetchTextDetailed(const std::string& url, std::size_t capacity, const StopCheck& stop) {
  TextFetch result;
  if (capacity == 0) return result;
  CurlHandle h;
  if (h.curl == nullptr) return result;
  CommonOptions(h, url);
  TextSink sink{{}, capacity - 1};
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, OnText);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &sink);
  bool stopped = false;
  const CURLcode rc = Perform(h, stop, stopped);
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &result.status);
  const long status = result.status;
  if (stopped) {
    Trace("fetch: stopped");
    result.kind = TextFetch::Kind::Stopped;
  } else if (status == 0) {
    Trace("fetch: %s", curl_easy_strerror(rc));
    result.kind = TextFetch::Kind::Unavailable;
  } else if (status >= 400) {
    Trace("fetch: HTTP %ld", status);
    result.kind = status == 404 || status == 410                     ? TextFetch::Kind::NotFound
                  : status >= 500 || status == 408 || status == 429 ? TextFetch::Kind::Unavailable
                                                                      : TextFetch::Kind::Refused;
  } else {
    if (rc != CURLE_OK && !sink.full) Trace("fetch: %s after %zu bytes", curl_easy_strerror(rc), sink.text.size());
    result.kind = TextFetch::Kind::Text;
    result.whole = rc == CURLE_OK || sink.full;
    result.text = std::move(sink.text);
  }
  return result;
}

std::optional<std::string> FetchText(const std::string& url, std::size_t capacity, const StopCheck& stop) {
  TextFetch fetched = FetchTextDetailed(url, capacity, stop);
  if (fetched.kind != TextFetch::Kind::Text) return std::nullopt;
  return std::move(fetched.text);
}

DownloadOutcome DownloadFile(const std::string& url, const std::string& destination, UpdateReporter& reporter,
                             bool sha256) {
  std::optional<DownloadFiles> files = DownloadFiles::Open(destination);
  if (!files) {
    Trace("download: cannot open the folder of %s: %s", destination.c_str(), std::strerror(errno));
    return {};
  }
  Download d(url, destination, *files, reporter);
  d.hashing = sha256;
  int restarts = 0;
  for (;;) {
    const Verdict v = Attempt(d);
    if (v == Verdict::Complete) {
      // Also when the saved offset already stood at the end: the marker and
      // the validator go.
      d.files.RemoveLength();
      d.files.WriteValidator({});
      if (d.stopped || reporter.StopRequested()) return {};
      if (d.done != d.size || d.size < 0) return {};
      return {d.size, d.hashing ? d.sha.FinalHex() : std::string()};
    }
    if (v == Verdict::Fail || reporter.StopRequested()) return {};
    // A wrong resume marker restarts at once; a server that keeps answering
    // ranges wrongly gets the usual pause between attempts.
    if (v == Verdict::Restart) {
      d.files.RemoveLength();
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
