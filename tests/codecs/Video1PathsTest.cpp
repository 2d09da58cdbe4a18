// Microsoft Video 1's encoder measures blocks with AVX2 where the processor has it and without
// where it has not, on one thread or more: the bytes must be the same whichever way it ran, and
// FFmpeg must read them as our decoder does.
#include "Ffmpeg.h"
#include "FfmpegCheck.h"
#include "Process.h"
#include "TestPictures.h"
#include "avifile/codecs/Dib.h"
#include "avifile/codecs/Video1.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace qvrtest::codecs {
namespace {

namespace video1 = avifile::codecs::video1;
namespace dib = avifile::codecs::dib;
using avifile::codecs::EncodeSettings;
using avifile::codecs::FindCodec;

// What the blocks of a picture look like, each needing another of the codes.
enum class Kind { kFlat, kText, kNoise, kGradient };

std::uint32_t Hash(std::uint32_t x, std::uint32_t y, std::uint32_t step) {
  std::uint32_t h = x * 73856093u ^ y * 19349663u ^ (step + 1) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  return h ^ h >> 15;
}

// The colour of pixel (x, y) in frame `step`.
Rgb Colour(Kind kind, std::uint32_t x, std::uint32_t y, std::uint32_t step) {
  switch (kind) {
  case Kind::kFlat: { // large areas of one colour each, red level 1 (8 in bytes) among them
    const std::uint32_t area = (x / 16 + y / 12 + step) % 4;
    const std::uint8_t levels[4] = {8, 200, 40, 0};
    return {levels[area], static_cast<std::uint8_t>(area * 60), 90};
  }
  case Kind::kText: { // glyph-like strokes, dark on light
    const bool ink = (x * 7 + y * 3 + step) % 5 < 2 || (x + step) % 9 == 0;
    return ink ? Rgb{20, 20, 60} : Rgb{240, 236, 220};
  }
  case Kind::kNoise: {
    const std::uint32_t h = Hash(x, y, step);
    return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
            static_cast<std::uint8_t>(h >> 16)};
  }
  case Kind::kGradient:
    return {static_cast<std::uint8_t>(x * 4 + step), static_cast<std::uint8_t>(y * 3),
            static_cast<std::uint8_t>((x + y) * 2 + step * 5)};
  }
  return {};
}

// A frame of `kind` in the input format, pixel (x, y) (from the top left) from frame
// stepOf(x, y).
template <class StepOf>
std::vector<std::uint8_t> KindFrame(const VideoFormat& format, Kind kind, StepOf stepOf) {
  const auto& h = format.header;
  const auto layout = *dib::MakeLayout(h.biWidth, h.biHeight, h.biBitCount);
  std::vector<std::uint8_t> frame(layout.imageBytes);
  for (std::uint32_t y = 0; y < layout.height; ++y) {
    std::uint8_t* row = frame.data() + layout.RowOffset(layout.height - 1 - y);
    for (std::uint32_t x = 0; x < layout.width; ++x) {
      const Rgb c = Colour(kind, x, y, stepOf(x, y));
      switch (layout.bits) {
      case 8: // indices of the colour cube, as varied as the colours
        row[x] = static_cast<std::uint8_t>(c.r / 43 * 36 + c.g / 43 * 6 + c.b / 43);
        break;
      case 16: {
        const auto word = static_cast<std::uint16_t>((c.r >> 3) << 10 | (c.g >> 3) << 5 | c.b >> 3);
        row[2 * x] = static_cast<std::uint8_t>(word);
        row[2 * x + 1] = static_cast<std::uint8_t>(word >> 8);
        break;
      }
      default: {
        std::uint8_t* p = row + x * (layout.bits / 8);
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        if (layout.bits == 32) {
          p[3] = static_cast<std::uint8_t>(x); // the unused byte must not matter
        }
      }
      }
    }
  }
  return frame;
}

struct PathsCase {
  const char* name;
  Kind kind;
  unsigned bits;
  std::int32_t width;
  std::int32_t height;
  DWORD quality;
};

std::string CaseName(const testing::TestParamInfo<PathsCase>& info) {
  return info.param.name;
}

class Video1Paths : public testing::TestWithParam<PathsCase> {};

