// Microsoft Video 1: the documented block codes, padding, skips and the quality setting.
#include "Ffmpeg.h"
#include "FfmpegCheck.h"
#include "Process.h"
#include "TestPictures.h"
#include "avifile/codecs/Dib.h"

#include <gtest/gtest.h>

namespace qvrtest::codecs {
namespace {

using avifile::codecs::Codec;
using avifile::codecs::EncodeSettings;
using avifile::codecs::FindCodec;

const Codec& Video1() {
  return *FindCodec(Fourcc("msvc"));
}

VideoFormat Coded(std::int32_t width, std::int32_t height, unsigned bits) {
  VideoFormat f = InputFormat(width, height, bits);
  f.header.biCompression = Fourcc("CRAM");
  return f;
}

std::vector<std::uint8_t> Words(std::initializer_list<std::uint16_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t w : words) {
    bytes.push_back(static_cast<std::uint8_t>(w));
    bytes.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return bytes;
}

// Pixel (x, y) of a 16-bit picture, y counted from the bottom.
std::uint16_t Pixel16(std::span<const std::uint8_t> rows, std::size_t stride, int x, int y) {
  const std::size_t at = static_cast<std::size_t>(y) * stride + 2 * static_cast<std::size_t>(x);
  return static_cast<std::uint16_t>(rows[at] | rows[at + 1] << 8);
}

// Two blocks side by side: a two-colour block and a fill; then a skip over both; then an
// eight-colour block whose flags all pick the first colour of each quadrant's pair.
TEST(Video1, DecodesTheDocumentedBlockCodes16) {
  const auto decoder = Video1().MakeDecoder(Coded(8, 4, 16));
  constexpr std::uint16_t kA = 0x7C00; // red
  constexpr std::uint16_t kB = 0x03E0; // green
  auto picture = decoder->Decode(Words({0x00FF, kA, kB, 0x801F, 0x0000}));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      const std::uint16_t expected = x >= 4 ? 0x001F : (y < 2 ? kA : kB);
      EXPECT_EQ(Pixel16(picture, 16, x, y), expected) << x << "," << y;
    }
  }
  const std::vector<std::uint8_t> before(picture.begin(), picture.end());
  picture = decoder->Decode(Words({0x8402, 0x0000}));
  EXPECT_TRUE(std::equal(picture.begin(), picture.end(), before.begin(), before.end()));

  // Flag bit 15 (top-right pixel) stays clear in 16-bit blocks: that pixel takes the second
  // colour of its pair.
  picture = decoder->Decode(Words({0x7FFF, 0x8001, 9, 2, 9, 3, 9, 4, 9, 0x8401, 0x0000}));
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const int quadrant = (y / 2) * 2 + x / 2 + 1;
      EXPECT_EQ(Pixel16(picture, 16, x, y), x == 3 && y == 3 ? 9 : quadrant) << x << "," << y;
    }
    EXPECT_EQ(Pixel16(picture, 16, 4, y), 0x001F);
  }
}

TEST(Video1, DecodesTheDocumentedBlockCodes8) {
  const auto decoder = Video1().MakeDecoder(Coded(8, 4, 8));
  // Two colours (flags below 0x8000), a fill (high byte 0x80), then eight colours (0x9000 up).
  const std::vector<std::uint8_t> chunk = {0xFF, 0x00, 10, 20, 7, 0x80, 0x00, 0x00};
  auto picture = decoder->Decode(chunk);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) {
      const std::uint8_t expected = x >= 4 ? 7 : (y < 2 ? 10 : 20);
      EXPECT_EQ(picture[static_cast<std::size_t>(y * 8 + x)], expected) << x << "," << y;
    }
  }
  picture = decoder->Decode(
      std::vector<std::uint8_t>{0xFF, 0xFF, 1, 9, 2, 9, 3, 9, 4, 9, 0x01, 0x84, 0x00, 0x00});
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(picture[static_cast<std::size_t>(y * 8 + x)], (y / 2) * 2 + x / 2 + 1);
    }
  }
}

