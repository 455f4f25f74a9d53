// Per-file deltas: the delta list's form, and making and applying one delta
// (a single zstd frame with the old file as its prefix).

#include "content/delta.h"
#include "content/text_records.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader's frame type and window
#include <zstd.h>

#include "platform/file_io.h"
#include "platform/mapped_file.h"

namespace kilnar {
namespace {

// The largest window a delta may ask for: one that covers the largest old
// file a delta is made from. A frame that asks for more is none we made.
constexpr int kMaxDeltaWindowLog = ZSTD_WINDOWLOG_MAX;
static_assert((1LL << kMaxDeltaWindowLog) >= kMaxDeltaFileSize, "the window must cover the largest old file");

using records::Field;
using records::IsHex64;
using records::IsVersionText;
using records::ParseCount;

tl::unexpected<Error> BadLine(int line, const std::string& what) {
  return Fail(ErrorCode::NotInForm, "delta list line " + std::to_string(line) + ": " + what);
}

// The smallest window log whose window covers `bytes` twice over (the old
// file as the prefix, and the new file after it), within zstd's bounds.
int WindowLogFor(long long bytes) {
  int log = ZSTD_WINDOWLOG_MIN;
  while (log < kMaxDeltaWindowLog && (1LL << log) < bytes) ++log;
  return std::min(log + 1, kMaxDeltaWindowLog);
}

tl::unexpected<Error> DiskFailure(const std::string& what) {
  const int err = errno;
  return Fail(err == ENOSPC || err == EDQUOT ? ErrorCode::NoSpace : ErrorCode::Disk, what + ": " + std::strerror(err));
}

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

const Delta* DeltaList::Find(std::string_view from, std::string_view to) const {
  for (const auto& d : deltas)
    if (d.from == from && d.to == to) return &d;
  return nullptr;
}

std::string DeltaListServerName(std::string_view version) { return "Thaldris_" + std::string(version) + ".deltas"; }

std::string DeltaServerName(std::string_view from, std::string_view to) {
  return std::string(kDeltaFolder) + "/" + std::string(from.substr(0, 2)) + "/" + std::string(from) + "-" +
         std::string(to);
}

Result<DeltaList> ParseDeltaList(std::string_view text) {
  if (text.size() > kMaxDeltaListSize) return Fail(ErrorCode::NotInForm, "the delta list is larger than the cap");
  if (text.empty()) return Fail(ErrorCode::NotInForm, "the delta list is empty");
  if (text.back() != '\n') return Fail(ErrorCode::NotInForm, "the delta list's last line has no end");
  DeltaList list;
  bool haveVersion = false;
  int lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++lineNo;
    if (lineNo == 1) {
      if (line != kDeltaListHeader) return Fail(ErrorCode::NotInForm, "not a delta list (no \"kilnar-deltas 1\" line)");
      continue;
    }
    const std::string_view keyword = Field(line);
    if (lineNo == 2) {
      // The version comes first, once: a reader knows whose list it holds
      // before it reads a record.
      if (keyword != "version" || !IsVersionText(line)) return BadLine(lineNo, "bad version");
      list.version = std::string(line);
      haveVersion = true;
      continue;
    }
    if (keyword != "delta") return BadLine(lineNo, "unknown record");
    Delta d;
    const std::string_view from = Field(line), to = Field(line), size = Field(line), sha = Field(line);
    if (!IsHex64(from) || !IsHex64(to)) return BadLine(lineNo, "bad FROM or TO");
    if (from == to) return BadLine(lineNo, "a delta from a file to itself");
    if (!ParseCount(size, 1, kMaxDeltaSize, d.size)) return BadLine(lineNo, "bad size");
    if (!IsHex64(sha) || !line.empty()) return BadLine(lineNo, "bad SHA-256");
    d.from = std::string(from);
    d.to = std::string(to);
    d.sha256 = std::string(sha);
    list.deltas.push_back(std::move(d));
  }
  if (!haveVersion) return Fail(ErrorCode::NotInForm, "the delta list names no version");
  // No pair twice. Views into `list`, which no longer moves.
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& d : list.deltas)
    if (!pairs.emplace(d.from, d.to).second)
      return Fail(ErrorCode::NotInForm, "the delta list names " + d.from + "-" + d.to + " twice");
  return list;
}

std::string FormatDeltaList(const DeltaList& list) {
  std::string out(kDeltaListHeader);
  out += "\nversion " + list.version + "\n";
  for (const auto& d : list.deltas)
    out += "delta " + d.from + " " + d.to + " " + std::to_string(d.size) + " " + d.sha256 + "\n";
  return out;
}

