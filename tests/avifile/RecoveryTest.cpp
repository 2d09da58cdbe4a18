// Files cut short: by truncation at any offset, and by a writer that dies at any moment.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "QVR_AVI2.h"
#include "avifile/Error.h"
#include "avifile/Reader.h"
#include "avifile/Writer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using avifile::Reader;
using avitest::Bytes;
using avitest::Picture;

avifile::StreamHeader SceneHeader(const Picture& picture) {
  avifile::StreamHeader h;
  h.handler = avifile::Fcc("DIB ");
  h.rate = 10;
  h.format = picture.Format();
  return h;
}

std::vector<Bytes> Scene(const Picture& picture, int count) {
  std::vector<Bytes> frames;
  for (int n = 0; n < count; ++n)
    frames.push_back(avitest::SceneFrame(picture, n));
  return frames;
}

struct CutCase {
  std::string name;
  Picture picture;
  std::uint64_t riffLimit;
};

class CutFile : public testing::TestWithParam<CutCase> {};

// Whatever the offset, the reader gives every frame whose chunk lies wholly before it, and says
// that the file was cut.
TEST_P(CutFile, RecoversEveryCompleteFrame) {
  qvrtest::TempDir dir;
  const CutCase& c = GetParam();
  std::vector<Bytes> frames = Scene(c.picture, 40);
  {
    avifile::WriterOptions options;
    options.riffLimit = c.riffLimit;
    options.superIndexEntries = 16;
    avifile::Writer writer(
        std::make_unique<avifile::OutputFile>(dir / "full.avi", avifile::OutputFile::Mode::Replace),
        options);
    writer.SetStream(SceneHeader(c.picture));
    for (const Bytes& f : frames)
      writer.WriteFrame(f, true);
    writer.Finish();
  }
  const Bytes full = avitest::ReadFileBytes(dir / "full.avi");
  Reader whole(dir / "full.avi");
  const std::vector<avifile::Frame> chunks = whole.Frames();
  ASSERT_EQ(chunks.size(), frames.size());
  const std::uint64_t firstData = chunks.front().pos;

  std::set<std::uint64_t> cuts;
  std::mt19937 random(1234);
  std::uniform_int_distribution<std::uint64_t> anywhere(0, full.size() - 1);
  for (int k = 0; k < 60; ++k)
    cuts.insert(anywhere(random));
  for (const avifile::Frame& f : chunks) { // on and around the chunk ends
    std::uint64_t end = f.pos + 8 + f.size;
    cuts.insert({end - 1, end, end + 1});
  }

  for (std::uint64_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(full.size()));
    auto source =
        std::make_unique<avifile::MemorySource>(std::span<const std::uint8_t>(full.data(), cut));
    if (cut < firstData) {
      // Up to the 'movi' list the header is needed, and nothing is lost without frames.
      try {
        Reader reader(std::move(source));
        EXPECT_TRUE(reader.Frames().empty());
      } catch (const avifile::Error& e) {
        EXPECT_EQ(e.Code(), AVIERR_BADFORMAT);
      }
      continue;
    }
    Reader reader(std::move(source));
    std::size_t complete = 0;
    while (complete < chunks.size() && chunks[complete].pos + 8 + chunks[complete].size <= cut)
      ++complete;
    ASSERT_EQ(reader.Frames().size(), complete);
    for (std::size_t n = 0; n < complete; ++n)
      ASSERT_EQ(reader.ReadFrame(n), frames[n]) << "frame " << n;
    EXPECT_TRUE(reader.CutShort());
  }
}

INSTANTIATE_TEST_SUITE_P(Files, CutFile,
                         testing::Values(CutCase{"avi1", Picture::Make(21, 13, 8), 1u << 30},
                                         CutCase{"openDml", Picture::Make(16, 12, 24), 8192}),
                         [](const testing::TestParamInfo<CutCase>& info) {
                           return info.param.name;
                         });

