#pragma once
// The next patch's download, run on a thread of its own while the current
// patch unpacks, so that the network is not idle meanwhile. Until the chain
// takes it over it shows the player nothing: the status line keeps telling
// what the chain does (unpacking). Taken over, it shows what a download
// shows, from where it got to. Its archive keeps its resume marker even when
// complete: one that is never used (the unpack before it failed, the
// launcher was closed) resumes at the next run instead of starting over.

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "update/arriving_file.h"
#include "update/download.h"
#include "update/update_reporter.h"

namespace kilnar {

class Prefetch {
 public:
  // Starts downloading from `sources` to `destination`; `status` is the text a
  // download of it shows before its sizes (its status prefix). Stops when
  // `owner` stops.
  Prefetch(UpdateReporter& owner, std::string version, DownloadSources sources, std::string destination,
           std::string status, DownloadOptions options);
  // Cancels it and waits for its thread.
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  const std::string& version() const { return m_version; }
  const std::string& destination() const { return m_destination; }

  // How far the download got; it ends when the download returns.
  const ArrivingFile& arriving() const { return m_arriving; }

  // The chain takes the download over: its status and progress go to the
  // owner from now on (the last ones first). Call once.
  void Show();
  // Waits for the download's end.
  DownloadOutcome Wait();
  // Show, then Wait.
  DownloadOutcome Adopt();
  // Stops it and waits; the archive and its marker stay.
  void Cancel();

 private:
  class Relay;

  const std::string m_version;
  const std::string m_destination;
  std::unique_ptr<Relay> m_relay;
  ArrivingFile m_arriving;
  DownloadOutcome m_outcome;  // written by the thread, read after the join
  std::thread m_thread;
};

}  // namespace kilnar
