/*
 * Table-driven tests of DecideResume, which takes an HttpAnswer, the byte offset already held and
 * the validator sent with If-Range, and returns a verdict, the file's size and where the received
 * data ends. Each answer is built by feeding header lines to TakeHeaderLine in order, so the cases
 * also check the parsing of status, Content-Range, ETag, Last-Modified and Content-Encoding. The
 * redirect cases expect that a later status line drops everything an earlier answer set. Encoded
 * bodies get their own tables, where a known decoded size is passed as a fourth argument.
 * Validator() gets a separate table.
 */
#include "net/resume_decision.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace kilnar {
namespace {

using V = ResumeVerdict;

// An answer from its header lines, as the client hands them over.
HttpAnswer Answer(std::initializer_list<const char*> lines) {
  // A default HttpAnswer is filled only by the lines below, so a case without a status line keeps
  // whatever default status the type has, which the "no status line" case expects to retry.
  HttpAnswer a;
  // Order matters: a status line after a redirect's headers starts a fresh answer, so feeding the
  // lines out of order would change the verdict.
  for (const char* line : lines) a.TakeHeaderLine(line);
  return a;
}

TEST(ResumeDecision, Table) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    // Bytes already on disk; 0 marks a first request, which is why a 206 or a 416 at offset 0 is
    // not taken as a resume.
    long long offset;
    std::string sent;  // the validator sent with If-Range
    // The expected size is -1 wherever no size is accepted, even when the answer names a total.
    V verdict;
    long long size;
    // One past the last byte the answer carries: "bytes 400-599/1000" gives 600, while a 200 of
    // 1000 bytes gives 1000.
    long long end;
  };
  // Matches the "v1" ETag header below, so sending it and getting the same ETag back must resume.
  const std::string tag = "\"v1\"";
  // Sent as the validator in the Last-Modified case; an answer whose Last-Modified differs must
  // restart.
  const std::string date = "Wed, 01 Jan 2025 00:00:00 GMT";
  // The size bound is 2 GiB - 1: 2147483647 is taken as Fresh, while 2147483648 fails yet still
  // reports the size it read.
  const Case cases[] = {
      // A first request.
      {"200 to a first request", Answer({"HTTP/1.1 200 OK", "Content-Length: 1000"}), 0, "", V::Fresh, 1000, 1000},
      {"200 of an empty file", Answer({"HTTP/1.1 200 OK", "Content-Length: 0"}), 0, "", V::Fresh, 0, 0},
      {"200 without a length", Answer({"HTTP/1.1 200 OK"}), 0, "", V::Fail, -1, -1},
      {"200 larger than 2 GiB - 1", Answer({"HTTP/1.1 200 OK", "Content-Length: 2147483648"}), 0, "", V::Fail,
       2147483648LL, -1},
      {"200 of exactly 2 GiB - 1", Answer({"HTTP/1.1 200 OK", "Content-Length: 2147483647"}), 0, "", V::Fresh,
       2147483647LL, 2147483647LL},
      {"negative length ignored", Answer({"HTTP/1.1 200 OK", "Content-Length: -5"}), 0, "", V::Fail, -1, -1},
      // A resume.
      {"206 the rest", Answer({"HTTP/1.1 206 Partial", "Content-Range: bytes 400-999/1000"}), 400, "", V::Resume,
       1000, 1000},
      {"206 a shorter range ends early", Answer({"HTTP/1.1 206 Partial", "Content-Range: bytes 400-599/1000"}), 400,
       "", V::Resume, 1000, 600},
      {"206 same ETag", Answer({"HTTP/1.1 206 Partial", "Content-Range: bytes 400-999/1000", "ETag: \"v1\""}), 400,
       tag, V::Resume, 1000, 1000},
      {"206 without a validator is taken", Answer({"HTTP/1.1 206 Partial", "Content-Range: bytes 400-999/1000"}), 400,
       tag, V::Resume, 1000, 1000},
      {"206 of another ETag: If-Range ignored", Answer({"HTTP/1.1 206 Partial", "Content-Range: bytes 400-999/1000",
                                                         "ETag: \"v2\""}),
       400, tag, V::Restart, -1, -1},
      {"206 of another Last-Modified", Answer({"HTTP/1.1 206 Partial", "Content-Range: bytes 400-999/1000",
                                               "Last-Modified: Thu, 02 Jan 2025 00:00:00 GMT"}),
       400, date, V::Restart, -1, -1},
      {"206 at another offset", Answer({"HTTP/1.1 206 Partial", "Content-Range: bytes 0-999/1000"}), 400, "",
       V::Restart, -1, -1},
      {"206 ending past the total", Answer({"HTTP/1.1 206 Partial", "Content-Range: bytes 400-1000/1000"}), 400, "",
       V::Restart, -1, -1},
      {"206 ending before its start", Answer({"HTTP/1.1 206 Partial", "Content-Range: bytes 400-300/1000"}), 400, "",
       V::Restart, -1, -1},
      {"206 without Content-Range", Answer({"HTTP/1.1 206 Partial"}), 400, "", V::Restart, -1, -1},
      {"206 to a first request", Answer({"HTTP/1.1 206 Partial", "Content-Range: bytes 0-999/1000"}), 0, "",
       V::Restart, -1, -1},
      {"206 total too large", Answer({"HTTP/1.1 206 Partial", "Content-Range: bytes 400-999/3000000000"}), 400, "",
       V::Fail, 3000000000LL, -1},
      {"200 to a resume: the whole file from 0", Answer({"HTTP/1.1 200 OK", "Content-Length: 1000"}), 400, tag,
       V::Fresh, 1000, 1000},
      // The offset at or past the end.
      {"416 naming the offset as the size", Answer({"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */400"}),
       400, "", V::Complete, 400, 400},
      {"416 naming another size", Answer({"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */300"}), 400,
       "", V::Restart, -1, -1},
      {"416 without Content-Range", Answer({"HTTP/1.1 416 Range Not Satisfiable"}), 400, "", V::Restart, -1, -1},
      {"416 to a first request", Answer({"HTTP/1.1 416 Range Not Satisfiable", "Content-Range: bytes */0"}), 0, "",
       V::Fail, -1, -1},
      // Errors.
      {"404", Answer({"HTTP/1.1 404 Not Found"}), 0, "", V::Fail, -1, -1},
      {"403 to a resume", Answer({"HTTP/1.1 403 Forbidden"}), 400, "", V::Fail, -1, -1},
      {"500", Answer({"HTTP/1.1 500 Internal Server Error"}), 0, "", V::Retry, -1, -1},
      {"503 to a resume", Answer({"HTTP/1.1 503 Service Unavailable"}), 400, "", V::Retry, -1, -1},
      {"a redirect not followed", Answer({"HTTP/1.1 302 Found"}), 0, "", V::Retry, -1, -1},
      {"429 is not now, not no", Answer({"HTTP/1.1 429 Too Many Requests", "Retry-After: 5"}), 0, "", V::Retry, -1, -1},
      {"408 likewise", Answer({"HTTP/1.1 408 Request Timeout"}), 400, "", V::Retry, -1, -1},
      {"no status line", Answer({"Content-Length: 5"}), 0, "", V::Retry, -1, -1},
      // The last answer counts: a redirect or 100 Continue before it is forgotten.
      {"after a redirect", Answer({"HTTP/1.1 302 Found", "Content-Length: 5", "HTTP/1.1 200 OK", "Content-Length: 9"}),
       0, "", V::Fresh, 9, 9},
      {"a redirect's range is forgotten", Answer({"HTTP/1.1 302 Found", "Content-Range: bytes 400-999/1000",
                                                  "HTTP/1.1 206 Partial"}),
       400, "", V::Restart, -1, -1},
  };
  for (const auto& c : cases) {
    // Labels every failing expectation with the case's name, since all cases share one test.
    SCOPED_TRACE(c.name);
    const ResumeDecision d = DecideResume(c.answer, c.offset, c.sent);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.size, c.size);
    EXPECT_EQ(d.end, c.end);
    // The expected flag comes from the verdict and status class, not from the size, so a 2xx that
    // fails counts as sized even with size -1, as in "200 without a length", while a 404 or a 206
    // restart does not.
    EXPECT_EQ(d.sized, c.verdict == V::Fresh || c.verdict == V::Resume || c.verdict == V::Complete ||
                           (c.verdict == V::Fail && c.answer.status / 100 == 2))
        << "whether the status line shows a size";
  }
}

