// Per-file deltas: a delta rebuilds its file byte for byte from the old one,
// a delta that is not one whole frame of the promised length is refused
// without a fault, and the delta list's form is read as strictly as the
// manifest's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "content/delta.h"
#include "crypto/digest.h"
#include "platform/unique_fd.h"
#include "support/temp_dir.h"

namespace kilnar {
namespace {

using test::TempDir;

// Fixed 64-character lowercase hex strings, used by the delta list tests as the FROM, TO and
// SHA-256 fields. They have a digest's shape only and are no digest of anything shown.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');

// `n` bytes, half text-like runs that compress, half random: a data file's
// mix.
std::string Generated(std::size_t n, std::uint32_t seed) {
  // The fixed seed gives the same bytes on every run. Each round picks at random between a run of
  // up to 64 words and a run of up to 512 random bytes, and both kinds of run stop early once `n`
  // is reached.
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(n);
  static const char* const kWords[] = {"sword ", "shield ", "tower ", "river ", "ember ", "Thaldris "};
  while (out.size() < n) {
    if (rng() % 2 == 0) {
      for (int i = 0; i < 64 && out.size() < n; ++i) out += kWords[rng() % 6];
    } else {
      for (int i = 0; i < 512 && out.size() < n; ++i) out += static_cast<char>(rng());
    }
  }
  // A word can carry the string past `n`, so it is cut back to exactly `n` bytes.
  out.resize(n);
  return out;
}

std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Reads the file as raw bytes. A missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The `Fd` values hold the descriptors that `MakeDelta` and `ApplyDelta` are given. `CreateOut`
// truncates, so every apply writes into an empty file.
Fd OpenRead(const std::filesystem::path& p) { return Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC)); }
Fd CreateOut(const std::filesystem::path& p) {
  return Fd(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// The fixture turns strings into real files in its temp dir, so both delta calls get descriptors
// and sizes, never in-memory buffers.
class DeltaTest : public ::testing::Test {
 protected:
  // The delta from `oldBytes` to `newBytes`, as a file.
  std::string Make(const std::string& oldBytes, const std::string& newBytes, int level = 3) {
    // Each call rewrites the same two names, so only the latest pair exists at any time.
    const auto o = m_dir.Write("old", oldBytes);
    const auto n = m_dir.Write("new", newBytes);
    Fd of = OpenRead(o), nf = OpenRead(n);
    auto delta = MakeDelta(of.fd, static_cast<long long>(oldBytes.size()), nf.fd,
                           static_cast<long long>(newBytes.size()), level);
    // EXPECT rather than ASSERT, because the helper returns a value. A failure returns an empty
    // string, which callers then assert against.
    EXPECT_TRUE(delta) << delta.error().message;
    return delta ? *delta : std::string();
  }

  // Applies `delta` to `oldBytes`, promising `outSize`; the output's bytes
  // on success.
  Result<std::string> Apply(const std::string& oldBytes, const std::string& delta, long long outSize) {
    // These names differ from `Make`'s, so a delta built from "old" and "new" never overwrites the
    // files it is applied to.
    const auto o = m_dir.Write("apply-old", oldBytes);
    const auto d = m_dir.Write("apply-delta", delta);
    const auto out = m_dir / "apply-out";
    Fd of = OpenRead(o), df = OpenRead(d), outf = CreateOut(out);
    auto applied = ApplyDelta(of.fd, static_cast<long long>(oldBytes.size()), df.fd,
                              static_cast<long long>(delta.size()), outf.fd, outSize);
    if (!applied) {
      // Nothing that looks like the file stays behind.
      EXPECT_EQ(std::filesystem::file_size(out), 0u);
      return tl::unexpected(applied.error());
    }
    // On success the result is the output file's bytes as read back from disk, not anything the
    // call returned.
    return ReadAll(out);
  }

  TempDir m_dir;
};

// One row of the rebuild test: a trace label plus the old and new contents.
struct Change {
  const char* name;
  std::string oldBytes;
  std::string newBytes;
};

// Writes `places` runs of `each` random bytes at random offsets, and the size is unchanged. The
// runs may overlap, and `s` must be longer than `each`.
std::string Overwritten(std::string s, std::uint32_t seed, int places, std::size_t each) {
  std::mt19937 rng(seed);
  for (int i = 0; i < places; ++i) {
    // The offset is below `size - each`, so each run ends inside the string.
    const std::size_t at = rng() % (s.size() - each);
    for (std::size_t j = 0; j < each; ++j) s[at + j] = static_cast<char>(rng());
  }
  return s;
}

TEST_F(DeltaTest, RebuildsTheNewFileByteForByte) {
  // `3 << 20` makes a 3 MiB base. The cases below include both an empty old file and an empty new
  // file.
  const std::string base = Generated(3 << 20, 1);
  const Change cases[] = {
      {"scattered overwrite", base, Overwritten(base, 2, 8, 4000)},
      {"insertion", base, base.substr(0, base.size() / 2) + Generated(300000, 3) + base.substr(base.size() / 2)},
      {"truncation", base, base.substr(0, base.size() / 3)},
      {"old empty", "", base},
      {"new empty", base, ""},
      {"unrelated", base, Generated(1 << 20, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string delta = Make(c.oldBytes, c.newBytes);
    // Even the empty-new case must give a non-empty delta, since a frame always carries its
    // header.
    ASSERT_FALSE(delta.empty());
    const auto out = Apply(c.oldBytes, delta, static_cast<long long>(c.newBytes.size()));
    ASSERT_TRUE(out) << out.error().message;
    // Compares with `==` inside EXPECT_TRUE, so a mismatch does not print megabytes of data.
    EXPECT_TRUE(*out == c.newBytes);
  }
}

TEST_F(DeltaTest, ASmallChangeToALargeFileCostsAboutItsOwnSize) {
  // 1% of 64 MiB overwritten with random bytes in 8 places: ~671 KB that no
  // coder can shrink. Chunks of 1 MiB would send 8 MiB.
  const std::string base = Generated(64 << 20, 5);
  // 64 MiB / 100 = 671088 bytes, split over 8 places of 83886 bytes each.
  const std::size_t changed = base.size() / 100;
  const std::string next = Overwritten(base, 6, 8, changed / 8);
  const std::string delta = Make(base, next);
  // The bound is 1.5 × 671088 ≈ 1006632 bytes, far below the 8 MiB that resending whole 1 MiB
  // chunks would cost.
  EXPECT_LT(delta.size(), changed * 3 / 2) << "a delta of " << delta.size() << " bytes";
  const auto out = Apply(base, delta, static_cast<long long>(next.size()));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_TRUE(*out == next);
}

// A raw zstd frame whose header asks for a window of 2^41 bytes: well formed
// otherwise, and a one-call decoder would decode it.
std::string HugeWindowFrame(const std::string& content) {
  std::string f = "\x28\xb5\x2f\xfd";
  f += static_cast<char>(0x80);        // 4-byte content size, not single segment, no checksum
  f += static_cast<char>(31 << 3);     // window log 10 + 31
  // The content size goes out little-endian in 4 bytes. A 16-byte content gives 0x10, 0, 0, 0.
  for (int i = 0; i < 4; ++i) f += static_cast<char>((content.size() >> (8 * i)) & 0xff);
  // The block header keeps the last-block flag in bit 0 and the size from bit 3 up. For 16 bytes:
  // 16 << 3 | 1 = 129, written as 0x81, 0x00, 0x00.
  const std::uint32_t block = (static_cast<std::uint32_t>(content.size()) << 3) | 1;  // raw, last
  for (int i = 0; i < 3; ++i) f += static_cast<char>((block >> (8 * i)) & 0xff);
  // The block is raw, so the content follows unchanged.
  return f + content;
}

TEST_F(DeltaTest, RefusesADeltaThatIsNotOneWholeFrameOfThePromisedLength) {
  // A 1 MiB old file, and a new one with four 1000-byte runs changed.
  const std::string oldBytes = Generated(1 << 20, 7);
  const std::string newBytes = Overwritten(oldBytes, 8, 4, 1000);
  const std::string delta = Make(oldBytes, newBytes);
  const long long size = static_cast<long long>(newBytes.size());
  struct Bad {
    const char* name;
    std::string delta;
    long long outSize;
  };
  // Every row must be refused with NotInForm. `Apply` also checks that the output file is left
  // empty. The size rows keep a good delta but promise one byte less or more than it makes, and
  // the huge-window frame is otherwise valid.
  const Bad cases[] = {
      {"truncated", delta.substr(0, delta.size() - 5), size},
      {"cut to its header", delta.substr(0, 6), size},
      {"two frames", delta + delta, size},
      {"trailing bytes", delta + "x", size},
      {"content size larger than promised", delta, size - 1},
      {"content size smaller than promised", delta, size + 1},
      {"huge window", HugeWindowFrame(std::string(16, 'q')), 16},
      {"not zstd", std::string(100, 'z'), size},
      {"skippable frame", std::string("\x50\x2a\x4d\x18\x04\x00\x00\x00" "abcd", 12), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's `Apply` expects a zero-length output file on every refusal.
    const auto out = Apply(oldBytes, c.delta, c.outSize);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code, ErrorCode::NotInForm) << out.error().message;
  }
}

TEST_F(DeltaTest, ADeltaAppliedToAnotherOldFileNeverGivesTheNewFile) {
  const std::string oldBytes = Generated(1 << 20, 9);
  const std::string newBytes = Overwritten(oldBytes, 10, 4, 1000);
  const std::string delta = Make(oldBytes, newBytes);
  // A second old file that differs from the first in two 100-byte runs.
  const std::string otherOld = Overwritten(oldBytes, 11, 2, 100);
  // The result may be an error or some bytes. Neither outcome alone fails the test.
  const auto out = Apply(otherOld, delta, static_cast<long long>(newBytes.size()));
  // Either the frame's checksum refuses it, or it makes other bytes, which
  // the caller's check against TO refuses.
  if (out) {
    // Compares SHA-256 values, the same check that the caller makes against TO.
    EXPECT_NE(Sha256Hex(*out), Sha256Hex(newBytes));
  }
}

TEST_F(DeltaTest, WritesOnlyIntoAnEmptyOutputOfFilesOfTheirGivenSizes) {
  const std::string oldBytes = Generated(100000, 12);
  const std::string newBytes = Overwritten(oldBytes, 13, 2, 100);
  const std::string delta = Make(oldBytes, newBytes);
  const auto o = m_dir.Write("o", oldBytes);
  const auto d = m_dir.Write("d", delta);
  // The output already holds bytes, and `ApplyDelta` must refuse it as Invalid.
  const auto out = m_dir.Write("out", "already here");
  // Opened without O_TRUNC, so the existing content stays for the check below.
  Fd of = OpenRead(o), df = OpenRead(d), outf(::open(out.c_str(), O_RDWR | O_CLOEXEC));
  const long long n = static_cast<long long>(newBytes.size());
  EXPECT_EQ(ApplyDelta(of.fd, (long long)oldBytes.size(), df.fd, (long long)delta.size(), outf.fd, n).error().code,
            ErrorCode::Invalid);
  // The refusal wrote nothing into the non-empty output.
  EXPECT_EQ(ReadAll(out), "already here");
  // An old file shorter than its given size is never mapped past its end.
  Fd outf2 = CreateOut(m_dir / "out2");
  // The old file's size is overstated by 4096 bytes. The call must fail as Invalid instead of
  // reading past the end of the file.
  EXPECT_EQ(ApplyDelta(of.fd, (long long)oldBytes.size() + 4096, df.fd, (long long)delta.size(), outf2.fd, n)
                .error()
                .code,
            ErrorCode::Invalid);
  // A declared old size one past `kMaxDeltaFileSize` is refused whatever the descriptors hold.
  EXPECT_FALSE(MakeDelta(of.fd, kMaxDeltaFileSize + 1, df.fd, 1, 3));
}

// The delta list.

std::string SampleList() {
  // Three records of FROM TO SIZE SHA-256. The size 1073741824 (2^30) is accepted here, and
  // 1073741825 is refused in the malformed-record test, so 2^30 is the largest size that passes.
  return "kilnar-deltas 1\n"
         "version 1.0.4\n"
         "delta " + kA + " " + kB + " 1234 " + kC + "\n"
         "delta " + kB + " " + kC + " 1 " + kA + "\n"
         "delta " + kA + " " + kC + " 1073741824 " + kB + "\n";
}

TEST(DeltaListTest, ReadsAndWritesTheSameText) {
  const auto list = ParseDeltaList(SampleList());
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->version, "1.0.4");
  ASSERT_EQ(list->deltas.size(), 3u);
  EXPECT_EQ(list->deltas[0].size, 1234);
  // (kA, kC) is the third record, whose SHA-256 is kB.
  const Delta* d = list->Find(kA, kC);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->sha256, kB);
  // `Find` goes by the ordered pair: (kC, kA) is absent even though (kA, kC) is present.
  EXPECT_EQ(list->Find(kC, kA), nullptr);
  // Formatting gives back the input text exactly, record order included.
  EXPECT_EQ(FormatDeltaList(*list), SampleList());
  // A header and a version with no records form a valid list with no deltas.
  const auto empty = ParseDeltaList("kilnar-deltas 1\nversion 2\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->deltas.empty());
}

TEST(DeltaListTest, NamesItsFilesBesideTheManifest) {
  // The list's name comes from the version, and a delta's name from FROM and TO, with the folder
  // taken from FROM's first two characters: "aa" for kA.
  EXPECT_EQ(DeltaListServerName("1.0.4"), "Thaldris_1.0.4.deltas");
  EXPECT_EQ(DeltaServerName(kA, kB), "deltas/aa/" + kA + "-" + kB);
}

TEST(DeltaListTest, RefusesEveryMalformedRecord) {
  const std::string head = "kilnar-deltas 1\nversion 1\n";
  const std::string good = "delta " + kA + " " + kB + " 10 " + kC + "\n";
  std::string upper = kA;
  // Only one character is upper-case, so case alone separates it from a valid digest.
  upper[3] = 'A';
  struct Bad {
    const char* name;
    std::string text;
  };
  // Every row must fail with NotInForm. "pair twice" repeats FROM and TO with a different size and
  // SHA-256, so a repeated pair is refused even when its other fields differ. "size overflows" is
  // past any 64-bit count.
  const Bad cases[] = {
      {"empty", ""},
      {"no header", "version 1\n" + good},
      {"another form's header", "kilnar-manifest 1\nversion 1\n"},
      {"a later form", "kilnar-deltas 2\nversion 1\n"},
      {"no version", "kilnar-deltas 1\n"},
      {"version not first", "kilnar-deltas 1\n" + good + "version 1\n"},
      {"version twice", head + "version 2\n"},
      {"version with a slash", "kilnar-deltas 1\nversion a/b\n"},
      {"no last line end", head + good.substr(0, good.size() - 1)},
      {"unknown record", head + "chunk " + kA + " 1 1\n"},
      {"blank line", head + "\n"},
      {"short FROM", head + "delta " + kA.substr(1) + " " + kB + " 10 " + kC + "\n"},
      {"upper-case FROM", head + "delta " + upper + " " + kB + " 10 " + kC + "\n"},
      {"upper-case TO", head + "delta " + kB + " " + upper + " 10 " + kC + "\n"},
      {"upper-case SHA-256", head + "delta " + kB + " " + kC + " 10 " + upper + "\n"},
      {"FROM is TO", head + "delta " + kA + " " + kA + " 10 " + kC + "\n"},
      {"size zero", head + "delta " + kA + " " + kB + " 0 " + kC + "\n"},
      {"size negative", head + "delta " + kA + " " + kB + " -1 " + kC + "\n"},
      {"size with a leading zero", head + "delta " + kA + " " + kB + " 010 " + kC + "\n"},
      {"size over the cap", head + "delta " + kA + " " + kB + " 1073741825 " + kC + "\n"},
      {"size overflows", head + "delta " + kA + " " + kB + " 99999999999999999999 " + kC + "\n"},
      {"no SHA-256", head + "delta " + kA + " " + kB + " 10\n"},
      {"a field too many", head + "delta " + kA + " " + kB + " 10 " + kC + " x\n"},
      {"two spaces", head + "delta " + kA + "  " + kB + " 10 " + kC + "\n"},
      {"pair twice", head + good + "delta " + kA + " " + kB + " 11 " + kA + "\n"},
      {"carriage return", head + "delta " + kA + " " + kB + " 10 " + kC + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = ParseDeltaList(c.text);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().code, ErrorCode::NotInForm);
  }
}

TEST(DeltaListTest, RefusesAListOverTheCap) {
  std::string text = "kilnar-deltas 1\nversion 1\n";
  // Distinct pairs, each well formed, past the cap.
  const std::string tail = " " + kB + " 10 " + kC + "\n";
  // Adds records until the text is larger than `kMaxDeltaListSize`. Each record is valid on its
  // own, so only the size cap can refuse the list.
  for (unsigned i = 0; text.size() <= kMaxDeltaListSize; ++i) {
    char from[65];
    // `%064x` of a counter gives 64 lowercase hex digits, a distinct FROM on each round, none of
    // them equal to TO.
    std::snprintf(from, sizeof from, "%064x", i + 1);
    text += "delta " + std::string(from) + tail;
  }
  const auto list = ParseDeltaList(text);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code, ErrorCode::NotInForm);
}

}  // namespace
}  // namespace kilnar
