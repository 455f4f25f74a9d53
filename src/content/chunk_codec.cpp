// Chunks as single zstd frames.

#include "content/chunk_codec.h"

#include <zstd.h>

#include "content/manifest.h"

namespace kilnar {

// The manifest's cap on a stored chunk is zstd's own bound for the longest chunk.
static_assert(kMaxPackedChunk == static_cast<long long>(ZSTD_COMPRESSBOUND(kMaxChunkLength)));

Result<std::string> PackChunk(std::string_view bytes, int level) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) return Fail(ErrorCode::Invalid, std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

Result<std::string> UnpackChunk(std::string_view packed, long long length) {
  if (length < 0 || length > kMaxChunkLength) return Fail(ErrorCode::Damaged, "the chunk's length is out of bounds");
  // Exactly one frame, no trailing bytes.
  const std::size_t frame = ZSTD_findFrameCompressedSize(packed.data(), packed.size());
  if (ZSTD_isError(frame) || frame != packed.size())
    return Fail(ErrorCode::Damaged, "the chunk is not one zstd frame");
  // One byte of room past `length` tells a longer frame from a fitting one
  // without unpacking more than that.
  std::string out(static_cast<std::size_t>(length) + 1, '\0');
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return Fail(ErrorCode::Invalid, "zstd: out of memory");
  // A frame may ask for a window far larger than the chunk; refuse it rather
  // than allocate it.
  ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, 27);
  const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), packed.data(), packed.size());
  ZSTD_freeDCtx(dctx);
  if (ZSTD_isError(n)) return Fail(ErrorCode::Damaged, std::string("the chunk does not unpack: ") + ZSTD_getErrorName(n));
  if (n != static_cast<std::size_t>(length))
    return Fail(ErrorCode::Damaged, "the chunk unpacks to " + std::to_string(n) + " bytes, not " + std::to_string(length));
  out.resize(n);
  return out;
}

}  // namespace kilnar