// An encoded answer's lengths and ranges are the encoded stream's: never
// the file's size or a range of the file.
TEST(ResumeDecision, EncodedAnswers) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    long long offset;
    // For the "gzip with a length" cases, 700 is the encoded length and 1000 the file's size.
    long long decodedSize;  // the size the file must have; -1: not known
    V verdict;
    // When the decoded size is known, it is what must come back: 1000, never the Content-Length of
    // 700.
    long long size;
  };
  // An encoded 200 of unknown size yields Encoded; a range of the encoded body restarts even at
  // the right offset, because 400-699/700 counts bytes of the gzip stream, not of the file.
  const Case cases[] = {
      {"gzip with a length, size unknown", Answer({"HTTP/1.1 200 OK", "Content-Encoding: gzip", "Content-Length: 700"}),
       0, -1, V::Encoded, -1},
      {"gzip without a length, size unknown", Answer({"HTTP/1.1 200 OK", "Content-Encoding: gzip"}), 0, -1,
       V::Encoded, -1},
      {"gzip with a length, size known: the known size", Answer({"HTTP/1.1 200 OK", "Content-Encoding: gzip",
                                                                  "Content-Length: 700"}),
       0, 1000, V::Fresh, 1000},
      {"br without a length, size known", Answer({"HTTP/1.1 200 OK", "content-encoding: BR"}), 0, 1000, V::Fresh, 1000},
      {"gzip to a resume: from 0", Answer({"HTTP/1.1 200 OK", "Content-Encoding: gzip"}), 400, 1000, V::Fresh, 1000},
      {"a range of the encoded body", Answer({"HTTP/1.1 206 Partial", "Content-Encoding: gzip",
                                              "Content-Range: bytes 400-699/700"}),
       400, 1000, V::Restart, -1},
      {"identity is no encoding", Answer({"HTTP/1.1 200 OK", "Content-Encoding: identity", "Content-Length: 1000"}), 0,
       -1, V::Fresh, 1000},
      {"a 404 stays a 404", Answer({"HTTP/1.1 404 Not Found", "Content-Encoding: gzip"}), 0, 1000, V::Fail, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No validator is sent, so only the encoding and the decoded size decide.
    const ResumeDecision d = DecideResume(c.answer, c.offset, "", c.decodedSize);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.size, c.size);
  }
}

