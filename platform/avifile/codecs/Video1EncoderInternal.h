// What the Video 1 encoder's files share: the cost units, the helpers that write and weigh a
// block, and the factories of each variant's encoder, which Video1Encoder.cpp picks from.
#pragma once

#include "avifile/codecs/Video1.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace avifile::codecs::video1::encoder {

static_assert(std::endian::native == std::endian::little);

inline constexpr const char* kName = "Video 1";

// Costs are squared errors times this, so that lambda keeps a fraction.
inline constexpr std::uint32_t kCostScale = 16;
inline constexpr std::uint32_t kNoCost = std::numeric_limits<std::uint32_t>::max();

inline constexpr std::size_t kWordBytes = 2;
inline constexpr std::size_t kFillBytes = 2;
inline constexpr unsigned kByteLevels = 256;

// Words are little-endian, as this machine keeps them: one store each.
static_assert(std::endian::native == std::endian::little);
inline void PutWord(std::uint8_t*& out, std::uint16_t word) {
  std::memcpy(out, &word, kWordBytes);
  out += kWordBytes;
}

inline int Square(int v) {
  return v * v;
}

// Which code a block gets, and what a cheaper code must beat.
struct Choice {
  enum class Code { kKeep, kFill, kTwo, kEight } code = Code::kKeep;
  std::uint32_t cost = kNoCost;
};

// An encoder of the 16-bit variant for input rows of 16, 24 or 32 bits, costs weighing bytes by
// `lambda`.
std::unique_ptr<Encoder> MakeEncoder16(const dib::Layout& layout, std::uint32_t lambda,
                                       VideoFormat output, const EncoderOptions& options);

// An encoder of the 8-bit variant for input rows of indices into `palette`.
std::unique_ptr<Encoder> MakeEncoder8(const dib::Layout& layout,
                                      const std::vector<RGBQUAD>& palette, std::uint32_t lambda,
                                      VideoFormat output, const EncoderOptions& options);

} // namespace avifile::codecs::video1::encoder
