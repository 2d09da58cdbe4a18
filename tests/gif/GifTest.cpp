// The GIF writer, read back by FFmpeg: pictures, delays, repeats, the frame rate cap, the output
// width, LZW's edge cases, and GIFs made from AVI recordings.
#include "avifile/Gif.h"

#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/GifExport.h"
#include "avifile/Save.h"
#include "avifile/Writer.h"
#include "avifile/codecs/Dib.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>

namespace {

namespace fs = std::filesystem;
using avifile::ClipTime;
using avitest::Bytes;

// A picture's pixels, top-down, as packed blue-green-red bytes.
using Bgr = Bytes;

// A clip held in memory: top-down blue-green-red pictures (handed over bottom-up or with a fourth
// byte when asked), each with its start.
class Clip final : public avifile::GifSource {
public:
  Clip(int width, int height) : width_(width), height_(height) {}

  void Add(Bgr picture, ClipTime start) {
    pictures_.push_back(std::move(picture));
    starts_.push_back(start);
  }
  void SetEnd(ClipTime end) { end_ = end; }
  void HandOver(int bits, bool bottomUp) {
    bits_ = bits;
    bottomUp_ = bottomUp;
  }
  const std::vector<Bgr>& Pictures() const { return pictures_; }

  void Play(const Take& take) const override {
    const std::size_t pixel = static_cast<std::size_t>(bits_ / 8);
    const std::size_t stride = static_cast<std::size_t>(width_) * pixel;
    Bytes rows(stride * static_cast<std::size_t>(height_));
    for (std::size_t n = 0; n < pictures_.size(); ++n) {
      const std::size_t pixels = static_cast<std::size_t>(width_) * height_;
      for (std::size_t i = 0; i < pixels; ++i)
        std::copy_n(&pictures_[n][i * 3], 3, &rows[i * pixel]);
      avifile::GifPicture p{width_, height_, bits_, rows.data(),
                            static_cast<std::ptrdiff_t>(stride)};
      Bytes flipped;
      if (bottomUp_) {
        flipped.resize(rows.size());
        for (int y = 0; y < height_; ++y)
          std::copy_n(&rows[static_cast<std::size_t>(y) * stride], stride,
                      &flipped[static_cast<std::size_t>(height_ - 1 - y) * stride]);
        p.top = flipped.data() + static_cast<std::size_t>(height_ - 1) * stride;
        p.stride = -p.stride;
      }
      take(p, starts_[n]);
    }
  }
  ClipTime End() const override { return end_; }

private:
  int width_, height_;
  int bits_ = 24;
  bool bottomUp_ = false;
  std::vector<Bgr> pictures_;
  std::vector<ClipTime> starts_;
  ClipTime end_;
};

// `count` colours spread over the cube, all different.
std::vector<std::uint32_t> Colours(int count) {
  std::vector<std::uint32_t> colours;
  for (int i = 0; i < count; ++i)
    colours.push_back(static_cast<std::uint32_t>(i * 0x10307 + 0x0A0B0C) & 0xFFFFFF);
  std::sort(colours.begin(), colours.end());
  colours.erase(std::unique(colours.begin(), colours.end()), colours.end());
  EXPECT_EQ(colours.size(), static_cast<std::size_t>(count));
  return colours;
}

Bgr Paint(int width, int height, const std::function<std::uint32_t(int x, int y)>& colour) {
  Bgr picture;
  picture.reserve(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint32_t c = colour(x, y);
      picture.insert(picture.end(),
                     {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                      static_cast<std::uint8_t>(c >> 16)});
    }
  return picture;
}

class Gif : public testing::Test {
protected:
  void SetUp() override {
    if (!qvrtest::HaveFfmpeg())
      GTEST_SKIP() << "needs ffmpeg and ffprobe";
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

  // Writes the clip and checks that FFmpeg decodes it without a word; returns its pictures.
  std::vector<Bgr> WriteAndDecode(const avifile::GifSource& clip,
                                  const avifile::GifOptions& options, const std::string& name,
                                  avifile::GifResult* result = nullptr) {
    const avifile::GifResult r = avifile::SaveGif(clip, Path(name), options);
    if (result)
      *result = r;
    EXPECT_EQ(qvrtest::FfmpegWarnings(Path(name)), "");
    EXPECT_EQ(r.bytes, fs::file_size(Path(name)));
    return qvrtest::FfmpegPicturesBgr24(Path(name), r.width, r.height);
  }

  qvrtest::TempDir dir_;
};

// The pictures with each run of equal ones once, as a GIF holds them.
std::vector<Bgr> Distinct(const std::vector<Bgr>& pictures) {
  std::vector<Bgr> distinct;
  for (const Bgr& p : pictures)
    if (distinct.empty() || distinct.back() != p)
      distinct.push_back(p);
  return distinct;
}

// Clips of few colours come back exactly; each case also exercises the LZW coder at one of its
// edges: one pixel, a run long enough to fill the code table, every code width from 3 to 12 bits
// with many table clears (noise), 256 colours with no entry left for transparency.
TEST_F(Gif, ClipsOfFewColoursComeBackExactly) {
  enum class Pattern { Noise, Run, Box };
  struct Case {
    const char* name;
    int width, height, colours, frames;
    Pattern pattern;
    int bits;
    bool bottomUp;
  };
  const Case cases[] = {
      {"one_pixel", 1, 1, 1, 1, Pattern::Run, 24, false},
      {"long_run", 4096, 2048, 1, 1, Pattern::Run, 24, false},
      {"noise_2", 256, 256, 2, 3, Pattern::Noise, 24, false},
      {"noise_3", 256, 256, 3, 3, Pattern::Noise, 32, true},
      {"noise_17", 200, 150, 17, 3, Pattern::Noise, 24, false},
      {"noise_255", 300, 200, 255, 3, Pattern::Noise, 24, true},
      {"box_256", 64, 48, 256, 6, Pattern::Box, 32, false},
      {"box_2", 33, 17, 2, 6, Pattern::Box, 24, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint32_t> colours = Colours(c.colours);
    Clip clip(c.width, c.height);
    // Noise over the whole first picture, then in a band that moves down.
    std::vector<std::uint32_t> noise(static_cast<std::size_t>(c.width) * c.height);
    std::mt19937 random(1);
    const int band = std::max(1, c.height / 4);
    for (int n = 0; n < c.frames; ++n) {
      for (std::size_t i = 0; i < noise.size(); ++i) {
        const int y = static_cast<int>(i) / c.width;
        if (n == 0 || (y >= n * band && y < (n + 1) * band))
          noise[i] = colours[random() % colours.size()];
      }
      Bgr picture = Paint(c.width, c.height, [&](int x, int y) -> std::uint32_t {
        switch (c.pattern) {
        case Pattern::Run:
          return colours[0];
        case Pattern::Noise:
          return noise[static_cast<std::size_t>(y) * c.width + x];
        case Pattern::Box:
          break;
        }
        // Every colour in a gradient, and a box of the first colour that moves; picture 3 is
        // picture 2 again.
        const int at = (n == 3 ? 2 : n) * 3;
        if (x >= at && x < at + 8 && y >= at && y < at + 5)
          return colours[0];
        return colours[static_cast<std::size_t>(y * c.width + x) % colours.size()];
      });
      clip.Add(std::move(picture), {n, 10});
    }
    clip.SetEnd({c.frames, 10});
    clip.HandOver(c.bits, c.bottomUp);
    avifile::GifResult result;
    const std::vector<Bgr> decoded =
        WriteAndDecode(clip, {}, std::string(c.name) + ".gif", &result);
    EXPECT_TRUE(result.exact);
    EXPECT_EQ(result.colours, static_cast<std::size_t>(c.colours));
    const std::vector<Bgr> expected = Distinct(clip.Pictures());
    ASSERT_EQ(decoded.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
      EXPECT_TRUE(decoded[k] == expected[k]) << "picture " << k;
  }
}

// Delays follow the pictures' times to the nearest 1/100 s without drifting, repeats add theirs
// to the frame before, and the frame rate cap keeps the first picture of each 1/fps.
TEST_F(Gif, DelaysRepeatsAndTheFrameRateCap) {
  // Pictures at 30 a second; 2 and 5 repeat the ones before them.
  const int shown[] = {0, 1, 1, 2, 3, 3, 4};
  const std::vector<std::uint32_t> colours = Colours(5);
  Clip clip(20, 10);
  for (int n = 0; n < 7; ++n)
    clip.Add(
        Paint(20, 10, [&](int x, int) { return x < 4 * shown[n] + 4 ? colours[shown[n]] : 0u; }),
        {n, 30});
  clip.SetEnd({7, 30});
  // Pictures at 100 a second: players need two hundredths, so every other one is kept.
  Clip fast(8, 8);
  for (int n = 0; n < 5; ++n)
    fast.Add(Paint(8, 8, [&](int x, int) { return x == n ? 0xFFFFFFu : 0u; }), {n, 100});
  fast.SetEnd({5, 100});
  // A pause longer than a GIF delay can say (655.35 s) goes on in a frame that paints nothing.
  Clip paused(8, 8);
  paused.Add(Paint(8, 8, [](int, int) { return 0u; }), {0, 1});
  paused.Add(Paint(8, 8, [](int, int) { return 0x808080u; }), {700, 1});
  paused.SetEnd({701, 1});

  struct Case {
    const char* name;
    const Clip& clip;
    double fps;
    std::vector<int> pictures; // of `shown`, or of the pictures for `fast`
    std::vector<long> delays;
  };
  const Case cases[] = {
      // Starts at 0, 3, 7, 10, 13, 17, 20 hundredths; ends at 23.
      {"all", clip, 0, {0, 1, 3, 4, 6}, {3, 7, 3, 7, 3}},
      {"fps_10", clip, 10, {0, 3, 6}, {10, 10, 3}},
      {"fps_15", clip, 15, {0, 2, 4, 6}, {7, 6, 7, 3}},
      {"fast", fast, 0, {0, 2, 4}, {2, 2, 2}},
      {"paused", paused, 0, {0, 0, 1}, {65535, 4465, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    avifile::GifResult result;
    const std::vector<Bgr> decoded =
        WriteAndDecode(c.clip, {.fps = c.fps}, std::string(c.name) + ".gif", &result);
    EXPECT_EQ(qvrtest::FfprobeDurations(Path(std::string(c.name) + ".gif")), c.delays);
    EXPECT_EQ(result.frames, c.pictures.size());
    ASSERT_EQ(decoded.size(), c.pictures.size());
    for (std::size_t k = 0; k < c.pictures.size(); ++k)
      EXPECT_TRUE(decoded[k] == c.clip.Pictures()[static_cast<std::size_t>(c.pictures[k])])
          << "frame " << k;
  }
}

// A clip of many thousand colours gets a quantised palette and stays close to the source.
TEST_F(Gif, PhotoLikeClipStaysClose) {
  const int w = 160, h = 120;
  Clip clip(w, h);
  for (int n = 0; n < 5; ++n) {
    std::mt19937 random(7);
    clip.Add(Paint(w, h,
                   [&](int x, int y) {
                     // Smooth gradients with a little grain, shifting each frame.
                     const auto grain = [&] { return static_cast<int>(random() % 9) - 4; };
                     const int r = std::clamp((x + 2 * n) * 255 / w + grain(), 0, 255);
                     const int g = std::clamp(y * 255 / h + grain(), 0, 255);
                     const int b = std::clamp((x + y + 4 * n) * 255 / (w + h) + grain(), 0, 255);
                     return static_cast<std::uint32_t>(r << 16 | g << 8 | b);
                   }),
             {n, 5});
  }
  clip.SetEnd({5, 5});
  avifile::GifResult result;
  const std::vector<Bgr> decoded = WriteAndDecode(clip, {}, "photo.gif", &result);
  EXPECT_FALSE(result.exact);
  EXPECT_EQ(result.colours, 255u);
  ASSERT_EQ(decoded.size(), 5u);
  for (std::size_t k = 0; k < decoded.size(); ++k)
    EXPECT_GE(qvrtest::Psnr(decoded[k], clip.Pictures()[k]), 30) << "frame " << k;
}

// Over a background of many colours, a frame whose new pixels have few colours gets a palette of
// its own and shows them exactly (the clip's palette would shift them to its nearest entries).
TEST_F(Gif, FewNewColoursGetAPaletteOfTheirOwn) {
  const int w = 160, h = 120;
  std::mt19937 random(3);
  std::vector<std::uint32_t> background(static_cast<std::size_t>(w) * h);
  for (std::uint32_t& c : background)
    c = random() & 0xFFFFFF;
  // A progress bar of two colours that grows.
  const auto bar = [](int n, int x, int y) { return y >= 50 && y < 61 && x < 30 * n; };
  Clip clip(w, h);
  for (int n = 0; n < 5; ++n)
    clip.Add(Paint(w, h,
                   [&](int x, int y) {
                     return bar(n, x, y) ? (x / 2 % 2 ? 0x3366CCu : 0xFFCC00u)
                                         : background[static_cast<std::size_t>(y) * w + x];
                   }),
             {n, 10});
  clip.SetEnd({5, 10});
  avifile::GifResult result;
  const std::vector<Bgr> decoded = WriteAndDecode(clip, {}, "bar.gif", &result);
  EXPECT_FALSE(result.exact);
  EXPECT_EQ(result.localPalettes, 4u);
  ASSERT_EQ(decoded.size(), 5u);
  for (std::size_t n = 1; n < 5; ++n) {
    std::size_t wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 3;
        if (bar(static_cast<int>(n), x, y))
          wrong += !std::equal(&decoded[n][at], &decoded[n][at + 3], &clip.Pictures()[n][at]);
      }
    EXPECT_EQ(wrong, 0u) << "picture " << n;
  }
}

// The width option averages the area each pixel covers and keeps the aspect.
TEST_F(Gif, WidthScalesByAreaAverage) {
  // Blocks of 4 x 4 pixels, each of one colour, and a band that changes in the second picture.
  const std::vector<std::uint32_t> colours = Colours(200);
  Clip clip(64, 48);
  for (int n = 0; n < 2; ++n)
    clip.Add(
        Paint(
            64, 48,
            [&](int x, int y) {
              return y / 4 == 5 && n == 1
                         ? 0xFFFFFFu
                         : colours[static_cast<std::size_t>((y / 4 * 16 + x / 4) % colours.size())];
            }),
        {n, 10});
  clip.SetEnd({2, 10});
  const std::vector<Bgr> quarter = WriteAndDecode(clip, {.width = 16}, "quarter.gif");
  ASSERT_EQ(quarter.size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    Bgr expected;
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 16; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * 4 * 64 + x * 4) * 3;
        expected.insert(expected.end(), &clip.Pictures()[k][at], &clip.Pictures()[k][at + 3]);
      }
    EXPECT_TRUE(quarter[k] == expected) << "picture " << k;
  }

  // 48 * 30 / 64 = 22.5 rows, rounded up; a flat picture stays flat whatever the fractions.
  Clip flat(64, 48);
  flat.Add(Paint(64, 48, [](int, int) { return 0x336699u; }), {0, 1});
  flat.SetEnd({1, 1});
  const std::vector<Bgr> odd = WriteAndDecode(flat, {.width = 30}, "odd.gif");
  const qvrtest::ProbedStream probed = qvrtest::Ffprobe(Path("odd.gif"));
  EXPECT_EQ(probed.width, 30);
  EXPECT_EQ(probed.height, 23);
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_TRUE(odd[0] == Paint(30, 23, [](int, int) { return 0x336699u; }));
}

// A clip that fails leaves neither a partial file nor a temporary one, and the old file as it was.
// Needs no FFmpeg, so that it also runs where there is none.
TEST(GifFailure, LeavesNothing) {
  const qvrtest::TempDir dir_;
  const auto Path = [&](const std::string& name) { return dir_ / name; };
  avitest::WriteFileBytes(Path("old.gif"), {'o', 'l', 'd'});
  Clip mixed(8, 8);
  mixed.Add(Paint(8, 8, [](int, int) { return 0u; }), {0, 1});
  mixed.SetEnd({1, 1});
  Clip other(9, 8);
  other.Add(Paint(9, 8, [](int, int) { return 0u; }), {0, 1});

  // A source whose second picture has another size.
  class Mixed final : public avifile::GifSource {
  public:
    Mixed(const Clip& a, const Clip& b) : a_(a), b_(b) {}
    void Play(const Take& take) const override {
      a_.Play(take);
      b_.Play([&](const avifile::GifPicture& p, ClipTime) { take(p, {1, 1}); });
    }
    ClipTime End() const override { return {2, 1}; }

  private:
    const Clip& a_;
    const Clip& b_;
  } source(mixed, other);

  const auto refused = [&](const avifile::GifSource& s, const avifile::GifOptions& o) {
    try {
      avifile::SaveGif(s, Path("old.gif"), o);
    } catch (const avifile::Error& e) {
      return e.Code() == AVIERR_BADPARAM;
    }
    return false;
  };
  EXPECT_TRUE(refused(source, {}));
  EXPECT_TRUE(refused(mixed, {.fps = -1}));
  EXPECT_TRUE(refused(mixed, {.width = 70000}));
  EXPECT_TRUE(refused(Clip(4, 4), {}));
  EXPECT_EQ(avitest::ReadFileBytes(Path("old.gif")), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1);
}

// GIFs from AVI recordings: every picture as the recording's codec decodes it, at its time, with
// the recording's empty chunks (repeats) merged into the frame before them.
TEST_F(Gif, ExportsRecordings) {
  const avitest::Picture picture = avitest::Picture::Make(48, 32, 8);
  const std::string source = Path("source.avi");
  {
    avifile::Writer writer(
        std::make_unique<avifile::OutputFile>(source, avifile::OutputFile::Mode::Replace));
    avifile::StreamHeader h;
    h.handler = avifile::Fcc("DIB ");
    h.rate = 20;
    h.format = picture.Format();
    writer.SetStream(h);
    for (int n = 0; n < 12; ++n)
      writer.WriteFrame(n % 4 == 1 || n % 4 == 2 ? Bytes{} : avitest::SceneFrame(picture, n),
                        n == 0);
    writer.Finish();
  }
  // Pictures 0, 3, 4, 7, 8 and 11 of twelve at 1/20 s each; then the same recording coded by our
  // codecs.
  std::vector<Bgr> expected;
  for (int n : {0, 3, 4, 7, 8, 11})
    expected.push_back(avitest::ToBgr24(picture, avitest::SceneFrame(picture, n)));
  const std::vector<long> delays{15, 5, 15, 5, 15, 5};

  for (const char* codec : {"DIB ", "mrle", "msvc"}) {
    SCOPED_TRACE(codec);
    std::string avi = source;
    if (std::string(codec) != "DIB ") {
      avi = Path(std::string(codec) + ".avi");
      avifile::SaveSettings settings;
      settings.mode = avifile::SaveSettings::Mode::Encode;
      settings.handler = avifile::codecs::dib::MakeFourcc(codec[0], codec[1], codec[2], codec[3]);
      avifile::SaveVideo(avifile::Reader(source), avi, settings);
    }
    const std::string gif = Path(std::string(codec) + ".gif");
    const avifile::GifResult result = avifile::ExportGif(avi, gif, {});
    EXPECT_EQ(qvrtest::FfmpegWarnings(gif), "");
    EXPECT_EQ(qvrtest::FfprobeDurations(gif), delays);
    const std::vector<Bgr> decoded = qvrtest::FfmpegPicturesBgr24(gif, 48, 32);
    ASSERT_EQ(decoded.size(), expected.size());
    // Video 1 is lossy: its pictures are FFmpeg's decoding of it.
    const std::vector<Bgr> reference = std::string(codec) == "msvc"
                                           ? Distinct(qvrtest::FfmpegPicturesBgr24(avi, 48, 32))
                                           : expected;
    ASSERT_EQ(reference.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
      EXPECT_TRUE(decoded[k] == reference[k]) << "picture " << k;
    EXPECT_EQ(result.frames, expected.size());
  }

  // Half the size at 10 pictures a second: pictures 0, 3, 7 and 11 (4 and 8 come too soon after
  // the ones before them).
  const avifile::GifResult small = avifile::ExportGif(source, Path("small.gif"), {10, 24});
  EXPECT_EQ(small.width, 24);
  EXPECT_EQ(small.height, 16);
  EXPECT_EQ(qvrtest::FfprobeDurations(Path("small.gif")), (std::vector<long>{15, 20, 20, 5}));
  EXPECT_EQ(qvrtest::FfmpegWarnings(Path("small.gif")), "");

  try {
    avifile::ExportGif(Path("missing.avi"), Path("missing.gif"), {});
    ADD_FAILURE() << "a missing recording was exported";
  } catch (const avifile::Error& e) {
    EXPECT_NE(std::string(e.what()).find("missing.avi"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(Path("missing.gif")));
}

} // namespace
