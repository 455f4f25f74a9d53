#pragma once
// Where a file is cut into chunks: at content-defined boundaries (FastCDC's
// gear hash with normalised chunking), so that bytes inserted into a file move
// only the cuts near them. Pure.

#include <cstddef>
#include <span>

namespace kilnar {

struct ChunkLimits {
  std::size_t min = 256u << 10;
  std::size_t average = 1u << 20;  // a power of two
  std::size_t max = 4u << 20;      // at most kMaxChunkLength
};
inline constexpr ChunkLimits kDefaultChunkLimits{};

// The length of the chunk that starts at data[0]. `data` holds at least
// `limits.max` bytes, or the rest of the file; the answer is in
// [min(limits.min, data.size()), min(limits.max, data.size())], and 0 only
// for empty data. The same bytes always give the same length.
std::size_t NextChunkLength(std::span<const unsigned char> data, const ChunkLimits& limits = kDefaultChunkLimits);

}  // namespace kilnar
