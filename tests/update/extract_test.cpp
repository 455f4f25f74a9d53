#include "update/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/archives.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

namespace fs = std::filesystem;
using test::RawEntry;

std::string Pattern(std::size_t size, unsigned seed) { return test::TestBytes(size, seed, true); }

class ExtractTest : public ::testing::Test {
 protected:
  fs::path game() const { return m_dir / "game"; }
  void SetUp() override { fs::create_directories(game()); }
  ExtractResult Extract(const std::string& archive) { return ExtractArchive(archive, game().string()); }
  std::string Archive(const std::string& name) const { return (m_dir / name).string(); }

  test::TempDir m_dir;
};

// Every coder the launcher promises, as 7-Zip itself writes them.
TEST_F(ExtractTest, SevenZipCoders) {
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
    fs::remove_all(game());
    fs::create_directories(game());
    const auto archive = test::SevenZip(Archive("a.zip"), files, c.switches);
    const auto result = Extract(archive);
    ASSERT_TRUE(result.ok) << result.error;
    for (const auto& [name, content] : files) EXPECT_EQ(test::ReadFile(game() / name), content) << name;
  }
}

TEST_F(ExtractTest, BcjWithPpmdFailsCleanly) {
  // 7-Zip picks BCJ + PPMd by itself for an executable under -m0=PPMd.
  const auto archive = test::SevenZip(Archive("a.zip"), {{"a.exe", "MZ" + Pattern(50000, 3)}}, {"-m0=ppmd", "-mf=bcj"});
  const auto result = Extract(archive);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
  EXPECT_TRUE(fs::is_empty(game()));
}

