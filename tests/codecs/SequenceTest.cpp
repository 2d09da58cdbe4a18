// Every codec and depth through a short recording: our decoder must give back the frames (exactly,
// or within a PSNR bound for Video 1), key frames must stand alone, and FFmpeg must decode the
// same pictures without a word of complaint.
#include "Ffmpeg.h"
#include "FfmpegCheck.h"
#include "Process.h"
#include "TestPictures.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace qvrtest::codecs {
namespace {

using avifile::codecs::Codec;
using avifile::codecs::Decoder;
using avifile::codecs::Encoder;
using avifile::codecs::EncodeSettings;
using avifile::codecs::FindCodec;
using avifile::codecs::FindDecoder;

struct SequenceCase {
  const char* name;
  FOURCC handler;
  unsigned bits;
  std::int32_t width;
  std::int32_t height;
  DWORD quality = 10000;
  double minPsnr = 0; // 0: lossless
};

// The scene steps of the recording and where a key frame is asked for: changed frames, frames
// equal to the one before, and a forced key frame in the middle.
constexpr int kSteps[] = {0, 1, 1, 2, 3, 3, 4};
constexpr bool kForceKey[] = {true, false, false, false, true, false, false};
constexpr std::size_t kFrames = std::size(kSteps);

std::ostream& operator<<(std::ostream& os, const SequenceCase& c) {
  return os << c.name;
}

class SequenceTest : public testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTest, DecodesBackAndFfmpegAgrees) {
  const SequenceCase& c = GetParam();
  const Codec* codec = FindCodec(c.handler);
  ASSERT_NE(codec, nullptr);
  const VideoFormat input = InputFormat(c.width, c.height, c.bits);
  ASSERT_TRUE(codec->Accepts(input));
  const auto encoder = codec->MakeEncoder(input, EncodeSettings{c.quality});
  const VideoFormat coded = encoder->OutputFormat();
  ASSERT_EQ(FindDecoder(c.handler, coded), codec);
  const auto decoder = codec->MakeDecoder(coded);
  const VideoFormat decoded = decoder->OutputFormat();
  const bool everyFrameKey = codec->Handler() == Fourcc("DIB ");

  std::vector<CodedFrame> frames;
  std::vector<std::vector<std::uint8_t>> views;
  for (std::size_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const std::vector<std::uint8_t> source = SceneFrame(input, kSteps[i]);
    CodedFrame frame;
    frame.key = encoder->Encode(source, kForceKey[i], frame.chunk);
    EXPECT_EQ(frame.key, everyFrameKey || kForceKey[i]);

    const auto picture = decoder->Decode(frame.chunk);
    const std::vector<std::uint8_t> shown(picture.begin(), picture.end());
    const auto expected = Colours(input, source, static_cast<std::uint32_t>(c.width),
                                  static_cast<std::uint32_t>(std::abs(c.height)));
    const auto actual = Colours(decoded, shown, static_cast<std::uint32_t>(c.width),
                                static_cast<std::uint32_t>(std::abs(c.height)));
    if (c.minPsnr == 0) {
      EXPECT_TRUE(actual == expected) << "lossless codec changed the picture";
    } else {
      EXPECT_GE(Psnr(actual, expected), c.minPsnr);
    }
    if (frame.key) {
      const auto fresh = codec->MakeDecoder(coded);
      const auto alone = fresh->Decode(frame.chunk);
      EXPECT_TRUE(std::equal(alone.begin(), alone.end(), shown.begin(), shown.end()))
          << "key frame depends on the previous picture";
      // What came before may make a key frame cheaper, never different.
      std::vector<std::uint8_t> first;
      codec->MakeEncoder(input, EncodeSettings{c.quality})->Encode(source, true, first);
      EXPECT_TRUE(frame.chunk == first) << "key frame differs from a new encoder's first frame";
    }
    views.push_back(FfmpegView(decoded, shown));
    frames.push_back(std::move(frame));
  }

