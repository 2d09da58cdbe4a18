// Decoders meet malformed data: they throw std::runtime_error and never touch memory outside
// their buffers, which the sanitizer builds watch.
#include "TestPictures.h"

#include <gtest/gtest.h>
#include <random>

namespace qvrtest::codecs {
namespace {

using avifile::codecs::Codec;
using avifile::codecs::Decoder;
using avifile::codecs::FindDecoder;

VideoFormat Coded(std::int32_t width, std::int32_t height, unsigned bits, DWORD compression) {
  VideoFormat f = InputFormat(width, height, bits);
  f.header.biCompression = compression;
  return f;
}

// Looks the codec up with handler 0, so the compression decides for everything but plain DIBs.
std::unique_ptr<Decoder> DecoderFor(const VideoFormat& coded) {
  const Codec* codec = FindDecoder(0, coded);
  if (codec == nullptr) {
    // A std::logic_error is not a std::runtime_error, so a mistake in a test's format cannot pass
    // for the refusal the tests expect.
    throw std::logic_error("no decoder for the test format");
  }
  return codec->MakeDecoder(coded);
}

// Spells Video 1 codes as 16-bit words, low byte first: 0x8400 becomes 00 84.
std::vector<std::uint8_t> Words(std::initializer_list<std::uint16_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t w : words) {
    bytes.push_back(static_cast<std::uint8_t>(w));
    bytes.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return bytes;
}

// A literal one pixel too long for a row of 20. It is otherwise well formed, with its pad byte and
// end of bitmap, so only the row width can make it fail.
std::vector<std::uint8_t> Literal8Past20() {
  std::vector<std::uint8_t> chunk = {0x00, 21};
  chunk.insert(chunk.end(), 22, 0x33); // 21 pixels and the pad byte
  chunk.insert(chunk.end(), {0x00, 0x01});
  return chunk;
}

// The small pictures put each limit within reach of a few bytes. In the 20 × 3 one, a delta of 3
// rows from the bottom row lands on row 3, just above the top. The 8 × 4 one has two Video 1
// blocks, and 0x801F paints only the first. The 4 × 2 DIB needs two rows of 12 bytes and gets 3
// bytes.
TEST(DecoderRobustness, MalformedChunksThrow) {
  const VideoFormat rle8 = Coded(20, 3, 8, BI_RLE8);
  const VideoFormat rle4 = Coded(6, 2, 4, BI_RLE4);
  const VideoFormat msvc16 = Coded(8, 4, 16, Fourcc("CRAM"));
  const VideoFormat msvc8 = Coded(8, 4, 8, Fourcc("CRAM"));
  const VideoFormat dib = Coded(4, 2, 24, BI_RGB);
  const struct {
    const char* what;
    const VideoFormat& format;
    std::vector<std::uint8_t> chunk;
  } cases[] = {
      {"RLE8 single byte", rle8, {0x00}},
      {"RLE8 without end of bitmap", rle8, {0x05, 0x01}},
      {"RLE8 run past the row", rle8, {21, 0x01, 0x00, 0x01}},
      {"RLE8 literal cut short", rle8, {0x00, 0x05, 1, 2, 3}},
      {"RLE8 literal past the row", rle8, Literal8Past20()},
      {"RLE8 delta cut short", rle8, {0x00, 0x02, 0x05}},
      {"RLE8 delta past the row", rle8, {0x00, 0x02, 21, 0x00, 0x00, 0x01}},
      {"RLE8 delta above the top", rle8, {0x00, 0x02, 0x01, 0x03, 0x00, 0x01}},
      {"RLE8 end of line above the top",
       rle8,
       {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
      {"RLE4 run past the row", rle4, {0x07, 0x12, 0x00, 0x01}},
      {"RLE4 literal cut short", rle4, {0x00, 0x05, 0x12, 0x34}},
      {"RLE4 run above the top",
       rle4,
       {0x00, 0x00, 0x00, 0x00, 0x01, 0x10, 0x00, 0x01, 0x00, 0x01}},
      {"Video 1 single byte", msvc16, {0xFF}},
      {"Video 1 two colours cut short", msvc16, Words({0x00FF, 0x7C00})},
      {"Video 1 eight colours cut short", msvc16, Words({0x00FF, 0x8000, 1, 2})},
      {"Video 1 skip of no blocks", msvc16, Words({0x8400})},
      {"Video 1 ends before the last block", msvc16, Words({0x801F})},
      {"Video 1 8-bit two colours cut short", msvc8, {0xFF, 0x00, 10}},
      {"Video 1 8-bit eight colours cut short", msvc8, {0xFF, 0xFF, 1, 2, 3}},
      {"Video 1 8-bit skip of no blocks", msvc8, {0x00, 0x84}},
      {"DIB shorter than its rows", dib, {1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each chunk meets a new decoder, so no earlier frame can affect the result.
    EXPECT_THROW(DecoderFor(c.format)->Decode(c.chunk), std::runtime_error);
  }
}

// Chunks our encoders wrote, cut, flipped and replaced by noise, fed one after another to one
// decoder: each either decodes or throws std::runtime_error.
TEST(DecoderRobustness, SurvivesDamagedAndRandomChunks) {
  constexpr int kRounds = 400;
  const struct {
    FOURCC handler;
    unsigned bits;
  } cases[] = {{Fourcc("mrle"), 8},
               {Fourcc("mrle"), 4},
               {Fourcc("msvc"), 24},
               {Fourcc("msvc"), 8},
               {Fourcc("DIB "), 4}};
  // A fixed seed repeats the same damage on each run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits");
    const Codec* codec = avifile::codecs::FindCodec(c.handler);
    const VideoFormat input = InputFormat(31, 22, c.bits);
    const auto encoder = codec->MakeEncoder(input, {});
    std::vector<std::vector<std::uint8_t>> chunks(3);
    for (int step = 0; step < 3; ++step) {
      // The first frame is asked for as a key frame; the later ones may be coded as changes
      // against it.
      encoder->Encode(SceneFrame(input, step), step == 0, chunks[static_cast<std::size_t>(step)]);
    }
    // One decoder serves all the rounds, so a chunk that throws must leave it fit to take the next
    // one.
    const auto decoder = codec->MakeDecoder(encoder->OutputFormat());
    int thrown = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::uint8_t> chunk = chunks[random() % chunks.size()];
      switch (round % 3) {
      case 0: // cut short
        // The added 1 lets the length run from 0 up to the full size, so a chunk may also come
        // through whole.
        chunk.resize(random() % (chunk.size() + 1));
        break;
      case 1: // a few bytes changed
        // The empty test keeps the modulo below from dividing by zero. A position can be drawn
        // twice, so at most four bytes change.
        for (int i = 0; i < 4 && !chunk.empty(); ++i) {
          chunk[random() % chunk.size()] = static_cast<std::uint8_t>(random());
        }
        break;
      default: // noise
        chunk.resize(random() % 2048);
        for (std::uint8_t& b : chunk) {
          b = static_cast<std::uint8_t>(random());
        }
        break;
      }
      // Only std::runtime_error counts as a refusal; an exception of an unrelated type escapes and
      // fails the test.
      try {
        const auto picture = decoder->Decode(chunk);
        // Damaged data that still decodes must yield a picture of full size.
        ASSERT_EQ(picture.size(), decoder->OutputFormat().header.biSizeImage);
      } catch (const std::runtime_error&) {
        ++thrown;
      }
    }
    // Without a single refusal the damage would have tested only the paths that succeed.
    EXPECT_GT(thrown, 0);
  }
}

// Each format breaks a different limit. A width of 1 << 20 at 24 bits and 4 rows is only about 12
// MB, so the width itself is at fault. 30000 × 30000 at 32 bits is 3.6 billion bytes, beyond a
// signed 32-bit count. INT32_MIN has no positive counterpart in 32 bits, so its row count cannot
// be had by plain negation.
TEST(DecoderRobustness, HostileFormatsAreRefusedBeforeAnyAllocation) {
  const struct {
    const char* what;
    VideoFormat format;
  } cases[] = {
      {"zero width", Coded(0, 4, 8, BI_RLE8)},
      {"negative width", Coded(-4, 4, 16, Fourcc("CRAM"))},
      {"too wide", Coded(1 << 20, 4, 24, BI_RGB)},
      {"too many bytes", Coded(30000, 30000, 32, BI_RGB)},
      {"height of INT32_MIN", Coded(4, INT32_MIN, 24, BI_RGB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The compression doubles as the handler, so both ways of finding a decoder get their chance.
    EXPECT_EQ(FindDecoder(c.format.header.biCompression, c.format), nullptr);
    for (const Codec* codec : avifile::codecs::AllCodecs()) {
      EXPECT_FALSE(codec->Decodes(c.format));
      // A bad format gives std::invalid_argument, where bad chunk data gives std::runtime_error.
      EXPECT_THROW(codec->MakeDecoder(c.format), std::invalid_argument);
    }
  }
}

} // namespace
} // namespace qvrtest::codecs
