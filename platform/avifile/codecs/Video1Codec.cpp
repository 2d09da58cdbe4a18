// "msvc": Microsoft Video 1, 8-bit palettized from 8-bit frames and 16-bit RGB555 from 15-, 16-,
// 24- and 32-bit frames.
#include "avifile/codecs/BuiltinCodecs.h"
#include "avifile/codecs/Video1.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace avifile::codecs {

namespace {

using dib::MakeFourcc;

// Decides which formats Microsoft Video 1 handles and connects the generic codec interface to the
// encoder and decoder factories. A format goes through InputLayout or CodedLayout, which yields a
// layout or nothing; the yes/no queries report that outcome, and the factory methods pass the
// layout on or throw.
constexpr FOURCC kHandler = MakeFourcc('m', 's', 'v', 'c');
// Kept in lower case because CodedLayout lowers the format's code before searching here; the
// encoder's own 'CRAM' output matches that way.
constexpr std::array<FOURCC, 3> kCompressions{
    MakeFourcc('c', 'r', 'a', 'm'), MakeFourcc('m', 's', 'v', 'c'), MakeFourcc('w', 'h', 'a', 'm')};
constexpr std::array<unsigned, 5> kInputDepths{8, 15, 16, 24, 32};
constexpr unsigned kRgb555Bits = 15;

std::optional<dib::Layout> InputLayout(const VideoFormat& input) {
  const BITMAPINFOHEADER& h = input.header;
  if (h.biCompression != BI_RGB ||
      std::find(kInputDepths.begin(), kInputDepths.end(), h.biBitCount) == kInputDepths.end()) {
    return std::nullopt;
  }
  // 15-bit frames are RGB555 words like 16-bit ones.
  const unsigned bits = h.biBitCount == kRgb555Bits ? video1::kBits16 : h.biBitCount;
  auto layout = dib::MakeLayout(h.biWidth, h.biHeight, bits);
  if (!layout) {
    return std::nullopt;
  }
  const unsigned codedBits = bits == video1::kBits8 ? video1::kBits8 : video1::kBits16;
  // The encoder pads each side up to a multiple of 4, so the padded picture must have a valid
  // layout too: 5 × 3 at 24 bits is coded as 8 × 4 at 16 bits. The layout returned is still that
  // of the unpadded input.
  if (!dib::MakeLayout(static_cast<LONG>(video1::RoundUpToBlock(layout->width)),
                       static_cast<LONG>(video1::RoundUpToBlock(layout->height)), codedBits)) {
    return std::nullopt;
  }
  return layout;
}

std::optional<dib::Layout> CodedLayout(const VideoFormat& coded) {
  const BITMAPINFOHEADER& h = coded.header;
  const FOURCC compression = dib::LowerCase(h.biCompression);
  if (std::find(kCompressions.begin(), kCompressions.end(), compression) == kCompressions.end() ||
      (h.biBitCount != video1::kBits8 && h.biBitCount != video1::kBits16)) {
    return std::nullopt;
  }
  // FFmpeg refuses pictures smaller than one block; compressed pictures are bottom-up.
  if (h.biWidth < static_cast<LONG>(video1::kBlockSide) ||
      h.biHeight < static_cast<LONG>(video1::kBlockSide)) {
    return std::nullopt;
  }
  return dib::MakeLayout(h.biWidth, h.biHeight, h.biBitCount);
}

class Video1CodecImpl final : public Codec {
public:
  FOURCC Handler() const override { return kHandler; }
  std::string Description() const override { return "Microsoft Video 1"; }

  bool Accepts(const VideoFormat& input) const override { return InputLayout(input).has_value(); }

  std::unique_ptr<Encoder> MakeEncoder(const VideoFormat& input,
                                       const EncodeSettings& settings) const override {
    const auto layout = InputLayout(input);
    if (!layout) {
      throw std::invalid_argument("Video 1 encoder: input is not 8/15/16/24/32-bit BI_RGB rows "
                                  "of a supported size");
    }
    // The qualifier is needed, since inside the class the plain name finds this member instead of
    // the factory.
    return video1::MakeEncoder(input, *layout, settings);
  }

  bool Decodes(const VideoFormat& coded) const override { return CodedLayout(coded).has_value(); }

  std::unique_ptr<Decoder> MakeDecoder(const VideoFormat& coded) const override {
    const auto layout = CodedLayout(coded);
    if (!layout) {
      throw std::invalid_argument("Video 1 decoder: format is not 8- or 16-bit CRAM/MSVC/WHAM of "
                                  "at least 4 x 4 pixels and a supported size");
    }
    return video1::MakeDecoder(coded, *layout);
  }
};

} // namespace

// The codec is built on the first call, and every caller shares that one object, which has no
// fields.
const Codec& Video1Codec() {
  static const Video1CodecImpl codec;
  return codec;
}

} // namespace avifile::codecs
