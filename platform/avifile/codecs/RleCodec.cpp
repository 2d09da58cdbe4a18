// "mrle": Microsoft RLE. 8-bit frames become BI_RLE8, 4-bit frames BI_RLE4. Key frames paint
// every pixel; other frames paint only what changed since the previous frame and move over the
// rest with delta, end-of-line and end-of-bitmap codes. Lossless.
#include "avifile/codecs/BuiltinCodecs.h"
#include "avifile/codecs/Dib.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace avifile::codecs {

namespace {

constexpr FOURCC kHandler = dib::MakeFourcc('m', 'r', 'l', 'e');
constexpr const char* kName = "MS RLE";
constexpr unsigned kBits8 = 8;
constexpr unsigned kBits4 = 4;

// A pair (count, value) with count > 0 is a run; count 0 introduces an escape or a literal.
constexpr std::uint8_t kEscape = 0;
constexpr std::uint8_t kEndOfLine = 0;
constexpr std::uint8_t kEndOfBitmap = 1;
constexpr std::uint8_t kDelta = 2;
constexpr std::uint8_t kMinLiteral = 3; // second bytes below this are the escapes above
constexpr std::size_t kMaxCount = 255;
constexpr std::size_t kEscapeBytes = 2;
constexpr std::size_t kDeltaBytes = 4;

// Literals are cut into pieces whose data needs no pad byte: 254 bytes of RLE8, 126 of RLE4.
constexpr std::size_t kMaxLiteral8 = 254;
constexpr std::size_t kMaxLiteral4 = 252;
// Runs shorter than this stay inside literals, where they cost less than a literal break.
constexpr std::size_t kMinRun8 = 3;
constexpr std::size_t kMinRun4 = 6;
// Unchanged stretches shorter than this are painted again: a delta and the literal break it
// causes cost more.
constexpr std::size_t kMinSkip8 = 5;
constexpr std::size_t kMinSkip4 = 10;

constexpr std::uint8_t kNibbleMask = 0x0F;
constexpr unsigned kNibbleShift = 4;

std::optional<dib::Layout> InputLayout(const VideoFormat& input) {
  const BITMAPINFOHEADER& h = input.header;
  if (h.biCompression != BI_RGB || (h.biBitCount != kBits8 && h.biBitCount != kBits4)) {
    return std::nullopt;
  }
  return dib::MakeLayout(h.biWidth, h.biHeight, h.biBitCount);
}

std::optional<dib::Layout> CodedLayout(const VideoFormat& coded) {
  const BITMAPINFOHEADER& h = coded.header;
  const bool rle8 = h.biCompression == BI_RLE8 && h.biBitCount == kBits8;
  const bool rle4 = h.biCompression == BI_RLE4 && h.biBitCount == kBits4;
  // Compressed pictures are always bottom-up.
  if ((!rle8 && !rle4) || h.biHeight <= 0) {
    return std::nullopt;
  }
  return dib::MakeLayout(h.biWidth, h.biHeight, h.biBitCount);
}

std::size_t CeilDiv(std::size_t a, std::size_t b) {
  return (a + b - 1) / b;
}

class RleEncoder final : public Encoder {
public:
  RleEncoder(const VideoFormat& input, const dib::Layout& layout)
      : layout_(layout), rle8_(layout.bits == kBits8),
        cur_(static_cast<std::size_t>(layout.width) * layout.height), prev_(cur_.size()) {
    output_ = dib::RgbFormat(layout.width, layout.height, layout.bits, input.palette);
    output_.header.biCompression = rle8_ ? BI_RLE8 : BI_RLE4;
    // Windows 95 wants biClrUsed 0 for RLE; the full table follows anyway.
    output_.header.biClrUsed = 0;
  }

  const VideoFormat& OutputFormat() const override { return output_; }

  bool Encode(std::span<const std::uint8_t> frame, bool forceKey,
              std::vector<std::uint8_t>& out) override {
    dib::CheckFrameSize(frame.size(), layout_, kName);
    Unpack(frame);
    out_ = &out;
    out.clear();
    const bool key = forceKey || !hasPrevious_;
    const bool complete = key ? PutKeyFrame() : PutDeltaFrame();
    // FFmpeg takes a chunk exactly the size of the raw rows for raw rows; a second end-of-bitmap
    // is ignored by every decoder and moves the size off that value.
    if (out.size() == layout_.imageBytes) {
      PutEscape(kEndOfBitmap);
    }
    out_ = nullptr;
    std::swap(cur_, prev_);
    hasPrevious_ = true;
    return complete;
  }

private:
  // One byte per pixel makes comparing and coding the same for both depths.
  void Unpack(std::span<const std::uint8_t> frame) {
    for (std::uint32_t y = 0; y < layout_.height; ++y) {
      const std::uint8_t* src = frame.data() + layout_.RowOffset(y);
      std::uint8_t* dst = Row(cur_, y);
      if (rle8_) {
        std::memcpy(dst, src, layout_.width);
        continue;
      }
      for (std::uint32_t x = 0; x < layout_.width; ++x) {
        const std::uint8_t b = src[x / 2];
        dst[x] = x % 2 == 0 ? static_cast<std::uint8_t>(b >> kNibbleShift) : (b & kNibbleMask);
      }
    }
  }