Result<std::string> MakeDelta(int oldFd, long long oldSize, int newFd, long long newSize, int level) {
  if (oldSize < 0 || oldSize > kMaxDeltaFileSize || newSize < 0 || newSize > kMaxDeltaFileSize)
    return Fail(ErrorCode::Invalid, "a delta is made only between files of at most 2 GiB");
  // A map past a file's end faults: hold the sizes to the files.
  if (SizeOfOpen(oldFd) < oldSize || SizeOfOpen(newFd) < newSize)
    return Fail(ErrorCode::Invalid, "a file is shorter than its given size");
  MappedFile oldMap, newMap;
  if (!oldMap.Map(oldFd, static_cast<std::size_t>(oldSize), false)) return DiskFailure("mapping the old file");
  if (!newMap.Map(newFd, static_cast<std::size_t>(newSize), false)) return DiskFailure("mapping the new file");
  oldMap.AdviseSequential();
  newMap.AdviseSequential();

  std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return Fail(ErrorCode::Invalid, "zstd: out of memory");
  ZSTD_CCtx* c = cctx.get();
  const auto set = [&](ZSTD_cParameter p, int v) { return !ZSTD_isError(ZSTD_CCtx_setParameter(c, p, v)); };
  if (!set(ZSTD_c_compressionLevel, level) || !set(ZSTD_c_enableLongDistanceMatching, 1) ||
      !set(ZSTD_c_windowLog, WindowLogFor(std::max(oldSize, newSize))) || !set(ZSTD_c_checksumFlag, 1) ||
      !set(ZSTD_c_contentSizeFlag, 1))
    return Fail(ErrorCode::Invalid, "zstd: a parameter was refused");
  if (ZSTD_isError(ZSTD_CCtx_refPrefix(c, oldMap.data(), oldMap.size())))
    return Fail(ErrorCode::Invalid, "zstd: the old file was refused as the prefix");
  // One call with the whole input: zstd reads it in place, and the output
  // buffer is only as large as the pages zstd touches.
  const std::size_t bound = ZSTD_compressBound(static_cast<std::size_t>(newSize));
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[bound]);
  if (!buffer) return Fail(ErrorCode::Invalid, "no memory for the delta");
  const std::size_t n = ZSTD_compress2(c, buffer.get(), bound, newMap.data(), newMap.size());
  if (ZSTD_isError(n)) return Fail(ErrorCode::Invalid, std::string("zstd: ") + ZSTD_getErrorName(n));
  return std::string(buffer.get(), n);
}

Result<void> ApplyDelta(int oldFd, long long oldSize, int deltaFd, long long deltaSize, int outFd, long long outSize) {
  if (oldSize < 0 || oldSize > kMaxDeltaFileSize || outSize < 0 || outSize > kMaxDeltaFileSize)
    return Fail(ErrorCode::Invalid, "a delta is applied only between files of at most 2 GiB");
  if (deltaSize < 1 || deltaSize > kMaxDeltaSize) return Fail(ErrorCode::NotInForm, "the delta's size is out of bounds");
  if (SizeOfOpen(oldFd) < oldSize || SizeOfOpen(deltaFd) < deltaSize)
    return Fail(ErrorCode::Invalid, "a file is shorter than its given size");
  if (SizeOfOpen(outFd) != 0) return Fail(ErrorCode::Invalid, "the output file is not empty");

  MappedFile deltaMap;
  if (!deltaMap.Map(deltaFd, static_cast<std::size_t>(deltaSize), false)) return DiskFailure("mapping the delta");
  const void* src = deltaMap.data();
  const std::size_t srcSize = deltaMap.size();
  // Exactly one zstd frame, no skippable frame, nothing after it; it says
  // what it makes, and that is `outSize`; its window is one we would make.
  const std::size_t frame = ZSTD_findFrameCompressedSize(src, srcSize);
  if (ZSTD_isError(frame) || frame != srcSize) return Fail(ErrorCode::NotInForm, "the delta is not one zstd frame");
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, src, srcSize) != 0 || header.frameType != ZSTD_frame)
    return Fail(ErrorCode::NotInForm, "the delta has no zstd frame header");
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ||
      header.frameContentSize != static_cast<unsigned long long>(outSize))
    return Fail(ErrorCode::NotInForm, "the delta does not make a file of " + std::to_string(outSize) + " bytes");
  if (header.windowSize > (1ULL << kMaxDeltaWindowLog))
    return Fail(ErrorCode::NotInForm, "the delta asks for a window larger than any delta needs");

  MappedFile oldMap;
  if (!oldMap.Map(oldFd, static_cast<std::size_t>(oldSize), false)) return DiskFailure("mapping the old file");
  oldMap.AdviseSequential();
  // The output's blocks are reserved before it is written through its map:
  // a full disk is an error here, never a fault on a page in the middle.
  if (!SetFileSize(outFd, outSize)) return DiskFailure("sizing the output");
  if (!ReserveFileSpace(outFd, outSize)) {
    const auto failure = DiskFailure("reserving the output");
    SetFileSize(outFd, 0);
    return failure;
  }
  MappedFile outMap;
  if (!outMap.Map(outFd, static_cast<std::size_t>(outSize), true)) {
    const auto failure = DiskFailure("mapping the output");
    SetFileSize(outFd, 0);
    return failure;
  }

  std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return Fail(ErrorCode::Invalid, "zstd: out of memory");
  // One call into the whole output: zstd decodes in place and keeps no
  // window of its own, so memory stays small however large the files.
  std::size_t n = 0;
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kMaxDeltaWindowLog)) ||
      ZSTD_isError(ZSTD_DCtx_refPrefix(dctx.get(), oldMap.data(), oldMap.size()))) {
    n = static_cast<std::size_t>(-1);
  } else {
    n = ZSTD_decompressDCtx(dctx.get(), outMap.data(), outMap.size(), src, srcSize);
  }
  outMap.Unmap();
  if (ZSTD_isError(n) || n != static_cast<std::size_t>(outSize)) {
    // Nothing that looks like the file stays behind.
    SetFileSize(outFd, 0);
    if (ZSTD_isError(n)) return Fail(ErrorCode::NotInForm, std::string("the delta does not apply: ") + ZSTD_getErrorName(n));
    return Fail(ErrorCode::NotInForm, "the delta makes " + std::to_string(n) + " bytes, not " + std::to_string(outSize));
  }
  return {};
}

}  // namespace kilnar
