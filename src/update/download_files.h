#pragma once
// The files of one download in its folder (Patch/): the archive, its length
// file (the resume marker) with a spare, and its validator file.
//
// Everything is reached through a descriptor of the folder and by leaf name.
// No name is ever followed through a symbolic link, and every file we write
// is one we created ourselves (O_EXCL), so a link or a foreign file planted
// under one of these names is replaced, never written through.
//
//   x.zip             the archive, given its full size up front
//   x.len             4 bytes, signed 32-bit little-endian: bytes written and
//                     flushed; exists only while the download is incomplete
//   x.len.tmp         the length file's spare (see LengthFile)
//   x.validator       the answer's validator (a strong ETag, else its
//                     Last-Modified), for the If-Range of a resume; absent
//                     when the server gave none
//   x.validator.tmp   where a new validator is written before it takes the name

#include <optional>
#include <string>

namespace kilnar {

// "Patch/x.zip" -> "Patch/x.len"; a name without an extension gets ".len".
std::string LengthFilePath(const std::string& destination);
// "Patch/x.zip" -> "Patch/x.validator", by the same rule.
std::string ValidatorFilePath(const std::string& destination);

// What a validator file may hold: a strong entity tag or an HTTP date, in
// printable ASCII, at most this long. Anything else is no validator.
inline constexpr std::size_t kMaxValidator = 200;
bool UsableValidator(const std::string& value);

class DownloadFiles {
 public:
  // Opens the destination's folder. Nothing when it cannot be opened.
  static std::optional<DownloadFiles> Open(const std::string& destination);
  ~DownloadFiles();
  DownloadFiles(DownloadFiles&& other) noexcept;
  DownloadFiles& operator=(DownloadFiles&&) = delete;
  DownloadFiles(const DownloadFiles&) = delete;
  DownloadFiles& operator=(const DownloadFiles&) = delete;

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

  // The size of the archive when it is a regular file of ours to resume
  // (one name only); -1 otherwise.
  long long ResumableArchiveSize() const;
  // A new, empty archive under the destination's name, whatever stood there.
  // Returns a descriptor open for reading and writing, or -1 (errno set).
  int CreateArchive();
  // The existing archive, for update; -1 (errno set) when it is missing, not
  // a regular file, or has other names.
  int OpenArchive();

 private:
  DownloadFiles(int dir, std::string archive);

  int m_dir = -1;
  std::string m_archive;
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