TEST(Video1, CodesPicturesPaddedToWholeBlocks) {
  const struct {
    unsigned bits;
    std::int32_t width;
    std::int32_t height;
    std::int32_t codedWidth;
    std::int32_t codedHeight;
    unsigned codedBits;
  } cases[] = {{24, 30, 22, 32, 24, 16},
               {16, 1366, 768, 1368, 768, 16},
               {8, 30, 22, 32, 24, 8},
               {32, 1, 1, 4, 4, 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const VideoFormat input = InputFormat(c.width, c.height, c.bits);
    const auto encoder = Video1().MakeEncoder(input, {});
    const BITMAPINFOHEADER& h = encoder->OutputFormat().header;
    EXPECT_EQ(h.biWidth, c.codedWidth);
    EXPECT_EQ(h.biHeight, c.codedHeight);
    EXPECT_EQ(h.biBitCount, c.codedBits);
    EXPECT_EQ(h.biCompression, Fourcc("CRAM"));
    // The picture sits at the top left of the coded one.
    const std::vector<std::uint8_t> frame = SceneFrame(input, 0);
    std::vector<std::uint8_t> chunk;
    encoder->Encode(frame, true, chunk);
    const auto decoder = Video1().MakeDecoder(encoder->OutputFormat());
    const auto w = static_cast<std::uint32_t>(c.width);
    const auto rows = static_cast<std::uint32_t>(c.height);
    EXPECT_GE(Psnr(Colours(decoder->OutputFormat(), decoder->Decode(chunk), w, rows),
                   Colours(input, frame, w, rows)),
              23.0);
  }
}

TEST(Video1, UnchangedFrameIsAllSkips) {
  const VideoFormat input = InputFormat(640, 480, 24);
  const auto encoder = Video1().MakeEncoder(input, {});
  const auto decoder = Video1().MakeDecoder(encoder->OutputFormat());
  const std::vector<std::uint8_t> frame = SceneFrame(input, 0);
  std::vector<std::uint8_t> chunk;
  encoder->Encode(frame, false, chunk);
  const auto first = decoder->Decode(chunk);
  const std::vector<std::uint8_t> shown(first.begin(), first.end());
  EXPECT_FALSE(encoder->Encode(frame, false, chunk));
  // 160 × 120 blocks in codes of at most 1023, then the end-of-frame word.
  EXPECT_EQ(chunk.size(), 2u * 19 + 2);
  const auto second = decoder->Decode(chunk);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), shown.begin(), shown.end()));
}

// The blocks that a chunk codes, by their place (block rows from the bottom, each left to right),
// read as decoders read the codes of the variant.
std::vector<std::size_t> CodedBlocks(const std::vector<std::uint8_t>& chunk, bool eightBit) {
  std::vector<std::size_t> coded;
  std::size_t block = 0;
  for (std::size_t at = 0; at + 2 <= chunk.size();) {
    const unsigned word = chunk[at] | chunk[at + 1] << 8;
    const unsigned high = word >> 8;
    if (word == 0) {
      break; // the end of the frame
    }
    if (high >= 0x84 && high <= 0x87) {
      block += word & 0x3FF;
      at += 2;
      continue;
    }
    coded.push_back(block++);
    if (eightBit) {
      at += high >= 0x90 ? 10 : high >= 0x80 ? 2 : 4;
    } else if (high >= 0x80) {
      at += 2;
    } else {
      at += at + 4 <= chunk.size() && (chunk[at + 3] & 0x80) != 0 ? 18 : 6;
    }
  }
  return coded;
}

