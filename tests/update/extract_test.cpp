/*
 * Tests the unpacking of 7z archives into a game folder through ExtractArchive,
 * ExtractArchiveFromMemory and ArchiveReadError. Each archive is either packed by the 7zz tool
 * with chosen switches or built entry by entry with HandMade7z, then unpacked, then checked for
 * contents, modes, error codes or untouched files. The fixture's TempDir holds both the game
 * folder and the archives. Tests that loop over cases wipe and recreate the game folder before
 * each case, so files left by one case cannot satisfy the next. The umask is changed only around
 * an extraction call.
 */
#include "update/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>

#include "support/archives.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;
using test::RawEntry;

// Test content of `size` bytes from test::TestBytes; callers pick a different seed for each file.
std::string Pattern(std::size_t size, unsigned seed) { return test::TestBytes(size, seed, true); }

// Each test gets its own TempDir, with the game folder as one subfolder and the archives written
// next to it.
class ExtractTest : public ::testing::Test {
 protected:
  fs::path game() const { return m_dir / "game"; }
  // ExtractArchive is handed this folder as its target, so it must exist before any test runs.
  void SetUp() override { fs::create_directories(game()); }
  ExtractResult Extract(const std::string& archive) { return ExtractArchive(archive, game().string()); }
  // Archives sit in m_dir, outside game(), so they never count in checks such as
  // fs::is_empty(game()).
  std::string Archive(const std::string& name) const { return (m_dir / name).string(); }

  test::TempDir m_dir;
};

