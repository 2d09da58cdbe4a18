// Microsoft RLE: the documented bitstream, and what delta frames cost.
#include "Ffmpeg.h"
#include "FfmpegCheck.h"
#include "Process.h"
#include "TestPictures.h"

#include <gtest/gtest.h>

namespace qvrtest::codecs {
namespace {

using avifile::codecs::Codec;
using avifile::codecs::FindCodec;

const Codec& Rle() {
  return *FindCodec(Fourcc("mrle"));
}

VideoFormat RleFormat(std::int32_t width, std::int32_t height, unsigned bits) {
  VideoFormat f = InputFormat(width, height, bits);
  f.header.biCompression = bits == 8 ? BI_RLE8 : BI_RLE4;
  return f;
}

// Microsoft's worked examples for RLE8 (runs, a literal with its pad byte, a delta, an end of
// line) and for RLE4 (a literal of nibbles).
TEST(Rle, DecodesTheDocumentedExamples) {
  const auto rle8 = Rle().MakeDecoder(RleFormat(20, 3, 8));
  const std::vector<std::uint8_t> chunk8 = {0x03, 0x04, 0x05, 0x06, 0x00, 0x03, 0x45, 0x56,
                                            0x67, 0x00, 0x02, 0x78, 0x00, 0x02, 0x05, 0x01,
                                            0x02, 0x78, 0x00, 0x00, 0x09, 0x1E, 0x00, 0x01};
  const auto picture8 = rle8->Decode(chunk8);
  std::vector<std::uint8_t> expected8(20 * 3, 0);
  const std::uint8_t bottom[] = {4, 4, 4, 6, 6, 6, 6, 6, 0x45, 0x56, 0x67, 0x78, 0x78};
  std::copy(std::begin(bottom), std::end(bottom), expected8.begin());
  expected8[20 + 18] = expected8[20 + 19] = 0x78;
  std::fill_n(expected8.begin() + 40, 9, 0x1E);
  EXPECT_EQ(std::vector<std::uint8_t>(picture8.begin(), picture8.end()), expected8);

  const auto rle4 = Rle().MakeDecoder(RleFormat(6, 1, 4));
  const auto picture4 =
      rle4->Decode(std::vector<std::uint8_t>{0x00, 0x06, 0x45, 0x56, 0x67, 0x00, 0x00, 0x01});
  EXPECT_EQ(std::vector<std::uint8_t>(picture4.begin(), picture4.end()),
            (std::vector<std::uint8_t>{0x45, 0x56, 0x67, 0x00}));
}

TEST(Rle, UnchangedFrameIsEndOfBitmapAlone) {
  for (unsigned bits : {8u, 4u}) {
    const VideoFormat input = InputFormat(31, 22, bits);
    const auto encoder = Rle().MakeEncoder(input, {});
    std::vector<std::uint8_t> chunk;
    encoder->Encode(SceneFrame(input, 0), false, chunk);
    EXPECT_FALSE(encoder->Encode(SceneFrame(input, 0), false, chunk));
    EXPECT_EQ(chunk, (std::vector<std::uint8_t>{0x00, 0x01}));
  }
}

// Only the changed pixel is painted; the position moves there with delta or end-of-line codes.
TEST(Rle, DeltaFrameCodesOnlyWhatChanged) {
  const struct {
    unsigned bits;
    std::size_t atMost; // a move, a one-pixel run and end-of-bitmap
  } cases[] = {{8, 8}, {4, 18}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits");
    const VideoFormat input = InputFormat(64, 8, c.bits);
    const auto encoder = Rle().MakeEncoder(input, {});
    const auto decoder = Rle().MakeDecoder(encoder->OutputFormat());
    std::vector<std::uint8_t> frame = UniformFrame(input, {}, 1);
    std::vector<std::uint8_t> chunk;
    encoder->Encode(frame, false, chunk);
    decoder->Decode(chunk);
    const std::size_t stride = frame.size() / 8;
    frame[5 * stride + 40 * c.bits / 8] = 0x22; // row 5 from the bottom, column 40
    EXPECT_FALSE(encoder->Encode(frame, false, chunk));
    EXPECT_LE(chunk.size(), c.atMost);
    const auto picture = decoder->Decode(chunk);
    EXPECT_EQ(std::vector<std::uint8_t>(picture.begin(), picture.end()), frame);
  }
}

TEST(Rle, DeltaFrameThatRepaintsEverythingIsAKeyFrame) {
  const VideoFormat input = InputFormat(31, 22, 8);
  const auto encoder = Rle().MakeEncoder(input, {});
  std::vector<std::uint8_t> chunk;
  std::vector<std::uint8_t> frame = SceneFrame(input, 0);
  encoder->Encode(frame, false, chunk);
  for (std::uint8_t& index : frame) {
    index ^= 0xFF;
  }
  EXPECT_TRUE(encoder->Encode(frame, false, chunk));
  const auto decoder = Rle().MakeDecoder(encoder->OutputFormat());
  const auto picture = decoder->Decode(chunk);
  EXPECT_EQ(Colours(input, picture, 31, 22), Colours(input, frame, 31, 22));
}

// FFmpeg takes a chunk exactly as long as the raw rows for raw rows. Four equal pixels code as a
// run and end-of-bitmap: four bytes, the size of the 4 × 1 picture.
TEST(Rle, ChunkNeverHasTheSizeOfRawRows) {
  const VideoFormat input = InputFormat(4, 1, 8);
  const auto encoder = Rle().MakeEncoder(input, {});
  const std::vector<std::uint8_t> frame = UniformFrame(input, {}, 200);
  CodedFrame coded;
  coded.key = encoder->Encode(frame, true, coded.chunk);
  EXPECT_NE(coded.chunk.size(), frame.size());
  const auto decoder = Rle().MakeDecoder(encoder->OutputFormat());
  const auto picture = decoder->Decode(coded.chunk);
  EXPECT_EQ(std::vector<std::uint8_t>(picture.begin(), picture.end()), frame);

  if (!HasProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir;
  WriteAvi(dir / "run.avi", Fourcc("mrle"), encoder->OutputFormat(), {coded});
  const FfmpegFrames ffmpeg = FfmpegDecode(dir / "run.avi", "bgr24", 4 * 3);
  EXPECT_EQ(ffmpeg.log, "");
  ASSERT_EQ(ffmpeg.frames.size(), 1u);
  EXPECT_EQ(ffmpeg.frames[0], FfmpegView(encoder->OutputFormat(), frame));
}

} // namespace
} // namespace qvrtest::codecs
