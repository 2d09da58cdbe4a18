// Microsoft Video 1 encoder.
//
// One pass over the 4 × 4 blocks. A block whose input bytes equal the previous frame's is skipped
// at once: the decoder still shows what was coded for the same content. Any other block gets the
// code with the least cost, cost being the squared error against the block plus lambda per byte
// (the quality setting picks lambda): keep the previous picture (non-key frames), fill, two
// colours, eight colours. Cheaper codes are tried first, and a code is not tried when its bytes
// alone already cost more than the best so far.
//
// Pictures whose sides are not multiples of 4 are coded padded up to the next multiple: the
// coded format carries the padded size, since decoders (FFmpeg's among them) only paint whole
// blocks. The picture sits at the top left; the padding repeats its right column and bottom row,
// which codes cheaply and shows no seam.
//
// This file picks the variant and lambda; Video1EncoderDriver.h holds the frame loop, and
// Video1Encoder16.cpp and Video1Encoder8.cpp the coders of the two variants.
#include "avifile/codecs/Video1.h"
#include "avifile/codecs/Video1EncoderInternal.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

namespace avifile::codecs::video1 {

namespace {

constexpr std::uint32_t kBestQuality = 10000;
// Lambda per byte in squared RGB555 levels: 96 at quality 0, falling linearly to 1 at 10000.
// Quality 7500 gives about 24, the weight FFmpeg's encoder uses. Even the best quality keeps a
// little weight on bytes: it saves a fifth of the stream for 0.05 dB.
constexpr std::uint32_t kLambdaAtWorstQuality = 96;
constexpr std::uint32_t kLambdaAtBestQuality = 1;

} // namespace

std::unique_ptr<Encoder> MakeEncoder(const VideoFormat& input, const dib::Layout& layout,
                                     const EncodeSettings& settings,
                                     const EncoderOptions& options) {
  const std::uint32_t quality = std::min(settings.quality, kBestQuality);
  const std::uint32_t lambda = kLambdaAtBestQuality * encoder::kCostScale +
                               (kBestQuality - quality) *
                                   (kLambdaAtWorstQuality - kLambdaAtBestQuality) *
                                   encoder::kCostScale / kBestQuality;
  const unsigned codedBits = layout.bits == kBits8 ? kBits8 : kBits16;
  VideoFormat output = dib::RgbFormat(RoundUpToBlock(layout.width), RoundUpToBlock(layout.height),
                                      codedBits, input.palette);
  output.header.biCompression = dib::MakeFourcc('C', 'R', 'A', 'M');
  if (layout.bits / dib::kBitsPerByte == 1) {
    return encoder::MakeEncoder8(layout, dib::FullPalette(input.palette, kBits8), lambda,
                                 std::move(output), options);
  }
  return encoder::MakeEncoder16(layout, lambda, std::move(output), options);
}

} // namespace avifile::codecs::video1
