#include "base/result.h"

namespace kilnar {

const char* ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::Stopped: return "stopped";
    case ErrorCode::Unreachable: return "unreachable";
    case ErrorCode::Refused: return "refused";
    case ErrorCode::Encoded: return "encoded";
    case ErrorCode::NotInForm: return "not-in-form";
    case ErrorCode::Loop: return "loop";
    case ErrorCode::Digest: return "digest";
    case ErrorCode::Signature: return "signature";
    case ErrorCode::Damaged: return "damaged";
    case ErrorCode::Empty: return "empty";
    case ErrorCode::Unsupported: return "unsupported";
    case ErrorCode::NoSpace: return "no-space";
    case ErrorCode::Disk: return "disk";
    case ErrorCode::NotWritable: return "not-writable";
    case ErrorCode::Invalid: return "invalid";
  }
  return "invalid";
}

}  // namespace kilnar