// Every coder the launcher promises, as 7-Zip itself writes them.
TEST_F(ExtractTest, SevenZipCoders) {
  // The files cover a large file, an empty file, and a path four folders deep whose folders must
  // all be created by the extraction.
  const std::map<std::string, std::string> files = {
      {"Bin64/thaldris.x64", "\x7f" "ELF" + Pattern(70000, 1)},
      {"Data/Textures/terrain.pak", Pattern(300000, 2)},
      {"Data/empty.txt", ""},
      {"Data/Config/deep/er/cfg.ini", "[Video]\nWindow=1\n"},
  };
  struct Case {
    const char* name;
    std::vector<std::string> switches;
  };
  // Every case packs the same files. Only the 7-Zip switches change, so each case selects one
  // coder or block layout.
  const Case cases[] = {
      {"copy", {"-m0=copy"}},
      {"lzma", {"-m0=lzma"}},
      {"lzma2", {"-m0=lzma2"}},
      {"ppmd, filter off", {"-m0=ppmd", "-mf=off"}},
      {"bcj + lzma2", {"-m0=lzma2", "-mf=bcj"}},
      {"bcj2", {"-mx9", "-mf=BCJ2"}},
      {"several solid blocks", {"-m0=lzma2", "-ms=100k"}},
      {"not solid", {"-m0=lzma2", "-ms=off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh game folder per case, so a file left by an earlier coder cannot pass this coder's
    // check.
    fs::remove_all(game());
    fs::create_directories(game());
    // The archive keeps a ".zip" name although it holds 7z data. The file name does not choose the
    // format.
    const auto archive = test::SevenZip(Archive("a.zip"), files, c.switches);
    const auto result = Extract(archive);
    // Stops the case before the content checks and prints the reader's message.
    ASSERT_TRUE(result.has_value()) << result.error().message;
    for (const auto& [name, content] : files) EXPECT_EQ(test::ReadFile(game() / name), content) << name;
  }
}

// A coder pair the reader cannot unpack must end with an error code, a message and nothing
// written.
TEST_F(ExtractTest, BcjWithPpmdFailsCleanly) {
  // 7-Zip picks BCJ + PPMd by itself for an executable under -m0=PPMd.
  const auto archive = test::SevenZip(Archive("a.zip"), {{"a.exe", "MZ" + Pattern(50000, 3)}}, {"-m0=ppmd", "-mf=bcj"});
  const auto result = Extract(archive);
  ASSERT_FALSE(result.has_value());
  // libarchive 3.6 says "damaged" for this sound archive; nothing in its
  // message tells it apart from real damage.
  EXPECT_EQ(result.error().code, ErrorCode::Damaged);
  EXPECT_FALSE(result.error().message.empty());
  // An empty game folder means no partial file, folder or temporary was left behind.
  EXPECT_TRUE(fs::is_empty(game()));
}

// The replaced file is longer than the new one. A write in place without truncation would read
// "bld content, longer" rather than "b".
TEST_F(ExtractTest, ReplacesExistingFilesAndAppliesReadOnly) {
  test::TempDir src;
  const auto archive = test::HandMade7z(Archive("a.zip"), {{"Data/a.txt", RawEntry::Type::File, "new", 0444},
                                                           {"Data/b.txt", RawEntry::Type::File, "b", 0644}});
  fs::create_directories(game() / "Data");
  std::ofstream(game() / "Data/b.txt") << "old content, longer";
  ASSERT_TRUE(Extract(archive).has_value());
  EXPECT_EQ(test::ReadFile(game() / "Data/b.txt"), "b");
  struct stat st {};
  // stat must succeed before its mode can be read.
  ASSERT_EQ(::stat((game() / "Data/a.txt").c_str(), &st), 0);
  // 0222 selects the three write bits: 0444 & 0222 is 0.
  EXPECT_EQ(st.st_mode & 0222, 0u);  // read-only: no write bits
  // The next archive with the same name fails on the read-only file.
  const auto again = test::HandMade7z(Archive("b.zip"), {{"Data/a.txt", RawEntry::Type::File, "newer"}});
  const auto result = Extract(again);
  EXPECT_FALSE(result.has_value());
  EXPECT_EQ(test::ReadFile(game() / "Data/a.txt"), "new");
}

// The umask is process-wide: it is changed only around a single-threaded
// extraction, never while archives are being built.
class UmaskGuard {
 public:
  // umask returns the previous mask. The constructor keeps it so the destructor can put it back.
  explicit UmaskGuard(mode_t mask) : m_old(::umask(mask)) {}
  ~UmaskGuard() { ::umask(m_old); }
  // Copying is deleted so the old mask is restored once only.
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;

 private:
  mode_t m_old;
};

// Modes as `ls` users read them: "0755".
std::string Octal(unsigned mode) {
  char text[16];
  // %04o always gives at least four octal digits: 0755 becomes "0755" and 04755 becomes "4755".
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

std::string ModeOnDisk(const fs::path& path) {
  struct stat st {};
  // lstat does not follow a link, so a link at the path reports its own mode. A path that is
  // absent compares as "missing".
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits,
  // so a stray setuid shows as "4755".
  return Octal(st.st_mode & 07777);
}

// What lands on disk, for each way an archive can store modes: POSIX modes
// (7-Zip on Linux), none at all (`-mtr=off`), or Windows attributes only
// (7-Zip on Windows). The umask always applies; without a POSIX mode the
// replaced file's bits survive; nothing is ever setuid, setgid or sticky.
TEST_F(ExtractTest, ModesOnDisk) {
  enum class Packed { Posix, NoAttributes, WindowsAttributes };
  struct Case {
    const char* name;
    Packed packed;
    test::PackedEntry entry;          // as it stood on the packing machine
    std::optional<unsigned> existing;  // the mode of what it replaces
    // Expected mode under each umask. For example, POSIX 0666 gives 0666 & ~022 = 0644 and 0666 &
    // ~077 = 0600.
    unsigned under022;
    unsigned under077;
    // Used when the interesting mode is on a folder the entry needs rather than on the entry
    // itself.
    const char* checked = nullptr;  // another path to check than the entry's
  };
  using P = Packed;
  const std::string exe = "\x7f" "ELF" + Pattern(3000, 4);
  const char* bin = "Bin64/thaldris.x64";
  // Worked row: a read-only Windows entry over a 0755 file keeps the old bits minus write, 0555.
  // Under umask 077 the bits start at 0700, so the result is 0500.
  const Case cases[] = {
      {"POSIX executable, new", P::Posix, {bin, exe, 0755}, {}, 0755, 0700},
      {"POSIX executable replaces 0644", P::Posix, {bin, exe, 0755}, 0644, 0755, 0700},
      {"POSIX 0644 replaces an executable", P::Posix, {"Data/a.txt", "a", 0644}, 0755, 0644, 0600},
      {"POSIX 0777", P::Posix, {bin, exe, 0777}, {}, 0755, 0700},
      {"POSIX 0666", P::Posix, {"Data/w.txt", "w", 0666}, {}, 0644, 0600},
      {"POSIX setuid", P::Posix, {bin, exe, 04755}, {}, 0755, 0700},
      {"POSIX setgid", P::Posix, {bin, exe, 02755}, {}, 0755, 0700},
      {"POSIX sticky 01777", P::Posix, {bin, exe, 01777}, {}, 0755, 0700},
      {"POSIX read-only", P::Posix, {"Data/ro.txt", "ro", 0444}, {}, 0444, 0400},
      {"POSIX private", P::Posix, {"Data/p.txt", "p", 0600}, {}, 0600, 0600},
      {"no attributes, replaces an executable", P::NoAttributes, {bin, exe, 0755}, 0755, 0755, 0700},
      {"no attributes, replaces 0600", P::NoAttributes, {"Data/p.txt", "p", 0644}, 0600, 0600, 0600},
      {"no attributes, replaces setuid", P::NoAttributes, {bin, exe, 0755}, 04755, 0755, 0700},
      {"no attributes, replaces 0666", P::NoAttributes, {"Data/w.txt", "w", 0644}, 0666, 0644, 0600},
      {"no attributes, new file", P::NoAttributes, {bin, exe, 0755}, {}, 0644, 0600},
      {"Windows attributes, replaces an executable", P::WindowsAttributes, {bin, exe, 0755}, 0755, 0755, 0700},
      {"Windows attributes, new file", P::WindowsAttributes, {bin, exe, 0755}, {}, 0644, 0600},
      {"Windows read-only, new file", P::WindowsAttributes, {"Data/ro.txt", "ro", 0444}, {}, 0444, 0400},
      {"Windows read-only, replaces an executable", P::WindowsAttributes, {bin, exe, 0444}, 0755, 0555, 0500},
      {"POSIX folder, new", P::Posix, {"Maps", "", 0755, true}, {}, 0755, 0700},
      {"POSIX folder 01777, new", P::Posix, {"Maps", "", 01777, true}, {}, 0755, 0700},
      {"POSIX folder keeps the existing mode", P::Posix, {"Maps", "", 0777, true}, 0750, 0750, 0750},
      {"no attributes, new folder", P::NoAttributes, {"Maps", "", 0755, true}, {}, 0755, 0700},
      {"no attributes, folder keeps the existing mode", P::NoAttributes, {"Maps", "", 0755, true}, 0700, 0700, 0700},
      {"Windows read-only folder, new", P::WindowsAttributes, {"Maps", "", 0555, true}, {}, 0755, 0700},
      {"folders made for a file", P::Posix, {"Deep/er/f.txt", "f", 0644}, {}, 0755, 0700, "Deep/er"},
  };
  for (const auto& c : cases) {
    // Every row runs under two umasks, so a mode taken from the umask and a mode taken from the
    // archive cannot be confused.
    for (const unsigned mask : {022u, 077u}) {
      SCOPED_TRACE(std::string(c.name) + (mask == 022 ? ", umask 022" : ", umask 077"));
      fs::remove_all(game());
      fs::create_directories(game());
      const fs::path target = game() / c.entry.name;
      if (c.existing) {
        if (c.entry.folder) {
          fs::create_directories(target);
        } else {
          fs::create_directories(target.parent_path());
          std::ofstream(target, std::ios::binary) << "the old content";
        }
        // chmod rather than creation flags, so the test process's own umask cannot change the
        // planted mode.
        ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
      }
      std::vector<std::string> switches = {"-m0=lzma2"};
      if (c.packed == P::NoAttributes) switches.push_back("-mtr=off");
      if (c.packed == P::WindowsAttributes) switches.push_back("-mhc=off");
      const auto archive = test::SevenZipModes(Archive("m.zip"), {c.entry}, switches);
      if (c.packed == P::WindowsAttributes) test::DropPosixModes(archive);

      // Declared outside the block so the result outlives the guard. The asserts that follow then
      // run under the usual mask.
      ExtractResult result;
      {
        // The guard covers only Extract. Archive packing and ModeOnDisk run under the process's
        // normal mask.
        UmaskGuard guard(mask);
        result = Extract(archive);
      }
      ASSERT_TRUE(result.has_value()) << result.error().message;
      // In the "folders made for a file" row this is Deep/er, the folder the extraction created
      // for the file.
      const fs::path checked = c.checked != nullptr ? game() / c.checked : target;
      EXPECT_EQ(ModeOnDisk(checked), Octal(mask == 022 ? c.under022 : c.under077));
      // Folder entries carry no content to compare.
      if (!c.entry.folder) {
        EXPECT_EQ(test::ReadFile(target), c.entry.content);
      }
    }
  }
}

// A folder entry followed by a file inside it: the folder already made must not block the file.
TEST_F(ExtractTest, FolderEntries) {
  const auto archive =
      test::HandMade7z(Archive("dirs.zip"), {{"Data/Maps", RawEntry::Type::Folder}, {"Data/Maps/m.dat", RawEntry::Type::File, "m"}});
  ASSERT_TRUE(Extract(archive).has_value());
  EXPECT_TRUE(fs::is_directory(game() / "Data/Maps"));
  EXPECT_EQ(test::ReadFile(game() / "Data/Maps/m.dat"), "m");
}

// An archive that yields nothing is no unpack, and a coder the reader lacks
// is named as such, not as damage. Each row is an archive as 7-Zip made it,
// or made it and then a server or a cut transfer changed it.
TEST_F(ExtractTest, ArchivesThatYieldNothingOrUseAnUnsupportedCoder) {
  const std::map<std::string, std::string> files = {
      {"Data/game.ver", "0.1.0052\n"},
      {"Bin64/thaldris.x64", "\x7f" "ELF" + Pattern(40000, 5)},
  };
  // A well-formed archive whose bytes several rows cut short or alter.
  const std::string sound = test::ReadFile(test::SevenZip(Archive("sound.7z"), files, {"-m0=lzma2"}));
  fs::create_directories(m_dir / "nothing");
  test::ProcessOptions inNothing;
  inNothing.cwd = (m_dir / "nothing").string();
  // 7zz runs in an empty folder with "-r *", which yields an archive with no entries. -bso0
  // silences its standard output.
  ASSERT_EQ(test::RunProcess({"7zz", "a", "-t7z", "-bso0", Archive("empty.7z"), "-r", "*"}, inNothing).exitCode, 0);
  struct Case {
    const char* name;
    // Bytes are made inside the loop, so the shared x.7z is packed afresh for each row that uses
    // it.
    std::function<std::string()> make;  // the archive's bytes
    ErrorCode code;
    const char* named;  // in the message
  };
  // "Cut to its start header" keeps the first 32 bytes, the fixed 7z start header, and no body.
  // "Cut inside the header" drops the last 20 bytes, where 7-Zip puts its header.
  const Case cases[] = {
      {"7-Zip's archive of nothing", [&] { return test::ReadFile(Archive("empty.7z")); }, ErrorCode::Empty, "no entry"},
      {"a start header that names no header", [&] { return test::WithoutHeader(sound); }, ErrorCode::Damaged, "header was cut"},
      {"cut to its start header", [&] { return sound.substr(0, 32); }, ErrorCode::Damaged, "damaged"},
      {"cut inside the body", [&] { return sound.substr(0, 1000); }, ErrorCode::Damaged, "damaged"},
      {"cut inside the header", [&] { return sound.substr(0, sound.size() - 20); }, ErrorCode::Damaged, "damaged"},
      {"ARM64 filter", [&] { return test::ReadFile(test::SevenZip(Archive("x.7z"), files, {"-mf=ARM64"})); },
       ErrorCode::Unsupported, "ARM64"},
      {"RISC-V filter", [&] { return test::ReadFile(test::SevenZip(Archive("x.7z"), files, {"-mf=RISCV"})); },
       ErrorCode::Unsupported, "RISCV"},
      {"ARM64 over Deflate", [&] { return test::ReadFile(test::SevenZip(Archive("x.7z"), files, {"-m0=Deflate", "-mf=ARM64"})); },
       ErrorCode::Unsupported, "ARM64 over Deflate"},
      {"Deflate64", [&] { return test::ReadFile(test::SevenZip(Archive("x.7z"), files, {"-m0=Deflate64"})); },
       ErrorCode::Unsupported, "Deflate64"},
      {"encrypted content", [&] { return test::ReadFile(test::SevenZip(Archive("x.7z"), files, {"-pSecret"})); },
       ErrorCode::Unsupported, "encrypted"},
      {"encrypted header", [&] { return test::ReadFile(test::SevenZip(Archive("x.7z"), files, {"-pSecret", "-mhe=on"})); },
       ErrorCode::Unsupported, "encrypted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game());
    fs::create_directories(game());
    const std::string bytes = c.make();
    {
      // The scope closes the stream, so the bytes are on disk before Extract opens the file.
      std::ofstream(Archive("case.zip"), std::ios::binary) << bytes;
    }
    const auto result = Extract(Archive("case.zip"));
    ASSERT_FALSE(result.has_value());
    // Compares the code names so a mismatch prints readable names rather than enum values.
    EXPECT_EQ(ErrorCodeName(result.error().code), std::string(ErrorCodeName(c.code))) << result.error().message;
    // The message must name what the reader lacks or what went wrong, as listed in the row.
    EXPECT_NE(result.error().message.find(c.named), std::string::npos) << result.error().message;
    // In memory (the tools' and the fuzzer's way) it is judged the same.
    const auto inMemory = ExtractArchiveFromMemory(bytes.data(), bytes.size(), game().string());
    ASSERT_FALSE(inMemory.has_value());
    EXPECT_EQ(inMemory.error().code, c.code) << inMemory.error().message;
  }
}

// Maps reader messages to error codes. A known codec ID is named, an unknown one is printed with
// "0x", and a null message counts as Damaged, reported as "ended early".
TEST(ArchiveReadError, NamesWhatTheReaderLacks) {
  struct Case {
    const char* message;
    ErrorCode code;
    const char* named;
  };
  const Case cases[] = {
      {"Unexpected codec ID: a", ErrorCode::Unsupported, "ARM64"},
      {"Unexpected codec ID: b", ErrorCode::Unsupported, "RISCV"},
      {"Unknown codec ID: 40109", ErrorCode::Unsupported, "Deflate64"},
      {"Unknown codec ID: 4F71101", ErrorCode::Unsupported, "Zstandard"},
      {"Unknown codec ID: 123456", ErrorCode::Unsupported, "0x123456"},
      {"Unsupported filter a for 40108", ErrorCode::Unsupported, "ARM64 over Deflate"},
      {"The file content is encrypted, but currently not supported", ErrorCode::Unsupported, "encrypted"},
      {"Crypto codec not supported yet (ID: 0x6F10701)", ErrorCode::Unsupported, "encrypted"},
      {"Damaged 7-Zip archive", ErrorCode::Damaged, "Damaged 7-Zip archive"},
      {"Malformed 7-Zip archive", ErrorCode::Damaged, "Malformed"},
      {"Truncated 7-Zip file body", ErrorCode::Damaged, "Truncated"},
      {nullptr, ErrorCode::Damaged, "ended early"},
  };
  for (const auto& c : cases) {
    const Error e = ArchiveReadError(c.message);
    // The null message is replaced for printing only.
    EXPECT_EQ(e.code, c.code) << (c.message ? c.message : "(none)");
    EXPECT_NE(e.message.find(c.named), std::string::npos) << e.message;
  }
}

// Nothing may land outside the game folder, whatever the archive says.
TEST_F(ExtractTest, HostileEntriesAreRefused) {
  using T = RawEntry::Type;
  struct Case {
    const char* name;
    std::vector<RawEntry> entries;
  };
  const Case cases[] = {
      {"dot-dot", {{"../outside.txt", T::File, "x"}}},
      {"dot-dot inside", {{"Data/../../outside.txt", T::File, "x"}}},
      {"backslash dot-dot", {{"..\\outside.txt", T::File, "x"}}},
      {"absolute", {{"/tmp/kilnar-outside.txt", T::File, "x"}}},
      {"drive letter", {{"C:/outside.txt", T::File, "x"}}},
      {"symbolic link", {{"link", T::Symlink, "/tmp"}}},
      {"symbolic link then a file through it", {{"Data", T::Symlink, ".."}, {"Data/outside.txt", T::File, "x"}}},
      {"fifo", {{"pipe", T::Fifo}}},
      {"device", {{"null", T::CharDevice}}},
      {"control character", {{"bad\x01name", T::File, "x"}}},
      {"the update lock's name", {{"./.kilnar-update.lock", T::File, "x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate TempDir per case, so anything escaping the game folder lands in a folder no other
    // case shares.
    test::TempDir dir;
    fs::create_directories(dir / "game");
    const auto archive = test::HandMade7z((dir / "a.zip").string(), c.entries);
    const auto result = ExtractArchive(archive, (dir / "game").string());
    EXPECT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message.empty());
    // Checks each place a refused entry could land: beside the game folder, the absolute path, and
    // the update lock's name inside it.
    EXPECT_FALSE(fs::exists(dir / "outside.txt"));
    EXPECT_FALSE(fs::exists("/tmp/kilnar-outside.txt"));
    EXPECT_FALSE(fs::exists(dir / "game/.kilnar-update.lock"));
    // symlink_status does not follow links, so any link the extraction made is seen as a link.
    for (const auto& e : fs::recursive_directory_iterator(dir / "game"))
      EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
  }
}

// 7-Zip stores hard links (-snh) so that libarchive reads them back as plain
// files: each arrives as a copy of its own, never linked to anything.
TEST_F(ExtractTest, SevenZipHardLinksArriveAsSeparateFiles) {
  test::TempDir src;
  // "a" and "b" are two names of one file, stored by 7-Zip as a hard link because of -snh.
  src.Write("s/a", "hello");
  fs::create_hard_link(src / "s/a", src / "s/b");
  test::ProcessOptions options;
  options.cwd = (src / "s").string();
  ASSERT_EQ(test::RunProcess({"7zz", "a", "-t7z", "-snh", "-bso0", Archive("h.zip"), "a", "b"}, options).exitCode, 0);
  ASSERT_TRUE(Extract(Archive("h.zip")).has_value());
  EXPECT_EQ(test::ReadFile(game() / "b"), "hello");
  // A count of 1 means "b" shares its data with no other name.
  EXPECT_EQ(fs::hard_link_count(game() / "b"), 1u);
}

TEST_F(ExtractTest, ExistingSymbolicLinkInTheGameFolderIsNotFollowed) {
  test::TempDir outside;
  // The game folder's own Data is a link leading out of it. Writing through it must be refused.
  fs::create_directory_symlink(outside.path(), game() / "Data");
  const auto archive = test::HandMade7z(Archive("a.zip"), {{"Data/evil.txt", RawEntry::Type::File, "x"}});
  EXPECT_FALSE(Extract(archive).has_value());
  EXPECT_FALSE(fs::exists(outside / "evil.txt"));
}

TEST_F(ExtractTest, DamagedArchives) {
  const std::string body = Pattern(200000, 5);
  const auto good = test::SevenZip(Archive("good.zip"), {{"a.bin", body}, {"b.bin", "second"}}, {"-m0=copy"});
  const std::string bytes = test::ReadFile(good);

  // Truncated: the headers at the end are missing.
  std::ofstream(Archive("truncated.zip"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  EXPECT_FALSE(Extract(Archive("truncated.zip")).has_value());

  // A flipped data byte in a stored entry: only the CRC can tell.
  std::string flipped = bytes;
  // Offset 1032 is past the 32-byte start header and below 200000, so it falls in the stored bytes
  // of a.bin whichever file is packed first. XOR 0x55 always changes the byte.
  flipped[32 + 1000] = static_cast<char>(flipped[32 + 1000] ^ 0x55);
  std::ofstream(Archive("crc.zip"), std::ios::binary) << flipped;
  fs::remove_all(game());
  // The folder is reset, so any a.bin found afterwards would have come from this extraction.
  fs::create_directories(game());
  const auto crc = Extract(Archive("crc.zip"));
  EXPECT_FALSE(crc.has_value());
  EXPECT_FALSE(fs::exists(game() / "a.bin"));  // never renamed into place

  // A real ZIP under a ".zip" name is not a 7z archive.
  test::TempDir zipSrc;
  zipSrc.Write("x.txt", "zip");
  // -tzip makes a real ZIP, which the 7z reader must refuse.
  const auto zipped = test::RunProcess({"7zz", "a", "-tzip", "-bso0", Archive("real.zip"), (zipSrc / "x.txt").string()});
  ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
  EXPECT_FALSE(Extract(Archive("real.zip")).has_value());
  EXPECT_FALSE(fs::exists(game() / "x.txt"));

  // An archive path that does not exist fails too.
  EXPECT_FALSE(Extract(Archive("missing.zip")).has_value());
}

TEST_F(ExtractTest, FailedEntryLeavesTheOldFileWhole) {
  fs::create_directories(game() / "Data");
  std::ofstream(game() / "Data/keep.bin") << "the good old file";
  const std::string body = Pattern(100000, 9);
  const auto good = test::SevenZip(Archive("g.zip"), {{"Data/keep.bin", body}}, {"-m0=copy"});
  std::string bytes = test::ReadFile(good);
  // A single flipped bit inside the stored data of the only entry, past the 32-byte start header.
  bytes[32 + 5000] = static_cast<char>(bytes[32 + 5000] ^ 1);
  std::ofstream(Archive("bad.zip"), std::ios::binary) << bytes;
  EXPECT_FALSE(Extract(Archive("bad.zip")).has_value());
  EXPECT_EQ(test::ReadFile(game() / "Data/keep.bin"), "the good old file");
  // Any temporary written next to keep.bin would show up as a second name here.
  for (const auto& e : fs::directory_iterator(game() / "Data"))
    EXPECT_EQ(e.path().filename(), "keep.bin");  // no temporary left behind
}

}  // namespace
}  // namespace kilnar