// A frame like the one before but for one pixel codes that pixel's block alone, and the frame
// after it, where the pixel is as before, codes it again: the coder compares with what it was
// last given. Every pixel of the top and bottom rows in turn (the bottom row pads the picture to
// whole blocks), at every depth: the rows' bytes lie in whole vectors of the comparison, in what
// is left after them, and blocks cross from one word of its marks to the next.
TEST(Video1, AChangedPixelCodesItsBlockAloneAndTheFrameAfterItCodesItBack) {
  constexpr std::int32_t kWidth = 61;
  constexpr std::int32_t kHeight = 9;
  constexpr std::size_t kBlocksWide = 16;
  constexpr std::uint32_t kPaddedHeight = 12;
  for (unsigned bits : {8u, 16u, 24u, 32u}) {
    const VideoFormat input = InputFormat(kWidth, kHeight, bits);
    const auto layout = *avifile::codecs::dib::MakeLayout(kWidth, kHeight, bits);
    const std::vector<std::uint8_t> still = UniformFrame(input, {128, 128, 128}, 0);
    const std::vector<std::uint8_t> white = UniformFrame(input, {255, 255, 255}, 215);
    const std::size_t pixelBytes = bits / 8;
    for (std::uint32_t y : {0u, static_cast<std::uint32_t>(kHeight - 1)}) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const auto encoder = Video1().MakeEncoder(input, {});
        std::vector<std::uint8_t> chunk;
        encoder->Encode(still, false, chunk);
        std::vector<std::uint8_t> changed = still;
        const std::size_t at = layout.RowOffset(layout.height - 1 - y) + x * pixelBytes;
        std::copy_n(white.begin() + static_cast<std::ptrdiff_t>(at), pixelBytes,
                    changed.begin() + static_cast<std::ptrdiff_t>(at));
        const std::vector<std::size_t> block = {(kPaddedHeight - 1 - y) / 4 * kBlocksWide + x / 4};
        const bool eightBit = bits == 8;
        encoder->Encode(changed, false, chunk);
        EXPECT_EQ(CodedBlocks(chunk, eightBit), block) << bits << " bits, pixel " << x << ", " << y;
        encoder->Encode(still, false, chunk);
        EXPECT_EQ(CodedBlocks(chunk, eightBit), block)
            << bits << " bits, pixel " << x << ", " << y << ", back";
        encoder->Encode(still, false, chunk);
        EXPECT_TRUE(CodedBlocks(chunk, eightBit).empty()) << bits << " bits, pixel " << x;
      }
    }
  }
}

// Told which rows of a frame changed, the coder gives the chunk it gives by comparing, at the top,
// the bottom (where rows pad the picture to whole blocks) and in between, in both row orders.
TEST(Video1, ChangedRowsGiveTheChunksThatComparingGives) {
  using Spans = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  for (const bool topDown : {false, true}) {
    for (const Spans& changed : {Spans{{0, 3}}, Spans{{27, 30}}, Spans{{13, 14}},
                                 Spans{{2, 3}, {20, 25}}, Spans{{29, 30}}}) {
      SCOPED_TRACE(std::string(topDown ? "top-down" : "bottom-up") + ", rows from " +
                   std::to_string(changed.front().first));
      VideoFormat input = InputFormat(64, 30, 24);
      const std::size_t stride = 64 * 3;
      if (topDown)
        input.header.biHeight = -input.header.biHeight;
      const std::vector<std::uint8_t> before = SceneFrame(input, 0);
      std::vector<std::uint8_t> after = before;
      for (const auto& [first, end] : changed)
        for (std::uint32_t row = first; row < end; ++row) {
          const std::size_t at = (topDown ? row : 29 - row) * stride;
          for (std::size_t k = 0; k < stride; ++k)
            after[at + k] = static_cast<std::uint8_t>(after[at + k] ^ 0x80);
        }
      auto Chunk = [&](const std::optional<Spans>& told) {
        const auto encoder = Video1().MakeEncoder(input, {});
        std::vector<std::uint8_t> chunk;
        encoder->Encode(before, true, chunk);
        if (told)
          encoder->ChangedRows(*told);
        EXPECT_FALSE(encoder->Encode(after, false, chunk));
        return chunk;
      };
      EXPECT_EQ(Chunk(changed), Chunk(std::nullopt));
      // Told that nothing changed, it compares nothing: every block is kept.
      EXPECT_EQ(Chunk(Spans{}), Words({static_cast<std::uint16_t>(0x8400 + 16 * 8), 0x0000}));
    }
  }
}

// A key frame reuses the codes of blocks unchanged since they were coded; a block whose new
// picture was close enough to keep the old one has no code of its own and is coded afresh.
TEST(Video1, KeyFrameAfterAKeptBlockCodesItsNewPicture) {
  for (unsigned bits : {24u, 8u}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    const VideoFormat input = InputFormat(8, 4, bits);
    const EncodeSettings lowest{0};
    const auto before = UniformFrame(input, Rgb{100, 100, 100}, 230);
    const auto after = UniformFrame(input, Rgb{108, 100, 100}, 231);
    const auto encoder = Video1().MakeEncoder(input, lowest);
    std::vector<std::uint8_t> chunk;
    encoder->Encode(before, true, chunk);
    ASSERT_FALSE(encoder->Encode(after, false, chunk)) << "the change was coded, not kept";
    encoder->Encode(after, true, chunk);
    std::vector<std::uint8_t> first;
    Video1().MakeEncoder(input, lowest)->Encode(after, true, first);
    EXPECT_EQ(chunk, first);
  }
}

