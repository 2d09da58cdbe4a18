// Finding codecs by handler code and format, what each accepts, and the 'strf' bytes of a format.
#include "TestPictures.h"

#include <gtest/gtest.h>

namespace qvrtest::codecs {
namespace {

using avifile::codecs::AllCodecs;
using avifile::codecs::Codec;
using avifile::codecs::FindCodec;
using avifile::codecs::FindDecoder;

// The order matters to callers that pick by position, and the optional codec comes last so that
// the first three keep their places in either build.
TEST(Registry, ListsEachCodecOnceInAFixedOrder) {
  const auto codecs = AllCodecs();
#ifdef QVR_H264
  // An assertion rather than an expectation, since the lines after it index into the list.
  ASSERT_EQ(codecs.size(), 4u);
  EXPECT_EQ(codecs[3]->Handler(), Fourcc("H264"));
#else
  ASSERT_EQ(codecs.size(), 3u);
#endif
  EXPECT_EQ(codecs[0]->Handler(), Fourcc("DIB "));
  EXPECT_EQ(codecs[1]->Handler(), Fourcc("mrle"));
  EXPECT_EQ(codecs[2]->Handler(), Fourcc("msvc"));
  for (const Codec* codec : codecs) {
    // Comparing pointers shows that a lookup returns the listed object itself and that no other
    // codec answers to its handler.
    EXPECT_EQ(FindCodec(codec->Handler()), codec);
    EXPECT_FALSE(codec->Description().empty());
  }
}

TEST(Registry, FindsCodecsByAnyCaseAndAlias) {
  // Handlers may also be plain biCompression values: 0 is BI_RGB and finds the DIB codec, while
  // BI_RLE8 and BI_RLE4 find the RLE one. A zero in the second column means something else, that
  // nothing is found.
  const struct {
    FOURCC handler;
    FOURCC found; // 0: none
  } cases[] = {
      {Fourcc("dib "), Fourcc("DIB ")}, {0, Fourcc("DIB ")},
      {Fourcc("MRLE"), Fourcc("mrle")}, {BI_RLE8, Fourcc("mrle")},
      {BI_RLE4, Fourcc("mrle")},        {Fourcc("MSVC"), Fourcc("msvc")},
      {Fourcc("CRAM"), Fourcc("msvc")}, {Fourcc("cram"), Fourcc("msvc")},
      {Fourcc("WHAM"), Fourcc("msvc")}, {Fourcc("xvid"), 0},
      {Fourcc("msvC"), Fourcc("msvc")},
  };
  for (const auto& c : cases) {
    const Codec* codec = FindCodec(c.handler);
    if (c.found == 0) {
      EXPECT_EQ(codec, nullptr);
    } else {
      ASSERT_NE(codec, nullptr) << std::hex << c.handler;
      EXPECT_EQ(codec->Handler(), c.found);
    }
  }
}

// Changes only the compression of an input format, so a test can pair depths and codes that do not
// belong together. The default 32 × 24 divides evenly into the 4 × 4 blocks of Video 1.
VideoFormat Coded(unsigned bits, DWORD compression, std::int32_t width = 32,
                  std::int32_t height = 24) {
  VideoFormat f = InputFormat(width, height, bits);
  f.header.biCompression = compression;
  return f;
}

TEST(Registry, FindsTheDecoderByHandlerThenByCompression) {
  // The handler's codec when it decodes the format; otherwise the one that knows biCompression.
  EXPECT_EQ(FindDecoder(Fourcc("mrle"), Coded(8, BI_RLE8)), FindCodec(Fourcc("mrle")));
  // Handler 0 names the DIB codec, which does not decode RLE8, so the search goes on to
  // biCompression.
  EXPECT_EQ(FindDecoder(0, Coded(8, BI_RLE8)), FindCodec(Fourcc("mrle")));
  // Video 1 has no 24-bit form, so BI_RGB decides and the DIB codec is found.
  EXPECT_EQ(FindDecoder(Fourcc("msvc"), Coded(24, BI_RGB)), FindCodec(Fourcc("DIB ")));
  EXPECT_EQ(FindDecoder(Fourcc("xvid"), Coded(16, Fourcc("MSVC"))), FindCodec(Fourcc("msvc")));
  // The handler is known but cannot decode this format, and no codec knows the compression either.
  EXPECT_EQ(FindDecoder(Fourcc("DIB "), Coded(16, Fourcc("VP80"))), nullptr);
}

// Encoding is judged on the uncompressed input and decoding on the coded format, which is why only
// the DIB codec can say yes to both for one format. Video 1 encodes pictures such as 30 × 22 whose
// sides are not multiples of 4, but a coded width of 3 holds no whole block and is refused. The
// 40000 × 40000 picture at 24 bits would need 4.8 billion bytes, more than 32 bits can count.
TEST(Registry, EachCodecTakesItsOwnFormatsOnly) {
  const Codec& dib = *FindCodec(Fourcc("DIB "));
  const Codec& rle = *FindCodec(Fourcc("mrle"));
  const Codec& msvc = *FindCodec(Fourcc("msvc"));
  const struct {
    const char* what;
    const Codec& codec;
    VideoFormat format;
    bool encodes;
    bool decodes;
  } cases[] = {
      {"DIB 24-bit", dib, InputFormat(31, 22, 24), true, true},
      {"DIB 1-bit top-down", dib, InputFormat(31, -22, 1), true, true},
      {"DIB 15-bit", dib, InputFormat(31, 22, 15), false, false},
      {"DIB of RLE", dib, Coded(8, BI_RLE8), false, false},
      {"DIB 0 wide", dib, InputFormat(0, 22, 24), false, false},
      {"DIB beyond the size limit", dib, InputFormat(40000, 40000, 24), false, false},
      {"RLE from 8-bit", rle, InputFormat(31, 22, 8), true, false},
      {"RLE from 4-bit", rle, InputFormat(31, 22, 4), true, false},
      {"RLE from 24-bit", rle, InputFormat(31, 22, 24), false, false},
      {"RLE8", rle, Coded(8, BI_RLE8), false, true},
      {"RLE4", rle, Coded(4, BI_RLE4), false, true},
      {"RLE8 of 4 bits", rle, Coded(4, BI_RLE8), false, false},
      {"RLE8 top-down", rle, Coded(8, BI_RLE8, 32, -24), false, false},
      {"Video 1 from 8-bit", msvc, InputFormat(30, 22, 8), true, false},
      {"Video 1 from 15-bit", msvc, InputFormat(30, 22, 15), true, false},
      {"Video 1 from 32-bit", msvc, InputFormat(30, 22, 32), true, false},
      {"Video 1 from 4-bit", msvc, InputFormat(30, 22, 4), false, false},
      {"Video 1 16-bit", msvc, Coded(16, Fourcc("CRAM")), false, true},
      {"Video 1 8-bit", msvc, Coded(8, Fourcc("wham")), false, true},
      {"Video 1 24-bit", msvc, Coded(24, Fourcc("CRAM")), false, false},
      {"Video 1 narrower than a block", msvc, Coded(16, Fourcc("CRAM"), 3, 24), false, false},
      {"Video 1 top-down", msvc, Coded(16, Fourcc("CRAM"), 32, -24), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.codec.Accepts(c.format), c.encodes);
    EXPECT_EQ(c.codec.Decodes(c.format), c.decodes);
    // The factory must agree with the query: a format that was declined throws instead of giving a
    // half-working encoder. The same holds for decoders below.
    if (!c.encodes) {
      EXPECT_THROW(c.codec.MakeEncoder(c.format, {}), std::invalid_argument);
    }
    if (!c.decodes) {
      EXPECT_THROW(c.codec.MakeDecoder(c.format), std::invalid_argument);
    }
  }
}

// Compares single bytes at their offsets in BITMAPINFOHEADER, then reads the bytes back and writes
// them again, so an error made the same way in both directions still shows.
TEST(VideoFormatBytes, HeaderAndColourTableRoundTrip) {
  VideoFormat f = InputFormat(-7, 5, 4);
  f.header.biCompression = BI_RLE4;
  // Limits the table to 3 of the 16 colours a 4-bit format could have, giving 40 + 12 = 52 bytes.
  f.header.biClrUsed = 3;
  f.palette.resize(3);
  f.palette[2] = RGBQUAD{1, 2, 3, 4};
  const std::vector<std::uint8_t> bytes = f.Bytes();
  ASSERT_EQ(bytes.size(), 40u + 3 * 4);
  EXPECT_EQ(bytes[0], 40);       // biSize
  // -7 is 0xFFFFFFF9, whose lowest byte comes first.
  EXPECT_EQ(bytes[4], 0xF9);     // biWidth -7, little-endian
  EXPECT_EQ(bytes[16], BI_RLE4); // biCompression
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 4, bytes.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4})); // B, G, R, reserved
  const VideoFormat back = VideoFormat::FromBytes(bytes);
  EXPECT_EQ(back.Bytes(), bytes);
}

