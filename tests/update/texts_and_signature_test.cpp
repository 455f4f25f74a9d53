/*
 * Checks the update module's pure helpers against fixed expected values: the size and speed parts
 * of status lines, the per-version status texts, the MD5 and SHA-256 hex digests, signing and
 * verifying an update statement, Base64, and the rule for a server's MD5 file. Each test calls the
 * helpers directly, with no server or files, except one nonexistent path that must give no digest.
 */
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "crypto/digest.h"
#include "crypto/signature.h"
#include "update/server_files.h"
#include "update/status_texts.h"

namespace kilnar {
namespace {

TEST(StatusTexts, SizeText) {
  // 10485760 is exactly 10 * 1048576, the smallest size shown in Mb; one byte less falls to Kb,
  // where 10485759 / 1024 truncates to 10239.
  EXPECT_EQ(texts::SizeText(10485760), ", 10 Mb");
  EXPECT_EQ(texts::SizeText(10485759), ", 10239 Kb");
  EXPECT_EQ(texts::SizeText(356LL * 1048576 + 5), ", 356 Mb");
  EXPECT_EQ(texts::SizeText(0), ", 0 Kb");
  // Zero and negative sizes both print as 0 Kb rather than failing.
  EXPECT_EQ(texts::SizeText(-1), ", 0 Kb");
}

TEST(StatusTexts, SpeedText) {
  // 1 MB/s for 10 s, then R = (S - D) / V + 0.5.
  long long r = 0;
  // 10000000 bytes in 10000 gives 1.00Mb/s; the remaining 60000000 bytes then give 60, which is
  // still shown in seconds and also written to r.
  EXPECT_EQ(texts::SpeedText(10000000, 10000, 10000000 + 60000000, 10000000, &r), ", 60 s (1.00Mb/s)");
  EXPECT_EQ(r, 60);
  // At 61 the text switches to minutes, ending with a trailing space.
  EXPECT_EQ(texts::SpeedText(10000000, 10000, 10000000 + 61000000, 10000000, &r), ", 1 m (1.00Mb/s) ");
  EXPECT_EQ(texts::SpeedText(10000000, 10000, 10000000 + 59000000, 10000000, &r), ", 59 s (1.00Mb/s)");
  // 1370000 bytes in 1000 is 1.37Mb/s; 240 seconds remain, shown as 4 m.
  EXPECT_EQ(texts::SpeedText(1370000, 1000, 1370000LL * 240 + 1, 1, &r), ", 4 m (1.37Mb/s) ");
}

TEST(StatusTexts, ChainTexts) {
  EXPECT_EQ(texts::Downloading("0.1.0005"), "Загружается обновление (0.1.0005)");
  EXPECT_EQ(texts::VerifyingDigest("0.1.0005"), "Проверка версии v.0.1.0005");
  EXPECT_EQ(texts::DigestMismatch("0.1.0005"), "Ошибка скачивания v.0.1.0005");
  EXPECT_EQ(texts::Unpacking("0.1.0005"), "Обновление версии (0.1.0005)");
  EXPECT_EQ(texts::UpToDate("0.1.0005"), "Игра обновлена до последней версии (0.1.0005)");
}

TEST(Digest, KnownValues) {
  EXPECT_EQ(TextMd5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(TextMd5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // An unreadable file yields nullopt rather than a digest.
  EXPECT_EQ(FileMd5Hex("/nonexistent/file"), std::nullopt);
}

TEST(Signature, RoundTripAndTampering) {
  const auto keys = GenerateKeyPair();
  ASSERT_TRUE(keys);
  EXPECT_TRUE(IsPublicKey(keys->publicBase64));
  EXPECT_EQ(PublicKeyOf(keys->privatePem), keys->publicBase64);
  const std::string statement = SignatureStatement("Thaldris_0.1.0051", "0.1.0051", Sha256Hex("patch"));
  const auto signature = SignStatement(keys->privatePem, statement);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(VerifySignature(keys->publicBase64, statement, *signature));
  // A signature with a trailing line end, as read from a file, still verifies.
  EXPECT_TRUE(VerifySignature(keys->publicBase64, statement, *signature + "\n"));  // a line end is fine

  const auto other = GenerateKeyPair();
  EXPECT_FALSE(VerifySignature(other->publicBase64, statement, *signature));
  // Changing any single field of the statement (name or digest) breaks the signature.
  EXPECT_FALSE(VerifySignature(keys->publicBase64, SignatureStatement("Thaldris_0.1.0052", "0.1.0051", Sha256Hex("patch")), *signature));
  EXPECT_FALSE(VerifySignature(keys->publicBase64, SignatureStatement("Thaldris_0.1.0051", "0.1.0051", Sha256Hex("other")), *signature));
  EXPECT_FALSE(VerifySignature(keys->publicBase64, statement, ""));
  EXPECT_FALSE(VerifySignature(keys->publicBase64, statement, "not base64!"));
  EXPECT_FALSE(VerifySignature("", statement, *signature));
  std::string flipped = *signature;
  // Index 10 is always changed, since 'A' becomes 'B' and anything else becomes 'A'.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(VerifySignature(keys->publicBase64, statement, flipped));
}

TEST(Signature, Base64) {
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Decode("YWI="), "ab");
  EXPECT_EQ(Base64Decode("YWJj"), "abc");
  EXPECT_EQ(Base64Decode("YQ=="), "a");
  // Input whose length is not a multiple of four is refused.
  EXPECT_EQ(Base64Decode("YW"), std::nullopt);
  // Valid Base64 that is not a key's encoding is not a public key.
  EXPECT_FALSE(IsPublicKey("YWJj"));
}

TEST(ServerFiles, Md5FileRule) {
  const std::string digest = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::string text;
    Md5FileVerdict verdict;
  };
  // Matching needs at least 32 bytes and at most 60; only the leading digest is compared, in lower
  // case.
  const Case cases[] = {
      {"exactly the digest", digest, Md5FileVerdict::Matches},
      {"digest, two spaces and a name (md5sum)", digest + "  Thaldris_0.1.0005\n", Md5FileVerdict::Matches},
      {"60 bytes", digest + std::string(28, ' '), Md5FileVerdict::Matches},
      {"61 bytes: ignored", digest + std::string(29, ' '), Md5FileVerdict::Ignored},
      {"31 bytes: ignored", digest.substr(0, 31), Md5FileVerdict::Ignored},
      {"empty: ignored", "", Md5FileVerdict::Ignored},
      {"upper case never matches", "0123456789ABCDEF0123456789ABCDEF", Md5FileVerdict::Differs},
      {"another digest", "f123456789abcdef0123456789abcdef", Md5FileVerdict::Differs},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckMd5File(c.text, digest), c.verdict) << c.name;
  // An empty expected digest, which is what an unread archive produces, is judged Differs rather
  // than Ignored.
  EXPECT_EQ(CheckMd5File(digest, ""), Md5FileVerdict::Differs) << "an archive that could not be read";
  EXPECT_EQ(PatchServerName("0.1.0005"), "Thaldris_0.1.0005");
  EXPECT_EQ(LauncherServerName("1.0.0.2"), "Kilnar_1.0.0.2.7z");
}

}  // namespace
}  // namespace kilnar
