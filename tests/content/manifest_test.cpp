// The manifest's form and the chunk codec: what a hostile server could put in
// either is refused before anything reads a file by it.

#include <gtest/gtest.h>

#include <string>

#include "content/chunk_codec.h"
#include "content/manifest.h"

namespace kilnar {
namespace {

// Digest-shaped strings for the manifest records.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// A "file" record holds size, SHA-256, flags and path, and its "chunk" records follow it, giving
// SHA-256, length and packed size. The lengths add up to the file's size (3+2=5, 1=1). The size-0
// file flagged "r" matches the rewrites pattern and has no chunks. The path may contain a space.
std::string Sample() {
  return "kilnar-manifest 1\n"
         "version 1.0.3\n"
         "rewrites Data/Config/*.ini\n"
         "file 5 " + kA + " x Game Bin/thaldris\n"
         "chunk " + kB + " 3 9\n"
         "chunk " + kA + " 2 7\n"
         "file 0 " + kB + " r Data/Config/cfg.ini\n"
         "file 1 " + kB + " - Data/a\n"
         "chunk " + kB + " 1 4\n";
}

TEST(ManifestTest, ReadsAndWritesTheSameText) {
  const auto m = ParseManifest(Sample());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version, "1.0.3");
  ASSERT_EQ(m->files.size(), 3u);
  // The path keeps its space: it is the rest of the line.
  EXPECT_EQ(m->files[0].path, "Game Bin/thaldris");
  EXPECT_TRUE(m->files[0].executable);
  EXPECT_FALSE(m->files[0].rewritten);
  ASSERT_EQ(m->files[0].chunks.size(), 2u);
  // The second chunk of the first file is "chunk kA 2 7", so its packed size is 7.
  EXPECT_EQ(m->files[0].chunks[1].packed, 7);
  EXPECT_TRUE(m->files[1].rewritten);
  EXPECT_TRUE(m->files[1].chunks.empty());
  // The parsed manifest formats back to the same text.
  EXPECT_EQ(FormatManifest(*m), Sample());
}

struct BadManifest {
  const char* name;
  std::string text;
};

TEST(ManifestTest, RefusesEveryMalformedRecord) {
  const std::string head = "kilnar-manifest 1\nversion 1\n";
  // Every row is refused with NotInForm. Chunk lengths must add up to the file's size exactly. A
  // length of 8388609 (2^23 + 1) is refused as oversized. A packed size above `kMaxPackedChunk`,
  // up to the largest 64-bit value, is refused. Paths must be relative, lowercase-hex hashed, free
  // of "..", backslashes and empty components, not reserved by the launcher, and unique, and no
  // file may sit under another file.
  const BadManifest cases[] = {
      {"no header", "version 1\n"},
      {"empty", ""},
      {"no version", "kilnar-manifest 1\n"},
      {"no last line end", head + "file 0 " + kA + " - a"},
      {"chunks short of the size", head + "file 4 " + kA + " - a\nchunk " + kB + " 3 3\n"},
      {"chunks past the size", head + "file 2 " + kA + " - a\nchunk " + kB + " 3 3\n"},
      {"chunk without file", head + "chunk " + kB + " 3 3\n"},
      {"zero-length chunk", head + "file 0 " + kA + " - a\nchunk " + kB + " 0 3\n"},
      {"oversized chunk", head + "file 9000000000 " + kA + " - a\nchunk " + kB + " 8388609 3\n"},
      {"stored chunk larger than zstd can make it",
       head + "file 3 " + kA + " - a\nchunk " + kB + " 3 " + std::to_string(kMaxPackedChunk + 1) + "\n"},
      {"stored chunk of the largest count", head + "file 3 " + kA + " - a\nchunk " + kB + " 3 9223372036854775807\n"},
      {"upper-case hash", head + "file 0 " + std::string(64, 'A') + " - a\n"},
      {"absolute path", head + "file 0 " + kA + " - /etc/passwd\n"},
      {"parent path", head + "file 0 " + kA + " - Data/../../x\n"},
      {"backslash", head + "file 0 " + kA + " - Data\\x\n"},
      {"empty component", head + "file 0 " + kA + " - Data//x\n"},
      {"launcher's own file", head + "file 0 " + kA + " - Kilnar\n"},
      {"game version file", head + "file 0 " + kA + " - Data/game.ver\n"},
      {"patch folder", head + "file 0 " + kA + " - Patch/Kilnar.bak\n"},
      {"lock file", head + "file 0 " + kA + " - .kilnar-update.lock\n"},
      {"twice", head + "file 0 " + kA + " - a\nfile 0 " + kA + " - a\n"},
      {"file under a file", head + "file 0 " + kA + " - a\nfile 0 " + kA + " - a/b\n"},
      {"bad flags", head + "file 0 " + kA + " xx a\n"},
      {"leading zero size", head + "file 01 " + kA + " - a\nchunk " + kB + " 1 1\n"},
      {"negative size", head + "file -1 " + kA + " - a\n"},
      {"CR in a path", head + "file 0 " + kA + " - a\r\n"},
      {"unknown record", head + "folder a\n"},
  };
  for (const auto& c : cases) {
    const auto m = ParseManifest(c.text);
    // EXPECT, not ASSERT, so every row runs. The error code is checked only for the rows that were
    // refused.
    EXPECT_FALSE(m) << c.name;
    if (!m) {
      EXPECT_EQ(m.error().code, ErrorCode::NotInForm) << c.name;
    }
  }
}

TEST(ManifestTest, RewritePatternsStayWithinOneFolder) {
  // `*` does not cross a '/', so the pattern matches only within its own folder. A pattern without
  // `*` must match the whole path.
  EXPECT_TRUE(MatchesRewrite("Data/Config/*.ini", "Data/Config/cfg.ini"));
  EXPECT_FALSE(MatchesRewrite("Data/Config/*.ini", "Data/Config/sub/cfg.ini"));
  EXPECT_FALSE(MatchesRewrite("Data/*", "Data/Config/cfg.ini"));
  EXPECT_TRUE(MatchesRewrite("Data/Config/cfg.ini", "Data/Config/cfg.ini"));
  EXPECT_FALSE(MatchesRewrite("Data/Config/cfg.ini", "Data/Config/cfg.ini2"));
  EXPECT_TRUE(MatchesRewrite("*.log", "client.log"));
}

TEST(ManifestTest, NamesOnTheServer) {
  // Server names come from the version, and from a chunk's hash with a two-character folder.
  EXPECT_EQ(ManifestServerName("1.0.3"), "Thaldris_1.0.3.manifest");
  EXPECT_EQ(ChunkServerName(kA), "chunks/aa/" + kA);
}

TEST(ChunkCodecTest, UnpacksOnlyWhatItClaims) {
  const std::string bytes(100000, 'q');
  // 100000 identical bytes, sure to pack smaller.
  const auto packed = PackChunk(bytes);
  ASSERT_TRUE(packed);
  EXPECT_LT(packed->size(), bytes.size());
  const auto back = UnpackChunk(*packed, static_cast<long long>(bytes.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);

  // A frame that unpacks to more or less than the manifest says, trailing
  // bytes, and garbage are all damage.
  EXPECT_EQ(UnpackChunk(*packed, 99999).error().code, ErrorCode::Damaged);
  EXPECT_EQ(UnpackChunk(*packed, 100001).error().code, ErrorCode::Damaged);
  EXPECT_EQ(UnpackChunk(*packed + "x", 100000).error().code, ErrorCode::Damaged);
  EXPECT_EQ(UnpackChunk("not zstd at all", 100000).error().code, ErrorCode::Damaged);
  // A claimed length past `kMaxChunkLength` is refused even though the frame itself is good.
  EXPECT_EQ(UnpackChunk(*packed, kMaxChunkLength + 1).error().code, ErrorCode::Damaged);
}

}  // namespace
}  // namespace kilnar
