#include "net/resume_decision.h"

#include <utility>

namespace kilnar {
namespace {

// Whether a 206 belongs to the version the partial file holds.
bool SameVersion(const HttpAnswer& answer, const std::string& sentValidator) {
  if (sentValidator.empty()) return true;
  const std::string& theirs = sentValidator.front() == '"' ? answer.etag : answer.lastModified;
  return theirs.empty() || theirs == sentValidator;
}

ResumeDecision Sized(ResumeVerdict verdict, long long size, long long end, std::string note = {}) {
  ResumeDecision d{verdict, true, size, end, std::move(note)};
  if (size < 0 || size > kMaxDownloadSize) {
    d.verdict = ResumeVerdict::Fail;
    d.end = -1;
    d.note += d.note.empty() ? "" : "; ";
    d.note += "size unknown or too large";
  }
  return d;
}

ResumeDecision Unsized(ResumeVerdict verdict, std::string note) { return {verdict, false, -1, -1, std::move(note)}; }

}  // namespace

ResumeDecision DecideResume(const HttpAnswer& a, long long offset, const std::string& sentValidator,
                            long long decodedSize) {
  const long s = a.status;
  if (a.Encoded() && s == 206)
    return Unsized(ResumeVerdict::Restart, "a range of an encoded (" + a.contentEncoding +
                                               ") body is not a range of the file; starting from 0");
  if (a.Encoded() && s == 200) {
    if (decodedSize < 0)
      return Unsized(ResumeVerdict::Encoded, "the answer is encoded (" + a.contentEncoding + ") and the file's size unknown");
    return Sized(ResumeVerdict::Fresh, decodedSize, decodedSize,
                 "the answer is encoded (" + a.contentEncoding + "); taking it decoded, as the expected size");
  }
  if (s == 200) {
    return Sized(ResumeVerdict::Fresh, a.contentLength, a.contentLength,
                 offset > 0 ? "the server sent the whole file instead of the rest; starting from 0" : "");
  }
  if (s == 206 && offset > 0 && a.rangeStart == offset && a.rangeEnd >= a.rangeStart && a.rangeTotal > a.rangeEnd) {
    if (!SameVersion(a, sentValidator))
      return Unsized(ResumeVerdict::Restart, "the rest belongs to another version of the file; starting from 0");
    return Sized(ResumeVerdict::Resume, a.rangeTotal, a.rangeEnd + 1);
  }
  if (s == 206) {
    return Unsized(ResumeVerdict::Restart, "unexpected range answer " + std::to_string(a.rangeStart) + "-" +
                                               std::to_string(a.rangeEnd) + "/" + std::to_string(a.rangeTotal) +
                                               " for offset " + std::to_string(offset));
  }
  if (s == 416 && offset > 0) {
    if (a.rangeUnsatisfied && a.rangeTotal == offset) return Sized(ResumeVerdict::Complete, offset, offset);
    return Unsized(ResumeVerdict::Restart, {});
  }
  // 408 and 429 say "not now", not "no": like a 5xx, worth a retry.
  if (s >= 400 && s < 500 && s != 408 && s != 429) return Unsized(ResumeVerdict::Fail, "HTTP " + std::to_string(s));
  return Unsized(ResumeVerdict::Retry, "HTTP " + std::to_string(s) + ", will retry");
}

}  // namespace kilnar
