#pragma once
// One chunk as stored on the server: a single zstd frame of its bytes.

#include <string>
#include <string_view>

#include "base/result.h"

namespace kilnar {

// The zstd level chunks are stored at: a publish compresses once, every
// player downloads and unpacks many times.
inline constexpr int kChunkZstdLevel = 9;

// `bytes` as one zstd frame (with its content size). Invalid when zstd fails.
Result<std::string> PackChunk(std::string_view bytes, int level = kChunkZstdLevel);

// What the stored chunk `packed` unpacks to. Damaged unless it is exactly one
// zstd frame that unpacks to exactly `length` bytes (at most
// kMaxChunkLength); never allocates more than `length`.
Result<std::string> UnpackChunk(std::string_view packed, long long length);

}  // namespace kilnar