// Repeated Content-Encoding lines combine, as HTTP joins repeated fields:
// a later "identity" does not hide an earlier "gzip", and an encoded body of
// unknown size is refused rather than stored as the file.
TEST(ResumeDecision, EveryContentEncodingLineCounts) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    // What Encoded() must report once every Content-Encoding line is combined.
    bool encoded;
    // Each case is decided with a decoded size of -1, so any encoded body must come back as
    // Encoded.
    V verdict;  // for a file of unknown size
  };
  // A list is read token by token and case-insensitively ("identity , GZIP"), and an empty line
  // adds no coding.
  const Case cases[] = {
      {"gzip, then identity", Answer({"HTTP/1.1 200 OK", "Content-Encoding: gzip", "Content-Encoding: identity",
                                      "Content-Length: 700"}),
       true, V::Encoded},
      {"identity, then gzip", Answer({"HTTP/1.1 200 OK", "Content-Encoding: identity", "Content-Encoding: gzip",
                                      "Content-Length: 700"}),
       true, V::Encoded},
      {"one line listing identity, gzip", Answer({"HTTP/1.1 200 OK", "Content-Encoding: identity , GZIP",
                                                  "Content-Length: 700"}),
       true, V::Encoded},
      {"identity twice", Answer({"HTTP/1.1 200 OK", "Content-Encoding: identity", "Content-Encoding: Identity",
                                 "Content-Length: 1000"}),
       false, V::Fresh},
      {"an empty line and identity", Answer({"HTTP/1.1 200 OK", "Content-Encoding:", "Content-Encoding: identity",
                                             "Content-Length: 1000"}),
       false, V::Fresh},
      {"a redirect's gzip is forgotten", Answer({"HTTP/1.1 302 Found", "Content-Encoding: gzip", "HTTP/1.1 200 OK",
                                                 "Content-Length: 1000"}),
       false, V::Fresh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Streams the combined contentEncoding text so a failure shows how the lines were joined.
    EXPECT_EQ(c.answer.Encoded(), c.encoded) << c.answer.contentEncoding;
    // Offset 0 and no validator, so an encoded answer can only be refused and a plain one only
    // taken fresh.
    EXPECT_EQ(DecideResume(c.answer, 0, "", -1).verdict, c.verdict);
  }
}

