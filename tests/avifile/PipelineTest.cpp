// A compressing stream that codes on a thread of its own: the same file as coding each frame at
// once while the queue keeps up, every picture in order when it does not (the newest one always
// in the file, hints of changed rows still right), and the coder thread's failure with its
// reason. FFmpeg reads every file.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "FileSizeLimit.h"
#include "Process.h"
#include "avifile/AVIFile.h"
#include "avifile/Reader.h"
#include "avifile/Riff.h"

#include <array>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using avitest::Bytes;
using avitest::Picture;

constexpr DWORD kRate = 30;
constexpr std::size_t kSoundBlock = 4; // 16-bit stereo
constexpr std::size_t kSoundPerFrame = 48000 / kRate * kSoundBlock;

// A file with a video stream, and a sound stream if asked, written through a compressing stream.
class Recording {
public:
  Recording(const std::string& path, const Picture& picture, FOURCC handler,
            const std::string& parameters, bool sound, int depth) {
    EXPECT_EQ(AVIFileOpen(&file_, path.c_str(), OF_CREATE | OF_WRITE, nullptr), 0)
        << AVIFileLastError();
    AVISTREAMINFO info{};
    info.fccType = streamtypeVIDEO;
    info.dwScale = 1;
    info.dwRate = kRate;
    EXPECT_EQ(AVIFileCreateStream(file_, &stream_, &info), 0) << AVIFileLastError();
    if (sound) {
      AVISTREAMINFO s{};
      s.fccType = streamtypeAUDIO;
      s.dwScale = kSoundBlock;
      s.dwRate = 48000 * kSoundBlock;
      s.dwSampleSize = kSoundBlock;
      const WAVEFORMATEX format{WAVE_FORMAT_PCM, 2, 48000, 48000 * kSoundBlock, kSoundBlock, 16, 0};
      EXPECT_EQ(AVIFileCreateStream(file_, &sound_, &s), 0) << AVIFileLastError();
      EXPECT_EQ(AVIStreamSetFormat(sound_, 0, &format, sizeof format), 0) << AVIFileLastError();
    }
    AVICOMPRESSOPTIONS options{};
    options.fccType = streamtypeVIDEO;
    options.fccHandler = handler;
    options.dwQuality = ICQUALITY_DEFAULT;
    options.dwFlags = AVICOMPRESSF_KEYFRAMES;
    options.dwKeyFrameEvery = 10;
    options.lpParms = const_cast<char*>(parameters.data());
    options.cbParms = DWORD(parameters.size());
    EXPECT_EQ(AVIMakeCompressedStream(&compressed_, stream_, &options, nullptr), 0)
        << AVIFileLastError();
    const Bytes format = picture.Format();
    EXPECT_EQ(AVIStreamSetFormat(compressed_, 0, format.data(), LONG(format.size())), 0)
        << AVIFileLastError();
    if (depth > 0) {
      EXPECT_EQ(AVIStreamPipeline(compressed_, depth), 0) << AVIFileLastError();
    }
  }
  ~Recording() { Close(); }

  // Writes a picture (empty: a repeat) at `position` (-1: the next), after `changed` as its
  // hint of changed rows, when given, and a frame's sound.
  HRESULT Write(const Bytes& frame, LONG position = -1,
                const std::optional<std::vector<std::pair<LONG, LONG>>>& changed = std::nullopt) {
    if (sound_) {
      Bytes noise(kSoundPerFrame);
      for (std::size_t k = 0; k < noise.size(); ++k)
        noise[k] = std::uint8_t(k * 7 + std::size_t(++soundSeed_));
      EXPECT_EQ(AVIStreamWrite(sound_, -1, LONG(noise.size() / kSoundBlock), noise.data(),
                               LONG(noise.size()), 0, nullptr, nullptr),
                0)
          << AVIFileLastError();
    }
    if (changed) {
      EXPECT_EQ(AVIStreamChangedRows(compressed_, *changed), 0);
    }
    return AVIStreamWrite(compressed_, position, 1, frame.empty() ? nullptr : frame.data(),
                          LONG(frame.size()), 0, nullptr, nullptr);
  }

  PAVISTREAM Stream() const { return compressed_; }

  void Close() {
    for (PAVISTREAM* s : {&sound_, &stream_, &compressed_})
      if (*s)
        AVIStreamRelease(std::exchange(*s, nullptr));
    if (file_)
      AVIFileRelease(std::exchange(file_, nullptr));
  }

private:
  PAVIFILE file_ = nullptr;
  PAVISTREAM stream_ = nullptr;
  PAVISTREAM sound_ = nullptr;
  PAVISTREAM compressed_ = nullptr;
  int soundSeed_ = 0;
};

struct Codec {
  const char* name;
  FOURCC handler;
  int bits;
  std::string parameters; // H.264 at a pinned preset codes the same bytes each time
};

