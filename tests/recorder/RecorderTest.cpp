/*
 * Records known pictures from screens of 24, 16, 8 and 4 bits and compares the delivered file with
 * what was painted, which also checks the codec picked for each depth. A test passes Record a
 * function that paints one frame and returns it as BGR24; Record captures after each painting and
 * hands the pictures to Check. Check reads the file twice, through FFmpeg and through our own
 * reader. The last test instead repeats a short recording with the cursor, to see that the second
 * starts afresh.
 */
#include "Ffmpeg.h"
#include "QVR_DIB.h"
#include "RecorderFixture.h"

#include <bit>
#include <filesystem>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Both sides are multiples of 4, the block size of Video 1, so no block hangs over an edge.
constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 12;
// Twelve frames span two full intervals and part of a third.
constexpr int kKeyFrameEvery = 5;
constexpr int kFrameRate = 10;

// Smooth gradients that move from frame to frame, as raw pixel values of a true-colour screen.
std::uint32_t TrueColorPixel(int x, int y, int n, std::uint32_t red, std::uint32_t green,
                             std::uint32_t blue) {
  // Wraps the value to 8 bits, keeps as many top bits as the mask has and moves them into its
  // place: 300 wraps to 44, which under 0xF800 becomes 5 << 11. The mask must be one run of at
  // most 8 bits.
  auto Channel = [](int value, std::uint32_t mask) {
    int bits = std::popcount(mask);
    return (std::uint32_t(value & 255) >> (8 - bits)) << std::countr_zero(mask);
  };
  return Channel(x * 4 + n * 9, red) | Channel(y * 5, green) | Channel((x + y) * 2 + n * 3, blue);
}

// Spreads a channel to 8 bits by repeating its top bits below, so that full stays full: 5 bits of
// 31 give 248 | 7 = 255, and 5 gives 40 | 1 = 41. The result is in rgbBlue alone, whichever
// channel the mask names.
RGBQUAD Widened(std::uint32_t pixel, std::uint32_t mask) {
  int bits = std::popcount(mask);
  std::uint32_t v = (pixel & mask) >> std::countr_zero(mask);
  std::uint32_t wide = bits >= 8 ? v >> (bits - 8) : (v << (8 - bits) | v >> (2 * bits - 8));
  return RGBQUAD{BYTE(wide), 0, 0, 0};
}

// The expected top-down BGR24 picture of raw pixels.
Bytes Bgr24(const std::vector<std::uint32_t>& pixels, int depth,
            const std::vector<RGBQUAD>& palette) {
  Bytes out;
  for (std::uint32_t p : pixels) {
    RGBQUAD c;
    if (depth <= 8) {
      // An index beyond the palette throws here instead of giving a wrong colour.
      c = palette.at(p);
    } else if (depth == 16) {
      c = {Widened(p, 0x001F).rgbBlue, Widened(p, 0x07E0).rgbBlue, Widened(p, 0xF800).rgbBlue, 0};
    } else {
      c = {BYTE(p), BYTE(p >> 8), BYTE(p >> 16), 0};
    }
    // Rows follow each other without padding, as in the decoded frames this is compared with.
    out.insert(out.end(), {c.rgbBlue, c.rgbGreen, c.rgbRed});
  }
  return out;
}

// What a depth should give: the codec's name in ffprobe, the handler in the stream header, and
// whether pictures must match exactly or only closely.
struct Expected {
  std::string ffmpegCodec;
  const char* handler;
  bool lossless;
};

class RecorderEndToEnd : public qvrtest::RecorderFixture {
protected:
  // Records kFrames frames, painting frame n with paint(n) first; returns what was painted.
  template <class Paint> std::vector<Bytes> Record(Paint paint) {
    QVR_AVI::OpenAVI(Path("clip.avi"), false, kFrameRate, 0, kKeyFrameEvery);
    std::vector<Bytes> painted;
    for (int n = 0; n < kFrames; ++n) {
      // Painting comes before the capture, so picture n is what frame n should show.
      painted.push_back(paint(n));
      QVR_AVI::CapScreen(false);
    }
    EXPECT_EQ(QVR_AVI::i, kFrames);
    QVR_AVI::CloseAVI();
    return painted;
  }

