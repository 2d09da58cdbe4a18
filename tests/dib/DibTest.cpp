/*
 * Checks the conversion of in-memory bitmaps to device-independent ones: row sizes, header fields,
 * buffer sizes, colour tables and pixels. The pixel tests build a bitmap, fill it through Paint or
 * straight into its scan lines, and hand it to Dib, whose constructor asks for the sizes,
 * allocates the buffers and runs the conversion. Results are then read back by screen position or
 * as raw bytes. The colour mode passed along decides the depth: 0 follows the bitmap, while 2, 16
 * and 256 ask for 1, 4 and 8 bits.
 */
#include "QVR_DIB.h"
#include "display/PixelFormat.h"
#include "vcl/Gdi.h"
#include "vcl/Graphics.h"
#include "win32/DibStride.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using vcl::TBitmap;
using vcl::TPixelFormat;

namespace {

// RGBQUAD stores blue first, so the arguments are turned round here and the tests can name colours
// in the usual red, green, blue order.
constexpr RGBQUAD Rgb(BYTE r, BYTE g, BYTE b) {
  return RGBQUAD{b, g, r, 0};
}

std::unique_ptr<TBitmap> MakeBitmap(TPixelFormat format, int width, int height) {
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->SetPixelFormat(format);
  bitmap->SetSize(width, height);
  return bitmap;
}

// Goes through the bitmap's own format and palette, so the same colour can be painted at any
// depth; on a palette bitmap the value written is an index.
void Paint(TBitmap& bitmap, int x, int y, RGBQUAD color) {
  display::WritePixel(bitmap.ScanLine(y), x, bitmap.Format().bitsPerPixel,
                      display::FromColor(color, bitmap.Format(), bitmap.Palette()));
}

// A converted DIB: header, colour table and rows, as the recorder's buffers hold them.
struct Dib {
  BITMAPINFOHEADER header{};
  std::vector<RGBQUAD> table;
  // Rows run bottom-up, each padded to the stride of the header's depth.
  std::vector<std::uint8_t> bits;
  bool converted = false;

  // The sizes have to be known before either buffer exists, because the conversion writes into
  // memory the caller supplies. A null palette leaves the choice of colour table to the
  // conversion.
  Dib(TBitmap& bitmap, std::int32_t colors, HPALETTE palette = nullptr) {
    std::int32_t infoSize = 0;
    DWORD imageSize = 0;
    QVR_DIB::InternalGetDIBSizes(bitmap.Handle(), infoSize, imageSize, colors);
    // Both buffers start as 0xCD rather than zero, so a byte the conversion never wrote can be
    // told from one it set to 0.
    std::vector<std::uint8_t> info(static_cast<std::size_t>(infoSize), 0xCD);
    bits.assign(imageSize, 0xCD);
    converted = QVR_DIB::InternalGetDIB(bitmap.Handle(), palette, info.data(), bits.data(), colors);
    std::memcpy(&header, info.data(), sizeof header);
    // What follows the 40-byte header is the table, four bytes an entry: 1064 bytes give 256
    // entries, 104 give 16, 48 give 2, and 40 give none, as for 24-bit pixels.
    table.resize((info.size() - sizeof header) / sizeof(RGBQUAD));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!table.empty())
      std::memcpy(table.data(), info.data() + sizeof header, table.size() * sizeof(RGBQUAD));
  }

  // The colour at (x, y), counting y from the top as the screen does.
  RGBQUAD At(int x, int y) const {
    std::size_t stride = win32::DibStride(header.biWidth, header.biBitCount);
    // The last row in memory is the top one on screen: with a height of 5, y = 0 reads row 4 and y
    // = 4 reads row 0.
    const std::uint8_t* row = bits.data() + std::size_t(header.biHeight - 1 - y) * stride;
    std::uint32_t value = display::ReadPixel(row, x, header.biBitCount);
    if (header.biBitCount == 24)
      return Rgb(BYTE(value >> 16), BYTE(value >> 8), BYTE(value));
    // The pixel is an index here; at() throws when it lies beyond the table, so a stray index
    // fails the test instead of reading foreign memory.
    return table.at(value);
  }
};