std::vector<Codec> Codecs() {
  std::vector<Codec> all{{"DIB", avifile::Fcc("DIB "), 24, ""},
                         {"msvc", avifile::Fcc("msvc"), 16, ""}};
#ifdef QVR_H264
  all.push_back({"H264", avifile::Fcc("H264"), 24, "preset=ultrafast"});
#endif
  return all;
}

class Pipeline : public testing::Test {
protected:
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }
  qvrtest::TempDir dir_;
};

// Pictures, repeats, a gap, hints and sound, with room in the queue for every picture: the
// pipelined file is byte for byte the one written frame by frame.
TEST_F(Pipeline, WritesTheSameFileAsCodingEachFrameAtOnce) {
  for (const Codec& codec : Codecs()) {
    SCOPED_TRACE(codec.name);
    const Picture picture = Picture::Make(96, 64, codec.bits);
    for (int depth : {0, 16}) {
      Recording r(Path(std::to_string(depth) + ".avi"), picture, codec.handler, codec.parameters,
                  true, depth);
      for (int n = 0; n < 12; ++n) {
        if (n % 4 == 3) {
          ASSERT_EQ(r.Write({}), 0) << AVIFileLastError();
          continue;
        }
        const LONG at = n == 6 ? 8 : -1; // positions 6 and 7 are left out: repeats
        ASSERT_EQ(r.Write(avitest::SceneFrame(picture, n), at,
                          n % 2 ? std::optional(std::vector<std::pair<LONG, LONG>>{{0, 64}})
                                : std::nullopt),
                  0)
            << AVIFileLastError();
      }
      EXPECT_EQ(AVIStreamLength(r.Stream()), 14);
      EXPECT_EQ(AVIStreamDropped(r.Stream()), 0);
    }
    EXPECT_EQ(avitest::ReadFileBytes(Path("0.avi")), avitest::ReadFileBytes(Path("16.avi")));
    EXPECT_EQ(qvrtest::FfmpegWarnings(Path("16.avi")), "");
  }
}

// A picture of bands, each frame painting one band a colour of its own and saying so in its hint:
// a frame coded against another picture than the one its hint speaks of shows a stale band.
constexpr int kWidth = 960, kHeight = 544, kBands = 4;

// Paints band n % kBands of the frame, and of `shown`, its picture as top-down BGR24 rows.
void PaintBand(const Picture& picture, Bytes& frame, Bytes& shown, int n) {
  const int band = n % kBands, rows = kHeight / kBands;
  const std::size_t stride = picture.Stride(), bgrStride = std::size_t(kWidth) * 3;
  std::uint8_t* first = nullptr;
  std::uint8_t* firstBgr = nullptr;
  for (int y = band * rows; y < (band + 1) * rows; ++y) {
    // Bottom-up rows: picture row y is DIB row height - 1 - y.
    std::uint8_t* row = frame.data() + std::size_t(kHeight - 1 - y) * stride;
    std::uint8_t* bgr = shown.data() + std::size_t(y) * bgrStride;
    if (first) { // every row of a band alike
      std::memcpy(row, first, stride);
      std::memcpy(bgr, firstBgr, bgrStride);
      continue;
    }
    first = row;
    firstBgr = bgr;
    for (int x = 0; x < kWidth; ++x) {
      // Video 1 gets columns of many colours, blocks that keep it busy; H.264, which halves the
      // colours' resolution, a smooth picture.
      const bool busy = picture.bits == 16;
      auto r = std::uint8_t(n * 53 + (busy ? x % 3 * 40 : 0)),
           g = std::uint8_t(n * 97 + (busy ? x * 37 : x / 64 * 16)),
           b = std::uint8_t((255 - n * 29) ^ (busy ? x * 13 : 0));
      if (picture.bits == 16) {
        const std::uint16_t v = std::uint16_t((r >> 3) << 10 | (g >> 3) << 5 | b >> 3);
        std::memcpy(row + 2 * x, &v, 2);
        for (std::uint8_t* c : {&r, &g, &b})
          *c = std::uint8_t((*c & 0xF8) | *c >> 5);
      } else {
        row[3 * x] = b;
        row[3 * x + 1] = g;
        row[3 * x + 2] = r;
      }
      bgr[3 * x] = b;
      bgr[3 * x + 1] = g;
      bgr[3 * x + 2] = r;
    }
  }
}