TEST_F(ExtractTest, ReplacesExistingFilesAndAppliesReadOnly) {
  test::TempDir src;
  const auto archive = test::HandMade7z(Archive("a.zip"), {{"Data/a.txt", RawEntry::Type::File, "new", 0444},
                                                           {"Data/b.txt", RawEntry::Type::File, "b", 0644}});
  fs::create_directories(game() / "Data");
  std::ofstream(game() / "Data/b.txt") << "old content, longer";
  ASSERT_TRUE(Extract(archive).ok);
  EXPECT_EQ(test::ReadFile(game() / "Data/b.txt"), "b");
  struct stat st {};
  ASSERT_EQ(::stat((game() / "Data/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);  // read-only: no write bits
  // The next archive with the same name fails on the read-only file.
  const auto again = test::HandMade7z(Archive("b.zip"), {{"Data/a.txt", RawEntry::Type::File, "newer"}});
  const auto result = Extract(again);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(test::ReadFile(game() / "Data/a.txt"), "new");
}

TEST_F(ExtractTest, EmptyArchiveAndFolderEntries) {
  EXPECT_TRUE(Extract(test::HandMade7z(Archive("empty.zip"), {})).ok);
  const auto archive =
      test::HandMade7z(Archive("dirs.zip"), {{"Data/Maps", RawEntry::Type::Folder}, {"Data/Maps/m.dat", RawEntry::Type::File, "m"}});
  ASSERT_TRUE(Extract(archive).ok);
  EXPECT_TRUE(fs::is_directory(game() / "Data/Maps"));
  EXPECT_EQ(test::ReadFile(game() / "Data/Maps/m.dat"), "m");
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::create_directories(dir / "game");
    const auto archive = test::HandMade7z((dir / "a.zip").string(), c.entries);
    const auto result = ExtractArchive(archive, (dir / "game").string());
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.error.empty());
    EXPECT_FALSE(fs::exists(dir / "outside.txt"));
    EXPECT_FALSE(fs::exists("/tmp/kilnar-outside.txt"));
    for (const auto& e : fs::recursive_directory_iterator(dir / "game"))
      EXPECT_FALSE(fs::is_symlink(e.symlink_status())) << e.path();
  }
}

// 7-Zip stores hard links (-snh) so that libarchive reads them back as plain
// files: each arrives as a copy of its own, never linked to anything.
TEST_F(ExtractTest, SevenZipHardLinksArriveAsSeparateFiles) {
  test::TempDir src;
  src.Write("s/a", "hello");
  fs::create_hard_link(src / "s/a", src / "s/b");
  test::ProcessOptions options;
  options.cwd = (src / "s").string();
  ASSERT_EQ(test::RunProcess({"7zz", "a", "-t7z", "-snh", "-bso0", Archive("h.zip"), "a", "b"}, options).exitCode, 0);
  ASSERT_TRUE(Extract(Archive("h.zip")).ok);
  EXPECT_EQ(test::ReadFile(game() / "b"), "hello");
  EXPECT_EQ(fs::hard_link_count(game() / "b"), 1u);
}

TEST_F(ExtractTest, ExistingSymbolicLinkInTheGameFolderIsNotFollowed) {
  test::TempDir outside;
  fs::create_directory_symlink(outside.path(), game() / "Data");
  const auto archive = test::HandMade7z(Archive("a.zip"), {{"Data/evil.txt", RawEntry::Type::File, "x"}});
  EXPECT_FALSE(Extract(archive).ok);
  EXPECT_FALSE(fs::exists(outside / "evil.txt"));
}

TEST_F(ExtractTest, DamagedArchives) {
  const std::string body = Pattern(200000, 5);
  const auto good = test::SevenZip(Archive("good.zip"), {{"a.bin", body}, {"b.bin", "second"}}, {"-m0=copy"});
  const std::string bytes = test::ReadFile(good);

  // Truncated: the headers at the end are missing.
  std::ofstream(Archive("truncated.zip"), std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  EXPECT_FALSE(Extract(Archive("truncated.zip")).ok);

  // A flipped data byte in a stored entry: only the CRC can tell.
  std::string flipped = bytes;
  flipped[32 + 1000] = static_cast<char>(flipped[32 + 1000] ^ 0x55);
  std::ofstream(Archive("crc.zip"), std::ios::binary) << flipped;
  fs::remove_all(game());
  fs::create_directories(game());
  const auto crc = Extract(Archive("crc.zip"));
  EXPECT_FALSE(crc.ok);
  EXPECT_FALSE(fs::exists(game() / "a.bin"));  // never renamed into place

  // A real ZIP under a ".zip" name is not a 7z archive.
  test::TempDir zipSrc;
  zipSrc.Write("x.txt", "zip");
  const auto zipped = test::RunProcess({"7zz", "a", "-tzip", "-bso0", Archive("real.zip"), (zipSrc / "x.txt").string()});
  ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
  EXPECT_FALSE(Extract(Archive("real.zip")).ok);
  EXPECT_FALSE(fs::exists(game() / "x.txt"));

  EXPECT_FALSE(Extract(Archive("missing.zip")).ok);
}

TEST_F(ExtractTest, FailedEntryLeavesTheOldFileWhole) {
  fs::create_directories(game() / "Data");
  std::ofstream(game() / "Data/keep.bin") << "the good old file";
  const std::string body = Pattern(100000, 9);
  const auto good = test::SevenZip(Archive("g.zip"), {{"Data/keep.bin", body}}, {"-m0=copy"});
  std::string bytes = test::ReadFile(good);
  bytes[32 + 5000] = static_cast<char>(bytes[32 + 5000] ^ 1);
  std::ofstream(Archive("bad.zip"), std::ios::binary) << bytes;
  EXPECT_FALSE(Extract(Archive("bad.zip")).ok);
  EXPECT_EQ(test::ReadFile(game() / "Data/keep.bin"), "the good old file");
  for (const auto& e : fs::directory_iterator(game() / "Data"))
    EXPECT_EQ(e.path().filename(), "keep.bin");  // no temporary left behind
}

}  // namespace
}  // namespace kilnar