// The file as it is on disk after each frame is what a process killed right then leaves. Our
// reader finds every frame written; FFmpeg every frame up to the last checkpoint at least.
TEST(CrashedWriter, LeavesAReadableFileAfterEveryFrame) {
  qvrtest::TempDir dir;
  const std::string path = dir / "live.avi";
  Picture picture = Picture::Make(32, 24, 24);
  std::vector<Bytes> frames = Scene(picture, 40);
  avifile::WriterOptions options;
  options.riffLimit = 24 * 1024; // about eight frames a RIFF
  options.superIndexEntries = 16;
  options.checkpointFrames = 4;
  options.checkpointInterval = std::chrono::hours(1);
  avifile::Writer writer(
      std::make_unique<avifile::OutputFile>(path, avifile::OutputFile::Mode::Replace), options);
  writer.SetStream(SceneHeader(picture));

  std::size_t checkpointed = 0;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    writer.WriteFrame(frames[n], true);
    std::size_t written = n + 1;
    if (written == 1 || written % options.checkpointFrames == 0)
      checkpointed = written;
    SCOPED_TRACE("after frame " + std::to_string(written));
    const std::string snapshot = dir / ("snap" + std::to_string(written) + ".avi");
    avitest::WriteFileBytes(snapshot, avitest::ReadFileBytes(path));

    Reader reader(snapshot);
    ASSERT_EQ(reader.Frames().size(), written);
    for (std::size_t k = 0; k < written; ++k)
      ASSERT_EQ(reader.ReadFrame(k), frames[k]) << "frame " << k;

    if (qvrtest::HaveFfmpeg() && (written % 7 == 1 || written == frames.size())) {
      std::vector<Bytes> seen = qvrtest::FfmpegFramesBgr24(snapshot, picture.width, picture.height);
      ASSERT_GE(seen.size(), checkpointed);
      for (std::size_t k = 0; k < checkpointed; ++k)
        ASSERT_EQ(seen[k], avitest::ToBgr24(picture, frames[k])) << "FFmpeg's frame " << k;
    }
  }
  writer.Finish();
}

// A recorder process killed with SIGKILL in the middle of writing: every frame whose write had
// returned is in the file.
TEST(CrashedWriter, SigkillLosesNoFrameThatWasWritten) {
  qvrtest::TempDir dir;
  const std::string path = dir / "killed.avi";
  Picture picture = Picture::Make(64, 48, 24);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The recorder: the calls a recording makes, frame after frame until it is killed.
    close(report[0]);
    using namespace QVR_AVI2;
    PAVIFILE file = nullptr;
    PAVISTREAM ps = nullptr, psCompressed = nullptr;
    AVISTREAMINFO asi{};
    asi.fccType = streamtypeVIDEO;
    asi.fccHandler = avifile::Fcc("dib ");
    asi.dwScale = 1;
    asi.dwRate = 10;
    Bytes format = picture.Format();
    AVICOMPRESSOPTIONS aco{};
    aco.fccType = streamtypeVIDEO;
    aco.fccHandler = asi.fccHandler;
    aco.dwFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES;
    aco.dwKeyFrameEvery = 200;
    aco.dwQuality = ICQUALITY_HIGH;
    AVIFileInit();
    if (AVIFileOpen(&file, path.c_str(), OF_CREATE | OF_WRITE, nullptr) != 0 ||
        AVIFileCreateStream(file, &ps, &asi) != 0 ||
        AVIMakeCompressedStream(&psCompressed, ps, &aco, nullptr) != 0 ||
        AVIStreamSetFormat(psCompressed, 0, format.data(), static_cast<LONG>(format.size())) != 0)
      _exit(3);
    for (std::int32_t n = 0;; ++n) {
      Bytes frame = avitest::SceneFrame(picture, n % 500);
      LONG written = 0;
      if (AVIStreamWrite(psCompressed, n, 1, frame.data(), static_cast<LONG>(frame.size()),
                         n == 0 ? AVIIF_KEYFRAME : 0, &written, &written) != 0)
        _exit(4);
      if (write(report[1], &n, sizeof n) != sizeof n)
        _exit(5);
    }
  }
  close(report[1]);
  std::int32_t last = -1, n = 0;
  while (last < 45 && read(report[0], &n, sizeof n) == sizeof n)
    last = n;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // Frames written while the report was in the pipe count too.
  while (read(report[0], &n, sizeof n) == sizeof n)
    last = n;
  close(report[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder stopped by itself: " << status;
  ASSERT_GE(last, 45);

  Reader reader(path);
  const std::size_t written = static_cast<std::size_t>(last) + 1;
  ASSERT_GE(reader.Frames().size(), written);
  for (std::size_t k = 0; k < reader.Frames().size(); ++k)
    ASSERT_EQ(reader.ReadFrame(k), avitest::SceneFrame(picture, static_cast<int>(k % 500)))
        << "frame " << k;
  if (qvrtest::HaveFfmpeg()) {
    // At 10 frames a second the header is brought up to date every 10 frames.
    EXPECT_GE(qvrtest::FfprobePackets(path), static_cast<int>(written / 10 * 10));
  }
}

} // namespace
