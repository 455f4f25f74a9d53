/*
 * Checks the signed timestamp record in two parts: its text form and the launcher's rule for
 * accepting one. Sample names kSnap by size and SHA-256, and its serialised text is the base that
 * every other case edits. The format tests check an exact round trip, strict refusal that blames a
 * line number, and a writer that refuses what the reader would refuse. The acceptance tests drive
 * AcceptTimestamp through signature, form, serial, expiry and clock-floor rows.
 * TimestampRefusesSnapshot is then checked against a snapshot whose bytes differ.
 */
#include "update/timestamp.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/digest.h"
#include "crypto/signature.h"
#include "update/snapshot.h"

namespace kilnar {
namespace {

// Only the size and digest of this text reach the timestamp; the last test changes its
// second-to-last byte so that the size stays the same.
const std::string kSnap = "kilnar-snapshot 1\nserial 3\n";

// The acceptance rows set their clocks against these numbers: 150000 lies between signing and
// expiry, 200000 is the expiry itself, and 10 and 1000 lie before the signing time.
Timestamp Sample() {
  Timestamp t;
  t.serial = 17;
  t.expires = 200000;
  t.signedAt = 100000;
  t.snapshotSize = static_cast<long long>(kSnap.size());
  t.snapshotSha256 = Sha256Hex(kSnap);
  return t;
}

// Sample is in form, so the writer gives a value here.
std::string Text() { return *SerialiseTimestamp(Sample()); }

TEST(TimestampFormat, WritesAndReadsBack) {
  const std::string text = Text();
  // The expected layout is a header, then serial, expires, signed-at and snapshot (size and
  // digest), each ended by a line feed.
  EXPECT_EQ(text, "kilnar-timestamp 1\nserial 17\nexpires 200000\nsigned-at 100000\nsnapshot " +
                      std::to_string(kSnap.size()) + " " + Sha256Hex(kSnap) + "\n");
  const TimestampParse parsed = ParseTimestamp(text);
  ASSERT_TRUE(parsed.timestamp) << parsed.error;
  // Writing the parsed record again must give the same bytes, so nothing the writer emits is lost
  // in reading.
  EXPECT_EQ(SerialiseTimestamp(*parsed.timestamp), text);
}

// Each row a text that must not be read as a timestamp (or, for the later
// publisher's record, must), and the line it is blamed on.
TEST(TimestampFormat, StrictReading) {
  const std::string good = Text();
  // Only the first occurrence is replaced, and every `from` used below must occur in `good`;
  // otherwise find gives npos and std::string::replace throws std::out_of_range.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  struct Case {
    const char* name;
    std::string text;
    bool reads;
    int line;
  };
  const Case cases[] = {
      {"a later publisher's record, passed over", replaced("expires", "mirror-hint x\nexpires"), true, 0},
      {"no final line end", good.substr(0, good.size() - 1), false, 0},
      {"empty", "", false, 0},
      {"another header", replaced("kilnar-timestamp 1", "kilnar-timestamp 2"), false, 1},
      {"a second serial", replaced("expires", "serial 18\nexpires"), false, 3},
      {"a second expiry", good + "expires 300000\n", false, 6},
      {"a second signing time", good + "signed-at 1\n", false, 6},
      {"a second snapshot", good + "snapshot 1 " + Sha256Hex("x") + "\n", false, 6},
      {"no serial", replaced("serial 17\n", ""), false, 0},
      {"no expiry", replaced("expires 200000\n", ""), false, 0},
      {"no signing time", replaced("signed-at 100000\n", ""), false, 0},
      {"no snapshot", good.substr(0, good.find("snapshot ")), false, 0},
      {"a serial with a sign", replaced("serial 17", "serial +17"), false, 2},
      {"a serial with a leading zero", replaced("serial 17", "serial 017"), false, 2},
      {"a serial past 64 bits", replaced("serial 17", "serial 18446744073709551616"), false, 2},
      {"a negative expiry", replaced("expires 200000", "expires -1"), false, 3},
      {"a digest in capitals", replaced(Sha256Hex(kSnap), std::string(64, 'A')), false, 5},
      {"a short digest", replaced(Sha256Hex(kSnap), "abc"), false, 5},
      {"a snapshot record without its digest", replaced(" " + Sha256Hex(kSnap), ""), false, 5},
      {"two spaces", replaced("serial 17", "serial  17"), false, 2},
      {"a CR", replaced("serial 17\n", "serial 17\r\n"), false, 2},
      {"a NUL in an unknown record", replaced("expires", std::string("later a\0b\nexpires", 17)), false, 3},
      {"an unknown record of another form", replaced("expires", "Mirror x\nexpires"), false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TimestampParse parsed = ParseTimestamp(c.text);
    EXPECT_EQ(parsed.timestamp.has_value(), c.reads) << parsed.error;
    if (!c.reads) {
      EXPECT_FALSE(parsed.error.empty());
      // The blamed line is compared only for refused rows; accepted rows carry no line.
      EXPECT_EQ(parsed.line, c.line) << parsed.error;
    }
  }
}

TEST(TimestampFormat, WritesNothingOutOfForm) {
  Timestamp t = Sample();
  t.snapshotSha256 = "abc";
  EXPECT_FALSE(SerialiseTimestamp(t));
  t = Sample();
  t.expires = -5;
  EXPECT_FALSE(SerialiseTimestamp(t));
}

// The launcher's rule, as a table: the signature first, then the form, the
// serial, the expiry judged at the floor or the signing time, and the floor
// raised once for a higher serial.
TEST(TimestampAcceptance, Rule) {
  const auto key = GenerateKeyPair();
  const auto other = GenerateKeyPair();
  const auto snapshotKey = GenerateKeyPair();
  ASSERT_TRUE(key && other && snapshotKey);
  const std::string text = Text();
  // This signature is made with the timestamp signer over Text(). The row that uses SignSnapshot
  // over the same bytes must fail, so the two signers are not interchangeable.
  const std::string signature = *SignTimestamp(key->privatePem, text);
  struct Case {
    const char* name;
    std::string text, signature, key;
    unsigned long long trustedSerial;
    long long floor, now;
    TimestampVerdict verdict;
    // The expected floor is compared only for Accepted rows. `said` is searched for in the reason
    // of refused rows, and the empty default matches any reason.
    long long floorAfter = 0;  // when accepted
    std::string said = {};
  };
  // Both expiry values have 14 characters, so the text stays well formed and only the signature
  // can refuse it.
  const std::string tampered = [&] {
    std::string t = text;
    t.replace(t.find("expires 200000"), 14, "expires 900000");
    return t;
  }();
  // Traced values: first row, floor 0 and clock 150000, so the floor rises to the signing time
  // 100000. Same serial 17: the floor is not raised and stays 5. Clock 200000 equals the expiry
  // and is refused. Floor 250000 is past the expiry, so the row is refused even at clock 10. Clock
  // 10 before signing 100000 is judged at the signing time, and the floor becomes 3610, the clock
  // plus the lead as the next row writes it. A floor of 50000, already past clock plus lead, is
  // left unchanged.
  const Case cases[] = {
      {"genuine, first seen: the floor raised to its signing time", text, signature, key->publicBase64, 0, 0, 150000,
       TimestampVerdict::Accepted, 100000},
      {"the same serial again: taken, the floor left", text, signature, key->publicBase64, 17, 5, 150000,
       TimestampVerdict::Accepted, 5},
      {"a lower serial than one accepted", text, signature, key->publicBase64, 18, 0, 150000,
       TimestampVerdict::LowerSerial, 0, "lower than 18"},
      {"expired by the clock", text, signature, key->publicBase64, 0, 0, 200000, TimestampVerdict::Expired, 0,
       "expired at 200000"},
      {"the clock set back before a floor past its expiry", text, signature, key->publicBase64, 17, 250000, 10,
       TimestampVerdict::Expired, 0, "judged at the clock floor 250000"},
      {"the clock set back before its own signing time: judged there", text, signature, key->publicBase64, 0, 0, 10,
       TimestampVerdict::Accepted, 3610},
      {"a signing time far ahead raises the floor a lead past the clock only", text, signature, key->publicBase64, 0,
       0, 1000, TimestampVerdict::Accepted, 1000 + kSigningTimeLeadSeconds},
      // The timestamp key is online: one stolen must not walk the floor up
      // an hour a serial from where the floor stands, past the clock.
      {"a floor ahead of the clock: a signing time further ahead leaves it", text, signature, key->publicBase64, 0,
       50000, 1000, TimestampVerdict::Accepted, 50000},
      {"tampered", tampered, signature, key->publicBase64, 0, 0, 150000, TimestampVerdict::BadSignature},
      {"signed by another key", text, *SignTimestamp(other->privatePem, text), key->publicBase64, 0, 0, 150000,
       TimestampVerdict::BadSignature},
      {"the snapshot's signature over the same bytes: another domain", text, *SignSnapshot(key->privatePem, text),
       key->publicBase64, 0, 0, 150000, TimestampVerdict::BadSignature},
      {"no timestamp key", text, signature, "", 0, 0, 150000, TimestampVerdict::BadSignature},
      {"signed but malformed", text + "Bad\n", *SignTimestamp(key->privatePem, text + "Bad\n"), key->publicBase64, 0,
       0, 150000, TimestampVerdict::Malformed, 0, "line 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Arguments are the text, the signature, the timestamp key, the highest serial already
    // trusted, the clock floor and the current time.
    const TimestampAcceptance a = AcceptTimestamp(c.text, c.signature, c.key, c.trustedSerial, c.floor, c.now);
    EXPECT_EQ(a.verdict, c.verdict) << a.reason;
    if (c.verdict == TimestampVerdict::Accepted) {
      EXPECT_TRUE(a.reason.empty());
      ASSERT_TRUE(a.timestamp);
      // Every accepted row carries Text(), whose serial is 17.
      EXPECT_EQ(a.serial, 17u);
      EXPECT_EQ(a.floor, c.floorAfter);
    } else {
      EXPECT_FALSE(a.timestamp);
      EXPECT_NE(a.reason.find(c.said), std::string::npos) << a.reason;
    }
  }
}

TEST(TimestampAcceptance, NamesTheSnapshotBySizeAndDigest) {
  const Timestamp t = Sample();
  EXPECT_FALSE(TimestampRefusesSnapshot(t, kSnap));
  std::string sameSize = kSnap;
  // Index size-2 is the serial digit before the final line feed, so the length is unchanged and
  // only the digest can differ.
  sameSize[sameSize.size() - 2] = '4';
  const auto other = TimestampRefusesSnapshot(t, sameSize);
  ASSERT_TRUE(other);
  EXPECT_NE(other->find("SHA-256"), std::string::npos);
  const auto longer = TimestampRefusesSnapshot(t, kSnap + "x\n");
  ASSERT_TRUE(longer);
  // Each refusal names what differs: the digest when sizes match, the byte count when they do not.
  EXPECT_NE(longer->find("bytes"), std::string::npos);
}

}  // namespace
}  // namespace kilnar