// Rows are padded to whole DWORDs at every depth a DIB or a screen has; a width below zero has
// no bytes rather than a wrapped-around count.
TEST(DibStride, RowsArePaddedToWholeDwords) {
  struct Case {
    std::int64_t width;
    int bits;
    std::size_t bytes;
  };
  // 33 pixels of 1 bit spill into a second DWORD, giving 8 bytes; 5 pixels of 24 bits are 15
  // bytes, padded to 16.
  for (const Case& c : {Case{1, 1, 4}, Case{32, 1, 4}, Case{33, 1, 8}, Case{9, 4, 8}, Case{5, 8, 8},
                        Case{3, 16, 8}, Case{1, 24, 4}, Case{5, 24, 16}, Case{3, 32, 12},
                        Case{32768, 32, 131072}, Case{0, 24, 0}, Case{-3, 24, 0}})
    EXPECT_EQ(win32::DibStride(c.width, c.bits), c.bytes) << c.width << " x " << c.bits;
}

// The first character lands in the lowest byte: "dib" is 64, 69, 62 and a blank 20 in hex, read as
// 0x20626964. Case is kept, and characters after the fourth are dropped.
TEST(FourCC, CodesTheFirstFourCharactersPaddedWithBlanks) {
  struct Case {
    const char* name;
    DWORD code;
  } cases[] = {
      {"mrle", 0x656C726D}, {"msvc", 0x6376736D},   {"dib", 0x20626964},
      {"", 0x20202020},     {"msvcxx", 0x6376736D}, {"DIB ", 0x20424944},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QVR_DIB::FourCC(c.name), c.code) << '"' << c.name << '"';
}

// The info size is 40 bytes plus four for each table entry, and it counts the full table even
// where biClrUsed is 0, as for an 8-bit bitmap in mode 0. Below 8 bits the image size still allows
// a byte per pixel: 1366 pixels round up to 1368, times 768 rows is 1050624, for the 4-bit and
// 1-bit cases alike.
TEST(DibHeader, FieldsAndSizesForEachModeAndDepth) {
  struct Case {
    TPixelFormat format;
    int width, height;
    std::int32_t colors;
    WORD bitCount;
    DWORD clrUsed;
    std::int32_t infoSize;
    DWORD imageSize;
  } cases[] = {
      {TPixelFormat::pf32bit, 800, 600, 0, 24, 0, 40, 1440000},
      {TPixelFormat::pf16bit, 800, 600, 0, 24, 0, 40, 1440000},
      {TPixelFormat::pf15bit, 800, 600, 0, 24, 0, 40, 1440000},
      {TPixelFormat::pf24bit, 1366, 768, 0, 24, 0, 40, 4100 * 768},
      {TPixelFormat::pf8bit, 800, 600, 0, 8, 0, 1064, 480000},
      {TPixelFormat::pf4bit, 1366, 768, 0, 4, 0, 104, 1050624},
      {TPixelFormat::pf32bit, 1366, 768, 256, 8, 256, 1064, 1050624},
      {TPixelFormat::pf32bit, 1366, 768, 16, 4, 16, 104, 1050624},
      {TPixelFormat::pf32bit, 1366, 768, 2, 1, 2, 48, 1050624},
      {TPixelFormat::pf24bit, 1, 1, 0, 24, 0, 40, 4},
      {TPixelFormat::pf8bit, 5, 3, 256, 8, 256, 1064, 8 * 3},
      {TPixelFormat::pf24bit, 7, 2, 0, 24, 0, 40, 24 * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " mode " << c.colors
                                    << " format " << int(c.format));
    auto bitmap = MakeBitmap(c.format, c.width, c.height);
    BITMAPINFOHEADER bi{};
    QVR_DIB::InitializeBitmapInfoHeader(bitmap->Handle(), bi, c.colors);
    EXPECT_EQ(bi.biSize, 40u);
    EXPECT_EQ(bi.biWidth, c.width);
    EXPECT_EQ(bi.biHeight, c.height);
    EXPECT_EQ(bi.biPlanes, 1);
    EXPECT_EQ(bi.biBitCount, c.bitCount);
    EXPECT_EQ(bi.biCompression, BI_RGB);
    EXPECT_EQ(bi.biSizeImage, c.imageSize);
    EXPECT_EQ(bi.biClrUsed, c.clrUsed);
    EXPECT_EQ(bi.biClrImportant, 0u);
    EXPECT_EQ(bi.biXPelsPerMeter, 0);
    std::int32_t infoSize = 0;
    DWORD imageSize = 0;
    QVR_DIB::InternalGetDIBSizes(bitmap->Handle(), infoSize, imageSize, c.colors);
    EXPECT_EQ(infoSize, c.infoSize);
    EXPECT_EQ(imageSize, c.imageSize);
  }
}

