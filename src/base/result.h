#pragma once
// What a module's edge returns: the value, or an error that says what went
// wrong in a code a caller can branch on and a message a person can read.
// update/, net/ and publish/ answer in this type; the codes are few and
// shared, so that a failure keeps its kind on its way up (a list that is not
// a list stays that, whoever reports it).

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace kilnar {

enum class ErrorCode {
  Stopped,      // the stop flag ended it; nothing to report to the player
  Unreachable,  // no answer: connection, timeout, 5xx, a body cut short, after the retries' bound
  Refused,      // the server answered, and refused (4xx), or a source that will not serve it
  Encoded,      // the answer came compressed or transformed in a way that is not taken
  NotInForm,    // the answer is not what it claims to be: not text, not a list, a page for a file
  Loop,         // a version chain that meets a version twice
  Digest,       // the published MD5 never matched, within the bound
  Signature,    // differs from what the signed snapshot says, or no valid signature
  Damaged,      // an archive that cannot be read to its end
  Empty,        // an archive that yields no entry
  Unsupported,  // an archive coder or feature the reader does not have
  NoSpace,      // the disk cannot hold it
  Disk,         // a write, rename or sync failed
  NotWritable,  // the folder takes no file from us
  Invalid,      // an argument or a local file not in its form
};

struct Error {
  ErrorCode code = ErrorCode::Invalid;
  std::string message;  // for a trace, stderr or a log; not the player's text
};

template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(ErrorCode code, std::string message) {
  return tl::unexpected<Error>(Error{code, std::move(message)});
}

// A short English name of the code, for messages and JSON.
const char* ErrorCodeName(ErrorCode code);

}  // namespace kilnar
