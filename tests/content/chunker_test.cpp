// Where files are cut: the bounds every cut keeps, the same cuts for the same
// bytes, and the property the content form is for: an edit in the middle of a
// large file changes only the chunks around it, so a player's repair and the
// studio's next publish move little.

#include "content/chunker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crypto/digest.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

// The lengths of the chunks `data` is cut into, start to end.
std::vector<std::size_t> Cuts(const std::string& data, const ChunkLimits& limits = kDefaultChunkLimits) {
  std::vector<std::size_t> lengths;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t at = 0;
  while (at < data.size()) {
    // As a reader sees the file: at most one maximal chunk ahead.
    const std::size_t window = std::min(data.size() - at, limits.max);
    const std::size_t n = NextChunkLength(std::span(bytes + at, window), limits);
    if (n == 0) break;
    lengths.push_back(n);
    at += n;
  }
  return lengths;
}

// The SHA-256 of each chunk, as the server names them.
std::vector<std::string> ChunkNames(const std::string& data) {
  std::vector<std::string> names;
  std::size_t at = 0;
  for (const std::size_t n : Cuts(data)) {
    names.push_back(Sha256Hex(std::string_view(data).substr(at, n)));
    at += n;
  }
  return names;
}

// How many of `after`'s chunks `before` already has: what a publish or a
// repair need not move.
std::size_t Shared(const std::vector<std::string>& before, const std::vector<std::string>& after) {
  const std::multiset<std::string> had(before.begin(), before.end());
  std::size_t shared = 0;
  for (const auto& name : after) shared += had.count(name) > 0 ? 1 : 0;
  return shared;
}

// Text as game data has it: words of a small vocabulary, lines and numbers,
// never periodic.
std::string TextData(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"terrain", "mesh",  "=",    "texture", "0.75", "{",      "}",
                                       "sound",   "quest", "npc",  "spawn",   "12",   "layer",  "light",
                                       "shadow",  "item",  "gold", "sword",   "dlg_", "actor",  "x",
                                       "y",       "z",     "1024", "true",    "false", "script", "path"};
  std::string s;
  s.reserve(size + 32);
  unsigned x = seed;
  while (s.size() < size) {
    x = x * 1103515245u + 12345u;
    s += kWords[(x >> 16) % (sizeof(kWords) / sizeof(kWords[0]))];
    s += ((x >> 8) % 11 == 0) ? '\n' : ' ';
    if ((x >> 4) % 37 == 0) s += std::to_string(x % 100000);
  }
  s.resize(size);
  return s;
}

// Random, compressible and text parts one after another, as a game's
// package files mix them.
std::string MixedData(std::size_t size, unsigned seed) {
  std::string s;
  s.reserve(size);
  unsigned part = 0;
  while (s.size() < size) {
    const std::size_t n = std::min<std::size_t>(size - s.size(), (3u + part % 5) << 20);
    s += part % 2 == 0 ? test::TestBytes(n, seed + part) : TextData(n, seed + part);
    ++part;
  }
  return s;
}

double Average(const std::vector<std::size_t>& lengths) {
  if (lengths.size() <= 1) return 0;
  // The last chunk is the file's tail, not a cut the hash chose.
  std::size_t sum = 0;
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) sum += lengths[i];
  return static_cast<double>(sum) / static_cast<double>(lengths.size() - 1);
}

struct BoundsCase {
  const char* name;
  std::size_t size;
  std::vector<std::size_t> expected;  // empty: only the bounds are checked
};

TEST(ChunkerTest, EveryCutKeepsTheBounds) {
  const ChunkLimits l = kDefaultChunkLimits;
  const BoundsCase cases[] = {
      {"empty file", 0, {}},
      {"one byte", 1, {1}},
      {"shorter than the minimum", l.min - 1, {l.min - 1}},
      {"exactly the minimum", l.min, {l.min}},
      {"one byte over the minimum", l.min + 1, {}},
      {"exactly the maximum", l.max, {}},
      {"many chunks", 40u << 20, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = test::TestBytes(c.size, 7);
    const auto lengths = Cuts(data);
    if (!c.expected.empty() || c.size == 0) {
      EXPECT_EQ(lengths, c.expected);
    }
    std::size_t sum = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      sum += lengths[i];
      EXPECT_LE(lengths[i], l.max);
      // Only the file's last chunk may be shorter than the minimum.
      if (i + 1 < lengths.size()) {
        EXPECT_GE(lengths[i], l.min);
      }
    }
    EXPECT_EQ(sum, c.size);
  }
}

