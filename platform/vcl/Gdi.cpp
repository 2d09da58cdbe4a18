/*
 * Serves a handful of GDI calls from memory, on top of TBitmap and the current display's pixel
 * format. A device context here carries nothing but a selected palette, and that palette decides
 * the colour table GetDIBits writes for DIBs of 1, 4 or 8 bits, so it has to be selected before
 * that call. GetDIBits validates the request, then takes one of three paths: packed 24-bit rows,
 * index-to-index mapping for palettised sources, or a nearest-colour search for true-colour ones.
 * The row converters at the top are chosen by pixel format and by what the processor supports.
 */
#include "vcl/Gdi.h"

#include "display/Display.h"
#include "display/PixelFormat.h"
#include "vcl/Graphics.h"
#include "win32/DibStride.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace vcl {

namespace {

// Every HDC passed to the functions below is cast to this type without a check, so it has to come
// from CreateICA or GetDC.
struct DeviceContext : HDC__ {
  // Borrowed, not owned: freeing the context leaves the palette alone. It is read as a
  // LogicalPalette and must stay alive while selected.
  HPALETTE palette = nullptr;
};

// Widens each channel of a true-colour format to 8 bits through small tables.
class ChannelDecoder {
public:
  // The tables are built once per conversion, so that each pixel costs three lookups instead of a
  // full ToColor call.
  explicit ChannelDecoder(const display::PixelFormat& format)
      : red_(format.redMask), green_(format.greenMask), blue_(format.blueMask) {}
  RGBQUAD operator()(std::uint32_t value) const {
    return RGBQUAD{blue_(value), green_(value), red_(value), 0};
  }

private:
  class Channel {
  public:
    // Moves the mask down to bit 0 and tabulates every value the channel can take. A red mask of
    // 0xF800 gives shift 11, mask 0x1F and 32 entries. A zero mask skips the loop and leaves a
    // single entry.
    explicit Channel(std::uint32_t mask) {
      while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift_;
      }
      mask_ = mask;
      table_.resize(std::size_t(mask) + 1);
      // A format with only a red channel, rebuilt at its original position, lets ToColor do the
      // widening; the result is read back from rgbRed whichever channel this is.
      display::PixelFormat one{32, 32, mask << shift_, 0, 0};
      for (std::uint32_t v = 0; v <= mask; ++v)
        table_[v] = display::ToColor(v << shift_, one, {}).rgbRed;
    }
    // Masking after the shift drops the bits of the other channels and keeps the index inside the
    // table.
    BYTE operator()(std::uint32_t value) const { return table_[(value >> shift_) & mask_]; }

  private:
    int shift_ = 0;
    std::uint32_t mask_ = 0;
    std::vector<BYTE> table_;
  };
  Channel red_, green_, blue_;
};

bool IsBgr888(const display::PixelFormat& f) {
  return f.redMask == 0xFF0000 && f.greenMask == 0x00FF00 && f.blueMask == 0x0000FF;
}

// 32-bit BGRX pixels to 24-bit BGR: the hot path of every true-colour frame. Each store may run
// a few bytes past the pixels it packs, but only into pixels of the row that later stores write
// again; the last pixels go one by one, so nothing past the row is touched.
void Row32To24Portable(const std::uint8_t* from, std::uint8_t* to, std::int32_t width) {
  std::int32_t x = 0;
  // Two pixels are packed per step, but the store writes 8 bytes, two of them into the third
  // pixel. Hence the test for three remaining pixels: with width 4 one step runs, and the last two
  // pixels are copied singly.
  for (; x + 3 <= width; x += 2, from += 8, to += 6) {
    std::uint64_t pair;
    std::memcpy(&pair, from, sizeof pair);
    // Closes the gap left by the unused fourth byte: bytes 0-2 stay and bytes 4-6 move down to
    // 3-5. This relies on little-endian order.
    pair = (pair & 0xFFFFFF) | (pair >> 8 & 0xFFFFFF000000);
    std::memcpy(to, &pair, sizeof pair);
  }
  for (; x < width; ++x, from += 4, to += 3) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen pixels at a time: four loads, each packed to twelve bytes by one shuffle, joined into
// three full stores.
__attribute__((target("ssse3"))) inline __m128i Pack4(const std::uint8_t* from, int k) {
  // Takes the three colour bytes of each of four pixels; an index of -1 makes the shuffle write
  // zero, so the top four bytes can be combined by OR with a neighbour's.
  const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from) + k), pack);
}

