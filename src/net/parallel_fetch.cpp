// Many files at once over one libcurl multi handle (net/parallel_fetch.h).
//
// One thread drives everything: a fixed set of slots, each an easy handle
// kept for the whole fetch (its connection goes back to the multi handle's
// pool between files, so a keep-alive connection carries file after file),
// and a queue of files waiting for a slot. A file's life:
//   waiting -> in a slot, "<name>.part" written as the body comes
//           -> checked (answer, length, caller's check) -> renamed to <name>
// or, when a source fails it, back to the queue for its next source; when
// every source of a round failed, it waits out the growing pause (without
// holding up the other files) and starts a new round.
//
// The speed cap is kept over all transfers together: when the bytes so far
// are ahead of what the cap allows by now, every transfer is paused until
// they are not. The stall bound is kept here too, not by libcurl: a paused
// transfer is not a silent server.

#include "net/parallel_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <set>

#include "net/curl_setup.h"
#include "net/fetch_transfer.h"
#include "net/http_answer.h"
#include "net/http_client.h"
#include "net/retry_policy.h"
#include "platform/file_io.h"
#include "platform/folder_tree.h"
#include "platform/leaf_files.h"
#include "platform/trace.h"
#include "update/download_sources.h"

namespace kilnar {
namespace {

using fetch::Clock;
using fetch::Outcome;
using fetch::Slot;

constexpr long kPollMs = 100;
// How often progress goes out at most.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// With another source to go to, one that brings less than this a second on
// average over kSlowSeconds is left for it: the download's own bound for
// slow retrieval. Alone, a source is left only after kStallSeconds of
// silence.
constexpr long long kSlowBytesPerSecond = 4096;
constexpr auto kSlowSeconds = std::chrono::seconds(5);

const std::string kPartSuffix = ".part";

struct ItemState {
  std::vector<std::size_t> order;  // this round's source order (indexes into urls)
  std::size_t next = 0;            // in `order`
  std::vector<ErrorCode> refusals;  // this round's outright refusals
  bool transient = false;           // a source of this round failed in a way worth a retry
  std::optional<long long> retryAfterMs;
  int roundsWithoutProgress = 0;
  std::size_t completedAtRoundStart = 0;  // the fetch's completions when this round began
  RetryBackoff backoff;
  Clock::time_point readyAt{};
  std::string lastFailure;
};

ErrorCode RefusalOf(const std::vector<ErrorCode>& codes) {
  if (codes.empty()) return ErrorCode::Refused;
  for (const ErrorCode c : codes)
    if (c != codes.front()) return ErrorCode::Refused;
  return codes.front();
}

bool NameInForm(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

class Fetch {
 public:
  Fetch(int dir, const std::vector<FetchItem>& items, const FetchOptions& options)
      : m_dir(dir), m_items(items), m_options(options), m_state(items.size()) {}
  ~Fetch();

  Result<FetchTotals> Run();

 private:
  bool Stopped() const { return m_options.stop && m_options.stop(); }
  std::optional<Error> CheckItems() const;
  bool AlreadyThere(std::size_t index);
  void Start(Slot& slot, std::size_t index);
  void Finish(Slot& slot, CURLcode result);
  void SourceDone(std::size_t index, const std::string& url, Outcome outcome, const std::string& why,
                  std::optional<long long> retryAfterMs);
  void Abandon(Slot& slot, const std::string& why);
  void Release(Slot& slot);
  bool StillOurs(int fd, const std::string& name) const;
  void WatchSlots(Clock::time_point now);
  long PaceMs(Clock::time_point now);
  void Progress(bool force);
  void Fatal(ErrorCode code, std::string message) {
    if (!m_error) m_error = Error{code, std::move(message)};
  }

  int m_dir;
  const std::vector<FetchItem>& m_items;
  const FetchOptions& m_options;
  std::vector<ItemState> m_state;
  CURLM* m_multi = nullptr;
  std::vector<Slot> m_slots;
  std::deque<std::size_t> m_ready;       // may start now, in this order
  std::vector<std::size_t> m_waiting;    // between rounds, until their readyAt
  std::size_t m_completed = 0;           // fetched and checked in this run
  long long m_checkedBytes = 0;          // of files that passed the check, already there included
  long long m_arrived = 0;               // body bytes of every transfer (the cap's count)
  FetchTotals m_totals;
  std::optional<Error> m_error;
  Clock::time_point m_capStart{};
  Clock::time_point m_lastProgress{};
  long long m_lastReported = -1;
};

Fetch::~Fetch() {
  for (Slot& s : m_slots) {
    if (s.busy) Release(s);
    if (s.curl != nullptr) curl_easy_cleanup(s.curl);
    curl_slist_free_all(s.headers);
  }
  if (m_multi != nullptr) curl_multi_cleanup(m_multi);
}

std::optional<Error> Fetch::CheckItems() const {
  std::set<std::string> names;
  for (const FetchItem& item : m_items) {
    if (!NameInForm(item.name)) return Error{ErrorCode::Invalid, "not a file name: \"" + item.name + "\""};
    if (item.size < 0) return Error{ErrorCode::Invalid, item.name + ": no size"};
    if (item.urls.empty()) return Error{ErrorCode::Invalid, item.name + ": no source"};
    if (!names.insert(item.name).second) return Error{ErrorCode::Invalid, item.name + " is asked for twice"};
  }
  return std::nullopt;
}

// A file already under its name is kept only when it is a regular file of
// the right length that passes the check again; anything else there goes.
bool Fetch::AlreadyThere(std::size_t index) {
  const FetchItem& item = m_items[index];
  FileLook look;
  if (!LookAt(m_dir, item.name, look)) return false;
  if (look.kind == FileLook::Kind::File) {
    Fd file = OpenRegularFileAt(m_dir, item.name);
    if (file.fd >= 0 && SizeOfOpen(file.fd) == item.size && (!m_options.check || m_options.check(index, file.fd)))
      return true;
  }
  Trace("fetch: %s on the disk is not the file; fetched again", item.name.c_str());
  RemoveFileAt(m_dir, item.name);
  return false;
}

void Fetch::Start(Slot& s, std::size_t index) {
  const FetchItem& item = m_items[index];
  ItemState& st = m_state[index];
  // The order is taken when a round starts, so that it knows of the
  // sources that failed other files meanwhile.
  if (st.order.empty()) {
    st.order = SourceOrder(item.urls);
    st.next = 0;
  }
  s.item = index;
  s.url = item.urls[st.order[st.next]];
  s.size = item.size;
  s.written = 0;
  s.errorBody = 0;
  s.answer = HttpAnswer{};
  s.judged = false;
  s.headed = false;
  s.paused = false;
  s.verdict.reset();
  s.why.clear();
  s.alternatives = item.urls.size() > 1;
  s.part = Fd(CreateFreshAt(m_dir, item.name + kPartSuffix, O_RDWR));
  if (s.part.fd < 0) {
    Fatal(ErrorCode::Disk, "cannot create " + item.name + kPartSuffix + ": " + std::strerror(errno));
    return;
  }
  curl_slist_free_all(s.headers);
  // Chunks and deltas never change under their names: a caching tier may
  // serve them. Only the file's own bytes are asked for.
  s.headers = SetCommonOptions(s.curl, s.url, {"Accept-Encoding: identity"}, true);
  // The stall bound is kept in WatchSlots, where a transfer paused for the
  // speed cap is not taken for a silent one.
  curl_easy_setopt(s.curl, CURLOPT_LOW_SPEED_TIME, 0L);
  curl_easy_setopt(s.curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Wait for a connection that can carry one more stream rather than open
  // another beside it.
  curl_easy_setopt(s.curl, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(s.curl, CURLOPT_HEADERFUNCTION, fetch::OnHeader);
  curl_easy_setopt(s.curl, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(s.curl, CURLOPT_WRITEFUNCTION, fetch::OnBody);
  curl_easy_setopt(s.curl, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(s.curl, CURLOPT_PRIVATE, &s);
  if (m_options.maxBytesPerSecond > 0) {
    // Small reads, so that the pause for the cap comes after little.
    const long buffer =
        static_cast<long>(std::clamp<long long>(m_options.maxBytesPerSecond / 20, 16384, 262144));
    curl_easy_setopt(s.curl, CURLOPT_BUFFERSIZE, buffer);
  }
  const auto now = Clock::now();
  s.lastActivity = s.windowStart = now;
  s.windowBytes = 0;
  s.arrived = &m_arrived;
  s.cap = m_options.maxBytesPerSecond;
  s.capStart = m_capStart;
  if (curl_multi_add_handle(m_multi, s.curl) != CURLM_OK) {
    Fatal(ErrorCode::Disk, "cannot start a transfer");
    RemoveFileAt(m_dir, item.name + kPartSuffix);
    s.part = Fd();
    return;
  }
  s.busy = true;
}

// Takes the slot's transfer out of the multi handle and drops its part file.
void Fetch::Release(Slot& s) {
  curl_multi_remove_handle(m_multi, s.curl);
  if (s.part.fd >= 0) RemoveFileAt(m_dir, m_items[s.item].name + kPartSuffix);
  s.part = Fd();
  s.busy = false;
}

void Fetch::Abandon(Slot& s, const std::string& why) {
  const std::size_t index = s.item;
  const std::string url = s.url;
  Trace("fetch: %s: %s", url.c_str(), why.c_str());
  Release(s);
  SourceDone(index, url, Outcome::Transient, why, std::nullopt);
}

// Whether `name` in the folder is still the file open as `fd`.
bool Fetch::StillOurs(int fd, const std::string& name) const {
  FileLook open, named;
  return LookAtOpen(fd, open) && LookAt(m_dir, name, named) && named.kind == FileLook::Kind::File &&
         open.stamp.device == named.stamp.device && open.stamp.inode == named.stamp.inode;
}

void Fetch::Finish(Slot& s, CURLcode result) {
  const std::size_t index = s.item;
  const FetchItem& item = m_items[index];
  const std::string url = s.url;
  if (!s.judged && result == CURLE_OK) fetch::Judge(s);  // an empty body: no body callback came
  Outcome outcome = Outcome::Done;
  std::string why;
  if (s.verdict) {
    outcome = *s.verdict;
    why = s.why;
  } else if (result != CURLE_OK) {
    outcome = Outcome::Transient;
    why = curl_easy_strerror(result);
  } else if (s.written != s.size) {
    outcome = Outcome::Transient;
    why = "cut short at " + std::to_string(s.written) + " of " + std::to_string(s.size) + " bytes";
  }
  const std::optional<long long> retryAfter = fetch::AnswerOf(s.curl).RetryAfterMs(std::time(nullptr));
  curl_multi_remove_handle(m_multi, s.curl);
  s.busy = false;
  Fd part = std::move(s.part);
  const std::string partName = item.name + kPartSuffix;
  if (outcome == Outcome::Done) {
    // Not synced before the rename: a file under its name is checked again
    // by every later fetch before it is used, so what a power cut may leave
    // there (short, or zeros) is fetched anew, and a sync per file would
    // hold every transfer up while the disk catches up.
    if (m_options.check && !m_options.check(index, part.fd)) {
      outcome = Outcome::Digest;
      why = "served bytes the check refuses";
    } else if (!StillOurs(part.fd, partName)) {
      // Another writer in the folder (the caller's lock should keep any
      // out) replaced the part file: what the name holds now was never
      // checked, and it is not ours to remove.
      Fatal(ErrorCode::Disk, partName + " was replaced while it was checked");
      return;
    } else if (!RenameAt(m_dir, partName, m_dir, item.name)) {
      outcome = Outcome::Disk;
      why = "cannot rename " + partName + ": " + std::strerror(errno);
    }
  }
  if (outcome != Outcome::Done) RemoveFileAt(m_dir, partName);
  if (outcome == Outcome::Disk) {
    Fatal(ErrorCode::Disk, item.name + ": " + why);
    return;
  }
  if (outcome == Outcome::Done) {
    SourceWorked(url);
    ++m_completed;
    ++m_totals.files;
    m_totals.bytes += item.size;
    m_checkedBytes += item.size;
    if (m_options.onDone) m_options.onDone(index);
    return;
  }
  Trace("fetch: %s: %s", url.c_str(), why.c_str());
  SourceDone(index, url, outcome, why, retryAfter);
}

// A source failed the file: the next one is asked, or, at the end of a
// round, the file waits for the next round or gives the fetch its error.
void Fetch::SourceDone(std::size_t index, const std::string& url, Outcome outcome, const std::string& why,
                       std::optional<long long> retryAfterMs) {
  ItemState& st = m_state[index];
  SourceFailed(url);
  st.lastFailure = url + ": " + why;
  if (outcome == Outcome::Transient) {
    st.transient = true;
    if (retryAfterMs) st.retryAfterMs = st.retryAfterMs ? std::min(*st.retryAfterMs, *retryAfterMs) : *retryAfterMs;
  } else {
    st.refusals.push_back(outcome == Outcome::Digest ? ErrorCode::Digest : ErrorCode::Refused);
  }
  if (++st.next < st.order.size()) {
    m_ready.push_back(index);
    return;
  }
  if (!st.transient) {
    Fatal(RefusalOf(st.refusals), m_items[index].name + ": every source failed it; last: " + st.lastFailure);
    return;
  }
  const bool progress = m_completed > st.completedAtRoundStart;
  st.roundsWithoutProgress = progress ? 0 : st.roundsWithoutProgress + 1;
  if (st.roundsWithoutProgress >= kFetchRoundsWithoutProgress) {
    Fatal(ErrorCode::Unreachable, m_items[index].name + ": " + std::to_string(st.roundsWithoutProgress) +
                                      " rounds without a file; last: " + st.lastFailure);
    return;
  }
  if (progress) st.backoff.Reset();
  st.readyAt = Clock::now() + std::chrono::milliseconds(st.backoff.NextPauseMs(st.retryAfterMs));
  st.order.clear();
  m_waiting.push_back(index);
}

// Stalls and slow sources. A paused transfer is neither.
void Fetch::WatchSlots(Clock::time_point now) {
  const int running = static_cast<int>(std::count_if(m_slots.begin(), m_slots.end(), [](const Slot& s) { return s.busy; }));
  // Under a cap too low for every transfer to reach the slow bound, slow is
  // what the cap makes: only silence counts then.
  const bool slowCounts = m_options.maxBytesPerSecond <= 0 ||
                          m_options.maxBytesPerSecond / std::max(1, running) >= 2 * kSlowBytesPerSecond;
  for (Slot& s : m_slots) {
    if (!s.busy) continue;
    if (s.paused) {
      s.lastActivity = s.windowStart = now;
      s.windowBytes = 0;
      continue;
    }
    if (now - s.lastActivity >= std::chrono::seconds(kStallSeconds)) {
      Abandon(s, "nothing arrived for " + std::to_string(kStallSeconds) + " s");
      continue;
    }
    if (now - s.windowStart >= kSlowSeconds) {
      const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.windowStart).count() / 1000.0;
      if (s.alternatives && slowCounts && s.windowBytes < kSlowBytesPerSecond * seconds) {
        Abandon(s, "slower than " + std::to_string(kSlowBytesPerSecond) + " bytes a second");
        continue;
      }
      s.windowStart = now;
      s.windowBytes = 0;
    }
  }
}

// Keeps the bytes of all transfers within the cap, counted from the first
// request: ahead of it, every transfer is paused until the count is due.
// The longest the loop may wait before the pace must be looked at again.
long Fetch::PaceMs(Clock::time_point now) {
  const long long cap = m_options.maxBytesPerSecond;
  if (cap <= 0) return kPollMs;
  const auto due = m_capStart + std::chrono::microseconds(m_arrived * 1000000 / cap);
  const bool ahead = due > now;
  // Only a transfer whose answer has begun is paused: libcurl 7.88 may hand
  // over the body of one paused before its head before the head (and keep
  // the head from its store). The few bytes a new transfer takes before its
  // first pause are counted all the same, and the pause after them is longer.
  for (Slot& s : m_slots) {
    if (!s.busy || s.paused == ahead || (ahead && !s.headed)) continue;
    s.paused = ahead;
    curl_easy_pause(s.curl, ahead ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }
  if (!ahead) return kPollMs;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
  return static_cast<long>(std::min<long long>(kPollMs, wait));
}

void Fetch::Progress(bool force) {
  if (!m_options.onBytes) return;
  const auto now = Clock::now();
  if (!force && now - m_lastProgress < kProgressEvery) return;
  long long arriving = 0;
  for (const Slot& s : m_slots)
    if (s.busy) arriving += s.written;
  const long long bytes = m_checkedBytes + arriving;
  if (!force && bytes == m_lastReported) return;
  m_lastProgress = now;
  m_lastReported = bytes;
  m_options.onBytes(bytes);
}

Result<FetchTotals> Fetch::Run() {
  if (std::optional<Error> bad = CheckItems()) return tl::unexpected<Error>(*bad);
  if (Stopped()) return Fail(ErrorCode::Stopped, "stopped");
  long long toFetch = 0;
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < m_items.size(); ++i) {
    if (AlreadyThere(i)) {
      ++m_totals.alreadyThere;
      m_checkedBytes += m_items[i].size;
      continue;
    }
    missing.push_back(i);
    toFetch = m_items[i].size > LLONG_MAX - toFetch ? LLONG_MAX : toFetch + m_items[i].size;
  }
  if (missing.empty()) {
    Progress(true);
    return m_totals;
  }
  const long long free = FreeBytesAt(m_dir);
  const long long besides = std::max<long long>(0, m_options.spaceBesides);
  const long long need = toFetch > LLONG_MAX - besides ? LLONG_MAX : toFetch + besides;
  if (free >= 0 && need > free) {
    Trace("fetch: %lld bytes needed, %lld free", need, free);
    return Fail(ErrorCode::NoSpace, std::to_string(need - free) + " bytes more are needed on the disk");
  }
  CurlGlobalInit();
  m_multi = curl_multi_init();
  const int connections = std::max(1, m_options.connections);
  if (m_multi == nullptr) return Fail(ErrorCode::Disk, "cannot start libcurl");
  curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(connections));
  curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, static_cast<long>(2 * connections));
  m_slots.resize(static_cast<std::size_t>(std::min<std::size_t>(connections, missing.size())));
  for (Slot& s : m_slots) {
    s.curl = curl_easy_init();
    if (s.curl == nullptr) return Fail(ErrorCode::Disk, "cannot start libcurl");
  }
  for (std::size_t i : missing) {
    m_ready.push_back(i);
  }
  m_capStart = Clock::now();
  std::size_t left = missing.size();
  for (;;) {
    if (Stopped()) {
      m_error = Error{ErrorCode::Stopped, "stopped"};
      break;
    }
    auto now = Clock::now();
    // Files whose pause between rounds is over start a new round.
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
      ItemState& st = m_state[*it];
      if (st.readyAt > now) {
        ++it;
        continue;
      }
      st.order.clear();
      st.next = 0;
      st.refusals.clear();
      st.transient = false;
      st.retryAfterMs.reset();
      st.completedAtRoundStart = m_completed;
      m_ready.push_back(*it);
      it = m_waiting.erase(it);
    }
    for (Slot& s : m_slots) {
      if (s.busy || m_ready.empty() || m_error) continue;
      const std::size_t index = m_ready.front();
      m_ready.pop_front();
      Start(s, index);
    }
    if (m_error) break;
    int running = 0;
    if (curl_multi_perform(m_multi, &running) != CURLM_OK) {
      Fatal(ErrorCode::Unreachable, "libcurl failed");
      break;
    }
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      Slot* slot = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
      const CURLcode result = message->data.result;
      const std::size_t before = m_completed;
      Finish(*slot, result);
      if (m_completed > before) --left;
    }
    if (m_error || left == 0) break;
    now = Clock::now();
    WatchSlots(now);
    if (m_error) break;
    Progress(false);
    long waitMs = PaceMs(now);
    for (std::size_t i : m_waiting) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(m_state[i].readyAt - now).count();
      waitMs = std::min<long>(waitMs, static_cast<long>(std::max<long long>(0, until)));
    }
    const bool idle = std::none_of(m_slots.begin(), m_slots.end(), [](const Slot& s) { return s.busy; });
    if (!idle || m_ready.empty()) {
      if (curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(waitMs), nullptr) != CURLM_OK) {
        Fatal(ErrorCode::Unreachable, "libcurl failed");
        break;
      }
    }
  }
  for (Slot& s : m_slots)
    if (s.busy) Release(s);
  Progress(true);
  if (m_error) {
    Trace("fetch: gives up: %s", m_error->message.c_str());
    return tl::unexpected<Error>(*m_error);
  }
  return m_totals;
}

}  // namespace

Result<FetchTotals> FetchAll(int folderFd, const std::vector<FetchItem>& items, const FetchOptions& options) {
  Fetch fetch(folderFd, items, options);
  return fetch.Run();
}

}  // namespace kilnar