// With a mode such as 7 the header's biBitCount is an input as well as a result, so it must be set
// before the call. A held 4 stays 4, while a held 16 comes back as 24.
TEST(DibHeader, OtherModeKeepsTheBitCountItHeld) {
  auto bitmap = MakeBitmap(TPixelFormat::pf24bit, 10, 10);
  BITMAPINFOHEADER bi{};
  bi.biBitCount = 4;
  QVR_DIB::InitializeBitmapInfoHeader(bitmap->Handle(), bi, 7);
  EXPECT_EQ(bi.biBitCount, 4);
  bi.biBitCount = 16;
  QVR_DIB::InitializeBitmapInfoHeader(bitmap->Handle(), bi, 7);
  EXPECT_EQ(bi.biBitCount, 24);
  EXPECT_EQ(bi.biClrUsed, 0u);
}

TEST(DibHeader, NullHandleGivesAnEmptyHeaderAndNoConversion) {
  BITMAPINFOHEADER bi{};
  QVR_DIB::InitializeBitmapInfoHeader(nullptr, bi, 0);
  EXPECT_EQ(bi.biWidth, 0);
  EXPECT_EQ(bi.biSizeImage, 0u);
  // Room for a header and 256 table entries, 40 + 256 * 4 bytes, as mode 256 would need.
  std::vector<std::uint8_t> info(1064), bits(16);
  EXPECT_FALSE(QVR_DIB::InternalGetDIB(nullptr, nullptr, info.data(), bits.data(), 256));
}

// A small picture in colours that every reduction keeps exactly: black, white, and the pure
// colours of the VGA palette and the halftone cube.
const RGBQUAD kColors[] = {Rgb(0, 0, 0),   Rgb(255, 255, 255), Rgb(255, 0, 0),  Rgb(0, 255, 0),
                           Rgb(0, 0, 255), Rgb(255, 255, 0),   Rgb(0, 255, 255)};
// At 24, 8 and 4 bits a row takes 39, 13 and 7 bytes, padded to 40, 16 and 8.
constexpr int kWidth = 13; // rows of every depth need padding
constexpr int kHeight = 5;

// Each row starts two colours further on, so the five rows begin with colours 0, 2, 4, 6 and 1. As
// no two rows are alike, a flipped or shifted picture can't pass.
RGBQUAD Picture(int x, int y) {
  return kColors[(x + 2 * y) % std::size(kColors)];
}

