// Unpacking an archive while it arrives: the unpacker gets only pieces that
// match their signed hashes, waits for the download where it must, and the
// game folder changes only at the commit.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "crypto/digest.h"
#include "support/archives.h"
#include "support/process.h"
#include "support/dev_server.h"
#include "support/temp_dir.h"
#include "update/archive_pieces.h"
#include "update/extract.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;

// Writes `bytes` into `path` in small steps, telling `arriving` after each,
// as a download does. `spoilAt` >= 0: that byte goes out flipped.
class Writer {
 public:
  Writer(std::string path, std::string bytes, ArrivingFile& arriving) : m_path(std::move(path)), m_bytes(std::move(bytes)), m_arriving(arriving) {}
  ~Writer() { Join(); }

  // Writes [from, to) (all when `to` < 0), then ends the download when `end`.
  void Start(long long from, long long to, bool end, bool complete = true, long long spoilAt = -1) {
    Join();
    m_thread = std::thread([=, this] {
      std::fstream out(m_path, std::ios::binary | std::ios::in | std::ios::out);
      if (!out) out.open(m_path, std::ios::binary | std::ios::out);
      const long long last = to < 0 ? static_cast<long long>(m_bytes.size()) : to;
      for (long long at = from; at < last;) {
        const long long n = std::min<long long>(65536, last - at);
        std::string piece = m_bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
        if (spoilAt >= at && spoilAt < at + n) piece[static_cast<std::size_t>(spoilAt - at)] ^= 0x55;
        out.seekp(at);
        out.write(piece.data(), n);
        out.flush();
        at += n;
        m_arriving.Written(at);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      if (end) m_arriving.Ended(complete);
    });
  }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  const std::string m_path;
  const std::string m_bytes;
  ArrivingFile& m_arriving;
  std::thread m_thread;
};

class StreamedUnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(game());
    fs::create_directories(m_dir / "Patch");
    // Several pieces, the header at the end, as 7-Zip packs a patch.
    m_files = {{"Data/game.ver", "0.1.0052\n"},
               {"Data/big.pak", test::TestBytes(3500000, 1)},
               {"Data/Maps/North/map.dat", "map"}};
    const std::string archive = (m_dir / "site/Thaldris_0.1.0052").string();
    fs::create_directories(m_dir / "site");
    test::SevenZip(archive, m_files, {"-mx=1"});
    m_archive = test::ReadFile(archive);
    m_entry.name = "Thaldris_0.1.0052";
    m_entry.size = static_cast<long long>(m_archive.size());
    m_entry.sha256 = Sha256Hex(m_archive);
    m_entry.pieces = PieceHashes(m_archive);
    ASSERT_GE(m_entry.pieces.size(), 4u);
  }

  fs::path game() const { return m_dir / "game"; }
  std::string Download() const { return (m_dir / "Patch/Thaldris_0.1.0052.zip").string(); }
  std::string Staging() const { return (m_dir / "Patch/Staged").string(); }
  std::unique_ptr<StagedUnpack> Open() {
    std::string why;
    auto staged = StagedUnpack::Open(Staging(), game().string(), why);
    EXPECT_TRUE(staged) << why;
    return staged;
  }
  bool GameUntouched() const {
    return fs::is_empty(game());
  }
  void ExpectInstalled() const {
    for (const auto& [name, content] : m_files) EXPECT_SAME_BYTES(test::ReadFile(game() / name), content) << name;
  }

  test::TempDir m_dir;
  std::map<std::string, std::string> m_files;
  std::string m_archive;
  SnapshotFile m_entry;
  std::atomic<bool> m_stop{false};
  StopCheck Stop() {
    return [this] { return m_stop.load(); };
  }
};