  if (!HasProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  TempDir dir;
  const std::string avi = dir / "sequence.avi";
  WriteAvi(avi, codec->Handler(), coded, frames);
  const FfmpegFrames ffmpeg = FfmpegDecode(avi, FfmpegPixelFormat(decoded), views[0].size());
  EXPECT_EQ(ffmpeg.exitCode, 0);
  EXPECT_EQ(ffmpeg.log, "");
  ASSERT_EQ(ffmpeg.frames.size(), kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    std::vector<std::uint8_t> theirs = ffmpeg.frames[i];
    if (decoded.header.biBitCount == 16) {
      for (std::size_t k = 1; k < theirs.size(); k += 2) {
        theirs[k] &= 0x7F; // bit 15 of RGB555 means nothing
      }
    }
    EXPECT_TRUE(theirs == views[i]) << "FFmpeg decodes frame " << i << " differently";
  }
  EXPECT_EQ(FfmpegWarnings(avi), "");
}

const SequenceCase kCases[] = {
    // Odd widths give rows with padding bytes and half-filled bytes.
    {"Dib1", Fourcc("DIB "), 1, 31, 22},
    {"Dib4", Fourcc("DIB "), 4, 31, 22},
    {"Dib8", Fourcc("DIB "), 8, 31, 22},
    {"Dib16", Fourcc("DIB "), 16, 31, 22},
    {"Dib24", Fourcc("DIB "), 24, 31, 22},
    {"Dib32", Fourcc("DIB "), 32, 31, 22},
    {"Rle8", Fourcc("mrle"), 8, 31, 22},
    {"Rle4", Fourcc("mrle"), 4, 31, 22},
    // Runs and literals longer than one code holds; skips of more than 255 rows.
    {"Rle8Wide", Fourcc("mrle"), 8, 600, 40},
    {"Rle4Wide", Fourcc("mrle"), 4, 600, 40},
    {"Rle8Tall", Fourcc("mrle"), 8, 40, 600},
    {"Rle4Tall", Fourcc("mrle"), 4, 40, 600},
    // Sides that are not multiples of 4 are padded; the picture must stay whole. The bounds sit
    // 2 dB under what the encoder gives; the noise patch costs most of the error.
    {"Video1From8", Fourcc("msvc"), 8, 30, 22, 10000, 23},
    {"Video1From15", Fourcc("msvc"), 15, 30, 22, 10000, 24.5},
    {"Video1From16", Fourcc("msvc"), 16, 30, 22, 10000, 24.5},
    {"Video1From24", Fourcc("msvc"), 24, 30, 22, 10000, 24.5},
    {"Video1From32", Fourcc("msvc"), 32, 64, 48, 10000, 26},
    {"Video1From8Quality50", Fourcc("msvc"), 8, 64, 48, 5000, 22.5},
    {"Video1From24Quality50", Fourcc("msvc"), 24, 64, 48, 5000, 25.5},
    // A laptop screen: more than 1023 blocks to skip in an unchanged frame.
    {"Video1From24Laptop", Fourcc("msvc"), 24, 1366, 768, 7500, 26},
};

INSTANTIATE_TEST_SUITE_P(Codecs, SequenceTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SequenceCase>& info) {
                           return std::string(info.param.name);
                         });

// Encoders take top-down rows too and code them as the same picture.
TEST(EncoderInput, TopDownRowsCodeLikeBottomUp) {
  const struct {
    FOURCC handler;
    unsigned bits;
  } cases[] = {{Fourcc("DIB "), 4}, {Fourcc("DIB "), 24}, {Fourcc("mrle"), 8},
               {Fourcc("mrle"), 4}, {Fourcc("msvc"), 8},  {Fourcc("msvc"), 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits");
    const Codec* codec = FindCodec(c.handler);
    const VideoFormat bottomUp = InputFormat(30, 22, c.bits);
    const VideoFormat topDown = InputFormat(30, -22, c.bits);
    ASSERT_TRUE(codec->Accepts(topDown));
    const auto a = codec->MakeEncoder(bottomUp, {});
    const auto b = codec->MakeEncoder(topDown, {});
    EXPECT_EQ(a->OutputFormat().Bytes(), b->OutputFormat().Bytes());
    for (int step = 0; step < 2; ++step) {
      std::vector<std::uint8_t> chunkA;
      std::vector<std::uint8_t> chunkB;
      a->Encode(SceneFrame(bottomUp, step), false, chunkA);
      b->Encode(SceneFrame(topDown, step), false, chunkB);
      EXPECT_EQ(chunkA, chunkB);
    }
  }
}

TEST(EncoderInput, FrameOfTheWrongSizeIsRefused) {
  for (const Codec* codec : avifile::codecs::AllCodecs()) {
    const VideoFormat input = InputFormat(16, 8, 8);
    if (!codec->Accepts(input))
      continue;
    const auto encoder = codec->MakeEncoder(input, {});
    std::vector<std::uint8_t> frame = SceneFrame(input, 0);
    frame.pop_back();
    std::vector<std::uint8_t> chunk;
    EXPECT_THROW(encoder->Encode(frame, true, chunk), std::invalid_argument);
  }
}

// The colour table reaches the coded format, survives the 'strf' bytes, and comes out of the
// decoder.
TEST(Palettes, SurviveCodingAndTheFormatBytes) {
  const struct {
    FOURCC handler;
    unsigned bits;
  } cases[] = {{Fourcc("DIB "), 1}, {Fourcc("DIB "), 4}, {Fourcc("DIB "), 8},
               {Fourcc("mrle"), 4}, {Fourcc("mrle"), 8}, {Fourcc("msvc"), 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits");
    const Codec* codec = FindCodec(c.handler);
    VideoFormat input = InputFormat(8, 4, c.bits);
    std::reverse(input.palette.begin(), input.palette.end());
    const auto encoder = codec->MakeEncoder(input, {});
    const VideoFormat coded = VideoFormat::FromBytes(encoder->OutputFormat().Bytes());
    EXPECT_EQ(coded.palette, input.palette);
    EXPECT_EQ(codec->MakeDecoder(coded)->OutputFormat().palette, input.palette);
  }
}

} // namespace
} // namespace qvrtest::codecs
