// Past 1 GiB: a recording written with the default settings goes on as OpenDML, our reader and
// FFmpeg read every frame, and a second pass copies it; an OpenDML file that FFmpeg wrote is read
// by us. About 2.5 GB of disk while it runs.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "QVR_AVI2.h"
#include "avifile/Reader.h"

#include <cstring>
#include <gtest/gtest.h>

namespace {

using avitest::Bytes;

// Checks recordings too big for one RIFF in both directions: one written through the AVIFile calls
// and read back by avifile::Reader and FFmpeg, and one written by FFmpeg and read by the Reader.
// NumberedFrame can rebuild the expected bytes from a frame's number, so no copy of the data is
// kept. A frame chunk takes 2,764,808 bytes, so at most 388 fit in 1 GiB and the last of the 420
// lie beyond it. The copy made by the second pass starts from the first pass's file, so the first
// block has to release that file before anything reads it.
constexpr int kWidth = 1280, kHeight = 720, kFrames = 420; // 2.6 MiB frames, 1.1 GiB

// A frame that names its number in its first bytes; the rest is cheap to make.
Bytes NumberedFrame(std::size_t size, std::int32_t n) {
  // The fill byte wraps modulo 256, so frames 0 and 256 share the fill 0 and only the number
  // copied in below tells them apart. The size must be at least 4 bytes to hold that number.
  Bytes frame(size, static_cast<std::uint8_t>(n * 7));
  std::memcpy(frame.data(), &n, sizeof n);
  return frame;
}

TEST(LargeFile, GoesPastOneGiBAsOpenDml) {
  qvrtest::TempDir dir;
  const std::string path = dir / "large.avi", copy = dir / "temp.avi";
  avitest::Picture picture = avitest::Picture::Make(kWidth, kHeight, 24);
  Bytes format = picture.Format();
  {
    using namespace QVR_AVI2;
    PAVIFILE pfile = nullptr;
    PAVISTREAM ps = nullptr, psCompressed = nullptr;
    ASSERT_EQ(AVIFileOpen(&pfile, path.c_str(), OF_CREATE | OF_WRITE, nullptr), 0);
    AVISTREAMINFO asi{};
    asi.fccType = streamtypeVIDEO;
    asi.fccHandler = avifile::Fcc("dib ");
    asi.dwScale = 1;
    asi.dwRate = 30;
    ASSERT_EQ(AVIFileCreateStream(pfile, &ps, &asi), 0);
    AVICOMPRESSOPTIONS aco{};
    aco.fccType = streamtypeVIDEO;
    aco.fccHandler = asi.fccHandler;
    aco.dwKeyFrameEvery = 200;
    aco.dwQuality = ICQUALITY_HIGH;
    aco.dwFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES;
    ASSERT_EQ(AVIMakeCompressedStream(&psCompressed, ps, &aco, nullptr), 0);
    ASSERT_EQ(AVIStreamSetFormat(psCompressed, 0, format.data(), static_cast<LONG>(format.size())),
              0);
    for (std::int32_t i = 0; i < kFrames; ++i) {
      Bytes frame = NumberedFrame(picture.FrameBytes(), i);
      ASSERT_EQ(AVIStreamWrite(psCompressed, i, 1, frame.data(), static_cast<LONG>(frame.size()),
                               i == 0 ? AVIIF_KEYFRAME : 0, nullptr, nullptr),
                0)
          << AVIFileLastError();
    }
    // The streams go before the file that they belong to, and all three before the Reader below
    // opens the path, since it expects finished sizes and indexes.
    AVIStreamRelease(ps);
    AVIStreamRelease(psCompressed);
    AVIFileRelease(pfile);
  }

  {
    avifile::Reader reader(path);
    EXPECT_EQ(reader.Index(), avifile::IndexKind::OpenDml);
    EXPECT_EQ(reader.RiffCount(), 2u);
    EXPECT_FALSE(reader.Walked());
    EXPECT_FALSE(reader.CutShort()) << reader.CutReason();
    ASSERT_EQ(reader.Frames().size(), static_cast<std::size_t>(kFrames));
    // Steps of 13 end at frame 416, so the last frame is read on its own below. Frames 390, 403,
    // 416 and 419 begin beyond the first GiB, which covers the second RIFF without reading all the
    // data.
    for (std::size_t n = 0; n < reader.Frames().size(); n += 13)
      EXPECT_EQ(reader.ReadFrame(n), NumberedFrame(picture.FrameBytes(), static_cast<int>(n)));
    EXPECT_EQ(reader.ReadFrame(kFrames - 1), NumberedFrame(picture.FrameBytes(), kFrames - 1));
  }
  if (qvrtest::HaveFfmpeg()) {
    EXPECT_EQ(qvrtest::FfmpegWarnings(path), "");
    EXPECT_EQ(qvrtest::FfprobePackets(path), kFrames);
  }

  // The second pass: same codec and settings, so the frames are copied.
  {
    PAVIFILE pfile = nullptr;
    PAVISTREAM ps = nullptr;
    ASSERT_EQ(AVIFileOpen(&pfile, path.c_str(), QVR_AVI2::OF_READ, nullptr), 0);
    ASSERT_EQ(AVIFileGetStream(pfile, &ps, QVR_AVI2::streamtypeVIDEO, 0), 0);
    AVICOMPRESSOPTIONS aco{};
    aco.fccType = QVR_AVI2::streamtypeVIDEO;
    aco.fccHandler = avifile::Fcc("dib ");
    aco.dwKeyFrameEvery = 200;
    aco.dwQuality = QVR_AVI2::ICQUALITY_HIGH;
    aco.dwFlags = QVR_AVI2::AVICOMPRESSF_VALID | QVR_AVI2::AVICOMPRESSF_KEYFRAMES;
    EXPECT_EQ(QVR_AVI2::AVISave(copy.c_str(), nullptr, nullptr, 1, ps, &aco), 0)
        << AVIFileLastError();
    AVIStreamRelease(ps);
    AVIFileRelease(pfile);
  }
  avifile::Reader second(copy);
  EXPECT_EQ(second.Index(), avifile::IndexKind::OpenDml);
  ASSERT_EQ(second.Frames().size(), static_cast<std::size_t>(kFrames));
  EXPECT_EQ(second.ReadFrame(kFrames - 1), NumberedFrame(picture.FrameBytes(), kFrames - 1));
}

TEST(LargeFile, ReadsFfmpegsOpenDml) {
  if (!qvrtest::HaveFfmpeg())
    GTEST_SKIP() << "FFmpeg is not installed";
  qvrtest::TempDir dir;
  const std::string path = dir / "ffmpeg.avi";
  // Raw bgr24 with the size and count of the first test gives the same 2,764,800 bytes a frame,
  // which takes FFmpeg's file past 1 GiB too.
  auto made = qvrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            "testsrc=size=1280x720:rate=30", "-frames:v", std::to_string(kFrames),
                            "-c:v", "rawvideo", "-pix_fmt", "bgr24", path});
  ASSERT_EQ(made.exitCode, 0) << made.err;

  avifile::Reader reader(path);
  EXPECT_EQ(reader.Index(), avifile::IndexKind::OpenDml);
  EXPECT_EQ(reader.RiffCount(), 2u);
  EXPECT_FALSE(reader.Walked());
  EXPECT_FALSE(reader.CutShort()) << reader.CutReason();
  ASSERT_EQ(reader.Frames().size(), static_cast<std::size_t>(kFrames));
  // The last frame, in the second RIFF, as FFmpeg decodes it (its rows are stored top-down).
  auto last = qvrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf",
                            "select=eq(n\\," + std::to_string(kFrames - 1) + ")", "-f", "rawvideo",
                            "-pix_fmt", "bgr24", "-"});
  ASSERT_EQ(last.exitCode, 0) << last.err;
  // The two can be compared byte for byte because a row is 1280 * 3 = 3840 bytes, a multiple of 4,
  // so the stored rows have no padding that FFmpeg's raw output would lack.
  EXPECT_TRUE(reader.ReadFrame(kFrames - 1) == Bytes(last.out.begin(), last.out.end()));
}

} // namespace
