#include "update/snapshot.h"

#include <gtest/gtest.h>

#include "crypto/digest.h"
#include "crypto/signature.h"

namespace kilnar {
namespace {

const std::string kA = Sha256Hex("a");
const std::string kB = Sha256Hex("b");

Snapshot Sample() {
  Snapshot s;
  s.serial = 7;
  s.expires = 2000;
  s.mirrors = {"https://cdn.example/ThaldrisLoader/Beta/"};
  s.files.push_back({"Thaldris.ver", 9, kA, {}, 0});
  // Three pieces: 2 MiB and one byte.
  s.files.push_back({"Thaldris_0.1 0053", 2 * kSnapshotPieceSize + 1, kB, {kA, kB, kA}, 0, 5 * kSnapshotPieceSize});
  return s;
}

// A record a later publisher adds is signed with the rest and passed over,
// between files too, so that adding one never locks this launcher out.
TEST(SnapshotFormat, PassesOverRecordsOfLaterPublishers) {
  const auto text = SerialiseSnapshot(Sample());
  ASSERT_TRUE(text);
  std::string later = *text;
  later.insert(later.find("file "), "delta-from Thaldris_0.1.0052\n");
  later += "chunk-size 4194304\n";
  const SnapshotParse parsed = ParseSnapshot(later);
  ASSERT_TRUE(parsed.snapshot) << parsed.error;
  EXPECT_EQ(SerialiseSnapshot(*parsed.snapshot), text);
}

TEST(SnapshotFormat, WritesAndReadsBack) {
  const auto text = SerialiseSnapshot(Sample());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 27), "kilnar-snapshot 1\nserial 7\n");
  const SnapshotParse parsed = ParseSnapshot(*text);
  ASSERT_TRUE(parsed.snapshot) << parsed.error;
  const Snapshot& s = *parsed.snapshot;
  EXPECT_EQ(s.serial, 7u);
  EXPECT_EQ(s.expires, 2000);
  EXPECT_EQ(s.mirrors, Sample().mirrors);
  ASSERT_EQ(s.files.size(), 2u);
  const SnapshotFile* archive = s.Find("Thaldris_0.1 0053");  // a space in a name survives
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(archive->size, 2 * kSnapshotPieceSize + 1);
  EXPECT_EQ(archive->pieces.size(), 3u);
  EXPECT_EQ(archive->line, 6);
  EXPECT_EQ(archive->unpacked, 5 * kSnapshotPieceSize);
  EXPECT_EQ(s.Find("Thaldris.ver")->unpacked, -1);  // not said: no record
  EXPECT_NE(text->find("file Thaldris_0.1 0053 " + std::to_string(2 * kSnapshotPieceSize + 1) + " " + kB +
                       "\nunpacked 5242880\npiece "),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->find("unpacked"), text->rfind("unpacked"));  // one record, for the file that has one
  EXPECT_EQ(s.Find("Kilnar.ver"), nullptr);
  EXPECT_EQ(SerialiseSnapshot(s), text);
}

TEST(SnapshotFormat, RefusesWhatCannotBeWritten) {
  const auto with = [](auto change) {
    Snapshot s = Sample();
    change(s);
    return SerialiseSnapshot(s).has_value();
  };
  EXPECT_FALSE(with([](Snapshot& s) { s.files[0].name = "a\nfile x 1 " + kA; }));
  for (const char* name : {"/etc/shadow", "../x", "a/b", "a\\b", ".", "..", ""})
    EXPECT_FALSE(with([&](Snapshot& s) { s.files[0].name = name; })) << name;
  EXPECT_FALSE(with([](Snapshot& s) { s.files[0].sha256 = "ABC"; }));
  EXPECT_FALSE(with([](Snapshot& s) { s.files[1].pieces.pop_back(); }));
  EXPECT_FALSE(with([](Snapshot& s) { s.mirrors = {"https://cdn.example/no-slash"}; }));
  EXPECT_FALSE(with([](Snapshot& s) { s.successorKey = "not a key"; }));
  EXPECT_FALSE(with([](Snapshot& s) { s.files[1].unpacked = -2; }));
  EXPECT_TRUE(with([](Snapshot& s) { s.files[1].unpacked = 0; }));
}