TEST(ChunkerTest, EmptyDataIsNoChunk) {
  EXPECT_EQ(NextChunkLength(std::span<const unsigned char>()), 0u);
}

// Bytes that never satisfy the hash (one byte repeated) are cut at the
// maximum, and the tail after the last full one is the last chunk.
TEST(ChunkerTest, DataWithoutCutsIsCutAtTheMaximum) {
  const ChunkLimits l = kDefaultChunkLimits;
  const std::string zeros(2 * l.max + 12345, '\0');
  const std::vector<std::size_t> expected{l.max, l.max, 12345};
  EXPECT_EQ(Cuts(zeros), expected);
}

// The answer depends on the bytes alone: a reader that holds more than one
// maximal chunk ahead cuts where one that holds exactly that much does.
TEST(ChunkerTest, TheSameBytesAreCutTheSameWay) {
  const std::string data = MixedData(24u << 20, 3);
  const auto first = Cuts(data);
  EXPECT_EQ(Cuts(data), first);
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t at = 0;
  for (const std::size_t n : first) {
    EXPECT_EQ(NextChunkLength(std::span(bytes + at, data.size() - at)), n) << "at " << at;
    at += n;
  }
}

struct EditCase {
  const char* name;
  std::size_t offset;   // where the edit is, in the 64 MiB file
  std::string inserted;  // bytes put in at the offset
  std::size_t removed;   // bytes taken out there (overwritten when both)
};

// A 64 MiB file cut into about 64 chunks: one edit in it leaves all but a
// few of them as they were, whatever the edit.
TEST(ChunkerTest, AnEditChangesOnlyTheChunksNearIt) {
  const std::string original = MixedData(64u << 20, 11);
  const auto before = ChunkNames(original);
  ASSERT_GT(before.size(), 40u);
  const EditCase cases[] = {
      {"one byte inserted", 32u << 20, "!", 0},
      {"4 KiB inserted", (32u << 20) + 777, test::TestBytes(4096, 99), 0},
      {"1 MiB of text inserted", 20u << 20, TextData(1u << 20, 5), 0},
      {"one byte overwritten", 40u << 20, "\x5a", 1},
      {"64 KiB overwritten", (16u << 20) + 3, std::string(65536, 'q'), 65536},
      {"100 bytes removed", 48u << 20, "", 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited = original;
    edited.replace(c.offset, c.removed, c.inserted);
    const auto after = ChunkNames(edited);
    const std::size_t shared = Shared(before, after);
    // At most the chunk holding the edit, its neighbour on either side, and
    // the new chunks of the inserted bytes are new.
    const std::size_t allowed = 3 + c.inserted.size() / kDefaultChunkLimits.min;
    EXPECT_GE(shared + allowed, after.size()) << shared << " of " << after.size() << " chunks kept";
  }
}

// The average the content form promises: about 1 MiB, on random bytes and
// on text. The figures are printed for the studio's notes.
TEST(ChunkerTest, ChunksAreAboutOneMebibyteOnAverage) {
  struct Kind {
    const char* name;
    std::string data;
  };
  const Kind kinds[] = {
      {"random", test::TestBytes(96u << 20, 21)},
      {"text", TextData(96u << 20, 22)},
      {"mixed", MixedData(96u << 20, 23)},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    const auto lengths = Cuts(k.data);
    const double average = Average(lengths);
    std::printf("[ chunks   ] %-6s %zu chunks, average %.0f KiB\n", k.name, lengths.size(), average / 1024);
    // Within 15%: a cut rule whose lengths drift further (the switch to
    // the easy mask at the average itself gives 1.17 MiB on random bytes)
    // is tuned, not accepted.
    EXPECT_GT(average, 0.85 * (1u << 20));
    EXPECT_LT(average, 1.15 * (1u << 20));
  }
}

}  // namespace
}  // namespace kilnar
