/*
 * Builds deterministic test pictures and converts or stores their bytes. Make sets up a picture's
 * layout and palette, and Format turns that layout into the header and colour table a stream
 * needs. SceneFrame paints numbered frames and ToBgr24 reads them back into plain top-down pixels;
 * both find rows through RowOffset and step by the same stride, so they agree on row order and
 * padding. The file helpers throw when a path can't be opened.
 */
#include "AviTestSupport.h"

#include "avifile/codecs/Codec.h"
#include "win32/DibStride.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace avitest {

Picture Picture::Make(int width, int height, int bits, bool topDown) {
  Picture p{width, height, bits, {}, topDown};
  if (bits <= 8) {
    int entries = 1 << bits;
    // The first channel, blue, is spread evenly over 0 to 255, in steps of 17 for 4 bits; the
    // third, red, wraps once k passes 85.
    for (int k = 0; k < entries; ++k)
      p.palette.push_back({static_cast<BYTE>(k * 255 / (entries - 1)),
                           static_cast<BYTE>((k * 37) & 0xff), static_cast<BYTE>(255 - k * 3), 0});
  }
  return p;
}

std::size_t Picture::Stride() const {
  return win32::DibStride(width, bits);
}

std::size_t Picture::FrameBytes() const {
  return Stride() * static_cast<std::size_t>(height);
}

Bytes Picture::Format() const {
  avifile::codecs::VideoFormat f;
  f.header.biSize = sizeof(BITMAPINFOHEADER);
  f.header.biWidth = width;
  // A negative height is how a DIB header marks rows stored top first.
  f.header.biHeight = topDown ? -height : height;
  f.header.biPlanes = 1;
  f.header.biBitCount = static_cast<WORD>(bits);
  f.header.biCompression = BI_RGB;
  f.header.biSizeImage = static_cast<DWORD>(FrameBytes());
  f.palette = palette;
  return f.Bytes();
}

namespace {

// The scene's value at a pixel, counted from the top-left corner.
unsigned Value(const Picture& p, int x, int y, int n) {
  // The box is cut off at the right and bottom edges, not wrapped. In an 8x4 picture, frame 3 puts
  // it at x 1 to 3, y 2 to 3.
  int boxX = (n * 3) % p.width, boxY = (n * 2) % p.height;
  bool inBox = x >= boxX && x < boxX + p.width / 4 + 1 && y >= boxY && y < boxY + p.height / 4 + 1;
  return inBox ? static_cast<unsigned>(255 - n % 64)
               : static_cast<unsigned>((x * 8 + y * 5) & 0xff);
}

std::size_t RowOffset(const Picture& p, int yFromTop) {
  // In a bottom-up picture of height 4, the top row is stored row 3.
  int stored = p.topDown ? yFromTop : p.height - 1 - yFromTop;
  return static_cast<std::size_t>(stored) * p.Stride();
}

} // namespace

Bytes SceneFrame(const Picture& p, int n) {
  // Must start zeroed: depths 1 and 4 OR their pixels in, and row padding and the fourth byte of
  // 32-bit pixels are never written.
  Bytes frame(p.FrameBytes(), 0);
  for (int y = 0; y < p.height; ++y) {
    std::uint8_t* row = frame.data() + RowOffset(p, y);
    for (int x = 0; x < p.width; ++x) {
      unsigned v = Value(p, x, y, n);
      switch (p.bits) {
      case 1:
        // The leftmost pixel takes the highest bit: x = 10 lands in byte 1, bit 5.
        row[x / 8] |= static_cast<std::uint8_t>((v >> 7) << (7 - x % 8));
        break;
      case 4:
        row[x / 2] |= static_cast<std::uint8_t>((v >> 4) << (x % 2 ? 0 : 4));
        break;
      case 8:
        row[x] = static_cast<std::uint8_t>(v);
        break;
      case 16: {
        // Five bits per channel, blue lowest and the top bit clear, stored low byte first.
        unsigned word = (v >> 3) | ((static_cast<unsigned>(x) * 2 & 31) << 5) |
                        ((static_cast<unsigned>(y) * 3 & 31) << 10);
        row[2 * x] = static_cast<std::uint8_t>(word);
        row[2 * x + 1] = static_cast<std::uint8_t>(word >> 8);
        break;
      }
      case 24:
      case 32: {
        std::size_t b = static_cast<std::size_t>(x) * static_cast<std::size_t>(p.bits / 8);
        row[b] = static_cast<std::uint8_t>(v);
        row[b + 1] = static_cast<std::uint8_t>(x * 4 + n);
        row[b + 2] = static_cast<std::uint8_t>(y * 4);
        break;
      }
      default:
        throw std::invalid_argument("no scene for this depth");
      }
    }
  }
  return frame;
}

Bytes ToBgr24(const Picture& p, const Bytes& frame) {
  Bytes out;
  out.reserve(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3);
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* row = frame.data() + RowOffset(p, y);
    for (int x = 0; x < p.width; ++x) {
      unsigned index = 0;
      switch (p.bits) {
      case 1:
        index = (row[x / 8] >> (7 - x % 8)) & 1;
        break;
      case 4:
        index = (row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
        break;
      case 8:
        index = row[x];
        break;
      case 24:
      case 32: {
        std::size_t b = static_cast<std::size_t>(x) * static_cast<std::size_t>(p.bits / 8);
        out.insert(out.end(), {row[b], row[b + 1], row[b + 2]});
        // These depths hold colours, not indexes, so the palette lookup below is skipped.
        continue;
      }
      default:
        throw std::invalid_argument("no BGR24 conversion for this depth");
      }
      // at() throws if the palette is shorter than the index needs.
      const RGBQUAD& c = p.palette.at(index);
      out.insert(out.end(), {c.rgbBlue, c.rgbGreen, c.rgbRed});
    }
  }
  return out;
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path);
}

} // namespace avitest