// A key frame, a frame where everything moves, one where only a patch changes (skips and kept
// blocks), the same again, and a forced key frame (codes of unchanged blocks reused).
TEST_P(Video1Paths, EveryWayGivesTheSameBytesAndFfmpegReadsThem) {
  const PathsCase& c = GetParam();
  const VideoFormat input = InputFormat(c.width, c.height, c.bits);
  const auto layout = *dib::MakeLayout(c.width, c.height, c.bits);
  const auto w = static_cast<std::uint32_t>(c.width);
  const auto h = static_cast<std::uint32_t>(c.height);
  const auto inside = [](std::uint32_t x, std::uint32_t y, std::uint32_t x1, std::uint32_t y1) {
    return x < x1 && y < y1;
  };
  // Frame 2 keeps frame 1 in its bottom right part; frame 3 is frame 2 but for a patch.
  const auto frame2 = [&](std::uint32_t x, std::uint32_t y) {
    return x >= w / 3 && y >= h / 4 ? 1u : 2u;
  };
  std::vector<std::vector<std::uint8_t>> sources = {
      KindFrame(input, c.kind, [](std::uint32_t, std::uint32_t) { return 0u; }),
      KindFrame(input, c.kind, [](std::uint32_t, std::uint32_t) { return 1u; }),
      KindFrame(input, c.kind, frame2),
      KindFrame(input, c.kind, [&](std::uint32_t x, std::uint32_t y) {
        return inside(x, y, w / 2, h / 3) ? 3u : frame2(x, y);
      })};
  sources.push_back(sources.back());
  const bool forceKey[] = {false, false, false, false, true};

  const video1::EncoderOptions ways[] = {{false, 1}, {true, 1}, {false, 2}, {true, 3}};
  std::vector<std::vector<CodedFrame>> coded;
  VideoFormat output;
  for (const auto& way : ways) {
    auto encoder = video1::MakeEncoder(input, layout, EncodeSettings{c.quality}, way);
    output = encoder->OutputFormat();
    std::vector<CodedFrame> frames;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      CodedFrame frame;
      frame.key = encoder->Encode(sources[i], forceKey[i], frame.chunk);
      frames.push_back(std::move(frame));
    }
    coded.push_back(std::move(frames));
  }
  for (std::size_t way = 1; way < coded.size(); ++way) {
    for (std::size_t i = 0; i < sources.size(); ++i) {
      EXPECT_TRUE(coded[way][i].chunk == coded[0][i].chunk)
          << "way " << way << " (plain " << ways[way].plain << ", " << ways[way].threads
          << " threads) differs in frame " << i;
    }
  }
  ASSERT_FALSE(coded[0][3].key) << "the patch frame keeps blocks";

  if (!HasProgram("ffmpeg")) {
    GTEST_SKIP() << "ffmpeg is not installed";
  }
  const auto decoder = FindCodec(Fourcc("msvc"))->MakeDecoder(output);
  const VideoFormat decoded = decoder->OutputFormat();
  std::vector<std::vector<std::uint8_t>> views;
  for (const CodedFrame& frame : coded[0]) {
    const auto picture = decoder->Decode(frame.chunk);
    views.push_back(FfmpegView(decoded, std::vector<std::uint8_t>(picture.begin(), picture.end())));
  }
  TempDir dir;
  const std::string avi = dir / "paths.avi";
  WriteAvi(avi, Fourcc("msvc"), output, coded[0]);
  const FfmpegFrames ffmpeg = FfmpegDecode(avi, FfmpegPixelFormat(decoded), views[0].size());
  EXPECT_EQ(ffmpeg.exitCode, 0);
  EXPECT_EQ(ffmpeg.log, "");
  ASSERT_EQ(ffmpeg.frames.size(), views.size());
  for (std::size_t i = 0; i < views.size(); ++i) {
    std::vector<std::uint8_t> theirs = ffmpeg.frames[i];
    if (decoded.header.biBitCount == 16) {
      for (std::size_t k = 1; k < theirs.size(); k += 2) {
        theirs[k] &= 0x7F; // bit 15 of RGB555 means nothing
      }
    }
    EXPECT_TRUE(theirs == views[i]) << "FFmpeg decodes frame " << i << " differently";
  }
}

// Odd sizes end blocks inside the picture on both sides; 61 pixels make 16 blocks a row, which
// the measures do not take in whole groups; 69 rows make bands of unequal heights.
const PathsCase kPathsCases[] = {
    {"Flat24", Kind::kFlat, 24, 61, 69, 10000},
    {"Flat16Q0", Kind::kFlat, 16, 61, 69, 0},
    {"Text32", Kind::kText, 32, 61, 69, 10000},
    {"Text24Q7500", Kind::kText, 24, 61, 69, 7500},
    {"Text8", Kind::kText, 8, 61, 69, 10000},
    {"Noise24", Kind::kNoise, 24, 61, 69, 10000},
    {"Noise32Q7500", Kind::kNoise, 32, 61, 69, 7500},
    {"Noise16Q0", Kind::kNoise, 16, 61, 69, 0},
    {"Noise8Q7500", Kind::kNoise, 8, 61, 69, 7500},
    {"Gradient24Q0", Kind::kGradient, 24, 61, 69, 0},
    {"Gradient32", Kind::kGradient, 32, 61, 69, 10000},
    {"Gradient16Q7500", Kind::kGradient, 16, 61, 69, 7500},
    {"Gradient8", Kind::kGradient, 8, 61, 69, 10000},
    // Smallest and whole-block sizes.
    {"Noise24Tiny", Kind::kNoise, 24, 5, 7, 10000},
    {"Text32Whole", Kind::kText, 32, 64, 36, 5000},
    // 130 pixels: 16 blocks side by side read straight from the rows twice a row, the second
    // time up to the last pixels that such a read may touch, and the rest through the batch.
    {"Noise24Wide", Kind::kNoise, 24, 130, 37, 10000},
    {"Text32WideQ7500", Kind::kText, 32, 130, 37, 7500},
    {"Gradient24WideQ0", Kind::kGradient, 24, 130, 37, 0},
};

