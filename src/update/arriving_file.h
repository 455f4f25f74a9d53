#pragma once
// How far a download has written its file, for a reader on another thread
// that uses the bytes as they arrive. The download tells each step; the
// reader waits for the bytes it needs, for the end of the download, or for
// the download to start again from an earlier point (a new generation: what
// the reader saw of the file before may have been replaced).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kilnar {

class ArrivingFile {
 public:
  struct Seen {
    long long written = 0;       // bytes from the file's start
    unsigned long generation = 0;  // grows each time `written` went back
    bool ended = false;          // the download returned
    bool complete = false;       // ... with the whole file
  };

  // From the downloading thread.
  void Written(long long bytes) {
    {
      std::lock_guard lock(m_mutex);
      if (bytes < m_seen.written) ++m_seen.generation;
      m_seen.written = bytes;
    }
    m_changed.notify_all();
  }
  void Ended(bool complete) {
    {
      std::lock_guard lock(m_mutex);
      m_seen.ended = true;
      m_seen.complete = complete;
    }
    m_changed.notify_all();
  }

  Seen Now() const {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

  // Waits up to `ms` for `bytes` to be written, the download to end, or a
  // new generation after `generation`; returns what it saw then.
  Seen WaitFor(long long bytes, unsigned long generation, int ms) const {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      return m_seen.written >= bytes || m_seen.ended || m_seen.generation != generation;
    });
    return m_seen;
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  Seen m_seen;
};

}  // namespace kilnar