__attribute__((target("ssse3"))) void Row32To24Ssse3(const std::uint8_t* from, std::uint8_t* to,
                                                     std::int32_t width) {
  std::int32_t x = 0;
  for (; x + 16 <= width; x += 16, from += 64, to += 48) {
    const __m128i a = Pack4(from, 0);
    const __m128i b = Pack4(from, 1);
    const __m128i c = Pack4(from, 2);
    const __m128i d = Pack4(from, 3);
    auto* out = reinterpret_cast<__m128i*>(to);
    // The 48 output bytes are split as 12 of a with 4 of b, 8 of b with 8 of c, then 4 of c with
    // 12 of d.
    _mm_storeu_si128(out, _mm_or_si128(a, _mm_slli_si128(b, 12)));
    _mm_storeu_si128(out + 1, _mm_or_si128(_mm_srli_si128(b, 4), _mm_slli_si128(c, 8)));
    _mm_storeu_si128(out + 2, _mm_or_si128(_mm_srli_si128(c, 8), _mm_slli_si128(d, 4)));
  }
  Row32To24Portable(from, to, width - x);
}

// Sixty-four pixels at a time: each 64-byte store gathers its bytes from two neighbouring
// 64-byte loads with one byte permutation (AVX-512 VBMI).
constexpr std::size_t kVectorBytes = 64;
using PermuteTable = std::array<std::array<std::uint8_t, kVectorBytes>, 3>;

// Computes, at compile time, which source byte lands in each output byte. For k = 1, j = 0, output
// byte 64 is channel 1 of pixel 21, source byte 85, which is index 21 in the second load. All
// indices stay within 0 to 127, the range two loads cover.
constexpr PermuteTable MakePermuteTable() {
  PermuteTable table{};
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t j = 0; j < kVectorBytes; ++j) {
      const std::size_t out = k * kVectorBytes + j;
      // Output byte `out` is channel out % 3 of pixel out / 3; store k reads loads k and k + 1.
      table[k][j] = std::uint8_t(out / 3 * 4 + out % 3 - k * kVectorBytes);
    }
  return table;
}

constexpr PermuteTable kPermute = MakePermuteTable();

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void
Row32To24Vbmi(const std::uint8_t* from, std::uint8_t* to, std::int32_t width) {
  const __m512i first = _mm512_loadu_si512(kPermute[0].data());
  const __m512i second = _mm512_loadu_si512(kPermute[1].data());
  const __m512i third = _mm512_loadu_si512(kPermute[2].data());
  std::int32_t x = 0;
  for (; x + 64 <= width; x += 64, from += 4 * kVectorBytes, to += 3 * kVectorBytes) {
    const __m512i a = _mm512_loadu_si512(from);
    const __m512i b = _mm512_loadu_si512(from + kVectorBytes);
    const __m512i c = _mm512_loadu_si512(from + 2 * kVectorBytes);
    const __m512i d = _mm512_loadu_si512(from + 3 * kVectorBytes);
    // Indices 0-63 pick from the first operand and 64-127 from the last, matching loads k and k +
    // 1 of the table.
    _mm512_storeu_si512(to, _mm512_permutex2var_epi8(a, first, b));
    _mm512_storeu_si512(to + kVectorBytes, _mm512_permutex2var_epi8(b, second, c));
    _mm512_storeu_si512(to + 2 * kVectorBytes, _mm512_permutex2var_epi8(c, third, d));
  }
  // Fewer than 64 pixels are left. A width of 100 is handled as 64 here, 32 in the SSSE3 loop and
  // 4 in the portable one.
  Row32To24Ssse3(from, to, width - x);
}
#endif

void Row32To24(const std::uint8_t* from, std::uint8_t* to, std::int32_t width) {
#if defined(__x86_64__) || defined(__i386__)
  // The processor is queried once, on the first call. All three features are required because
  // Row32To24Vbmi is compiled for all three.
  static const bool vbmi = __builtin_cpu_supports("avx512vbmi") &&
                           __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f");
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (vbmi)
    return Row32To24Vbmi(from, to, width);
  if (ssse3)
    return Row32To24Ssse3(from, to, width);
#endif
  Row32To24Portable(from, to, width);
}

// One source row to 24-bit BGR.
void RowTo24(const std::uint8_t* from, std::uint8_t* to, std::int32_t width,
             const display::PixelFormat& format, std::span<const RGBQUAD> palette,
             const std::optional<ChannelDecoder>& decode) {
  if (format.bitsPerPixel == 32 && IsBgr888(format)) {
    Row32To24(from, to, width);
  } else if (format.bitsPerPixel == 24 && IsBgr888(format)) {
    // Already in the target layout; only the pixels are copied, and the caller clears the padding.
    std::memcpy(to, from, std::size_t(width) * 3);
  } else {
    for (std::int32_t x = 0; x < width; ++x, to += 3) {
      std::uint32_t raw = display::ReadPixel(from, x, format.bitsPerPixel);
      // The decoder is present just for formats without a palette; palettised pixels go through
      // ToColor with the source's palette.
      RGBQUAD c = decode ? (*decode)(raw) : display::ToColor(raw, format, palette);
      to[0] = c.rgbBlue;
      to[1] = c.rgbGreen;
      to[2] = c.rgbRed;
    }
  }
}