  std::uint8_t* Row(std::vector<std::uint8_t>& pixels, std::uint32_t y) const {
    return pixels.data() + static_cast<std::size_t>(y) * layout_.width;
  }

  bool PutKeyFrame() {
    for (std::uint32_t y = 0; y < layout_.height; ++y) {
      PutPixels(Row(cur_, y), layout_.width);
      // The last row ends with end-of-bitmap alone: FFmpeg's RLE4 decoder counts the bytes
      // after an end-of-line past the top row as garbage.
      if (y + 1 < layout_.height) {
        PutEscape(kEndOfLine);
      }
    }
    PutEscape(kEndOfBitmap);
    return true;
  }

  // Paints the stretches that changed; returns true when that was every pixel.
  bool PutDeltaFrame() {
    const std::size_t minSkip = rle8_ ? kMinSkip8 : kMinSkip4;
    const std::size_t width = layout_.width;
    std::size_t painted = 0;
    x_ = 0;
    y_ = 0;
    for (std::uint32_t y = 0; y < layout_.height; ++y) {
      const std::uint8_t* cur = Row(cur_, y);
      const std::uint8_t* prev = Row(prev_, y);
      std::size_t x = 0;
      while (true) {
        x = static_cast<std::size_t>(std::mismatch(cur + x, cur + width, prev + x).first - cur);
        if (x == width) {
          break;
        }
        // The stretch ends before minSkip unchanged pixels in a row, or at the end of the row.
        std::size_t end = x + 1;
        for (std::size_t k = end; k < width;) {
          if (cur[k] != prev[k]) {
            end = ++k;
            continue;
          }
          const std::size_t same = k;
          while (k < width && cur[k] == prev[k] && k - same < minSkip) {
            ++k;
          }
          if (k == width || k - same >= minSkip) {
            break;
          }
        }
        MoveTo(x, y);
        PutPixels(cur + x, end - x);
        x_ = end;
        painted += end - x;
        x = end;
      }
    }
    PutEscape(kEndOfBitmap);
    return painted == width * layout_.height;
  }

  // Moves the decoder's position from (x_, y_) to (x, y), which is never behind it.
  void MoveTo(std::size_t x, std::size_t y) {
    if (y == y_) {
      PutDelta(x - x_, 0);
      x_ = x;
      return;
    }
    const std::size_t rows = y - y_;
    // Ends of line only: not every FFmpeg version applies the vertical move of a RLE4 delta.
    std::size_t bestCost = kEscapeBytes * rows + DeltaCost(x, 0);
    enum class Path { kEndsOfLine, kEndOfLineAndDelta, kDelta } best = Path::kEndsOfLine;
    if (rle8_) {
      if (const std::size_t cost = kEscapeBytes + DeltaCost(x, rows - 1); cost < bestCost) {
        bestCost = cost;
        best = Path::kEndOfLineAndDelta;
      }
      if (x >= x_ && DeltaCost(x - x_, rows) < bestCost) {
        best = Path::kDelta;
      }
    }
    switch (best) {
    case Path::kEndsOfLine:
      for (std::size_t i = 0; i < rows; ++i) {
        PutEscape(kEndOfLine);
      }
      PutDelta(x, 0);
      break;
    case Path::kEndOfLineAndDelta:
      PutEscape(kEndOfLine);
      PutDelta(x, rows - 1);
      break;
    case Path::kDelta:
      PutDelta(x - x_, rows);
      break;
    }
    x_ = x;
    y_ = y;
  }

  static std::size_t DeltaCost(std::size_t dx, std::size_t dy) {
    return kDeltaBytes * std::max(CeilDiv(dx, kMaxCount), CeilDiv(dy, kMaxCount));
  }

