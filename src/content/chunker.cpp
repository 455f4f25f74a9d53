// FastCDC: a gear hash rolled over the bytes, cut where its top bits are
// zero; harder to satisfy before a normal point near the average and easier
// after it, so that lengths gather around the average.

#include "content/chunker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace kilnar {
namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed). They are part
// of where files are cut: changing them moves every cut, so every chunk of
// the next publish would be new.
constexpr std::array<std::uint64_t, 256> MakeGear() {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t x = 0x4b696c6e61724344ULL;
  for (auto& g : gear) {
    x += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    g = z ^ (z >> 31);
  }
  return gear;
}
constexpr auto kGear = MakeGear();

// A mask of `bits` ones at the top of the word: the gear hash's top bits
// depend on the last 64 bytes, the bottom ones on the last few only.
constexpr std::uint64_t TopBits(int bits) { return bits <= 0 ? 0 : ~0ULL << (64 - bits); }

}  // namespace

std::size_t NextChunkLength(std::span<const unsigned char> data, const ChunkLimits& limits) {
  const std::size_t n = data.size();
  if (n <= limits.min) return n;
  const std::size_t end = std::min(n, limits.max);
  // The hard mask holds until 13/16 of the average, not the average itself:
  // the easy mask's cuts come a quarter of the average later on their mean,
  // and with the default limits the lengths then average 0.99 MiB (1.14 MiB
  // with the switch at the average).
  const std::size_t normal = std::min(end, std::max(limits.min, limits.average - limits.average / 4 + limits.average / 16));
  const int bits = std::bit_width(limits.average) - 1;
  const std::uint64_t hard = TopBits(bits + 2), easy = TopBits(bits - 2);
  std::uint64_t h = 0;
  std::size_t i = limits.min;
  for (; i < normal; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & hard) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    h = (h << 1) + kGear[data[i]];
    if ((h & easy) == 0) return i + 1;
  }
  return end;
}

}  // namespace kilnar
