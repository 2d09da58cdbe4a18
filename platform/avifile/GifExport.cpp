/*
 * Turns an AVI file's video stream into a GIF by wrapping a Reader in a GifSource and handing that
 * to SaveGif. The constructor refuses streams that cannot be decoded, so those errors come before
 * the GIF writer is called. Each play makes its own decoder and feeds it the non-empty chunks in
 * stream order, passing on every decoded picture with a start time worked out from its frame
 * number. Depths other than 24 and 32 bits go through a conversion to 32 bits first.
 */
#include "avifile/GifExport.h"

#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/Reader.h"
#include "avifile/codecs/Codec.h"
#include "avifile/codecs/Dib.h"
#include "avifile/codecs/LargeBuffer.h"

#include <array>
#include <memory>

namespace avifile {

namespace {

using codecs::VideoFormat;

constexpr int kBytesPerQuad = 4;

// The decoded pictures of a stream, in the 24- or 32-bit rows the GIF writer takes: those rows
// as the decoder gives them, other depths converted to 32 bits.
class AviClip final : public GifSource {
public:
  // Keeps a reference to the reader, which must outlive the clip. The checks run from the stream's
  // header to its chunks, and after them codec_ is never null, as Play needs.
  explicit AviClip(const Reader& reader) : reader_(reader) {
    if (reader.VideoStream() < 0)
      throw Error(AVIERR_NODATA, "'" + reader.Source().Name() + "' has no video stream");
    const StreamInfo& video = reader.Video();
    // The rate becomes the denominator of each ClipTime, which must be positive, and a scale of 0
    // would start every picture at time 0.
    if (video.scale == 0 || video.rate == 0)
      throw Error(AVIERR_BADFORMAT, "the video stream has no frame rate");
    try {
      coded_ = VideoFormat::FromBytes(video.format);
    } catch (const std::exception& e) {
      throw Error(AVIERR_BADFORMAT, std::string("the stream's format is not usable: ") + e.what());
    }
    codec_ = codecs::FindDecoder(video.handler, coded_);
    if (!codec_)
      throw Error(AVIERR_NOCOMPRESSOR, "no codec decodes the stream ('" + FccText(video.handler) +
                                           "', compression '" +
                                           FccText(coded_.header.biCompression) + "')");
    bool anyPicture = false;
    for (const Frame& f : reader.Frames())
      anyPicture = anyPicture || f.size > 0;
    if (!anyPicture)
      throw Error(AVIERR_NODATA, "the recording has no pictures");
  }

  void Play(const Take& take) const override {
    // A new decoder for each play: a delta frame builds on the picture decoded before it, so the
    // second play must not start from the state the first one ended in.
    std::unique_ptr<codecs::Decoder> decoder;
    try {
      decoder = codec_->MakeDecoder(coded_);
    } catch (const std::exception& e) {
      throw Error(AVIERR_BADFORMAT, std::string("the stream cannot be decoded: ") + e.what());
    }
    const BITMAPINFOHEADER& out = decoder->OutputFormat().header;
    const auto layout = codecs::dib::MakeLayout(out.biWidth, out.biHeight, out.biBitCount);
    if (!layout)
      throw Error(AVIERR_BADFORMAT, "the decoder's pictures have no usable size");
    const std::vector<RGBQUAD>& palette = decoder->OutputFormat().palette;
    const StreamInfo& video = reader_.Video();
    codecs::LargeBuffer<std::uint8_t> chunk;
    std::vector<std::uint8_t> converted;
    const std::vector<Frame>& frames = reader_.Frames();
    for (std::size_t n = 0; n < frames.size(); ++n) {
      // Skipping a repeat loses no time, since starts come from n and not from a count of
      // pictures. At scale 1 and rate 30, pictures in frames 0 and 3 start at 0/30 and 3/30, and
      // the first shows through frames 1 and 2.
      if (frames[n].size == 0)
        continue; // a repeat
      chunk.resize(frames[n].size);
      reader_.ReadFrame(n, chunk);
      std::span<const std::uint8_t> rows;
      try {
        rows = decoder->Decode(chunk);
      } catch (const std::exception& e) {
        throw Error(AVIERR_BADFORMAT, "frame " + std::to_string(n) + ": " + e.what());
      }
      // Checked before the row pointers are made, as everything below reads up to imageBytes.
      if (rows.size() < layout->imageBytes)
        throw Error(AVIERR_COMPRESSOR, "the decoder gave a short picture");
      GifPicture picture{static_cast<int>(layout->width), static_cast<int>(layout->height)};
      // RowOffset counts rows from the bottom of the picture, so height - 1 gives the top row in
      // either storage order; only the sign of the stride differs.
      const std::uint8_t* bottomUpTop = rows.data() + layout->RowOffset(layout->height - 1);
      const auto stride = static_cast<std::ptrdiff_t>(layout->stride);
      if (out.biBitCount == 24 || out.biBitCount == 32) {
        picture.bits = out.biBitCount;
        picture.top = bottomUpTop;
        picture.stride = layout->topDown ? stride : -stride;
      } else {
        Convert(*layout, out, palette, rows, converted);
        picture.bits = 32;
        picture.top = converted.data();
        picture.stride = static_cast<std::ptrdiff_t>(layout->width) * kBytesPerQuad;
      }
      // The picture points into the decoder's rows or into `converted`, which the next frame
      // overwrites, so `take` must be done with it when it returns. The cast keeps n * scale in 64
      // bits.
      take(picture, {static_cast<std::int64_t>(n) * video.scale, video.rate});
    }
  }

