/*
 * Converts video formats to and from the little-endian bytes of a 'strf' chunk and picks the codec
 * for a stream. One static table pairs each codec object with its handler codes, and the lookups
 * and the codec list all draw on it, so that is the one place to register a codec. A search for a
 * decoder tries the handler code first, then offers the parsed format to the codecs in table
 * order. The table holds references, so the codec objects must live as long as it does.
 */
#include "avifile/codecs/Codec.h"

#include "avifile/codecs/BuiltinCodecs.h"
#include "avifile/codecs/Dib.h"

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace avifile::codecs {

namespace {

constexpr std::size_t kHeaderBytes = sizeof(BITMAPINFOHEADER);
constexpr std::size_t kQuadBytes = sizeof(RGBQUAD);

// Header field offsets inside the 40-byte BITMAPINFOHEADER.
constexpr std::size_t kOffSize = 0;
constexpr std::size_t kOffWidth = 4;
constexpr std::size_t kOffHeight = 8;
constexpr std::size_t kOffPlanes = 12;
constexpr std::size_t kOffBitCount = 14;
constexpr std::size_t kOffCompression = 16;
constexpr std::size_t kOffSizeImage = 20;
constexpr std::size_t kOffXPels = 24;
constexpr std::size_t kOffYPels = 28;
constexpr std::size_t kOffClrUsed = 32;
constexpr std::size_t kOffClrImportant = 36;

// Stores byte by byte, low byte first, so neither the host's byte order nor the alignment of `p`
// matters: 0x0118 becomes 18 01.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, static_cast<std::uint16_t>(v));
  Put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t Get32(const std::uint8_t* p) {
  // The upper half is widened to unsigned before the shift; as a promoted int, a value of 0x8000
  // or more would be shifted into the sign bit.
  return Get16(p) | static_cast<std::uint32_t>(Get16(p + 2)) << 16;
}

// Handler codes that name each codec, compared case-insensitively. Files name uncompressed
// streams with 'DIB ', 'RGB ', 'RAW ' or no code at all, RLE streams sometimes with the
// biCompression value itself.
struct Entry {
  const Codec& codec;
  // Must be in lower case: FindCodec folds only the code it is asked for, so an alias with a
  // capital would never match. The numeric biCompression values pass through the folding
  // unchanged.
  std::vector<FOURCC> aliases;
};

const std::vector<Entry>& Registry() {
  using dib::MakeFourcc;
  // Built on the first call, so it does not depend on the initialization order of other files. The
  // order of the entries counts: FindDecoder takes the first codec that accepts a format.
  static const std::vector<Entry> entries{
      {DibCodec(),
       {MakeFourcc('d', 'i', 'b', ' '), MakeFourcc('r', 'g', 'b', ' '),
        MakeFourcc('r', 'a', 'w', ' '), 0}},
      {RleCodec(),
       {MakeFourcc('m', 'r', 'l', 'e'), MakeFourcc('r', 'l', 'e', ' '), BI_RLE8, BI_RLE4}},
      {Video1Codec(),
       {MakeFourcc('m', 's', 'v', 'c'), MakeFourcc('c', 'r', 'a', 'm'),
        MakeFourcc('w', 'h', 'a', 'm')}},
#ifdef QVR_H264
      {H264Codec(),
       {MakeFourcc('h', '2', '6', '4'), MakeFourcc('x', '2', '6', '4'),
        MakeFourcc('a', 'v', 'c', '1')}},
#endif
  };
  return entries;
}

} // namespace

// The size field is written as 40 whatever header.biSize holds, because the colours follow at that
// offset; 256 colours give 40 + 1024 = 1064 bytes. biClrUsed is written as it stands, so the
// caller must keep it in step with the palette, or FromBytes will expect a different number of
// entries.
std::vector<std::uint8_t> VideoFormat::Bytes() const {
  std::vector<std::uint8_t> bytes(kHeaderBytes + kQuadBytes * palette.size());
  std::uint8_t* p = bytes.data();
  Put32(p + kOffSize, static_cast<std::uint32_t>(kHeaderBytes));
  Put32(p + kOffWidth, static_cast<std::uint32_t>(header.biWidth));
  Put32(p + kOffHeight, static_cast<std::uint32_t>(header.biHeight));
  Put16(p + kOffPlanes, header.biPlanes);
  Put16(p + kOffBitCount, header.biBitCount);
  Put32(p + kOffCompression, header.biCompression);
  Put32(p + kOffSizeImage, header.biSizeImage);
  Put32(p + kOffXPels, static_cast<std::uint32_t>(header.biXPelsPerMeter));
  Put32(p + kOffYPels, static_cast<std::uint32_t>(header.biYPelsPerMeter));
  Put32(p + kOffClrUsed, header.biClrUsed);
  Put32(p + kOffClrImportant, header.biClrImportant);
  std::uint8_t* q = p + kHeaderBytes;
  for (const RGBQUAD& c : palette) {
    *q++ = c.rgbBlue;
    *q++ = c.rgbGreen;
    *q++ = c.rgbRed;
    *q++ = c.rgbReserved;
  }
  return bytes;
}

VideoFormat VideoFormat::FromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderBytes) {
    throw std::runtime_error("video format: " + std::to_string(bytes.size()) +
                             " bytes, shorter than a BITMAPINFOHEADER");
  }
  const std::uint8_t* p = bytes.data();
  const std::uint32_t headerSize = Get32(p + kOffSize);
  // Keeps the header inside the data, so that the subtraction for the colour table below cannot
  // wrap and the table's start cannot lie past the end.
  if (headerSize < kHeaderBytes || headerSize > bytes.size()) {
    throw std::runtime_error("video format: header size " + std::to_string(headerSize) +
                             " in a format of " + std::to_string(bytes.size()) + " bytes");
  }
  VideoFormat format;
  BITMAPINFOHEADER& h = format.header;
  // Longer headers (BITMAPV4HEADER and later) begin with the same fields; only those are kept.
  h.biSize = static_cast<DWORD>(kHeaderBytes);
  h.biWidth = static_cast<LONG>(Get32(p + kOffWidth));
  // The cast brings back the sign, which carries the row order: 0xFFFFFF10 is read as -240, a
  // top-down picture of 240 rows.
  h.biHeight = static_cast<LONG>(Get32(p + kOffHeight));
  h.biPlanes = Get16(p + kOffPlanes);
  h.biBitCount = Get16(p + kOffBitCount);
  h.biCompression = Get32(p + kOffCompression);
  h.biSizeImage = Get32(p + kOffSizeImage);
  h.biXPelsPerMeter = static_cast<LONG>(Get32(p + kOffXPels));
  h.biYPelsPerMeter = static_cast<LONG>(Get32(p + kOffYPels));
  h.biClrUsed = Get32(p + kOffClrUsed);
  h.biClrImportant = Get32(p + kOffClrImportant);

  // This also keeps the shift below within 1 to 8 bits, thus a table of at most 256 entries.
  if (h.biBitCount == 0 || h.biBitCount > dib::kMaxPaletteBits) {
    return format; // no colour table: what may follow the header is not ours to read
  }
  const std::size_t fullTable = std::size_t{1} << h.biBitCount;
  if (h.biClrUsed > fullTable) {
    throw std::runtime_error("video format: " + std::to_string(h.biClrUsed) +
                             " colours for a depth of " + std::to_string(h.biBitCount) + " bits");
  }
  // A count of 0 stands for the full table: 16 entries at 4 bits, 256 at 8 bits.
  const std::size_t entries = h.biClrUsed != 0 ? h.biClrUsed : fullTable;
  // Only whole entries count. With a 40-byte header, 8 bits and biClrUsed 0, 1063 bytes leave room
  // for 255 entries and are refused, while 1064 pass. Bytes after the table are ignored.
  const std::size_t available = (bytes.size() - headerSize) / kQuadBytes;
  if (available < entries) {
    throw std::runtime_error("video format: colour table of " + std::to_string(entries) +
                             " entries, only " + std::to_string(available) + " present");
  }
  format.palette.resize(entries);
  // The table starts after the header's declared size, not after the 40 bytes kept from it, so the
  // extra fields of a longer header are not taken for colours.
  const std::uint8_t* q = p + headerSize;
  for (RGBQUAD& c : format.palette) {
    c = RGBQUAD{q[0], q[1], q[2], q[3]};
    q += kQuadBytes;
  }
  return format;
}