// The bytes arrive as the unpacker reads: it waits for each piece, the game
// folder stays as it was until the commit, and the staging folder goes.
TEST_F(StreamedUnpackTest, UnpacksAsTheBytesArriveAndCommitsOnlyAtTheEnd) {
  ArrivingFile arriving;
  Writer writer(Download(), m_archive, arriving);
  auto staged = Open();
  ASSERT_TRUE(staged);
  ArchivePieces pieces(Download(), m_entry, {}, 0, arriving, Stop());
  writer.Start(0, -1, true);
  const ExtractResult result = staged->Stage(pieces);
  writer.Join();
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(GameUntouched());
  const ExtractResult committed = staged->Commit();
  ASSERT_TRUE(committed.has_value()) << committed.error().message;
  ExpectInstalled();
  staged.reset();
  EXPECT_FALSE(fs::exists(Staging()));
}

// What the unpacker must never take, and what it must wait for.
TEST_F(StreamedUnpackTest, OnlyVerifiedBytesReachTheUnpacker) {
  const long long piece1 = kSnapshotPieceSize + 10;
  struct Case {
    const char* name;
    std::function<void(Writer&, ArrivingFile&)> deliver;
    bool ok;
  };
  const Case cases[] = {
      {"a spoiled piece in a complete download",
       [&](Writer& w, ArrivingFile&) { w.Start(0, -1, true, true, piece1); }, false},
      {"a download that ends part-way",
       [&](Writer& w, ArrivingFile&) { w.Start(0, 2 * kSnapshotPieceSize, true, false); }, false},
      {"a spoiled piece, then the download starts over and writes it right",
       [&](Writer& w, ArrivingFile& a) {
         w.Start(0, 2 * kSnapshotPieceSize, false, true, piece1);
         w.Join();
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         a.Written(0);
         w.Start(0, -1, true);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    fs::create_directories(game());
    fs::remove(Download());
    ArrivingFile arriving;
    Writer writer(Download(), m_archive, arriving);
    auto staged = Open();
    ASSERT_TRUE(staged);
    ArchivePieces pieces(Download(), m_entry, {}, 0, arriving, Stop());
    c.deliver(writer, arriving);
    const ExtractResult result = staged->Stage(pieces);
    writer.Join();
    EXPECT_EQ(result.has_value(), c.ok) << result.error().message;
    EXPECT_TRUE(GameUntouched());
    if (result.has_value()) {
      ASSERT_TRUE(staged->Commit().has_value());
      ExpectInstalled();
    }
  }
}

// A piece is handed out whole and verified, or not at all: the unpacker
// never sees a byte of a piece that differs, even where its own checks
// would not notice.
TEST_F(StreamedUnpackTest, ASpoiledPieceIsNeverHandedOut) {
  std::string spoiled = m_archive;
  spoiled[static_cast<std::size_t>(kSnapshotPieceSize + 7)] ^= 1;
  std::ofstream(Download(), std::ios::binary) << spoiled;
  ArrivingFile arriving;
  arriving.Written(m_entry.size);
  arriving.Ended(true);
  ArchivePieces pieces(Download(), m_entry, {}, 0, arriving, Stop());
  const unsigned char* data = nullptr;
  std::string why;
  EXPECT_EQ(pieces.ReadAt(10, data, why), kSnapshotPieceSize - 10);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::memcmp(data, m_archive.data() + 10, 100), 0);
  EXPECT_EQ(pieces.ReadAt(kSnapshotPieceSize + 3, data, why), -1);
  EXPECT_NE(why.find("differs"), std::string::npos) << why;
  const long long last = static_cast<long long>(m_entry.pieces.size() - 1) * kSnapshotPieceSize;
  EXPECT_EQ(pieces.ReadAt(last, data, why), m_entry.size - last);
  EXPECT_EQ(pieces.ReadAt(m_entry.size, data, why), 0);
  EXPECT_EQ(pieces.ReadAt(m_entry.size + 1, data, why), -1);
}

// The end of the archive, far ahead of the download, comes by a Range
// request of its own; a source that serves other bytes there is not used,
// and the piece waits for the download instead.
TEST_F(StreamedUnpackTest, TheEndComesAheadByARangeRequest) {
  fs::create_directories(m_dir / "other");
  std::string other = m_archive;
  other[other.size() - 5] ^= 1;
  std::ofstream(m_dir / "other/Thaldris_0.1.0052", std::ios::binary) << other;
  test::DevServer good((m_dir / "site").string());
  test::DevServer bad((m_dir / "other").string());
  struct Case {
    const char* name;
    std::string url;
    int ahead;
  };
  const Case cases[] = {
      {"the signed bytes", good.Url("/Thaldris_0.1.0052"), 1},
      {"other bytes", bad.Url("/Thaldris_0.1.0052"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Download());
    ArrivingFile arriving;
    Writer writer(Download(), m_archive, arriving);
    auto staged = Open();
    ASSERT_TRUE(staged);
    ArchivePieces pieces(Download(), m_entry, {c.url}, 0, arriving, Stop());
    // The download holds after its first piece until the unpacker is well
    // under way: only a piece fetched on its own can have brought the end.
    writer.Start(0, kSnapshotPieceSize, false);
    writer.Join();
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      writer.Start(kSnapshotPieceSize, -1, true);
    });
    const ExtractResult result = staged->Stage(pieces);
    later.join();
    writer.Join();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(pieces.fetchedAhead(), c.ahead);
  }
}

