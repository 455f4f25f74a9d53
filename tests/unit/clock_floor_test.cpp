// The clock floor and the signing time it comes from, and the byte caps of
// the metadata files: the pure rules, as tables.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <iterator>

#include "crypto/digest.h"
#include "crypto/signature.h"
#include "released_snapshot_reader.h"
#include "update/metadata_caps.h"
#include "update/snapshot.h"

namespace kilnar {
namespace {

// Two distinct digests, used both as whole-file digests and as piece digests.
const std::string kA = Sha256Hex("a");
const std::string kB = Sha256Hex("b");
// Every case places its times a number of seconds or days from this fixed signing time.
constexpr long long kSigned = 1800000000;  // 2027-01-15

// The base snapshot has serial 7, expires one day after its signing, and holds one plain file and
// one archive with piece digests.
Snapshot Sample() {
  Snapshot s;
  s.serial = 7;
  s.expires = kSigned + 86400;
  s.signedAt = kSigned;
  s.files.push_back({"Thaldris.ver", 9, kA, {}, 0});
  // 2 * kSnapshotPieceSize + 1 bytes span three pieces, matching the three piece digests listed.
  s.files.push_back({"Thaldris_0.1.0053", 2 * kSnapshotPieceSize + 1, kB, {kA, kB, kA}, 0});
  return s;
}

// The signing time rides in the one record form every released reader
// takes; the current reader gives it back as the time, never as a file.
TEST(SigningTime, WrittenAndReadBack) {
  // The signing time must appear as a file record, with the time in the size field and
  // kSigningTimeDigest in the digest field.
  const auto text = SerialiseSnapshot(Sample());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nfile Thaldris.signing-time 1800000000 " + std::string(kSigningTimeDigest) + "\n"),
            std::string::npos)
      << *text;
  const SnapshotParse parsed = ParseSnapshot(*text);
  ASSERT_TRUE(parsed.snapshot) << parsed.error;
  EXPECT_EQ(parsed.snapshot->signedAt, kSigned);
  // Parsing turns the record back into signedAt, so Find sees no file by that name and only the
  // two real files remain.
  EXPECT_EQ(parsed.snapshot->Find(kSigningTimeName), nullptr);
  EXPECT_EQ(parsed.snapshot->files.size(), 2u);
  // Serialising the parsed snapshot again must give the same text, so the record round-trips byte
  // for byte.
  EXPECT_EQ(SerialiseSnapshot(*parsed.snapshot), text);
  // Without a signing time, no record by that name is written at all.
  Snapshot unsigned_ = Sample();
  unsigned_.signedAt.reset();
  EXPECT_EQ(SerialiseSnapshot(unsigned_)->find(kSigningTimeName), std::string::npos);
}

// A launcher of an earlier release refuses any record it does not know. It
// reads the signing time as a file that no list names, which it never
// fetches; every real file reads as before.
TEST(SigningTime, ReleasedReaderAcceptsIt) {
  const auto text = SerialiseSnapshot(Sample());
  ASSERT_TRUE(text);
  const SnapshotParse released = released::ParseSnapshotAsReleased(*text);
  ASSERT_TRUE(released.snapshot) << released.error << " (line " << released.line << ")";
  EXPECT_EQ(released.snapshot->serial, 7u);
  EXPECT_EQ(released.snapshot->expires, kSigned + 86400);
  ASSERT_NE(released.snapshot->Find("Thaldris_0.1.0053"), nullptr);
  EXPECT_EQ(released.snapshot->Find("Thaldris_0.1.0053")->pieces.size(), 3u);
  // The released reader keeps the record as a file entry whose size is the signing time.
  ASSERT_NE(released.snapshot->Find(kSigningTimeName), nullptr);
  EXPECT_EQ(released.snapshot->Find(kSigningTimeName)->size, kSigned);
  // A plain new record, by contrast, locks that reader out: why the time is
  // not written as one.
  EXPECT_FALSE(released::ParseSnapshotAsReleased(*text + "signed 1800000000\n").snapshot);
}

TEST(SigningTime, MalformedRecords) {
  // The base text already holds one signing-time record, so appending `record` makes a second one.
  const std::string base = *SerialiseSnapshot(Sample());
  const std::string record = "file Thaldris.signing-time 1800000000 " + std::string(kSigningTimeDigest) + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Each row must fail with exactly the error text given, so rewording a message breaks its row.
  const Case cases[] = {
      {"a second signing time", base + record, "a second signing time"},
      {"a digest that is not zeros",
       "kilnar-snapshot 1\nserial 1\nfile Thaldris.signing-time 5 " + kA + "\n",
       "the signing time's digest field must be 64 zeros"},
      {"a piece after it",
       "kilnar-snapshot 1\nserial 1\nfile a 5 " + kA + "\n" + record + "piece " + kA + "\n",
       "a piece after the signing time"},
      {"a time that is no number",
       "kilnar-snapshot 1\nserial 1\nfile Thaldris.signing-time -5 " + std::string(kSigningTimeDigest) + "\n",
       "the size of Thaldris.signing-time is no number"},
  };
  for (const auto& c : cases) {
    const SnapshotParse parsed = ParseSnapshot(c.text);
    EXPECT_FALSE(parsed.snapshot) << c.name;
    EXPECT_EQ(parsed.error, c.error) << c.name;
  }
  // Serialising refuses a real file under the reserved name, so the name can only ever stand for
  // the signing time.
  Snapshot named = Sample();
  named.files.push_back({std::string(kSigningTimeName), 1, kA, {}, 0});
  EXPECT_FALSE(SerialiseSnapshot(named)) << "a real file by that name cannot be written";
}

// The rows give the rules of RaisedFloor. The floor never falls, and a signing time can only raise
// it. A signing time further ahead than kSigningTimeLeadSeconds is held to the lead past the
// clock, or past the floor when the clock is behind it. For example, floor kSigned with signing
// time kSigned - 5 and clock 1000 stays at kSigned. The last row checks that adding the lead near
// LLONG_MAX yields LLONG_MAX.
TEST(ClockFloor, RaisedFloorTable) {
  struct Case {
    const char* name;
    long long floor;
    std::optional<long long> signedAt;
    long long clock;
    long long expected;
  };
  const Case cases[] = {
      {"first signing time", 0, kSigned, kSigned + 60, kSigned},
      {"a later one raises it", kSigned, kSigned + 100, kSigned + 200, kSigned + 100},
      {"an earlier one never lowers it", kSigned, kSigned - 100, kSigned + 200, kSigned},
      {"none keeps it", kSigned, std::nullopt, kSigned + 200, kSigned},
      {"a clock set back does not lower it", kSigned, kSigned - 5, 1000, kSigned},
      {"signed within the lead of the clock", 0, kSigned + 3000, kSigned, kSigned + 3000},
      {"signed far ahead: held to the clock and the lead", 0, kSigned + 10 * 86400, kSigned,
       kSigned + kSigningTimeLeadSeconds},
      {"signed far ahead of a clock set back: held to the floor and the lead", kSigned, kSigned + 86400, 1000,
       kSigned + kSigningTimeLeadSeconds},
      {"the far end of time", 0, LLONG_MAX, LLONG_MAX - 1, LLONG_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(RaisedFloor(c.floor, c.signedAt, c.clock), c.expected) << c.name;
}

// AcceptSnapshot checks a signed text against a trust of key, last serial and floor, at a given
// clock. The rows show that expiry is judged against the later of the clock and the floor, as the
// snapshot's own signing time raises that floor.
TEST(ClockFloor, AcceptanceTable) {
  const auto key = *GenerateKeyPair();
  // `make` serialises the sample snapshot with the given signing and expiry times, and every row
  // signs its text with the same fresh key.
  auto make = [](std::optional<long long> signedAt, std::optional<long long> expires) {
    Snapshot s = Sample();
    s.signedAt = signedAt;
    s.expires = expires;
    return *SerialiseSnapshot(s);
  };
  struct Case {
    const char* name;
    std::string text;
    long long floor;  // stored before
    long long clock;
    SnapshotVerdict verdict;
    long long floorAfter;  // when accepted
  };
  // In the fourth row the snapshot expires at its own signing time. The raised floor reaches
  // kSigned, so a clock set back a year cannot make it valid.
  const long long day = 86400;
  // In the last row the signing time is a day ahead of the clock, yet the expiry is eight days
  // after it. The snapshot is taken and the floor stops at the lead past the clock.
  const Case cases[] = {
      {"a clock set back before the floor: an expired snapshot stays expired", make(kSigned, kSigned + day),
       kSigned + 2 * day, kSigned - 365 * day, SnapshotVerdict::Expired, 0},
      {"the same with the clock right", make(kSigned, kSigned + day), kSigned + 2 * day, kSigned + 3 * day,
       SnapshotVerdict::Expired, 0},
      {"a clock set back, above the floor: taken", make(kSigned, kSigned + day), kSigned, kSigned - 365 * day,
       SnapshotVerdict::Accepted, kSigned},
      {"a snapshot void at its signing, the clock set back a year", make(kSigned, kSigned), 0, kSigned - 365 * day,
       SnapshotVerdict::Expired, 0},
      {"no signing time (an earlier publisher's), no floor: the clock alone", make(std::nullopt, kSigned + day), 0,
       kSigned - 365 * day, SnapshotVerdict::Accepted, 0},
      {"no signing time, a floor kept: the floor still counts", make(std::nullopt, kSigned + day), kSigned + 2 * day,
       kSigned - 365 * day, SnapshotVerdict::Expired, 0},
      {"no expiry: never expired, the floor still raised", make(kSigned, std::nullopt), 0, kSigned + 10,
       SnapshotVerdict::Accepted, kSigned},
      {"signed a day ahead of a slow clock: taken, the floor held back", make(kSigned + day, kSigned + 8 * day), 0,
       kSigned, SnapshotVerdict::Accepted, kSigned + kSigningTimeLeadSeconds},
  };
  for (const auto& c : cases) {
    const auto signature = SignSnapshot(key.privatePem, c.text);
    ASSERT_TRUE(signature);
    // The serial taken before is one lower: each row's snapshot is new here.
    const SnapshotAcceptance a = AcceptSnapshot(c.text, *signature, {key.publicBase64, 6, c.floor}, c.clock);
    EXPECT_EQ(a.verdict, c.verdict) << c.name << ": " << a.reason;
    // floorAfter 0 in an accepted row checks that the floor stays as stored, because the expected
    // value is the larger of it and the floor before.
    if (a.verdict == SnapshotVerdict::Accepted) {
      EXPECT_EQ(a.trust.floor, std::max(c.floor, c.floorAfter)) << c.name;
    }
  }
}

// A snapshot signed far ahead, met again pass after pass: the floor rises
// once, by at most the lead, and then stays.
TEST(ClockFloor, TheSameSnapshotMetAgainDoesNotRaiseItFurther) {
  // The snapshot has no expiry, so every pass is accepted. It is signed thirty days ahead of a
  // clock that moves one second per pass.
  const auto key = *GenerateKeyPair();
  Snapshot s = Sample();
  s.signedAt = kSigned + 30 * 86400;
  s.expires = std::nullopt;
  const std::string text = *SerialiseSnapshot(s);
  const auto signature = SignSnapshot(key.privatePem, text);
  ASSERT_TRUE(signature);
  // Each pass feeds the trust it got back into the next pass, as a caller storing it would.
  SnapshotTrust trust{key.publicBase64, 6, 0};
  for (int pass = 0; pass < 5; ++pass) {
    const SnapshotAcceptance a = AcceptSnapshot(text, *signature, trust, kSigned + pass);
    ASSERT_EQ(a.verdict, SnapshotVerdict::Accepted) << a.reason;
    EXPECT_EQ(a.trust.floor, kSigned + kSigningTimeLeadSeconds) << "pass " << pass;
    trust = a.trust;
  }
}

// A floor travels with the trust along a key handover, as the serial does.
TEST(ClockFloor, KeptAlongAHandover) {
  // The old key signs a handover to the new key, and the new key signs the snapshot. The clock is
  // 1000, far before the expiry, so only a floor two days past the signing, carried through the
  // handover, can make the snapshot expired.
  const auto oldKey = *GenerateKeyPair();
  const auto newKey = *GenerateKeyPair();
  Snapshot s = Sample();
  s.expires = kSigned + 86400;
  const std::string text = *SerialiseSnapshot(s);
  const auto signature = SignSnapshot(newKey.privatePem, text);
  const std::string chain = *HandoverLine(oldKey.privatePem, newKey.publicBase64);
  const SnapshotAcceptance a =
      AcceptSnapshot(text, *signature, {oldKey.publicBase64, 7, kSigned + 2 * 86400}, 1000, chain);
  EXPECT_EQ(a.verdict, SnapshotVerdict::Expired) << a.reason;
}

// Every MetadataFile value is listed by hand. Comparing sizes catches a row added to kMetadataCaps
// without a matching entry here, and the loop catches a file with no row or with two.
TEST(MetadataCaps, OneRowForEveryFile) {
  const MetadataFile all[] = {MetadataFile::Snapshot,        MetadataFile::SnapshotSignature, MetadataFile::KeyChain,
                              MetadataFile::Timestamp,       MetadataFile::TimestampSignature, MetadataFile::LauncherVersion,
                              MetadataFile::VersionList,     MetadataFile::Digest,          MetadataFile::Manifest,
                              MetadataFile::DeltaList,       MetadataFile::SnapshotSignatures};
  EXPECT_EQ(std::size(kMetadataCaps), std::size(all));
  for (const MetadataFile f : all) {
    int rows = 0;
    for (const MetadataCap& cap : kMetadataCaps) rows += cap.file == f ? 1 : 0;
    EXPECT_EQ(rows, 1) << MetadataCapOf(f).name;
    EXPECT_GT(MetadataBytes(f), 0u);
    // A file exactly at its cap passes and one byte more is past it.
    EXPECT_FALSE(PastMetadataCap(f, MetadataBytes(f)));
    EXPECT_TRUE(PastMetadataCap(f, MetadataBytes(f) + 1));
    EXPECT_EQ(MetadataFetchCapacity(f), MetadataBytes(f) + 2);
  }
}

// The snapshot's cap against a large site: a 50 GiB full package and 1,000
// patches of 150 MiB, each with its digest, manifest and delta list. The
// cap leaves at least twice its size.
TEST(MetadataCaps, SnapshotCapHoldsALargeSite) {
  // Builds the large site: three version lists, the 50 GiB full package, and for each patch the
  // archive with one piece digest per kSnapshotPieceSize, plus its .md5, .manifest and .deltas
  // files.
  Snapshot s;
  s.serial = 123456;
  s.expires = kSigned + 30 * 86400;
  s.signedAt = kSigned;
  s.mirrors = {"https://cdn.thaldris.example/ThaldrisLoader/Beta/"};
  const std::string digest = Sha256Hex("x");
  auto archive = [&](const std::string& name, long long size) {
    SnapshotFile f{name, size, digest, {}, 0, 3 * size};
    // The piece count rounds up, so a size one byte past a piece boundary gets one more piece
    // digest.
    f.pieces.assign(static_cast<std::size_t>((size + kSnapshotPieceSize - 1) / kSnapshotPieceSize), digest);
    s.files.push_back(std::move(f));
  };
  for (const char* list : {"ThaldrisE.ver", "Thaldris.ver", "Kilnar.ver"}) s.files.push_back({list, 20000, digest});
  archive("Thaldris_0.1.0000", 50LL << 30);
  for (int i = 1; i <= 1000; ++i) {
    char version[16];
    // Zero-padded to four digits, so the names run from 0.1.0001 to 0.1.1000.
    std::snprintf(version, sizeof version, "0.1.%04d", i);
    archive(std::string("Thaldris_") + version, 150LL << 20);
    s.files.push_back({std::string("Thaldris_") + version + ".md5", 33, digest});
    s.files.push_back({std::string("Thaldris_") + version + ".manifest", 4000000, digest});
    s.files.push_back({std::string("Thaldris_") + version + ".deltas", 40000, digest});
  }
  const auto text = SerialiseSnapshot(s);
  ASSERT_TRUE(text);
  EXPECT_LE(2 * text->size(), MetadataBytes(MetadataFile::Snapshot)) << text->size() << " bytes";
}

// The message shows the Snapshot cap from kMetadataCaps as a plain byte count, and the second
// overload shows the count passed in directly.
TEST(MetadataCaps, ReasonNamesTheFileAndTheCap) {
  EXPECT_EQ(MetadataPastCapText("Thaldris.snapshot", MetadataFile::Snapshot),
            "Файл Thaldris.snapshot длиннее, чем допускает его формат (33554432 байт): загрузка прервана");
  // A name holding a mark fills nothing.
  EXPECT_EQ(MetadataPastCapText("{bytes}", std::size_t{9}),
            "Файл {bytes} длиннее, чем допускает его формат (9 байт): загрузка прервана");
}

}  // namespace
}  // namespace kilnar