  void PutDelta(std::size_t dx, std::size_t dy) {
    while (dx > 0 || dy > 0) {
      const std::size_t sx = std::min(dx, kMaxCount);
      const std::size_t sy = std::min(dy, kMaxCount);
      Put(kEscape, kDelta);
      Put(static_cast<std::uint8_t>(sx), static_cast<std::uint8_t>(sy));
      dx -= sx;
      dy -= sy;
    }
  }

  void PutPixels(const std::uint8_t* p, std::size_t n) {
    if (rle8_) {
      PutPixels8(p, n);
    } else {
      PutPixels4(p, n);
    }
  }

  void PutPixels8(const std::uint8_t* p, std::size_t n) {
    std::size_t literal = 0;
    for (std::size_t i = 0; i < n;) {
      std::size_t run = 1;
      while (i + run < n && run < kMaxCount && p[i + run] == p[i]) {
        ++run;
      }
      if (run >= kMinRun8) {
        PutLiteral8(p + literal, i - literal);
        Put(static_cast<std::uint8_t>(run), p[i]);
        literal = i + run;
      }
      i += run;
    }
    PutLiteral8(p + literal, n - literal);
  }

  void PutLiteral8(const std::uint8_t* p, std::size_t n) {
    while (n >= kMinLiteral) {
      const std::size_t piece = std::min(n, kMaxLiteral8);
      Put(kEscape, static_cast<std::uint8_t>(piece));
      out_->insert(out_->end(), p, p + piece);
      if (piece % 2 != 0) {
        out_->push_back(0);
      }
      p += piece;
      n -= piece;
    }
    if (n == 2 && p[0] == p[1]) {
      Put(2, p[0]);
      return;
    }
    for (std::size_t i = 0; i < n; ++i) {
      Put(1, p[i]);
    }
  }

  // A RLE4 run alternates the two nibbles of its colour byte, so it also codes two-colour
  // patterns such as dithering.
  void PutPixels4(const std::uint8_t* p, std::size_t n) {
    std::size_t literal = 0;
    for (std::size_t i = 0; i < n;) {
      std::size_t run = 1;
      if (i + 1 < n) {
        run = 2;
        while (i + run < n && run < kMaxCount && p[i + run] == p[i + run % 2]) {
          ++run;
        }
      }
      if (run < kMinRun4) {
        ++i;
        continue;
      }
      PutLiteral4(p + literal, i - literal);
      Put(static_cast<std::uint8_t>(run), Nibbles(p[i], p[i + 1]));
      i += run;
      literal = i;
    }
    PutLiteral4(p + literal, n - literal);
  }

  void PutLiteral4(const std::uint8_t* p, std::size_t n) {
    while (n >= kMinLiteral) {
      const std::size_t piece = std::min(n, kMaxLiteral4);
      const std::size_t bytes = CeilDiv(piece, 2);
      Put(kEscape, static_cast<std::uint8_t>(piece));
      for (std::size_t i = 0; i < bytes; ++i) {
        out_->push_back(Nibbles(p[2 * i], 2 * i + 1 < piece ? p[2 * i + 1] : 0));
      }
      if (bytes % 2 != 0) {
        out_->push_back(0);
      }
      p += piece;
      n -= piece;
    }
    if (n > 0) {
      Put(static_cast<std::uint8_t>(n), Nibbles(p[0], n == 2 ? p[1] : 0));
    }
  }

  static std::uint8_t Nibbles(std::uint8_t high, std::uint8_t low) {
    return static_cast<std::uint8_t>(high << kNibbleShift | low);
  }

  void PutEscape(std::uint8_t code) { Put(kEscape, code); }

  void Put(std::uint8_t a, std::uint8_t b) {
    out_->push_back(a);
    out_->push_back(b);
  }

  dib::Layout layout_;
  bool rle8_;
  VideoFormat output_;
  std::vector<std::uint8_t> cur_;
  std::vector<std::uint8_t> prev_;
  bool hasPrevious_ = false;
  std::vector<std::uint8_t>* out_ = nullptr;
  std::size_t x_ = 0; // the decoder's position while a delta frame is written
  std::size_t y_ = 0;
};

class RleDecoder final : public Decoder {
public:
  RleDecoder(const VideoFormat& coded, const dib::Layout& layout)
      : layout_(layout), rle8_(layout.bits == kBits8),
        output_(dib::RgbFormat(layout.width, layout.height, layout.bits, coded.palette)),
        picture_(layout.imageBytes) {}

  const VideoFormat& OutputFormat() const override { return output_; }

