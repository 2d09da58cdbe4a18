// The H.264 codec as FFmpeg reads what it writes: `qvr-avi convert --codec H264` of moving
// pictures at 1080p and at an odd size decodes without a warning, every frame, close to the
// source, coded at the slow offline preset; the stream has no B-frames and a key frame at the
// interval asked for; and saving an H.264 stream again as H.264 copies its chunks.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "QVR_AVI2.h"
#include "avifile/Reader.h"
#include "avifile/Save.h"
#include "avifile/Writer.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sched.h>
#include <string>

namespace {

using avifile::Fcc;
using avitest::Bytes;
using avitest::Picture;

// A DIB file of `frames` frames of the moving scene.
void WriteScene(const std::string& path, const Picture& picture, int frames) {
  avifile::Writer writer(
      std::make_unique<avifile::OutputFile>(path, avifile::OutputFile::Mode::Replace));
  avifile::StreamHeader h;
  h.handler = Fcc("DIB ");
  h.rate = 30;
  h.quality = 10000;
  h.format = picture.Format();
  writer.SetStream(h);
  for (int n = 0; n < frames; ++n)
    writer.WriteFrame(avitest::SceneFrame(picture, n), true);
  writer.Finish();
}

// The top `rows` rows of top-down BGR24 frames.
Bytes TopRows(const Bytes& bgr, int width, int rows) {
  return Bytes(bgr.begin(), bgr.begin() + std::ptrdiff_t(width) * rows * 3);
}

TEST(H264, ConvertedFilesDecodeInFfmpegFrameForFrame) {
  qvrtest::TempDir dir;
  constexpr int kFrames = 25;
  constexpr int kKeyEvery = 10;
  struct Case {
    int width, height, bits;
  };
  // An odd size loses its last column and row: 4:2:0 pictures have even sizes.
  for (const Case& c : {Case{1920, 1080, 32}, Case{1367, 769, 24}, Case{320, 240, 16}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                 std::to_string(c.bits));
    const Picture picture = Picture::Make(c.width, c.height, c.bits);
    const std::string source = dir / "scene.avi", coded = dir / "h264.avi";
    WriteScene(source, picture, kFrames);
    auto r = qvrtest::Run({QVR_AVI_TOOL, "convert", "--codec", "H264", "--quality", "10000",
                           "--keyframes", std::to_string(kKeyEvery), source, coded});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");

    EXPECT_EQ(qvrtest::FfmpegWarnings(coded), "");
    // Offline, where time does not count, one encoder at x264's slower preset: the exhaustive
    // subpixel search and eight reference frames, without B-frames.
    const auto settings = qvrtest::X264Settings(coded);
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(qvrtest::X264Setting(settings[0], "subme"), "9") << settings[0];
    EXPECT_EQ(qvrtest::X264Setting(settings[0], "ref"), "8") << settings[0];
    EXPECT_EQ(qvrtest::X264Setting(settings[0], "bframes"), "0") << settings[0];
    const auto probed = qvrtest::Ffprobe(coded);
    const int width = c.width & ~1, height = c.height & ~1;
    EXPECT_EQ(probed.codec, "h264");
    EXPECT_EQ(probed.width, width);
    EXPECT_EQ(probed.height, height);
    ASSERT_EQ(probed.keyFrames.size(), std::size_t(kFrames));
    for (int n = 0; n < kFrames; ++n)
      EXPECT_EQ(probed.keyFrames[std::size_t(n)], n % kKeyEvery == 0) << "packet " << n;
    auto bFrames = qvrtest::Run({"ffprobe", "-v", "error", "-show_entries", "stream=has_b_frames",
                                 "-of", "csv=p=0", coded});
    EXPECT_EQ(bFrames.out, "0\n");

    // The picture against FFmpeg's own libx264 at the same constant-rate factor (quality 10000
    // is 10): this scene's colours, which jump every 64 pixels, lose the same to 4:2:0 in both.
    const std::string reference = dir / "ffmpeg.mkv";
    auto ff = qvrtest::Run({"ffmpeg", "-v", "error", "-y", "-i", source, "-vf",
                            "crop=" + std::to_string(width) + ":" + std::to_string(height) + ":0:0",
                            "-c:v", "libx264", "-preset", "superfast", "-tune", "zerolatency",
                            "-crf", "10", "-pix_fmt", "yuv420p", reference});
    ASSERT_EQ(ff.exitCode, 0) << ff.err;
    const auto decoded = qvrtest::FfmpegFramesBgr24(coded, width, height);
    const auto theirs = qvrtest::FfmpegFramesBgr24(reference, width, height);
    ASSERT_EQ(decoded.size(), std::size_t(kFrames));
    const auto source24 = qvrtest::FfmpegFramesBgr24(source, c.width, c.height);
    ASSERT_EQ(theirs.size(), std::size_t(kFrames));
    ASSERT_EQ(source24.size(), std::size_t(kFrames));
    for (int n = 0; n < kFrames; ++n) {
      Bytes want = source24[std::size_t(n)];
      if (width != c.width) {
        Bytes cut;
        for (int y = 0; y < height; ++y)
          cut.insert(cut.end(), want.begin() + std::ptrdiff_t(y) * c.width * 3,
                     want.begin() + (std::ptrdiff_t(y) * c.width + width) * 3);
        want = std::move(cut);
      }
      want = TopRows(want, width, height);
      EXPECT_GT(qvrtest::Psnr(decoded[std::size_t(n)], want),
                qvrtest::Psnr(theirs[std::size_t(n)], want) - 1.0)
          << "frame " << n;
    }
  }
}

// Our own decoder reads the stream back (qvr-avi convert to DIB), and a save in H.264 with the
// same key-frame demand copies the chunks as they are.
TEST(H264, DecodesAndCopiesItsOwnStreams) {
  qvrtest::TempDir dir;
  const Picture picture = Picture::Make(640, 480, 24);
  const std::string source = dir / "scene.avi", coded = dir / "h264.avi", back = dir / "back.avi",
                    saved = dir / "saved.avi";
  WriteScene(source, picture, 12);
  ASSERT_EQ(
      qvrtest::Run({QVR_AVI_TOOL, "convert", "--codec", "H264", "--keyframes", "5", source, coded})
          .exitCode,
      0);
  auto r = qvrtest::Run({QVR_AVI_TOOL, "convert", "--codec", "DIB", coded, back});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto ours = qvrtest::FfmpegFramesBgr24(back, 640, 480);
  const auto ffmpegs = qvrtest::FfmpegFramesBgr24(coded, 640, 480);
  ASSERT_EQ(ours.size(), 12u);
  ASSERT_EQ(ffmpegs.size(), 12u);
  for (std::size_t n = 0; n < ours.size(); ++n)
    EXPECT_GT(qvrtest::Psnr(ours[n], ffmpegs[n]), 45.0) << "frame " << n;

  const avifile::Reader reader(coded);
  avifile::SaveSettings settings;
  settings.handler = Fcc("H264");
  settings.keyFrameEvery = 5;
  const auto result = avifile::SaveVideo(reader, saved, settings, {});
  EXPECT_TRUE(result.copied);
  const avifile::Reader copy(saved);
  ASSERT_EQ(copy.Frames().size(), reader.Frames().size());
  for (std::size_t n = 0; n < reader.Frames().size(); ++n)
    EXPECT_EQ(copy.ReadFrame(n), reader.ReadFrame(n)) << "frame " << n;
}

// `frames` frames of a width x height scene (frame n from `frameAt`) written through a compressing
// stream, as the recorder writes them, at `rate` frames a second; a data rate of
// `bytesPerSecond`, when not 0, chosen as the options dialog chooses it. Returns the bytes of the
// coded frames (the file around them has tens of kilobytes of headers and room kept for its
// index).
std::uintmax_t
Record(const std::string& path, int width, int height, DWORD rate, DWORD bytesPerSecond, int frames,
       const std::function<Bytes(const Picture&, int)>& frameAt = avitest::SceneFrame) {
  using namespace QVR_AVI2;
  const Picture picture = Picture::Make(width, height, 24);
  Bytes info = picture.Format();
  AVIFileInit();
  PAVIFILE file = nullptr;
  PAVISTREAM stream = nullptr, compressed = nullptr;
  EXPECT_EQ(AVIFileOpen(&file, path.c_str(), OF_CREATE | OF_WRITE, nullptr), 0);
  AVISTREAMINFO asi{};
  asi.fccType = streamtypeVIDEO;
  asi.fccHandler = Fcc("H264");
  asi.dwScale = 1;
  asi.dwRate = rate;
  EXPECT_EQ(AVIFileCreateStream(file, &stream, &asi), 0);
  AVICOMPRESSOPTIONS aco{};
  aco.fccType = streamtypeVIDEO;
  aco.fccHandler = Fcc("H264");
  aco.dwQuality = ICQUALITY_HIGH;
  aco.dwBytesPerSecond = bytesPerSecond;
  aco.dwFlags = AVICOMPRESSF_VALID | (bytesPerSecond ? AVICOMPRESSF_DATARATE : 0);
  EXPECT_EQ(AVIMakeCompressedStream(&compressed, stream, &aco, nullptr), 0) << AVIFileLastError();
  EXPECT_EQ(AVIStreamSetFormat(compressed, 0, info.data(), LONG(info.size())), 0);
  for (int n = 0; n < frames; ++n) {
    Bytes frame = frameAt(picture, n);
    EXPECT_EQ(AVIStreamWrite(compressed, n, 1, frame.data(), LONG(frame.size()),
                             n == 0 ? AVIIF_KEYFRAME : 0, nullptr, nullptr),
              0)
        << AVIFileLastError();
  }
  AVIStreamRelease(compressed);
  AVIStreamRelease(stream);
  AVIFileRelease(file);
  AVIFileExit();
  std::uintmax_t bytes = 0;
  const avifile::Reader reader(path);
  for (const avifile::Frame& frame : reader.Frames())
    bytes += frame.size;
  return bytes;
}

// A data rate chosen in the options dialog caps what the best quality would spend: three seconds
// at 20 KB/s stay near 60 KB (with the first second's buffer), where the unbounded stream takes
// far more.
TEST(H264, KeepsTheDataRateAsked) {
  qvrtest::TempDir dir;
  const auto free = Record(dir / "free.avi", 640, 480, 10, 0, 30);
  const auto capped = Record(dir / "capped.avi", 640, 480, 10, 20 * 1024, 30);
  EXPECT_GT(free, 2 * capped);
  EXPECT_LT(capped, 3 * 20 * 1024 * 3 / 2);
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "capped.avi"), "");
}

