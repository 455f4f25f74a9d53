/*
 * Tests the conversion between UTF-8 and the legacy single-byte code page. It covers ToLegacy and
 * FromLegacy, the fixed-buffer form, switching the code page by name, and UTF-16 length. Each
 * character or broken sequence the code page cannot hold becomes one '?'. The code page in force
 * is kept between calls, so the test that switches it sets windows-1251 back for the tests after
 * it.
 */
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kilnar {
namespace {

TEST(Codepage, ConvertsBothWaysAndMarksWhatItCannotRepresent) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string legacy;
  };
  // Broken UTF-8 also yields '?': a stray continuation byte, a lead byte at the end, or a lead
  // byte followed by ASCII, where the ASCII byte is kept.
  const Case cases[] = {
      {"ascii", "demo-01", "demo-01"},
      {"cyrillic", "Тальдрис", "\xD2\xE0\xEB\xFC\xE4\xF0\xE8\xF1"},
      {"euro is in 1251", "\xE2\x82\xAC", "\x88"},
      {"cjk becomes one ?", "a\xE4\xB8\xAD" "b", "a?b"},
      {"astral becomes one ?", "\xF0\x9F\x98\x80", "?"},
      {"stray continuation byte", "a\x80z", "a?z"},
      {"truncated sequence at the end", "ab\xD0", "ab?"},
      {"lead byte then ascii", "\xD0" "a", "?a"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLegacy(c.utf8), c.legacy) << c.name;
  }
  EXPECT_EQ(FromLegacy("\xD2\xE0\xEB\xFC\xE4\xF0\xE8\xF1"), "Тальдрис");
  // 0x98 is the one byte windows-1251 leaves unassigned.
  EXPECT_EQ(FromLegacy("a\x98" "b"), "a?b");
  // ThroughLegacy goes to legacy and back, so a character the code page lacks comes back as '?'.
  EXPECT_EQ(ThroughLegacy("Жа中"), "Жа?");
}

TEST(Codepage, LongInputGrowsTheOutputBuffer) {
  const std::string many(5000, 'x');
  std::string mixed;
  // Each pair takes 5 UTF-8 bytes but 2 legacy bytes, so 3000 pairs give 6000. The 5000 ASCII
  // bytes pass through unchanged.
  for (int i = 0; i < 3000; ++i) mixed += "Ж中";
  EXPECT_EQ(ToLegacy(many), many);
  EXPECT_EQ(ToLegacy(mixed).size(), 6000u);
}

TEST(Codepage, BufferIsZeroFilledAndNeverOverrun) {
  char buffer[8];
  std::memset(buffer, 'X', sizeof buffer);
  // With size 6, the three letters are followed by zeros up to that size, and the byte at index 6
  // is not written.
  EXPECT_TRUE(ToLegacyBuffer("abc", buffer, 6));
  EXPECT_EQ(std::string(buffer, 6), std::string("abc\0\0\0", 6));
  EXPECT_EQ(buffer[6], 'X');  // past the given size: untouched

  std::memset(buffer, 'X', sizeof buffer);
  // The text is too long for 4 bytes, so the call fails but still leaves three letters and a
  // terminating zero within them.
  EXPECT_FALSE(ToLegacyBuffer("abcdefgh", buffer, 4));
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(buffer[4], 'X');
}

TEST(Codepage, OtherCodepagesAndUnknownNames) {
  // An unknown name is refused and the current code page stays in force.
  EXPECT_FALSE(SetLegacyCodepage("no-such-codepage"));
  EXPECT_EQ(LegacyCodepage(), "windows-1251");
  ASSERT_TRUE(SetLegacyCodepage("windows-1252"));
  EXPECT_EQ(ToLegacy("é Ж"), "\xE9 ?");
  ASSERT_TRUE(SetLegacyCodepage("windows-1251"));
}

// The length counts UTF-16 code units, so a character outside the basic plane counts as two.
TEST(Codepage, Utf16LengthCountsSurrogatePairsAsTwo) {
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length("Жж"), 2u);
  EXPECT_EQ(Utf16Length("\xF0\x9F\x98\x80"), 2u);
}

}  // namespace
}  // namespace kilnar