// Packs colour-table indices into a row of 1, 4 or 8 bits per pixel.
class IndexWriter {
public:
  // The row pointer advances as bytes fill up, so a writer serves one row and Flush must follow
  // its last Put.
  IndexWriter(std::uint8_t* row, int bits) : row_(row), bits_(bits) {}
  void Put(std::uint8_t index) {
    if (bits_ == 8) {
      *row_++ = index;
      return;
    }
    // Earlier pixels end up in the higher bits, as DIBs require: at 4 bits, indices 0xA and 0x3
    // give 0xA3. An index must fit in the bit width, or it would spill into its neighbour.
    acc_ = std::uint8_t(acc_ << bits_ | index);
    filled_ += bits_;
    if (filled_ == 8) {
      *row_++ = acc_;
      acc_ = 0;
      filled_ = 0;
    }
  }
  // Moves a partly filled byte up to the high end. Ten 1-bit pixels leave two in the accumulator;
  // if both are 1, the byte written is 0xC0.
  void Flush() {
    if (filled_)
      *row_++ = std::uint8_t(acc_ << (8 - filled_));
  }

private:
  std::uint8_t* row_;
  int bits_;
  std::uint8_t acc_ = 0;
  int filled_ = 0;
};

} // namespace

HDC CreateICA(const char* driver, const char*, const char*, const void*) {
  // The comparison is exact, including case; the remaining arguments are ignored.
  if (!driver || std::string_view(driver) != "DISPLAY")
    return nullptr;
  return new DeviceContext;
}

BOOL DeleteDC(HDC dc) {
  delete static_cast<DeviceContext*>(dc);
  return dc ? TRUE : FALSE;
}

int GetDeviceCaps(HDC dc, int index) {
  if (!dc)
    return 0;
  switch (index) {
  case PLANES:
    return 1;
  case BITSPIXEL:
    return display::Current().Format().bitsPerPixel;
  default:
    return 0;
  }
}

int GetObject(HBITMAP bitmap, int size, void* record) {
  TBitmap* b = TBitmap::FromHandle(bitmap);
  // A record that is too small is refused whole, never partly filled.
  if (!b || !record || size < int(sizeof(BITMAP)))
    return 0;
  // Zeroed first, so fields not set below reach the caller as zero.
  BITMAP bm{};
  bm.bmWidth = b->Width();
  bm.bmHeight = b->Height();
  bm.bmWidthBytes = LONG(b->Stride());
  bm.bmPlanes = 1;
  bm.bmBitsPixel = WORD(b->Height() && b->Width() ? b->Format().bitsPerPixel : 0);
  std::memcpy(record, &bm, sizeof bm);
  return int(sizeof bm);
}

HWND GetFocus() {
  return 0;
}

HDC GetDC(HWND) {
  return new DeviceContext;
}

int ReleaseDC(HWND, HDC dc) {
  delete static_cast<DeviceContext*>(dc);
  return dc ? 1 : 0;
}

HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL) {
  if (!dc)
    return nullptr;
  auto* context = static_cast<DeviceContext*>(dc);
  // Hands back the previous palette, null at first, so that the caller can restore it.
  return std::exchange(context->palette, palette);
}

UINT RealizePalette(HDC dc) {
  auto* context = static_cast<DeviceContext*>(dc);
  // Nothing is mapped to the screen; the result is just the number of colours in the selected
  // palette, or 0 without one.
  return context && context->palette
             ? UINT(static_cast<LogicalPalette*>(context->palette)->colors.size())
             : 0;
}

