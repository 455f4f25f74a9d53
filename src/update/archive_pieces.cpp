#include "update/archive_pieces.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "crypto/digest.h"
#include "net/http_answer.h"
#include "platform/file_io.h"
#include "platform/trace.h"
#include "platform/unique_fd.h"

namespace kilnar {

ArchivePieces::ArchivePieces(std::string path, const SnapshotFile& entry, std::vector<std::string> urls,
                             long long maxBytesPerSecond, const ArrivingFile& arriving, StopCheck stop)
    : m_path(std::move(path)),
      m_size(entry.size),
      m_pieces(entry.pieces),
      m_urls(std::move(urls)),
      m_maxBytesPerSecond(maxBytesPerSecond),
      m_arriving(arriving),
      m_stop(std::move(stop)) {}

long long ArchivePieces::PieceLength(long long index) const {
  return std::min(kSnapshotPieceSize, m_size - index * kSnapshotPieceSize);
}

bool ArchivePieces::Holds(long long index, const std::vector<unsigned char>& bytes) const {
  return static_cast<long long>(bytes.size()) == PieceLength(index) &&
         Sha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) ==
             m_pieces[static_cast<std::size_t>(index)];
}

long long ArchivePieces::ReadAt(long long offset, const unsigned char*& data, std::string& why) {
  if (offset < 0 || offset > m_size) {
    why = "a read outside the archive";
    return -1;
  }
  if (offset == m_size) {
    data = nullptr;
    return 0;
  }
  const long long index = offset / kSnapshotPieceSize;
  if (index != m_index) {
    m_index = -1;
    if (!Load(index, why)) return -1;
    m_index = index;
  }
  const long long within = offset - index * kSnapshotPieceSize;
  data = m_current.data() + within;
  return static_cast<long long>(m_current.size()) - within;
}

// Reads the piece from the archive's file, never through a link nor from
// anything but a regular file (a FIFO planted there would block the open);
// the file is opened again each time, as a download that starts over makes
// a new one.
bool ArchivePieces::ReadFromFile(long long index, std::vector<unsigned char>& bytes) {
  bytes.resize(static_cast<std::size_t>(PieceLength(index)));
  Fd file = OpenRegularFile(m_path);
  if (file.fd < 0) return false;
  std::size_t got = 0;
  while (got < bytes.size()) {
    const long long n = kilnar::ReadAt(file.fd, bytes.data() + got, bytes.size() - got,
                                       index * kSnapshotPieceSize + static_cast<long long>(got));
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

bool ArchivePieces::Overtaken(long long index) const {
  const ArrivingFile::Seen seen = m_arriving.Now();
  return seen.ended || seen.written >= index * kSnapshotPieceSize + PieceLength(index);
}

// One Range request per source, in order, until one brings the piece.
bool ArchivePieces::FetchAhead(long long index, std::vector<unsigned char>& bytes) {
  const long long from = index * kSnapshotPieceSize;
  const long long length = PieceLength(index);
  for (const std::string& url : m_urls) {
    bytes.clear();
    HttpAnswer answer;
    StreamRequest request;
    request.url = url;
    request.rangeFrom = from;
    request.rangeTo = from + length - 1;
    request.cacheable = true;
    request.maxBytesPerSecond = m_maxBytesPerSecond;
    request.onHeader = [&answer](std::string_view line) { answer.TakeHeaderLine(line); };
    // Only a partial answer is this piece; whatever it carries is judged by
    // the piece's hash, and nothing past its length is taken.
    request.onBody = [&](const char* data, std::size_t size) {
      if (answer.status != 206) return false;
      const std::size_t take = std::min<std::size_t>(size, static_cast<std::size_t>(length) - bytes.size());
      bytes.insert(bytes.end(), data, data + take);
      return take == size;
    };
    // Given up once the download itself brought the piece (or ended): a
    // slow answer never holds the unpack longer than the download does.
    Stream(request, [&] { return (m_stop && m_stop()) || Overtaken(index); });
    if (Holds(index, bytes)) return true;
    if ((m_stop && m_stop()) || Overtaken(index)) return false;
    Trace("archive pieces: %s gave no piece %lld (HTTP %ld, %zu bytes)", url.c_str(), index, answer.status,
          bytes.size());
  }
  return false;
}

bool ArchivePieces::Load(long long index, std::string& why) {
  if (auto ahead = m_ahead.find(index); ahead != m_ahead.end()) {
    m_current = ahead->second;
    return true;
  }
  const long long end = index * kSnapshotPieceSize + PieceLength(index);
  ArrivingFile::Seen seen = m_arriving.Now();
  for (;;) {
    if (m_stop && m_stop()) {
      why = "stopped";
      return false;
    }
    if (seen.written >= end) {
      if (ReadFromFile(index, m_current) && Holds(index, m_current)) return true;
      if (seen.ended) {
        why = "piece " + std::to_string(index) + " of the archive differs from the snapshot";
        return false;
      }
      // The download may be writing the file again: wait for it to move on.
      const unsigned long generation = seen.generation;
      do {
        seen = m_arriving.WaitFor(m_size + 1, generation, 100);
        if (m_stop && m_stop()) break;
      } while (!seen.ended && seen.generation == generation);
      continue;
    }
    if (seen.ended) {
      why = "the download ended before piece " + std::to_string(index);
      return false;
    }
    // Under a speed cap nothing is fetched besides the download: the cap
    // is the player's whole budget.
    if (!m_fetchFailed && !m_urls.empty() && m_maxBytesPerSecond <= 0 &&
        index * kSnapshotPieceSize >= seen.written + kFetchAheadBytes && m_ahead.size() < kMaxPiecesAhead) {
      std::vector<unsigned char> bytes;
      if (FetchAhead(index, bytes)) {
        // Kept: the unpacker comes back to the end of the archive when it
        // reads its way there.
        ++m_fetchedAhead;
        m_current = bytes;
        m_ahead.emplace(index, std::move(bytes));
        return true;
      }
      // From here on the pieces wait for the download, unless it simply
      // got there first.
      if (!Overtaken(index)) m_fetchFailed = true;
      seen = m_arriving.Now();
      continue;
    }
    seen = m_arriving.WaitFor(end, seen.generation, 100);
  }
}

}  // namespace kilnar