// An archive's bytes, all there already.
class BytesInMemory : public ArchiveBytes {
 public:
  explicit BytesInMemory(std::string bytes) : m_bytes(std::move(bytes)) {}
  long long Size() const override { return static_cast<long long>(m_bytes.size()); }
  long long ReadAt(long long offset, const unsigned char*& data, std::string&) override {
    data = reinterpret_cast<const unsigned char*>(m_bytes.data()) + offset;
    return Size() - offset;
  }

 private:
  std::string m_bytes;
};

// The stage judges an archive as the unpack in place does: one that yields
// nothing fails, and so does one with a coder the reader lacks, named; the
// game folder is not touched and nothing is left to commit.
TEST_F(StreamedUnpackTest, StageFailsOnAnArchiveThatYieldsNothingOrAnUnsupportedCoder) {
  fs::create_directories(m_dir / "nothing");
  test::ProcessOptions inNothing;
  inNothing.cwd = (m_dir / "nothing").string();
  const std::string empty = (m_dir / "empty.7z").string();
  ASSERT_EQ(test::RunProcess({"7zz", "a", "-t7z", "-bso0", empty, "-r", "*"}, inNothing).exitCode, 0);
  std::string noHeader = m_archive;
  // Next-header size 0, start header CRC made good: libarchive sees no entry.
  for (int i = 20; i < 28; ++i) noHeader[i] = 0;
  std::uint32_t crc = 0xFFFFFFFFu;
  for (int i = 12; i < 32; ++i) {
    crc ^= static_cast<unsigned char>(noHeader[i]);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc = ~crc;
  for (int i = 0; i < 4; ++i) noHeader[8 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode code;
  };
  const Case cases[] = {
      {"7-Zip's archive of nothing", test::ReadFile(empty), ErrorCode::Empty},
      {"a start header that names no header", noHeader, ErrorCode::Damaged},
      {"cut inside its header", m_archive.substr(0, m_archive.size() - 20), ErrorCode::Damaged},
      {"ARM64 filter", test::ReadFile(test::SevenZip((m_dir / "arm.7z").string(), m_files, {"-mf=ARM64"})),
       ErrorCode::Unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto staged = Open();
    ASSERT_TRUE(staged);
    BytesInMemory bytes(c.bytes);
    const ExtractResult result = staged->Stage(bytes);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, c.code) << result.error().message;
    EXPECT_TRUE(GameUntouched());
  }
}

// A stop ends the wait for bytes that do not come.
TEST_F(StreamedUnpackTest, StopEndsTheWait) {
  ArrivingFile arriving;
  auto staged = Open();
  ASSERT_TRUE(staged);
  ArchivePieces pieces(Download(), m_entry, {}, 0, arriving, Stop());
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_stop = true;
  });
  const ExtractResult result = staged->Stage(pieces);
  stopper.join();
  EXPECT_FALSE(result.has_value());
  EXPECT_TRUE(GameUntouched());
}