int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info,
              UINT usage) {
  TBitmap* source = TBitmap::FromHandle(bitmap);
  if (!source || !bits || !info || usage != DIB_RGB_COLORS)
    return 0;
  const BITMAPINFOHEADER& header = info->bmiHeader;
  const int bitCount = header.biBitCount;
  if (header.biCompression != BI_RGB ||
      !(bitCount == 1 || bitCount == 4 || bitCount == 8 || bitCount == 24))
    return 0;
  const std::int32_t width = source->Width();
  const std::int32_t height = source->Height();
  // The height may be negative, which asks for top-down rows, but its size must match the
  // bitmap's. Requiring start below height also keeps the subtraction that follows from wrapping.
  if (width == 0 || height == 0 || header.biWidth != width ||
      (header.biHeight != height && header.biHeight != -height) || start >= UINT(height))
    return 0;
  const UINT rows = std::min<UINT>(lines, UINT(height) - start);
  const bool bottomUp = header.biHeight > 0;
  const std::size_t dibStride = win32::DibStride(width, bitCount);
  const display::PixelFormat& format = source->Format();
  const std::vector<RGBQUAD>& sourcePalette = source->Palette();
  auto* out = static_cast<std::uint8_t*>(bits);
  auto SourceRow = [&](UINT scan) {
    UINT line = start + scan;
    return source->ScanLine(std::int32_t(bottomUp ? UINT(height) - 1 - line : line));
  };

  std::optional<ChannelDecoder> decode;
  if (!format.Palettized())
    decode.emplace(format);

  if (bitCount == 24) {
    for (UINT scan = 0; scan < rows; ++scan) {
      std::uint8_t* to = out + scan * dibStride;
      RowTo24(SourceRow(scan), to, width, format, sourcePalette, decode);
      std::memset(to + std::size_t(width) * 3, 0, dibStride - std::size_t(width) * 3);
    }
    return int(rows);
  }

  // The colour table of the DIB.
  const std::size_t entries = std::size_t(1) << bitCount;
  // A palette selected into the context wins, then the source's own if the depths agree, then the
  // standard one for the depth.
  std::vector<RGBQUAD> table;
  auto* context = static_cast<DeviceContext*>(dc);
  if (context && context->palette)
    table = static_cast<LogicalPalette*>(context->palette)->colors;
  else if (format.Palettized() && format.bitsPerPixel == bitCount)
    table = sourcePalette;
  else {
    auto standard = display::StandardPalette(bitCount);
    table.assign(standard.begin(), standard.end());
  }
  // The table is padded with zero entries or cut to exactly 2, 16 or 256 colours. The caller's
  // buffer needs room for all of them behind the header.
  table.resize(entries);
  std::memcpy(reinterpret_cast<std::uint8_t*>(info) + sizeof(BITMAPINFOHEADER), table.data(),
              entries * sizeof(RGBQUAD));

  if (format.Palettized()) {
    // Source index -> DIB index; the identity when the tables agree.
    std::array<std::uint8_t, 256> map{};
    // Covers every value a source pixel can hold, even beyond the palette's end, where it counts
    // as black. Keeping k when its colour matches preserves the index of duplicate colours, which
    // a search could merge.
    for (std::size_t k = 0; k < (std::size_t(1) << format.bitsPerPixel); ++k) {
      RGBQUAD c = k < sourcePalette.size() ? sourcePalette[k] : RGBQUAD{};
      map[k] = k < entries && table[k] == c ? std::uint8_t(k)
                                            : std::uint8_t(display::NearestIndex(table, c));
    }
    for (UINT scan = 0; scan < rows; ++scan) {
      const std::uint8_t* from = SourceRow(scan);
      std::uint8_t* to = out + scan * dibStride;
      IndexWriter writer(to, bitCount);
      for (std::int32_t x = 0; x < width; ++x)
        writer.Put(map[display::ReadPixel(from, x, format.bitsPerPixel)]);
      writer.Flush();
      std::size_t packed = (std::size_t(width) * bitCount + 7) / 8;
      std::memset(to + packed, 0, dibStride - packed);
    }
    return int(rows);
  }

  std::optional<display::NearestColorTable> own;
  // Palettised sources have returned by now, so without a selected palette the table is the
  // standard one, and its shared lookup can be used instead of building another.
  const bool standardTable = !(context && context->palette);
  if (!standardTable)
    own.emplace(table);
  const display::NearestColorTable& nearest =
      standardTable ? display::NearestColorTable::ForStandardPalette(bitCount) : *own;
  const bool bgrx = format.bitsPerPixel == 32 && IsBgr888(format);
  for (UINT scan = 0; scan < rows; ++scan) {
    const std::uint8_t* from = SourceRow(scan);
    std::uint8_t* to = out + scan * dibStride;
    if (bgrx && bitCount == 8) {
      // The common screen to 256 colours: the channels are the pixel's bytes, one index a byte.
      for (std::int32_t x = 0; x < width; ++x, from += 4)
        to[x] = nearest(from[2], from[1], from[0]);
    } else {
      IndexWriter writer(to, bitCount);
      for (std::int32_t x = 0; x < width; ++x) {
        RGBQUAD c = (*decode)(display::ReadPixel(from, x, format.bitsPerPixel));
        writer.Put(nearest(c.rgbRed, c.rgbGreen, c.rgbBlue));
      }
      writer.Flush();
    }
    std::size_t packed = (std::size_t(width) * bitCount + 7) / 8;
    std::memset(to + packed, 0, dibStride - packed);
  }
  return int(rows);
}

} // namespace vcl