// Frames written as fast as they come into a queue of two, until the coder has fallen behind at
// least once (a fast coder on a fast machine keeps up for a while): the frames the queue gave up
// are repeats, each picture in the file is the one written at its position, and the last is the
// last written.
TEST_F(Pipeline, FullQueueMakesRepeatsAndKeepsEveryPictureInItsPlace) {
  if (!qvrtest::HaveFfmpeg())
    GTEST_SKIP() << "no FFmpeg";
  constexpr int kFrames = 120, kMostFrames = 400;
  for (const Codec& codec : Codecs()) {
    if (std::string(codec.name) == "DIB")
      continue; // no coding: the queue keeps up
    SCOPED_TRACE(codec.name);
    const Picture picture = Picture::Make(kWidth, kHeight, codec.bits);
    const std::string path = Path(std::string(codec.name) + ".avi");
    // The picture each position shows as written, as the paint of each band: a copy of each
    // picture would cost the writer more than the coder's work on its band.
    using Paints = std::array<int, kBands>;
    std::vector<Paints> written;
    Paints paints{};
    LONG dropped = 0;
    int stills = 0;
    Bytes frame(picture.FrameBytes()), shown(std::size_t(kWidth) * kHeight * 3);
    {
      Recording r(path, picture, codec.handler, codec.parameters, false, 2);
      for (int n = 0; n < kBands; ++n) {
        PaintBand(picture, frame, shown, n);
        paints[std::size_t(n)] = n;
      }
      for (int n = 0; n < kMostFrames && (n < kFrames || AVIStreamDropped(r.Stream()) == 0); ++n) {
        const int rows = kHeight / kBands, band = n % kBands;
        if (n % 8 == 5) { // a still moment of the source
          ASSERT_EQ(r.Write({}), 0) << AVIFileLastError();
          written.push_back(written.back());
          ++stills;
          continue;
        }
        PaintBand(picture, frame, shown, n + kBands);
        paints[std::size_t(band)] = n + kBands;
        ASSERT_EQ(r.Write(frame, -1,
                          n == 0 ? std::nullopt
                                 : std::optional(std::vector<std::pair<LONG, LONG>>{
                                       {band * rows, (band + 1) * rows}})),
                  0)
            << AVIFileLastError();
        written.push_back(paints);
      }
      dropped = AVIStreamDropped(r.Stream());
      EXPECT_GT(dropped, 0) << "the coder kept up: nothing was tested";
      r.Close();
    }
    avifile::Reader reader(path);
    ASSERT_EQ(reader.Frames().size(), written.size());
    EXPECT_NE(reader.Frames().back().size, 0u) << "the file ends at the last picture";
    EXPECT_EQ(qvrtest::FfmpegWarnings(path), "");
    std::vector<std::size_t> pictureAt; // the positions of the pictures, the rest are repeats
    for (std::size_t p = 0; p < reader.Frames().size(); ++p)
      if (reader.Frames()[p].size != 0)
        pictureAt.push_back(p);
    // The source's own still moments, and the frames the queue gave up.
    EXPECT_EQ(int(written.size() - pictureAt.size()), stills + dropped);
    const auto decoded = qvrtest::FfmpegPicturesBgr24(path, kWidth, kHeight);
    ASSERT_EQ(decoded.size(), pictureAt.size());
    for (std::size_t k = 0; k < decoded.size(); ++k) {
      for (int paint : written[pictureAt[k]])
        PaintBand(picture, frame, shown, paint);
      EXPECT_GT(qvrtest::Psnr(decoded[k], shown), 25) << "position " << pictureAt[k];
    }
  }
}

// A write that fails on the coder thread comes back with the system's reason: from a later
// write, or from turning the pipeline off when no write followed. The frames before it stay.
TEST_F(Pipeline, FailureOfTheCoderThreadComesBackWithItsReason) {
  const Picture picture = Picture::Make(64, 48, 24);
  for (const bool laterWrite : {true, false}) {
    SCOPED_TRACE(laterWrite ? "a later write" : "the pipeline turned off");
    const std::string path = Path("full.avi");
    Recording r(path, picture, avifile::Fcc("DIB "), "", false, 3);
    ASSERT_EQ(r.Write(avitest::SceneFrame(picture, 0)), 0);
    ASSERT_EQ(AVIStreamPipeline(r.Stream(), 3), 0) << "waits for the first frame";
    std::string failure;
    {
      qvrtest::FileSizeLimit limit(std::filesystem::file_size(path) + picture.FrameBytes() / 2);
      if (laterWrite) {
        for (int n = 1; n < 100 && failure.empty(); ++n)
          if (r.Write(avitest::SceneFrame(picture, n)) != 0)
            failure = AVIFileLastError();
        EXPECT_EQ(AVIStreamPipeline(r.Stream(), 0), 0) << "told once";
      } else {
        ASSERT_EQ(r.Write(avitest::SceneFrame(picture, 1)), 0);
        EXPECT_NE(AVIStreamPipeline(r.Stream(), 0), 0);
        failure = AVIFileLastError();
      }
    }
    EXPECT_EQ(failure, "write '" + path + "': " + std::strerror(EFBIG));
    r.Close();
    avifile::Reader reader(path);
    EXPECT_EQ(reader.Frames().size(), 1u);
    EXPECT_EQ(qvrtest::FfmpegWarnings(path), "");
  }
}

} // namespace
