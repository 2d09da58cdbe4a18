// "DIB ": every frame is stored as uncompressed BI_RGB rows, bottom-up, and every frame is a key
// frame.
#include "avifile/codecs/BuiltinCodecs.h"
#include "avifile/codecs/Dib.h"
#include "avifile/codecs/LargeBuffer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace avifile::codecs {

namespace {

constexpr FOURCC kHandler = dib::MakeFourcc('D', 'I', 'B', ' ');
constexpr std::array<unsigned, 6> kDepths{1, 4, 8, 16, 24, 32};
constexpr const char* kName = "DIB";

// The single test behind Accepts, Decodes and both Make functions, so a format that is reported as
// usable is also one for which an encoder or decoder can be made. Compression, depth and size must
// all fit.
std::optional<dib::Layout> RgbLayout(const VideoFormat& format) {
  const BITMAPINFOHEADER& h = format.header;
  if (h.biCompression != BI_RGB ||
      std::find(kDepths.begin(), kDepths.end(), h.biBitCount) == kDepths.end()) {
    return std::nullopt;
  }
  return dib::MakeLayout(h.biWidth, h.biHeight, h.biBitCount);
}

class DibEncoder final : public Encoder {
public:
  // The layout's height is a positive row count, so the output format is bottom-up even when the
  // input is top-down. The stride and the image size are the same for both.
  DibEncoder(const VideoFormat& input, const dib::Layout& layout)
      : layout_(layout),
        output_(dib::RgbFormat(layout.width, layout.height, layout.bits, input.palette)) {}

  const VideoFormat& OutputFormat() const override { return output_; }

  // The key frame request has no effect: no frame depends on an earlier one, so the result is true
  // every time.
  bool Encode(std::span<const std::uint8_t> frame, bool, std::vector<std::uint8_t>& out) override {
    // Must come before the copies, which take their lengths from the frame or the layout and do
    // not check again.
    dib::CheckFrameSize(frame.size(), layout_, kName);
    out.resize(layout_.imageBytes);
    // Bottom-up input already has the stored order, padding included, so one copy does.
    if (!layout_.topDown) {
      std::memcpy(out.data(), frame.data(), frame.size());
      return true;
    }
    // Stored bottom-up whatever the input's row order: not every reader takes top-down rows.
    for (std::uint32_t y = 0; y < layout_.height; ++y) {
      // RowOffset counts from the bottom of the picture. With 3 top-down rows, y = 0 reads stored
      // row 2 and y = 2 reads row 0, which turns the picture over.
      std::memcpy(out.data() + static_cast<std::size_t>(y) * layout_.stride,
                  frame.data() + layout_.RowOffset(y), layout_.stride);
    }
    return true;
  }

private:
  dib::Layout layout_;
  VideoFormat output_;
};

class DibDecoder final : public Decoder {
public:
  // The output format is a copy of the coded one, so the sign of biHeight stays: a top-down stream
  // is decoded to top-down rows, and Decode never reorders them.
  DibDecoder(const VideoFormat& coded, const dib::Layout& layout)
      : layout_(layout), output_(coded), picture_(layout.imageBytes) {
    output_.header.biSize = sizeof(BITMAPINFOHEADER);
    // Set from the layout because the stream's own value need not match; uncompressed formats may
    // leave it 0.
    output_.header.biSizeImage = static_cast<DWORD>(layout.imageBytes);
  }

  const VideoFormat& OutputFormat() const override { return output_; }

  std::span<const std::uint8_t> Decode(std::span<const std::uint8_t> chunk) override {
    // An empty chunk repeats the previous frame. Longer chunks are accepted as some writers pad
    // them; the rows come first.
    if (!chunk.empty()) {
      // Checked before anything is copied, so a chunk that is too short throws and leaves the
      // previous picture whole for the next call.
      if (chunk.size() < layout_.imageBytes) {
        throw std::runtime_error("DIB decoder: frame of " + std::to_string(chunk.size()) +
                                 " bytes, the rows take " + std::to_string(layout_.imageBytes));
      }
      // The length is that of the picture, not of the chunk, otherwise a padded chunk would run
      // past the end of the buffer.
      std::memcpy(picture_.data(), chunk.data(), layout_.imageBytes);
    }
    // The caller gets a view of the decoder's own buffer: the next non-empty chunk overwrites it,
    // and it ends with the decoder.
    return picture_;
  }

private:
  dib::Layout layout_;
  VideoFormat output_;
  LargeBuffer<std::uint8_t> picture_;
};

class DibCodecImpl final : public Codec {
public:
  FOURCC Handler() const override { return kHandler; }
  std::string Description() const override { return "Full frames (uncompressed)"; }

  bool Accepts(const VideoFormat& input) const override { return RgbLayout(input).has_value(); }

  std::unique_ptr<Encoder> MakeEncoder(const VideoFormat& input,
                                       const EncodeSettings&) const override {
    const auto layout = RgbLayout(input);
    if (!layout) {
      throw std::invalid_argument("DIB encoder: input is not 1/4/8/16/24/32-bit BI_RGB rows of a "
                                  "supported size");
    }
    // The encoder keeps its own layout and palette, so `input` need not outlive this call.
    return std::make_unique<DibEncoder>(input, *layout);
  }

  // The same test as Accepts, since the coded frames are themselves plain BI_RGB rows.
  bool Decodes(const VideoFormat& coded) const override { return RgbLayout(coded).has_value(); }

  std::unique_ptr<Decoder> MakeDecoder(const VideoFormat& coded) const override {
    const auto layout = RgbLayout(coded);
    if (!layout) {
      throw std::invalid_argument("DIB decoder: format is not 1/4/8/16/24/32-bit BI_RGB rows of a "
                                  "supported size");
    }
    return std::make_unique<DibDecoder>(coded, *layout);
  }
};

} // namespace

const Codec& DibCodec() {
  // One shared object is enough, as the codec has no fields; what belongs to a stream lives in the
  // encoders and decoders it makes. Being static, it stays valid for the references and pointers
  // the registry hands out.
  static const DibCodecImpl codec;
  return codec;
}

} // namespace avifile::codecs