// While recording, a picture is cut into only as many slices (each coded by a thread of its
// own) as its size and rate need: each slice costs the bits of what cannot be predicted across
// its edges. 1920x1080 at 30 frames a second is one; at 60, two where there are two processors.
TEST(H264, RecordsInAsFewSlicesAsTheRateNeeds) {
  qvrtest::TempDir dir;
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int processors = CPU_COUNT(&set);
  struct Case {
    DWORD rate;
    int threads;
  };
  for (const Case& c : {Case{30, 1}, Case{60, std::min(2, processors)}}) {
    SCOPED_TRACE(c.rate);
    const std::string path = dir / "slices.avi";
    Record(path, 1920, 1080, c.rate, 0, 2);
    const auto settings = qvrtest::X264Settings(path);
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(qvrtest::X264Setting(settings[0], "threads"), std::to_string(c.threads))
        << settings[0];
    EXPECT_EQ(qvrtest::FfmpegWarnings(path), "");
  }
}

// A recording of a still photo-like picture in which only a small box changes: after the key
// frame, each frame costs about what changed (60-odd bytes at 1280x720), and no slower preset
// starts a new encoder before the stream asks for a key frame. At x264's own quantiser curve the
// frames after an encoder's first key frame went on refining the whole unchanged picture, 1.4 KB
// each at the end of two seconds.
TEST(H264, AStillPictureCostsLittleAfterItsKeyFrame) {
  qvrtest::TempDir dir;
  const std::string path = dir / "still.avi";
  constexpr int kFrames = 60;
  const auto still = [](const Picture& p, int n) {
    Bytes frame(p.FrameBytes());
    std::uint32_t seed = 7;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int smooth = 128 + int(60 * std::sin(x / 23.0) * std::cos(y / 17.0));
        for (int c = 0; c < 3; ++c)
          frame[std::size_t(y) * p.Stride() + std::size_t(x) * 3 + std::size_t(c)] =
              std::uint8_t(smooth + c * 20 + int(seed >> (27 - c)) % 24);
      }
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x)
        for (int c = 0; c < 3; ++c)
          frame[std::size_t(y) * p.Stride() + std::size_t(x) * 3 + std::size_t(c)] =
              std::uint8_t(n * 40 + c * 90);
    return frame;
  };
  // At 5 frames a second no frame comes near its interval, however loaded the machine: a late
  // one would rightly start a faster preset's encoder, and its key frame.
  Record(path, 1280, 720, 5, 0, kFrames, still);
  const avifile::Reader reader(path);
  ASSERT_EQ(reader.Frames().size(), std::size_t(kFrames));
  ASSERT_TRUE(reader.Frames()[0].key);
  std::uintmax_t after = 0;
  for (std::size_t n = 1; n < reader.Frames().size(); ++n)
    after += reader.Frames()[n].size;
  EXPECT_LT(after, reader.Frames()[0].size / 20);
  EXPECT_EQ(qvrtest::FfmpegWarnings(path), "");
}

} // namespace