TEST(ResumeDecision, HeaderLines) {
  // Lowercase and uppercase field names, padding around the value, an HTTP/2 status line without a
  // reason phrase, and a Content-Length that is not a number.
  const HttpAnswer a = Answer({"HTTP/2 206", "content-range:   bytes 5-9/10  ", "ETAG: \"x\"",
                               "Last-Modified: Wed, 01 Jan 2025 00:00:00 GMT", "Date: Thu, 02 Jan 2025 00:00:00 GMT",
                               "Content-Length: junk"});
  EXPECT_EQ(a.status, 206);
  // "5-9/10" is kept as written, start 5, end 9 inclusive; callers add one to get an end offset.
  EXPECT_EQ(a.rangeStart, 5);
  EXPECT_EQ(a.rangeEnd, 9);
  EXPECT_EQ(a.rangeTotal, 10);
  EXPECT_EQ(a.etag, "\"x\"");
  // An unreadable length stays -1, the same as no length at all.
  EXPECT_EQ(a.contentLength, -1);
  EXPECT_EQ(Answer({"HTTP/1.1 416 x", "Content-Range: bytes */77"}).rangeTotal, 77);
  EXPECT_TRUE(Answer({"HTTP/1.1 416 x", "Content-Range: bytes */77"}).rangeUnsatisfied);
}

TEST(ResumeDecision, ValidatorKept) {
  struct Case {
    const char* name;
    HttpAnswer answer;
    // What Validator() returns; empty means nothing to send with If-Range.
    std::string kept;
  };
  // A weak ETag is never kept. Last-Modified is kept only when the Date header is at least a
  // second later, because a file changed within the same second as the answer could change again
  // unseen. A strong ETag is preferred over the date.
  const Case cases[] = {
      {"strong ETag", Answer({"HTTP/1.1 200 OK", "ETag: \"abc\""}), "\"abc\""},
      {"weak ETag, no date", Answer({"HTTP/1.1 200 OK", "ETag: W/\"abc\""}), ""},
      {"Last-Modified older than Date",
       Answer({"HTTP/1.1 200 OK", "Last-Modified: Wed, 01 Jan 2025 00:00:00 GMT",
               "Date: Wed, 01 Jan 2025 00:00:01 GMT"}),
       "Wed, 01 Jan 2025 00:00:00 GMT"},
      {"Last-Modified within its last second",
       Answer({"HTTP/1.1 200 OK", "Last-Modified: Wed, 01 Jan 2025 00:00:00 GMT",
               "Date: Wed, 01 Jan 2025 00:00:00 GMT"}),
       ""},
      {"Last-Modified without Date", Answer({"HTTP/1.1 200 OK", "Last-Modified: Wed, 01 Jan 2025 00:00:00 GMT"}), ""},
      {"strong ETag wins", Answer({"HTTP/1.1 200 OK", "ETag: \"e\"", "Last-Modified: Wed, 01 Jan 2025 00:00:00 GMT",
                                   "Date: Thu, 02 Jan 2025 00:00:00 GMT"}),
       "\"e\""},
      {"nothing", Answer({"HTTP/1.1 200 OK"}), ""},
  };
  // No SCOPED_TRACE here, so the case name goes with the failure message instead.
  for (const auto& c : cases) EXPECT_EQ(c.answer.Validator(), c.kept) << c.name;
}

}  // namespace
}  // namespace kilnar