INSTANTIATE_TEST_SUITE_P(Kinds, Video1Paths, testing::ValuesIn(kPathsCases), CaseName);

// A desktop-like picture large enough for many bands, with the writer's hints of changed rows
// (few and many): threads share the bands however they fall.
TEST(Video1Paths, ThreadsGiveTheBytesOfOne) {
  const VideoFormat input = InputFormat(320, 240, 24);
  const auto layout = *dib::MakeLayout(320, 240, 24);
  std::vector<std::vector<std::uint8_t>> chunks[2];
  for (unsigned threads : {1u, 2u}) {
    auto encoder = video1::MakeEncoder(input, layout, EncodeSettings{10000}, {false, threads});
    for (int step = 0; step < 6; ++step) {
      if (step == 3) {
        encoder->ChangedRows({{0, 240}});
      } else if (step == 4) {
        encoder->ChangedRows({{200, 240}, {0, 8}});
      }
      std::vector<std::uint8_t> chunk;
      encoder->Encode(SceneFrame(input, step), step == 5, chunk);
      chunks[threads - 1].push_back(std::move(chunk));
    }
  }
  for (std::size_t i = 0; i < chunks[0].size(); ++i) {
    EXPECT_TRUE(chunks[0][i] == chunks[1][i]) << "frame " << i;
  }
}

// The coder's bytes are pinned: a faster way to the same choices must give the same stream. The
// pictures mix the kinds from block to block and row to row, so that busy blocks and flat ones
// fall side by side in every group the measures take.
struct PinnedCase {
  const char* name;
  unsigned bits;
  DWORD quality;
  std::uint64_t hash; // FNV-1a of the frames' chunks, one after another
};

std::uint64_t Fnv1a(std::uint64_t hash, const std::vector<std::uint8_t>& bytes) {
  for (const std::uint8_t b : bytes) {
    hash = (hash ^ b) * 0x100000001b3u;
  }
  return hash;
}

class Video1Pinned : public testing::TestWithParam<PinnedCase> {};

TEST_P(Video1Pinned, BytesAreTheSameAsBefore) {
  const PinnedCase& c = GetParam();
  constexpr std::int32_t kWidth = 203;
  constexpr std::int32_t kHeight = 150;
  const VideoFormat input = InputFormat(kWidth, kHeight, c.bits);
  const auto layout = *dib::MakeLayout(kWidth, kHeight, c.bits);
  const auto mixed = [&](std::uint32_t step) {
    std::vector<std::uint8_t> frame(layout.imageBytes);
    const Kind kinds[] = {Kind::kNoise, Kind::kGradient, Kind::kText, Kind::kFlat};
    for (unsigned k = 0; k < 4; ++k) {
      // Runs of 1 to 11 blocks of each kind, shifted from block row to block row.
      const auto of =
          KindFrame(input, kinds[k], [&](std::uint32_t, std::uint32_t) { return step; });
      for (std::uint32_t y = 0; y < layout.height; ++y) {
        const std::size_t row = layout.RowOffset(y);
        const std::size_t pixelBytes = c.bits / 8;
        for (std::uint32_t x = 0; x < layout.width; ++x) {
          const std::uint32_t run = (x / 4 + y / 4 * 3) % 24;
          if ((run < 6 ? 0 : run < 11 ? 1 : run < 13 ? 2 : 3) == k) {
            std::memcpy(frame.data() + row + x * pixelBytes, of.data() + row + x * pixelBytes,
                        pixelBytes);
          }
        }
      }
    }
    return frame;
  };
  std::uint64_t hash = 0xcbf29ce484222325u;
  auto encoder = video1::MakeEncoder(input, layout, EncodeSettings{c.quality}, {false, 1});
  const std::vector<std::uint8_t> first = mixed(0);
  std::vector<std::uint8_t> moved = mixed(1);
  std::memcpy(moved.data(), first.data(), moved.size() / 2); // the bottom half as in frame 0
  const std::vector<std::uint8_t>& third = moved;
  for (const auto& [frame, key] : {std::pair{&first, false}, std::pair{&third, false},
                                   std::pair{&first, false}, std::pair{&first, true}}) {
    std::vector<std::uint8_t> chunk;
    encoder->Encode(*frame, key, chunk);
    hash = Fnv1a(hash, chunk);
  }
  EXPECT_EQ(hash, c.hash) << std::hex << "0x" << hash;
}

const PinnedCase kPinnedCases[] = {
    {"Rgb24", 24, 10000, 0x80bb930d20ce315f}, {"Rgb24Q7500", 24, 7500, 0xf58c2afa39c51898},
    {"Rgb24Q0", 24, 0, 0x5156fa07a6828ec6},   {"Rgb32Q5000", 32, 5000, 0x472ba6ed64468c24},
    {"Rgb16", 16, 10000, 0x7b407bbd69c40e2d},
};

INSTANTIATE_TEST_SUITE_P(Kinds, Video1Pinned, testing::ValuesIn(kPinnedCases),
                         [](const testing::TestParamInfo<PinnedCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
} // namespace qvrtest::codecs