// The staging folder and the game folder as another local user, or an
// earlier run, may have left them.
TEST_F(StreamedUnpackTest, PlantedFilesAndLinks) {
  const fs::path outside = m_dir / "outside";
  fs::create_directories(outside);
  auto stage = [&](std::unique_ptr<StagedUnpack>& staged) {
    fs::remove(Download());
    std::ofstream(Download(), std::ios::binary) << m_archive;
    ArrivingFile arriving;
    arriving.Written(m_entry.size);
    arriving.Ended(true);
    ArchivePieces pieces(Download(), m_entry, {}, 0, arriving, Stop());
    return staged->Stage(pieces);
  };
  {
    SCOPED_TRACE("leftovers of an earlier run are cleared");
    fs::create_directories(Staging());
    std::ofstream(fs::path(Staging()) / "0") << "old";
    auto staged = Open();
    ASSERT_TRUE(staged);
    EXPECT_TRUE(fs::is_empty(Staging()));
  }
  {
    SCOPED_TRACE("a staging folder that is a link is refused");
    fs::remove_all(Staging());
    fs::create_directory_symlink(outside, Staging());
    std::string why;
    EXPECT_FALSE(StagedUnpack::Open(Staging(), game().string(), why));
    fs::remove(Staging());
  }
  {
    SCOPED_TRACE("a folder of the game that is a link: refused at the stage");
    fs::create_directory_symlink(outside, game() / "Data");
    auto staged = Open();
    ASSERT_TRUE(staged);
    EXPECT_FALSE(stage(staged).has_value());
    fs::remove(game() / "Data");
  }
  {
    SCOPED_TRACE("the link planted between the stage and the commit: refused at the commit");
    auto staged = Open();
    ASSERT_TRUE(staged);
    ASSERT_TRUE(stage(staged).has_value());
    fs::create_directory_symlink(outside, game() / "Data");
    EXPECT_FALSE(staged->Commit().has_value());
    fs::remove(game() / "Data");
  }
  EXPECT_TRUE(fs::is_empty(outside));
  {
    SCOPED_TRACE("a read-only file in the game is not replaced");
    m_dir.Write("game/Data/game.ver", "old\n");
    fs::permissions(game() / "Data/game.ver", fs::perms::owner_read);
    auto staged = Open();
    ASSERT_TRUE(staged);
    EXPECT_FALSE(stage(staged).has_value());
    EXPECT_EQ(test::ReadFile(game() / "Data/game.ver"), "old\n");
  }
}