  std::span<const std::uint8_t> Decode(std::span<const std::uint8_t> chunk) override {
    if (chunk.empty()) {
      return picture_; // an empty chunk repeats the previous frame
    }
    // As in FFmpeg, a chunk exactly the size of the rows holds the rows themselves.
    if (chunk.size() == layout_.imageBytes) {
      std::memcpy(picture_.data(), chunk.data(), chunk.size());
      return picture_;
    }
    const std::uint8_t* data = chunk.data();
    const std::size_t size = chunk.size();
    const std::size_t width = layout_.width;
    const std::size_t height = layout_.height;
    std::size_t pos = 0;
    std::size_t x = 0;
    std::size_t y = 0;
    while (true) {
      if (size - pos < kEscapeBytes) {
        Fail("data ends without end-of-bitmap", pos);
      }
      const std::uint8_t count = data[pos];
      const std::uint8_t value = data[pos + 1];
      pos += kEscapeBytes;
      if (count != kEscape) {
        if (y >= height || x + count > width) {
          Fail("run outside the picture", pos);
        }
        if (rle8_) {
          std::memset(picture_.data() + y * layout_.stride + x, value, count);
        } else {
          for (std::size_t i = 0; i < count; ++i) {
            Set(x + i, y, i % 2 == 0 ? value >> kNibbleShift : value & kNibbleMask);
          }
        }
        x += count;
        continue;
      }
      switch (value) {
      case kEndOfLine:
        if (y >= height) {
          Fail("end of line above the top row", pos);
        }
        x = 0;
        ++y;
        break;
      case kEndOfBitmap:
        return picture_;
      case kDelta:
        if (size - pos < kEscapeBytes) {
          Fail("delta cut short", pos);
        }
        x += data[pos];
        y += data[pos + 1];
        pos += kEscapeBytes;
        if (x > width || y >= height) {
          Fail("delta outside the picture", pos);
        }
        break;
      default: {
        const std::size_t bytes = rle8_ ? value : CeilDiv(value, 2);
        const std::size_t padded = bytes + bytes % 2;
        if (size - pos < padded) {
          Fail("literal cut short", pos);
        }
        if (y >= height || x + value > width) {
          Fail("literal outside the picture", pos);
        }
        if (rle8_) {
          std::memcpy(picture_.data() + y * layout_.stride + x, data + pos, value);
        } else {
          for (std::size_t i = 0; i < value; ++i) {
            const std::uint8_t b = data[pos + i / 2];
            Set(x + i, y, i % 2 == 0 ? b >> kNibbleShift : b & kNibbleMask);
          }
        }
        pos += padded;
        x += value;
        break;
      }
      }
    }
  }

private:
  // Writes one pixel of a 4-bit picture.
  void Set(std::size_t x, std::size_t y, unsigned index) {
    std::uint8_t& b = picture_[y * layout_.stride + x / 2];
    b = x % 2 == 0 ? static_cast<std::uint8_t>((b & kNibbleMask) | index << kNibbleShift)
                   : static_cast<std::uint8_t>((b & ~kNibbleMask) | index);
  }

  [[noreturn]] static void Fail(const char* what, std::size_t pos) {
    throw std::runtime_error(std::string(kName) + " decoder: " + what + " at byte " +
                             std::to_string(pos));
  }

  dib::Layout layout_;
  bool rle8_;
  VideoFormat output_;
  std::vector<std::uint8_t> picture_;
};

class RleCodecImpl final : public Codec {
public:
  FOURCC Handler() const override { return kHandler; }
  std::string Description() const override { return "Microsoft RLE"; }

  bool Accepts(const VideoFormat& input) const override { return InputLayout(input).has_value(); }

  std::unique_ptr<Encoder> MakeEncoder(const VideoFormat& input,
                                       const EncodeSettings&) const override {
    const auto layout = InputLayout(input);
    if (!layout) {
      throw std::invalid_argument("MS RLE encoder: input is not 4- or 8-bit BI_RGB rows of a "
                                  "supported size");
    }
    return std::make_unique<RleEncoder>(input, *layout);
  }

  bool Decodes(const VideoFormat& coded) const override { return CodedLayout(coded).has_value(); }

  std::unique_ptr<Decoder> MakeDecoder(const VideoFormat& coded) const override {
    const auto layout = CodedLayout(coded);
    if (!layout) {
      throw std::invalid_argument("MS RLE decoder: format is not bottom-up BI_RLE8 or BI_RLE4 of "
                                  "a supported size");
    }
    return std::make_unique<RleDecoder>(coded, *layout);
  }
};

} // namespace

const Codec& RleCodec() {
  static const RleCodecImpl codec;
  return codec;
}

} // namespace avifile::codecs