TEST(VideoFormatBytes, ReadsTheColourTableAfterALongerHeader) {
  VideoFormat f = InputFormat(8, 8, 1);
  std::vector<std::uint8_t> bytes = f.Bytes();
  constexpr std::size_t kV5HeaderBytes = 124;
  // 124 fits in the lowest byte of biSize, so the other three can stay as they are.
  bytes[0] = kV5HeaderBytes;
  // The 84 filler bytes push the colour table from offset 40 to 124. A reader that ignored biSize
  // would take 0xEE bytes for colours.
  bytes.insert(bytes.begin() + 40, kV5HeaderBytes - 40, 0xEE);
  const VideoFormat back = VideoFormat::FromBytes(bytes);
  EXPECT_EQ(back.header.biWidth, 8);
  EXPECT_EQ(back.palette, f.palette);
}

TEST(VideoFormatBytes, MalformedFormatsAreRefused) {
  const std::vector<std::uint8_t> good = InputFormat(8, 8, 8).Bytes();
  // Damages one byte of a fresh copy, so each case has a single thing wrong with it.
  const auto with = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> b = good;
    b[at] = value;
    return b;
  };
  // Byte 1 set to 0x10 makes biSize 0x1028, or 4136, far past the end of the data. Byte 33 is the
  // second byte of biClrUsed, so 2 there means at least 512 colours where 8 bits allow 256.
  // Dropping the final byte leaves the last colour entry incomplete.
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"shorter than the header", std::vector<std::uint8_t>(good.begin(), good.begin() + 39)},
      {"header size below 40", with(0, 12)},
      {"header size past the end", with(1, 0x10)},
      {"colour table cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"more colours than the depth has", with(33, 0x02)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(VideoFormat::FromBytes(c.bytes), std::runtime_error);
  }
}

} // namespace
} // namespace qvrtest::codecs