// A source that answers the Range request for the end slowly does not
// hold the unpack once the download itself has brought that piece.
TEST_F(StreamedUnpackTest, ASlowAnswerForTheEndDoesNotOutliveTheDownload) {
  test::DevServer slow((m_dir / "site").string());
  slow.Control("fault?path=/Thaldris_0.1.0052&rate=4000");
  ArrivingFile arriving;
  Writer writer(Download(), m_archive, arriving);
  auto staged = Open();
  ASSERT_TRUE(staged);
  ArchivePieces pieces(Download(), m_entry, {slow.Url("/Thaldris_0.1.0052")}, 0, arriving, Stop());
  writer.Start(0, kSnapshotPieceSize, false);
  writer.Join();
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.Start(kSnapshotPieceSize, -1, true);
  });
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_stop = true;  // ends the test, 10 s on
  });
  const auto t0 = std::chrono::steady_clock::now();
  const ExtractResult result = staged->Stage(pieces);
  const auto took = std::chrono::steady_clock::now() - t0;
  done = true;
  watchdog.join();
  later.join();
  writer.Join();
  EXPECT_TRUE(result.has_value()) << result.error().message;
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A FIFO planted at the archive's name does not block the reader beyond
// the stop.
TEST_F(StreamedUnpackTest, AFifoAtTheArchiveNameDoesNotOutliveTheStop) {
  ASSERT_EQ(::mkfifo(Download().c_str(), 0600), 0);
  ArrivingFile arriving;
  arriving.Written(m_entry.size);  // the download wrote it all (to its own inode)
  auto staged = Open();
  ASSERT_TRUE(staged);
  ArchivePieces pieces(Download(), m_entry, {}, 0, arriving, Stop());
  std::atomic<bool> ended{false};
  ExtractResult result;
  std::thread unpacker([&] {
    result = staged->Stage(pieces);
    ended = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  m_stop = true;
  for (int i = 0; i < 30 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const bool endedByStop = ended;
  if (!ended) {
    // Unblocks the reader's open() so that the test can end.
    const int w = ::open(Download().c_str(), O_WRONLY | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  unpacker.join();
  EXPECT_TRUE(endedByStop);
  EXPECT_FALSE(result.has_value());
}

// A staging folder that others may write (left so by whoever made it) is
// closed to them: a file swapped in after the stage would otherwise be
// renamed into the game folder unverified.
TEST_F(StreamedUnpackTest, AStagingFolderOthersMayWriteIsClosedToThem) {
  fs::create_directories(Staging());
  ::chmod(Staging().c_str(), 0777);
  std::string why;
  auto staged = StagedUnpack::Open(Staging(), game().string(), why);
  ASSERT_TRUE(staged) << why;
  struct stat st {};
  ASSERT_EQ(::stat(Staging().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 0777);

  // And a staged file swapped for another after the stage is never moved.
  std::ofstream(Download(), std::ios::binary) << m_archive;
  ArrivingFile arriving;
  arriving.Written(m_entry.size);
  arriving.Ended(true);
  ArchivePieces pieces(Download(), m_entry, {}, 0, arriving, Stop());
  ASSERT_TRUE(staged->Stage(pieces).has_value());
  for (const auto& e : fs::directory_iterator(Staging())) {
    const std::string name = e.path().string();
    std::ofstream(name + ".new") << "planted";
    fs::rename(name + ".new", name);
  }
  EXPECT_FALSE(staged->Commit().has_value());
  EXPECT_TRUE(GameUntouched());
}

// An unpack that fails part-way never leaves Data/game.ver at the new
// version while other files of the patch are still old: the next run reads
// the version from it and would never apply the patch again. 7-Zip orders
// entries by extension, so "sky.xml" comes after "game.ver"; a folder that
// appears where it goes makes its rename fail.
TEST_F(StreamedUnpackTest, AFailurePartWayDoesNotAdvanceTheVersionFile) {
  const std::string archive = (m_dir / "site/part").string();
  test::SevenZip(archive, {{"Data/game.ver", "0.1.0052\n"}, {"Data/sky.xml", "sky"}}, {"-mx=1"});
  const std::string bytes = test::ReadFile(archive);
  SnapshotFile entry;
  entry.name = "part";
  entry.size = static_cast<long long>(bytes.size());
  entry.sha256 = Sha256Hex(bytes);
  entry.pieces = PieceHashes(bytes);
  std::ofstream(Download(), std::ios::binary) << bytes;
  auto reset = [&] {
    fs::remove_all(game());
    m_dir.Write("game/Data/game.ver", "0.1.0051\n");
  };
  ArrivingFile arrived;
  arrived.Written(entry.size);
  arrived.Ended(true);
  // Stages the whole archive, with `between` done after the stage; true
  // when both the stage and the commit went through.
  auto stageAndCommit = [&](const std::function<void()>& between) {
    auto staged = Open();
    ArchivePieces pieces(Download(), entry, {}, 0, arrived, Stop());
    if (!staged || !staged->Stage(pieces).has_value()) return false;
    between();
    return staged->Commit("Data/game.ver").has_value();
  };
  const auto folderWhereTheFileGoes = [&] { fs::create_directories(game() / "Data/sky.xml/x"); };
  {
    SCOPED_TRACE("staged: the folder is there at the stage");
    reset();
    folderWhereTheFileGoes();
    EXPECT_FALSE(stageAndCommit([] {}));
    EXPECT_EQ(test::ReadFile(game() / "Data/game.ver"), "0.1.0051\n");
  }
  {
    SCOPED_TRACE("staged: the folder comes between the stage and the commit");
    reset();
    EXPECT_FALSE(stageAndCommit(folderWhereTheFileGoes));
    EXPECT_EQ(test::ReadFile(game() / "Data/game.ver"), "0.1.0051\n");
  }
  {
    SCOPED_TRACE("in place, after the download");
    reset();
    folderWhereTheFileGoes();
    EXPECT_FALSE(ExtractArchive(Download(), game().string(), "Data/game.ver").has_value());
    EXPECT_EQ(test::ReadFile(game() / "Data/game.ver"), "0.1.0051\n");
    for (const auto& e : fs::directory_iterator(game() / "Data"))
      EXPECT_EQ(e.path().filename().string().find(".kilnar-"), std::string::npos) << e.path();
    fs::remove_all(game() / "Data/sky.xml");
    EXPECT_TRUE(ExtractArchive(Download(), game().string(), "Data/game.ver").has_value());
    EXPECT_EQ(test::ReadFile(game() / "Data/game.ver"), "0.1.0052\n");
  }
}

// An archive that holds Data/game.ver twice: in both unpack paths the
// version file ends as its last copy (what an unpacker that writes each
// copy over the one before leaves), written once, after every other entry.
// An earlier copy put in place mid-way would advance the version while the
// entries after it are still old.
TEST_F(StreamedUnpackTest, AVersionFileTwiceEndsAsItsLastCopyPutInPlaceLast) {
  const std::string archive = (m_dir / "site/twice").string();
  test::HandMade7z(archive, {{"Data/game.ver", test::RawEntry::Type::File, "0.1.0099\n"},
                             {"Data/a.pak", test::RawEntry::Type::File, "a"},
                             {"Data/game.ver", test::RawEntry::Type::File, "0.1.0052\n"},
                             {"Data/b.pak", test::RawEntry::Type::File, "b"}});
  const std::string bytes = test::ReadFile(archive);
  SnapshotFile entry;
  entry.name = "twice";
  entry.size = static_cast<long long>(bytes.size());
  entry.sha256 = Sha256Hex(bytes);
  entry.pieces = PieceHashes(bytes);
  std::ofstream(Download(), std::ios::binary) << bytes;
  const auto version = [&] { return test::ReadFile(game() / "Data/game.ver"); };
  const auto installed = [&] {
    EXPECT_EQ(version(), "0.1.0052\n");
    EXPECT_EQ(test::ReadFile(game() / "Data/a.pak"), "a");
    EXPECT_EQ(test::ReadFile(game() / "Data/b.pak"), "b");
    for (const auto& e : fs::directory_iterator(game() / "Data"))
      EXPECT_EQ(e.path().filename().string().find(".kilnar-"), std::string::npos) << e.path();
  };
  {
    SCOPED_TRACE("staged");
    fs::remove_all(game());
    m_dir.Write("game/Data/game.ver", "0.1.0051\n");
    ArrivingFile arrived;
    arrived.Written(entry.size);
    arrived.Ended(true);
    auto staged = Open();
    ASSERT_TRUE(staged);
    ArchivePieces pieces(Download(), entry, {}, 0, arrived, Stop());
    ASSERT_TRUE(staged->Stage(pieces).has_value());
    // Before each entry is put in place, and after the last: the version
    // file moves only at the last step, and to the last copy.
    std::vector<std::string> seen;
    SetCommitObserver([&](int) { seen.push_back(version()); });
    const ExtractResult committed = staged->Commit("Data/game.ver");
    SetCommitObserver({});
    ASSERT_TRUE(committed.has_value()) << committed.error().message;
    ASSERT_GE(seen.size(), 2u);
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i], "0.1.0051\n") << "before step " << i;
    EXPECT_EQ(seen.back(), "0.1.0052\n");
    installed();
  }
  {
    SCOPED_TRACE("in place");
    fs::remove_all(game());
    m_dir.Write("game/Data/game.ver", "0.1.0051\n");
    const ExtractResult unpacked = ExtractArchive(Download(), game().string(), "Data/game.ver");
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message;
    installed();
  }
}

}  // namespace
}  // namespace kilnar
