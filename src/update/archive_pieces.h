#pragma once
// A signed archive read while it downloads, one verified piece at a time.
//
// The snapshot gives the SHA-256 of every kSnapshotPieceSize piece. A piece
// is handed out only once its bytes, copied into memory, match their hash:
// nothing that was not verified ever reaches the unpacker. A piece the
// download has written is read from the file; a piece far ahead of it (7z
// keeps its header at the end) is asked for on its own with a Range request
// to the archive's sources, so that the unpack can start before the whole
// archive is there (not under a speed cap: the cap is the player's whole
// budget). When that fails, or the download gets there first, the piece
// comes from the download.
//
// The bytes on disk may change under the reader: a download that starts
// again from 0 rewrites the file. A piece that does not match while the
// download goes on is read again once the download moved on; after the
// download ended, a piece that does not match, or is not there, is a failure.

#include <map>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "update/arriving_file.h"
#include "update/extract.h"
#include "update/snapshot.h"

namespace kilnar {

// A piece that starts this far beyond what the download has written is
// fetched on its own rather than waited for.
inline constexpr long long kFetchAheadBytes = kSnapshotPieceSize;
// At most this many pieces are held that way.
inline constexpr std::size_t kMaxPiecesAhead = 8;

class ArchivePieces : public ArchiveBytes {
 public:
  // `path`: the archive's file, as the download writes it; `entry`: its
  // signed size and pieces (one per piece: the caller checked); `urls`: where
  // a piece may be fetched on its own (none: never); `maxBytesPerSecond`: the
  // cap for those requests.
  ArchivePieces(std::string path, const SnapshotFile& entry, std::vector<std::string> urls,
                long long maxBytesPerSecond, const ArrivingFile& arriving, StopCheck stop);

  long long Size() const override { return m_size; }
  long long ReadAt(long long offset, const unsigned char*& data, std::string& why) override;

  // Pieces fetched on their own, and how many of them were used (for the
  // trace and the tests).
  int fetchedAhead() const { return m_fetchedAhead; }

 private:
  bool Load(long long index, std::string& why);
  bool ReadFromFile(long long index, std::vector<unsigned char>& bytes);
  bool FetchAhead(long long index, std::vector<unsigned char>& bytes);
  bool Holds(long long index, const std::vector<unsigned char>& bytes) const;
  // Whether the download wrote the piece, or ended.
  bool Overtaken(long long index) const;
  long long PieceLength(long long index) const;

  const std::string m_path;
  const long long m_size;
  const std::vector<std::string> m_pieces;
  const std::vector<std::string> m_urls;
  const long long m_maxBytesPerSecond;
  const ArrivingFile& m_arriving;
  const StopCheck m_stop;

  long long m_index = -1;  // the piece in m_current
  std::vector<unsigned char> m_current;
  std::map<long long, std::vector<unsigned char>> m_ahead;
  bool m_fetchFailed = false;
  int m_fetchedAhead = 0;
};

}  // namespace kilnar