TEST(DibPixels, EveryDepthConvertsToTheSameColours) {
  struct Case {
    TPixelFormat format;
    std::int32_t colors;
    WORD bitCount;
  } cases[] = {
      {TPixelFormat::pf32bit, 0, 24},  {TPixelFormat::pf24bit, 0, 24},
      {TPixelFormat::pf16bit, 0, 24},  {TPixelFormat::pf15bit, 0, 24},
      {TPixelFormat::pf8bit, 0, 8},    {TPixelFormat::pf4bit, 0, 4},
      {TPixelFormat::pf32bit, 256, 8}, {TPixelFormat::pf32bit, 16, 4},
      {TPixelFormat::pf16bit, 256, 8}, {TPixelFormat::pf8bit, 16, 4},
      {TPixelFormat::pf4bit, 256, 8},  {TPixelFormat::pf8bit, 256, 8},
      {TPixelFormat::pf4bit, 16, 4},   {TPixelFormat::pf24bit, 16, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << int(c.format) << " mode " << c.colors);
    auto bitmap = MakeBitmap(c.format, kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        Paint(*bitmap, x, y, Picture(x, y));
    // Colours are compared after the table lookup, so the test doesn't depend on which index a
    // colour was given.
    Dib dib(*bitmap, c.colors);
    ASSERT_TRUE(dib.converted);
    // Dib::At chooses how to read a pixel from this depth, so a wrong one stops the test before
    // the pixels are compared.
    ASSERT_EQ(dib.header.biBitCount, c.bitCount);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        ASSERT_EQ(dib.At(x, y), Picture(x, y)) << "at " << x << "," << y;
  }
}

TEST(DibPixels, MonochromeSplitsDarkFromLight) {
  // Nine pixels reach one bit into a second byte of the 1-bit row.
  auto bitmap = MakeBitmap(TPixelFormat::pf24bit, 9, 2);
  for (int x = 0; x < 9; ++x) {
    Paint(*bitmap, x, 0, Rgb(40, 40, 40));
    Paint(*bitmap, x, 1, Rgb(220, 210, 230));
  }
  Dib dib(*bitmap, 2);
  ASSERT_EQ(dib.header.biBitCount, 1);
  EXPECT_EQ(dib.table, (std::vector<RGBQUAD>{Rgb(0, 0, 0), Rgb(255, 255, 255)}));
  for (int x = 0; x < 9; ++x) {
    EXPECT_EQ(dib.At(x, 0), Rgb(0, 0, 0));
    EXPECT_EQ(dib.At(x, 1), Rgb(255, 255, 255));
  }
}

// The top bits of a channel fill its empty low bits. In 0x8410 the five red bits 10000 become
// 10000100, or 0x84, and the six green bits 100000 become 10000010, or 0x82. Full intensity thus
// reaches 255 instead of stopping at 248 or 252.
TEST(DibPixels, TrueColourExpandsByRepeatingTheTopBits) {
  struct Case {
    TPixelFormat format;
    std::uint32_t raw;
    RGBQUAD expected;
  } cases[] = {
      {TPixelFormat::pf16bit, 0xFFFF, Rgb(255, 255, 255)},
      {TPixelFormat::pf16bit, 0x8410, Rgb(0x84, 0x82, 0x84)}, // 10000 100000 10000
      {TPixelFormat::pf15bit, 0x4210, Rgb(0x84, 0x84, 0x84)}, // 10000 10000 10000
      {TPixelFormat::pf15bit, 0x001F, Rgb(0, 0, 255)},
  };
  for (const auto& c : cases) {
    auto bitmap = MakeBitmap(c.format, 1, 1);
    // The raw value is written without a colour conversion, which could hide an error in the
    // expansion. Both formats use 16-bit words, so 16 is right for the 15-bit one too.
    display::WritePixel(bitmap->ScanLine(0), 0, 16, c.raw);
    Dib dib(*bitmap, 0);
    EXPECT_EQ(dib.At(0, 0), c.expected) << std::hex << c.raw;
  }
}

TEST(DibPixels, EightBitKeepsIndicesAndItsOwnPalette) {
  auto bitmap = MakeBitmap(TPixelFormat::pf8bit, 4, 1);
  // All 256 entries differ, so a reordered or rebuilt table would be noticed.
  for (int k = 0; k < 256; ++k)
    bitmap->Palette()[k] = Rgb(BYTE(k), BYTE(255 - k), 7);
  for (int x = 0; x < 4; ++x)
    bitmap->ScanLine(0)[x] = std::uint8_t(x * 60 + 1);
  Dib dib(*bitmap, 256);
  EXPECT_EQ(dib.table, bitmap->Palette());
  // The indices 1, 61, 121 and 181 must come through unchanged; with a single row, bits[x] is
  // pixel x.
  for (int x = 0; x < 4; ++x)
    EXPECT_EQ(dib.bits[x], x * 60 + 1);
}

// Neither painted colour is in the palette, so each has to go to a close entry: pure red differs
// from entry 3 by 5, 10 and 10, but from the black entries by 255 in red.
TEST(DibPixels, GivenPaletteBecomesTheColourTable) {
  vcl::LogicalPalette palette;
  palette.colors.assign(256, Rgb(0, 0, 0));
  palette.colors[3] = Rgb(250, 10, 10);
  palette.colors[9] = Rgb(10, 10, 250);
  auto bitmap = MakeBitmap(TPixelFormat::pf24bit, 2, 1);
  Paint(*bitmap, 0, 0, Rgb(255, 0, 0));
  Paint(*bitmap, 1, 0, Rgb(0, 0, 255));
  Dib dib(*bitmap, 256, &palette);
  EXPECT_EQ(dib.table, palette.colors);
  EXPECT_EQ(dib.bits[0], 3);
  EXPECT_EQ(dib.bits[1], 9);
}

TEST(DibPixels, FourBitModeWritesPackedRowsAndLeavesTheRestOfTheBuffer) {
  auto bitmap = MakeBitmap(TPixelFormat::pf32bit, 1366, 4);
  Dib dib(*bitmap, 16);
  ASSERT_EQ(dib.header.biSizeImage, 1368u * 4);
  // 1366 pixels of 4 bits are 683 bytes, padded to 684. The four rows fill 2736 of the buffer's
  // 5472 bytes, one after another, and the second half keeps its 0xCD.
  const std::size_t packed = 684 * 4;
  for (std::size_t k = 0; k < dib.bits.size(); ++k)
    ASSERT_EQ(dib.bits[k], k < packed ? 0 : 0xCD) << "byte " << k;
}

// The 32-bit rows go through vector paths of 16 and 64 pixels and a pixel-by-pixel tail: every
// width around those steps gives each pixel its colour and zeroes the row's padding.
TEST(DibPixels, ThirtyTwoBitRowsOfEveryWidthAroundTheVectorSteps) {
  // The widths fall on, just below and just above multiples of 16 and 64, and mix the steps: 81 is
  // 64 + 16 + 1, and 211 is 3 * 64 + 16 + 3.
  for (int width : {1, 2, 3, 5, 15, 16, 17, 31, 63, 64, 65, 79, 80, 81, 127, 128, 130, 211}) {
    SCOPED_TRACE(testing::Message() << "width " << width);
    auto bitmap = MakeBitmap(TPixelFormat::pf32bit, width, 2);
    // The factors of x are odd, so no channel repeats a value within a row of up to 256 pixels,
    // even though the bytes wrap around. A pixel taken from the wrong column therefore shows.
    auto colour = [](int x, int y) {
      return Rgb(BYTE(x * 7 + y), BYTE(x * 13 + 101 * y + 1), BYTE(255 - x * 3 - y));
    };
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < width; ++x) {
        // The bytes are set one by one, not through Paint, to put a known value in the fourth.
        std::uint8_t* pixel = bitmap->ScanLine(y) + 4 * x;
        pixel[0] = colour(x, y).rgbBlue;
        pixel[1] = colour(x, y).rgbGreen;
        pixel[2] = colour(x, y).rgbRed;
        pixel[3] = 0xEE; // the unused byte never reaches the DIB
      }
    Dib dib(*bitmap, 0);
    ASSERT_EQ(dib.header.biBitCount, 24);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < width; ++x)
        ASSERT_EQ(dib.At(x, y), colour(x, y)) << "at " << x << "," << y;
    const std::size_t stride = win32::DibStride(width, 24);
    ASSERT_EQ(dib.bits.size(), 2 * stride);
    // Width 5 leaves one padding byte after its 15, width 16 none after its 48. A zero here was
    // written by the conversion, since the buffer began as 0xCD.
    for (std::size_t row = 0; row < 2; ++row)
      for (std::size_t k = std::size_t(width) * 3; k < stride; ++k)
        ASSERT_EQ(dib.bits[row * stride + k], 0) << "padding byte " << k << " of row " << row;
  }
}

} // namespace
