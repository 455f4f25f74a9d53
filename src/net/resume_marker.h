#pragma once
// The resume marker of one download: the files beside the archive in its
// folder (Patch/) that say how far it got and which version of the resource
// it holds.
//
//   x.len             4 bytes, signed 32-bit little-endian: bytes written and
//                     flushed; exists only while the download is incomplete
//   x.len.tmp         the length file's spare (see WriteLength)
//   x.validator       the answer's validator (a strong ETag, else its
//                     Last-Modified), for the If-Range of a resume; absent
//                     when the server gave none
//   x.validator.tmp   where a new validator is written before it takes the name
//
// Every name is reached through the folder's descriptor and never followed
// through a symbolic link, and every file written is one created here
// (O_EXCL), so a link or a foreign file planted under one of these names is
// replaced, never written through.

#include <optional>
#include <string>

namespace kilnar {

// "Patch/x.zip" -> "Patch/x.len"; a name without an extension gets ".len".
std::string LengthFilePath(const std::string& destination);
// "Patch/x.zip" -> "Patch/x.validator", by the same rule.
std::string ValidatorFilePath(const std::string& destination);

class ResumeMarker {
 public:
  // The marker of the archive `archiveName` in the folder `folder` (a
  // descriptor the marker duplicates; the caller keeps its own). Nothing
  // when the descriptor cannot be duplicated.
  static std::optional<ResumeMarker> Open(int folder, const std::string& archiveName);
  ~ResumeMarker();
  ResumeMarker(ResumeMarker&& other) noexcept;
  ResumeMarker& operator=(ResumeMarker&&) = delete;
  ResumeMarker(const ResumeMarker&) = delete;
  ResumeMarker& operator=(const ResumeMarker&) = delete;

  // The saved count; 0 when the length file is missing, shorter than 4
  // bytes, negative, or not a regular file.
  long long ReadLength() const;
  // Replaces the length file whole: a crash leaves the old count or the new
  // one, never a torn one. False when it could not be written.
  bool WriteLength(long long value);
  // The length file and its spare go (download complete, or starting over).
  void RemoveLength();

  enum class ValidatorState { None, Held, Unusable };
  // The validator saved beside the archive. Unusable: a file is there but
  // holds no usable validator (then the partial archive cannot be trusted).
  ValidatorState ReadValidator(std::string& value) const;
  // Saves `value`, or removes the file when `value` is empty. The new file is
  // written under the spare name and renamed into place.
  bool WriteValidator(const std::string& value);

 private:
  ResumeMarker(int dir, const std::string& archiveName);

  int m_dir = -1;
  std::string m_length;
  std::string m_lengthSpare;
  std::string m_validator;
  std::string m_validatorSpare;
  // The length file's two descriptors, kept across chunks so that no file is
  // created or freed per chunk; see WriteLength.
  int m_liveFd = -1;   // the file under m_length, once we put it there
  int m_spareFd = -1;  // the file under m_lengthSpare
  bool m_exchange = true;
};

}  // namespace kilnar