// Each malformed text names its line (0: the whole text).
TEST(SnapshotFormat, MalformedTexts) {
  const std::string head = "kilnar-snapshot 1\nserial 3\n";
  const std::string file = "file Thaldris.ver 9 " + kA + "\n";
  struct Case {
    const char* name;
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"no final line end", head + "file Thaldris.ver 9 " + kA, 0},
      {"another format", "kilnar-snapshot 2\nserial 3\n", 1},
      {"no serial", "kilnar-snapshot 1\n" + file, 0},
      {"two serials", head + "serial 4\n", 3},
      {"a signed serial", "kilnar-snapshot 1\nserial +3\n", 2},
      {"a serial past 64 bits", "kilnar-snapshot 1\nserial 18446744073709551616\n", 2},
      {"a leading zero", "kilnar-snapshot 1\nserial 03\n", 2},
      {"a negative expiry", head + "expires -5\n", 3},
      {"two expiries", head + "expires 5\nexpires 6\n", 4},
      {"a successor that is no key", head + "successor-key abc\n", 3},
      {"a mirror without its slash", head + "mirror http://x.example\n", 3},
      {"an ftp mirror", head + "mirror ftp://x.example/\n", 3},
      {"a record that is no keyword", head + "Comment hello\n", 3},
      {"a record of punctuation", head + "#comment\n", 3},
      {"a Windows line end", head + "file Thaldris.ver 9 " + kA + "\r\n", 3},
      {"upper-case digest", head + "file Thaldris.ver 9 " + Sha256Hex("a").replace(0, 1, "A") + "\n", 3},
      {"a size that is no number", head + "file Thaldris.ver nine " + kA + "\n", 3},
      {"a file without a name", head + "file  9 " + kA + "\n", 3},
      {"a file listed twice", head + file + file, 4},
      {"a piece before any file", head + "piece " + kA + "\n", 3},
      {"more pieces than the size holds", head + file + "piece " + kA + "\npiece " + kA + "\n", 5},
      {"fewer pieces than the size holds",
       head + "file big " + std::to_string(kSnapshotPieceSize + 1) + " " + kA + "\npiece " + kA + "\n" + file, 3},
      {"fewer pieces at the end",
       head + "file big " + std::to_string(kSnapshotPieceSize + 1) + " " + kA + "\npiece " + kA + "\n", 3},
      {"an unpacked size before any file", head + "unpacked 5\n", 3},
      {"an unpacked size twice", head + file + "unpacked 5\nunpacked 5\n", 5},
      {"an unpacked size after the pieces",
       head + "file big 5 " + kA + "\npiece " + kA + "\nunpacked 5\n", 5},
      {"an unpacked size for a file further up", head + file + "mirror http://x.example/\nunpacked 5\n", 5},
      {"an unpacked size that is no number", head + file + "unpacked five\n", 4},
      {"a negative unpacked size", head + file + "unpacked -5\n", 4},
      {"an unpacked size past 63 bits", head + file + "unpacked 9223372036854775808\n", 4},
      {"an unpacked size without its number", head + file + "unpacked\n", 4},
      // A CR is malformed wherever it stands, also in a record this reader
      // would pass over.
      {"a CR inside an unknown record", head + "later-record a\rb\n" + file, 3},
      {"a CR ending an unknown record", head + "later-record ab\r\n" + file, 3},
      {"a NUL inside an unknown record", head + std::string("later-record a\0b\n", 17) + file, 3},
      {"a CR after the header", "kilnar-snapshot 1\r\nserial 3\n", 1},
      // A file name is a plain name in the channel folder.
      {"an absolute name", head + "file /etc/shadow 9 " + kA + "\n", 3},
      {"a name that climbs out", head + "file ../../../etc/hostname 9 " + kA + "\n", 3},
      {"a name in a sub-folder", head + "file Beta/Thaldris.ver 9 " + kA + "\n", 3},
      {"a name with a backslash", head + "file ..\\..\\boot.ini 9 " + kA + "\n", 3},
      {"the folder itself", head + "file . 9 " + kA + "\n", 3},
      {"the folder above", head + "file .. 9 " + kA + "\n", 3},
      {"a name with a tab", head + "file Thaldris\t.ver 9 " + kA + "\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SnapshotParse parsed = ParseSnapshot(c.text);
    EXPECT_FALSE(parsed.snapshot);
    EXPECT_FALSE(parsed.error.empty());
    EXPECT_EQ(parsed.line, c.line) << parsed.error;
  }
}

TEST(SnapshotFormat, PiecesOfOneMebibyte) {
  const std::string bytes(2 * kSnapshotPieceSize + 5, 'x');
  const auto pieces = PieceHashes(bytes);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], Sha256Hex(std::string(kSnapshotPieceSize, 'x')));
  EXPECT_EQ(pieces[2], Sha256Hex("xxxxx"));
  EXPECT_TRUE(PieceHashes("").empty());
}