// A fill colour with red level 1 looks like a skip code; the block must still be painted.
TEST(Video1, RedLevelOneIsPaintedNotSkipped) {
  for (DWORD quality : {10000u, 0u}) {
    SCOPED_TRACE(quality);
    const VideoFormat input = InputFormat(8, 8, 24);
    const auto encoder = Video1().MakeEncoder(input, EncodeSettings{quality});
    std::vector<std::uint8_t> chunk;
    encoder->Encode(UniformFrame(input, Rgb{8, 200, 96}, 0), true, chunk);
    const auto decoder = Video1().MakeDecoder(encoder->OutputFormat());
    for (const Rgb& c : Colours(decoder->OutputFormat(), decoder->Decode(chunk), 8, 8)) {
      EXPECT_LE(c.r, 16);
      EXPECT_NEAR(c.g, 200, 4);
      EXPECT_NEAR(c.b, 96, 4);
    }
  }
}

// Lower quality trades picture quality for smaller chunks, step by step.
TEST(Video1, LowerQualityGivesSmallerChunksAndLowerPsnr) {
  for (unsigned bits : {24u, 8u}) {
    SCOPED_TRACE(std::to_string(bits) + " bits");
    const VideoFormat input = InputFormat(320, 240, bits);
    const std::vector<std::uint8_t> frame = SceneFrame(input, 0);
    const auto original = Colours(input, frame, 320, 240);
    std::size_t lastSize = SIZE_MAX;
    double lastPsnr = 100;
    for (DWORD quality : {10000u, 7500u, 5000u, 2500u, 0u}) {
      SCOPED_TRACE(quality);
      const auto encoder = Video1().MakeEncoder(input, EncodeSettings{quality});
      std::vector<std::uint8_t> chunk;
      encoder->Encode(frame, true, chunk);
      const auto decoder = Video1().MakeDecoder(encoder->OutputFormat());
      const double psnr =
          Psnr(Colours(decoder->OutputFormat(), decoder->Decode(chunk), 320, 240), original);
      EXPECT_LE(chunk.size(), lastSize);
      EXPECT_LE(psnr, lastPsnr);
      EXPECT_GE(psnr, 22.0);
      lastSize = chunk.size();
      lastPsnr = psnr;
    }
  }
}

// Other writers' streams may have sides that are not multiples of 4. FFmpeg paints the whole
// blocks from the top left and leaves the rest; ours must put every block where FFmpeg does.
TEST(Video1, ForeignSizesDecodeWhereFfmpegPaints) {
  if (!HasProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  const VideoFormat coded = Coded(30, 22, 16);
  constexpr int kBlocksWide = 7;
  constexpr int kBlocksHigh = 5;
  CodedFrame frame{{}, true};
  for (int i = 0; i < kBlocksWide * kBlocksHigh; ++i) {
    // Fills of distinct colours with red level 0, clear of the skip codes.
    const auto green = static_cast<std::uint16_t>(i % 32);
    const auto blue = static_cast<std::uint16_t>(i / 32 + 1);
    const std::vector<std::uint8_t> fill =
        Words({static_cast<std::uint16_t>(0x8000 | green << 5 | blue)});
    frame.chunk.insert(frame.chunk.end(), fill.begin(), fill.end());
  }
  const auto decoder = Video1().MakeDecoder(coded);
  const std::vector<std::uint8_t> ours =
      FfmpegView(decoder->OutputFormat(), decoder->Decode(frame.chunk));

  TempDir dir;
  WriteAvi(dir / "foreign.avi", Fourcc("msvc"), coded, {frame});
  const FfmpegFrames ffmpeg = FfmpegDecode(dir / "foreign.avi", "rgb555le", ours.size());
  ASSERT_EQ(ffmpeg.frames.size(), 1u) << ffmpeg.log;
  for (int y = 0; y < kBlocksHigh * 4; ++y) { // top row first
    for (int x = 0; x < kBlocksWide * 4; ++x) {
      const std::size_t at = static_cast<std::size_t>(y * 30 + x) * 2;
      const int theirs = (ffmpeg.frames[0][at] | ffmpeg.frames[0][at + 1] << 8) & 0x7FFF;
      ASSERT_EQ(ours[at] | ours[at + 1] << 8, theirs) << x << "," << y;
    }
  }
}

} // namespace
} // namespace qvrtest::codecs