  // Counts empty chunks too, so repeats at the end lengthen the last picture: 90 frames at scale 1
  // and rate 30 end at 90/30, three seconds.
  ClipTime End() const override {
    const StreamInfo& video = reader_.Video();
    return {static_cast<std::int64_t>(reader_.Frames().size()) * video.scale, video.rate};
  }

private:
  // Palettized and 16-bit rows as top-down blue-green-red-unused quads.
  static void Convert(const codecs::dib::Layout& layout, const BITMAPINFOHEADER& header,
                      const std::vector<RGBQUAD>& palette, std::span<const std::uint8_t> rows,
                      std::vector<std::uint8_t>& out) {
    const unsigned bits = header.biBitCount;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16)
      throw Error(AVIERR_BADFORMAT, "the decoder gives " + std::to_string(bits) +
                                        "-bit pictures, which a GIF cannot be made from");
    out.resize(static_cast<std::size_t>(layout.width) * layout.height * kBytesPerQuad);
    // 16-bit BI_BITFIELDS is the recorder's 5-6-5; BI_RGB is 5-5-5.
    const bool green6 = header.biCompression == BI_BITFIELDS;
    std::uint8_t* q = out.data();
    for (std::uint32_t y = 0; y < layout.height; ++y) {
      const std::uint8_t* row = rows.data() + layout.RowOffset(layout.height - 1 - y);
      for (std::uint32_t x = 0; x < layout.width; ++x, q += kBytesPerQuad) {
        if (bits == 16) {
          const unsigned v = row[2 * x] | row[2 * x + 1] << 8;
          const unsigned r = green6 ? v >> 11 : v >> 10 & 0x1F;
          const unsigned g = green6 ? v >> 5 & 0x3F : v >> 5 & 0x1F;
          const unsigned b = v & 0x1F;
          // The top bits are repeated in the low ones so that the full range is reached: 31
          // becomes 248 | 7 = 255 and 0 stays 0, where a plain shift would stop at 248.
          q[0] = static_cast<std::uint8_t>(b << 3 | b >> 2);
          q[1] = green6 ? static_cast<std::uint8_t>(g << 2 | g >> 4)
                        : static_cast<std::uint8_t>(g << 3 | g >> 2);
          q[2] = static_cast<std::uint8_t>(r << 3 | r >> 2);
          continue;
        }
        // The leftmost pixel is in the highest bits of its byte. At 4 bits, x = 0 shifts by 4 and
        // x = 1 by 0; at 8 bits the shift is always 0.
        const unsigned perByte = 8 / bits;
        const unsigned shift = 8 - bits - (x % perByte) * bits;
        const unsigned index = row[x / perByte] >> shift & ((1u << bits) - 1);
        // A palette may have fewer entries than the depth allows; an index past its end gives
        // black.
        const RGBQUAD c = index < palette.size() ? palette[index] : RGBQUAD{};
        q[0] = c.rgbBlue;
        q[1] = c.rgbGreen;
        q[2] = c.rgbRed;
      }
    }
  }

  const Reader& reader_;
  VideoFormat coded_;
  const codecs::Codec* codec_ = nullptr;
};

} // namespace

GifResult ExportGif(const std::string& aviPath, const std::string& gifPath,
                    const GifOptions& options) {
  // Declared before the clip, which refers to it, and so destroyed after it.
  const Reader reader(aviPath);
  const AviClip clip(reader);
  return SaveGif(clip, gifPath, options);
}

} // namespace avifile