const Codec* FindCodec(FOURCC handler) {
  // 'CRAM' is folded to 'cram' and finds its entry. A handler of 0 is an alias too and gives the
  // DIB codec, so it does not count as unknown.
  const FOURCC wanted = dib::LowerCase(handler);
  for (const Entry& entry : Registry()) {
    for (FOURCC alias : entry.aliases) {
      if (alias == wanted) {
        return &entry.codec;
      }
    }
  }
  return nullptr;
}

const Codec* FindDecoder(FOURCC handler, const VideoFormat& coded) {
  // A matching name is not enough, as handler codes can contradict the format. A stream with
  // handler 0 and BI_RLE8 data names the DIB codec, which takes only BI_RGB, so the search goes on
  // through the formats.
  if (const Codec* named = FindCodec(handler); named != nullptr && named->Decodes(coded)) {
    return named;
  }
  // Each codec recognises its own biCompression values.
  for (const Codec* codec : AllCodecs()) {
    if (codec->Decodes(coded)) {
      return codec;
    }
  }
  return nullptr;
}

std::span<const Codec* const> AllCodecs() {
  // The returned span only views this vector, which is therefore static; it is filled once, in
  // table order, and not changed afterwards.
  static const std::vector<const Codec*> codecs = [] {
    std::vector<const Codec*> all;
    for (const Entry& e : Registry())
      all.push_back(&e.codec);
    return all;
  }();
  return codecs;
}

} // namespace avifile::codecs
