// Microsoft Video 1 ("msvc", biCompression 'CRAM'): the bitstream's constants and the encoder and
// decoder factories that Video1Codec.cpp hands out.
#pragma once

#include "avifile/codecs/Codec.h"
#include "avifile/codecs/Dib.h"

#include <cstdint>
#include <memory>

namespace avifile::codecs::video1 {

// The picture is coded in 4 × 4 blocks, block rows from the bottom up, each block left to right.
// Flag bit k of a block is the pixel in column k % 4 of row k / 4, row 0 being the bottom one.
inline constexpr unsigned kBlockSide = 4;
inline constexpr unsigned kBlockPixels = kBlockSide * kBlockSide;

// Every block starts with a little-endian word whose high byte selects what follows.
inline constexpr std::uint8_t kSkipHighMask = 0xFC;
inline constexpr std::uint8_t kSkipHigh = 0x84; // 0x84..0x87: skip (word & 0x3FF) blocks
inline constexpr std::uint16_t kSkipCode = 0x8400;
inline constexpr std::uint16_t kSkipCountMask = 0x03FF;
inline constexpr unsigned kMaxSkip = 1023;
inline constexpr std::uint8_t kColourBlockLimit = 0x80; // high bytes below: 2 or 8 colours
inline constexpr std::uint16_t kEndOfFrame = 0x0000;

// 16-bit variant: colours are RGB555 words. A fill block is its colour with bit 15 set; bit 15 on
// the first colour after the flags marks an 8-colour block.
inline constexpr std::uint16_t kColourMarker = 0x8000;
inline constexpr std::uint16_t kRgb555Mask = 0x7FFF;
inline constexpr unsigned kRedShift = 10;
inline constexpr unsigned kGreenShift = 5;
inline constexpr std::uint16_t kChannelMask = 0x1F;

// 8-bit variant: colours are palette indices. High byte 0x90 and above: 8 colours; the bytes
// between the colour blocks and 0x90, skips aside, fill with the low byte.
inline constexpr std::uint8_t kEightColourHigh8 = 0x90;
inline constexpr std::uint8_t kFillHigh8 = 0x80;
inline constexpr std::uint16_t kFillIndexMask = 0x00FF; // a fill's index is the low byte

// Flag bits of the 2 × 2 quadrants, in the order of their colour pairs: bottom-left,
// bottom-right, top-left, top-right.
inline constexpr std::uint16_t kQuadrantFlags[4] = {0x0033, 0x00CC, 0x3300, 0xCC00};
inline constexpr unsigned kQuadrantFirstPixel[4] = {0, 2, 8, 10};
inline constexpr unsigned kQuadrants = 4;
inline constexpr std::uint16_t kAllFlags = 0xFFFF;
inline constexpr std::uint16_t kTopRightFlag = 0x8000; // bit 15, in the top-right quadrant
inline constexpr std::uint16_t kTopLeftFlag = 0x1000;  // bit 12, in the top-left quadrant

inline constexpr unsigned kBits8 = 8;
inline constexpr unsigned kBits16 = 16;

inline constexpr std::uint32_t RoundUpToBlock(std::uint32_t n) {
  return (n + kBlockSide - 1) / kBlockSide * kBlockSide;
}

// How an encoder does its work. Every choice gives the same bytes: tests and benchmarks compare
// them.
struct EncoderOptions {
  bool plain = false;   // no AVX2, even where the processor has it
  unsigned threads = 0; // threads coding a frame's blocks; 0: as many as help
};

// Makes an encoder for input rows of `inputBits` (8 with a colour table, or 15/16/24/32); the
// caller has checked the format.
std::unique_ptr<Encoder> MakeEncoder(const VideoFormat& input, const dib::Layout& layout,
                                     const EncodeSettings& settings,
                                     const EncoderOptions& options = {});

// Makes a decoder for a checked 8- or 16-bit coded format.
std::unique_ptr<Decoder> MakeDecoder(const VideoFormat& coded, const dib::Layout& layout);

} // namespace avifile::codecs::video1