  void Check(const std::vector<Bytes>& painted, const Expected& e) {
    const std::string file = Path("clip.avi");
    EXPECT_EQ(qvrtest::FfmpegWarnings(file), "");
    auto probed = qvrtest::Ffprobe(file);
    EXPECT_EQ(probed.codec, e.ffmpegCodec);
    EXPECT_EQ(probed.frameRate, std::to_string(kFrameRate) + "/1");
    ASSERT_EQ(probed.keyFrames.size(), std::size_t(kFrames));
    EXPECT_TRUE(probed.keyFrames[0]);
    // Counts the frames since the last key frame. It may reach 4 but not 5, so extra key frames
    // pass and a late one fails.
    int sinceKey = 0;
    for (bool key : probed.keyFrames) {
      sinceKey = key ? 0 : sinceKey + 1;
      EXPECT_LT(sinceKey, kKeyFrameEvery);
    }

    // The stream header, through our own reader.
    PAVIFILE f = nullptr;
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileOpen(&f, file.c_str(), OF_READ, nullptr), 0);
    ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), 0);
    AVISTREAMINFO info{};
    ASSERT_EQ(AVIStreamInfo(s, &info, sizeof info), 0);
    EXPECT_EQ(info.fccHandler, QVR_DIB::FourCC(e.handler));
    EXPECT_EQ(info.dwRate, DWORD(kFrameRate));
    EXPECT_EQ(info.dwScale, 1u);
    EXPECT_EQ(info.rcFrame, (TRect{0, 0, kWidth, kHeight}));
    AVIStreamRelease(s);
    AVIFileRelease(f);

    auto decoded = qvrtest::FfmpegFramesBgr24(file, kWidth, kHeight);
    // The loop indexes both lists by the same n, so a differing count has to end the check here.
    ASSERT_EQ(decoded.size(), painted.size());
    for (std::size_t n = 0; n < decoded.size(); ++n) {
      if (e.lossless)
        ASSERT_EQ(decoded[n], painted[n]) << "frame " << n;
      else
        EXPECT_GT(qvrtest::Psnr(decoded[n], painted[n]), 30.0) << "frame " << n;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(Path(QVR_AVI::kWorkFile)));
  }
};

TEST_F(RecorderEndToEnd, TrueColourScreensGiveMicrosoftVideo1) {
  for (int depth : {24, 16}) {
    SCOPED_TRACE(depth);
    UseX(kWidth, kHeight, depth);
    EXPECT_EQ(QVR_AVI::ScreenColors, 0);
    // The channel masks of the two layouts: 5, 6 and 5 bits at depth 16, 8 bits each at depth 24.
    std::uint32_t r = depth == 16 ? 0xF800 : 0xFF0000, g = depth == 16 ? 0x07E0 : 0xFF00,
                  b = depth == 16 ? 0x1F : 0xFF;
    auto painted = Record([&](int n) {
      std::vector<std::uint32_t> pixels;
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
          pixels.push_back(TrueColorPixel(x, y, n, r, g, b));
      client_->PutPixels(0, 0, kWidth, kHeight, pixels);
      return Bgr24(pixels, depth, {});
    });
    Check(painted, {"msvideo1", "msvc", false});
  }
}

TEST_F(RecorderEndToEnd, EightBitScreenGivesRunLengthExactly) {
  UseX(kWidth, kHeight, 8);
  EXPECT_EQ(QVR_AVI::ScreenColors, 256);
  for (auto [r, g, b] : {std::array<BYTE, 3>{255, 0, 0}, {0, 200, 30}, {20, 20, 240}})
    client_->AllocColor(r, g, b);
  // Read after the colours are allocated, since the expected pictures look their indices up in
  // this copy.
  auto palette = client_->QueryPalette();
  auto painted = Record([&](int n) {
    std::vector<std::uint32_t> pixels;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        pixels.push_back(std::uint32_t(x / 8 + y / 6 + n) % 5); // runs that move
    client_->PutPixels(0, 0, kWidth, kHeight, pixels);
    return Bgr24(pixels, 8, palette);
  });
  Check(painted, {"msrle", "mrle", true});
}

TEST_F(RecorderEndToEnd, FourBitScreenGivesUncompressedFrames) {
  auto& screen = UseMemory(kWidth, kHeight, 4);
  EXPECT_EQ(QVR_AVI::ScreenColors, 16);
  auto painted = Record([&](int n) {
    std::vector<std::uint32_t> pixels;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // Neighbours differ by one, so each row runs through all 16 colours: at 3,5 in frame 4 the
        // sum is 17 and the index 1.
        std::uint32_t index = std::uint32_t(x + 2 * y + n) % 16;
        display::WritePixel(screen.Row(y), x, 4, index);
        pixels.push_back(index);
      }
    return Bgr24(pixels, 4, screen.Palette());
  });
  Check(painted, {"rawvideo", "dib", true});
}

TEST_F(RecorderEndToEnd, CursorFramesAndASecondRecordingStartingAtZero) {
  UseX(kWidth, kHeight, 24);
  for (int recording = 0; recording < 2; ++recording) {
    QVR_AVI::OpenAVI(Path("cursor.avi"), false, 25);
    // The position is static, so the second round shows that opening resets it; the same file name
    // is used again and must hold only the new three frames.
    EXPECT_EQ(QVR_AVI::i, 0);
    for (int n = 0; n < 3; ++n)
      QVR_AVI::CapScreen(true);
    QVR_AVI::CloseAVI();
    auto probed = qvrtest::Ffprobe(Path("cursor.avi"));
    EXPECT_EQ(probed.keyFrames, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(probed.frameRate, "25/1");
  }
}

} // namespace