// The signature covers the domain string and the exact bytes: neither an
// archive statement's signature nor a signature of the bare text passes.
TEST(SnapshotSignature, CoversTheDomainAndTheExactBytes) {
  const auto key = GenerateKeyPair();
  ASSERT_TRUE(key);
  const std::string text = *SerialiseSnapshot(Sample());
  const auto signature = SignSnapshot(key->privatePem, text);
  ASSERT_TRUE(signature);
  EXPECT_TRUE(SnapshotSignatureHolds(key->publicBase64, text, *signature));
  EXPECT_FALSE(SnapshotSignatureHolds(key->publicBase64, text + "\n", *signature));
  EXPECT_FALSE(SnapshotSignatureHolds(key->publicBase64, text, *SignStatement(key->privatePem, text)));
  const std::string statement = SignatureStatement("Thaldris_0.1.0053", "0.1.0053", kA);
  EXPECT_FALSE(VerifySignature(key->publicBase64, statement, *SignSnapshot(key->privatePem, statement)));
}

// The launcher's rule, one row per verdict.
TEST(SnapshotAcceptance, Table) {
  const auto key = *GenerateKeyPair();
  const auto other = *GenerateKeyPair();
  const auto next = *GenerateKeyPair();
  auto make = [](unsigned long long serial, std::optional<long long> expires, const std::string& successor) {
    Snapshot s = Sample();
    s.serial = serial;
    s.expires = expires;
    s.successorKey = successor;
    return *SerialiseSnapshot(s);
  };
  const std::string plain = make(7, 2000, "");
  struct Case {
    const char* name;
    std::string text;
    std::string signer;  // private key
    SnapshotTrust trust;
    long long now;
    SnapshotVerdict verdict;
    std::string trustedAfter;  // when accepted
    std::string served = {};   // what the server sends instead of the signed text, when not empty
  };
  const Case cases[] = {
      {"first use", plain, key.privatePem, {key.publicBase64, 0}, 1000, SnapshotVerdict::Accepted, key.publicBase64},
      {"a higher serial",
       plain,
       key.privatePem,
       {key.publicBase64, 6},
       1000,
       SnapshotVerdict::Accepted,
       key.publicBase64},
      {"the same serial again",
       plain,
       key.privatePem,
       {key.publicBase64, 7},
       1000,
       SnapshotVerdict::Accepted,
       key.publicBase64},
      {"a lower serial", plain, key.privatePem, {key.publicBase64, 8}, 1000, SnapshotVerdict::LowerSerial, ""},
      {"expired this very second", plain, key.privatePem, {key.publicBase64, 0}, 2000, SnapshotVerdict::Expired, ""},
      {"long expired", plain, key.privatePem, {key.publicBase64, 0}, 99999, SnapshotVerdict::Expired, ""},
      {"no expiry",
       make(7, std::nullopt, ""),
       key.privatePem,
       {key.publicBase64, 0},
       99999,
       SnapshotVerdict::Accepted,
       key.publicBase64},
      {"another key", plain, other.privatePem, {key.publicBase64, 0}, 1000, SnapshotVerdict::BadSignature, ""},
      {"tampered: the serial raised",
       plain,
       key.privatePem,
       {key.publicBase64, 0},
       1000,
       SnapshotVerdict::BadSignature,
       "",
       make(70, 2000, "")},
      {"tampered: the expiry dropped",
       make(7, 2000, ""),
       key.privatePem,
       {key.publicBase64, 0},
       99999,
       SnapshotVerdict::BadSignature,
       "",
       make(7, std::nullopt, "")},
      {"signed but malformed",
       "kilnar-snapshot 1\n",
       key.privatePem,
       {key.publicBase64, 0},
       1000,
       SnapshotVerdict::Malformed,
       ""},
      {"names a successor",
       make(8, std::nullopt, next.publicBase64),
       key.privatePem,
       {key.publicBase64, 7},
       1000,
       SnapshotVerdict::Accepted,
       next.publicBase64},
      {"signed by the successor once trusted",
       plain,
       next.privatePem,
       {next.publicBase64, 7},
       1000,
       SnapshotVerdict::Accepted,
       next.publicBase64},
      {"the old key once the successor is trusted",
       make(9, std::nullopt, ""),
       key.privatePem,
       {next.publicBase64, 8},
       1000,
       SnapshotVerdict::BadSignature,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signature = SignSnapshot(c.signer, c.text);
    ASSERT_TRUE(signature);
    const SnapshotAcceptance a = AcceptSnapshot(c.served.empty() ? c.text : c.served, *signature, c.trust, c.now);
    EXPECT_EQ(a.verdict, c.verdict) << a.reason;
    if (c.verdict == SnapshotVerdict::Accepted) {
      ASSERT_TRUE(a.snapshot);
      EXPECT_TRUE(a.reason.empty());
      EXPECT_EQ(a.trust.serial, a.snapshot->serial);
      EXPECT_EQ(a.trust.keys, KeySet(c.trustedAfter));
    } else {
      EXPECT_FALSE(a.snapshot);
      EXPECT_FALSE(a.reason.empty());
    }
  }
}

TEST(SnapshotAcceptance, FileHolds) {
  const SnapshotFile entry{"Kilnar.ver", 7, Sha256Hex("1.0.0.2"), {}, 0};
  EXPECT_TRUE(SnapshotFileHolds(entry, "1.0.0.2"));
  EXPECT_FALSE(SnapshotFileHolds(entry, "1.0.0.1"));
  EXPECT_FALSE(SnapshotFileHolds(entry, "1.0.0.2\n"));
}

// The chain of handovers: followed only from the trusted key, one signed
// step at a time.
TEST(SnapshotKeyChain, Table) {
  const auto a = *GenerateKeyPair();
  const auto b = *GenerateKeyPair();
  const auto c = *GenerateKeyPair();
  const auto evil = *GenerateKeyPair();
  const std::string ab = *HandoverLine(a.privatePem, b.publicBase64);
  const std::string bc = *HandoverLine(b.privatePem, c.publicBase64);
  const std::string ca = *HandoverLine(c.privatePem, a.publicBase64);
  const std::string forged =
      "handover " + a.publicBase64 + " " + evil.publicBase64 + " " +
      *SignStatement(evil.privatePem, std::string(kHandoverDomain) + a.publicBase64 + " " + evil.publicBase64 + "\n") +
      "\n";
  const std::string text = *SerialiseSnapshot(Sample());
  struct Case {
    const char* name;
    std::string chain;
    const KeyPair* trusted;
    const KeyPair* signer;
    std::vector<std::string> reached;
    SnapshotVerdict verdict;
    const KeyPair* trustedAfter;
  };
  const Case cases[] = {
      {"two handovers", ab + bc, &a, &c, {b.publicBase64, c.publicBase64}, SnapshotVerdict::Accepted, &c},
      {"in any order", bc + ab, &a, &c, {b.publicBase64, c.publicBase64}, SnapshotVerdict::Accepted, &c},
      {"signed by the middle key", ab + bc, &a, &b, {b.publicBase64, c.publicBase64}, SnapshotVerdict::Accepted, &b},
      {"from the middle on", ab + bc, &b, &c, {c.publicBase64}, SnapshotVerdict::Accepted, &c},
      {"never back", ab + bc, &c, &a, {}, SnapshotVerdict::BadSignature, nullptr},
      {"a loop", ab + bc + ca, &a, &c, {b.publicBase64, c.publicBase64}, SnapshotVerdict::Accepted, &c},
      {"a handover not signed by the old key", forged, &a, &evil, {}, SnapshotVerdict::BadSignature, nullptr},
      {"a gap", bc, &a, &c, {}, SnapshotVerdict::BadSignature, nullptr},
      {"garbage", "handover x y z\n\nhello\n", &a, &b, {}, SnapshotVerdict::BadSignature, nullptr},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FollowKeyChain(row.chain, row.trusted->publicBase64), row.reached);
    const auto signature = *SignSnapshot(row.signer->privatePem, text);
    const SnapshotAcceptance accepted =
        AcceptSnapshot(text, signature, {row.trusted->publicBase64, 0}, 1000, row.chain);
    EXPECT_EQ(accepted.verdict, row.verdict) << accepted.reason;
    if (row.trustedAfter != nullptr) {
      EXPECT_EQ(accepted.trust.keys, KeySet(row.trustedAfter->publicBase64));
    }
  }
  // The rules after the signature still apply along the chain.
  EXPECT_EQ(AcceptSnapshot(text, *SignSnapshot(b.privatePem, text), {a.publicBase64, 8}, 1000, ab).verdict,
            SnapshotVerdict::LowerSerial);
  const KeyChainParse parsed = ParseKeyChain(ab + forged + "x\n" + bc);
  EXPECT_EQ(parsed.handovers.size(), 2u);
  ASSERT_EQ(parsed.problems.size(), 2u);
  EXPECT_EQ(parsed.problems[0].first, 2);
  EXPECT_EQ(parsed.problems[1].first, 3);
}

}  // namespace
}  // namespace kilnar
