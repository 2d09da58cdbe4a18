/*
 * Drives the recorder through calls in the wrong order, failing files and codecs, and changes made
 * mid-recording, then checks the exception's text and what FFmpeg reads from the files left
 * behind. The recorder's functions take no handle, so an open recording is state that all of them
 * share, and a failure must not leave it half open. Tests use ExpectIdle for that: it records once
 * more from start to finish. Each test installs a memory screen before its first capture and works
 * in the fixture's own directory, where the relative work file name also lands.
 */
#include "Ffmpeg.h"
#include "FileSizeLimit.h"
#include "QVR_DIB.h"
#include "QVR_sCap.h"
#include "RecorderFixture.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class RecorderFaults : public qvrtest::RecorderFixture {
protected:
  // Counts all frames, not just key frames: the vector has one flag per frame, so {true, false,
  // false} gives 3.
  int Frames(const std::string& file) { return int(qvrtest::Ffprobe(file).keyFrames.size()); }
  // Idle, as a caller finds it: no frame can be added, and the next recording starts and finishes.
  void ExpectIdle();
};

// Turns the outcome into text, so that one comparison covers both a wrong message and a missing
// exception. Only vcl::Exception is caught; another type escapes and fails the test.
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const vcl::Exception& e) {
    return e.what();
  }
  return "(no exception)";
}

void RecorderFaults::ExpectIdle() {
  EXPECT_EQ(MessageOf([] { QVR_AVI::CapScreen(false); }),
            "Could not add frame: no recording is open");
  const std::string next = Path("next.avi");
  EXPECT_EQ(MessageOf([&] {
              QVR_AVI::OpenAVI(next, false, 10);
              QVR_AVI::CapScreen(false);
              // Beside keeps this close away from temp.avi, which a test may have blocked with a
              // directory or filled with content it checks later.
              QVR_AVI::CloseAVI(nullptr, QVR_AVI::WorkFile::Beside);
            }),
            "(no exception)");
  EXPECT_EQ(Frames(next), 1);
  // Removed so that a test can call this more than once and find no earlier result.
  fs::remove(next);
}

TEST_F(RecorderFaults, CallsOutOfOrderThrowAndLeaveAnOpenRecordingIntact) {
  UseMemory(32, 24, 24);
  EXPECT_EQ(MessageOf([] { QVR_AVI::CapScreen(false); }),
            "Could not add frame: no recording is open");
  EXPECT_NE(MessageOf([] { QVR_AVI::CloseAVI(); }).find("no recording is open"), std::string::npos);
  ExpectIdle();

  QVR_AVI::OpenAVI(Path("a.avi"), false, 10);
  QVR_AVI::CapScreen(false);
  // The refusal has to come before the second file is created, and the first recording must take
  // frames afterwards.
  EXPECT_NE(MessageOf([&] { QVR_AVI::OpenAVI(Path("b.avi"), false, 10); }).find("already open"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(Path("b.avi")));
  QVR_AVI::CapScreen(true);
  QVR_AVI::CapScreen(false);
  QVR_AVI::CloseAVI();
  ExpectIdle();
  // One frame from before the refused open and two from after it; ExpectIdle wrote its frame to
  // next.avi.
  EXPECT_EQ(Frames(Path("a.avi")), 3);
  EXPECT_NE(MessageOf([] { QVR_AVI::CloseAVI(); }).find("no recording is open"), std::string::npos);
  EXPECT_THROW(QVR_sCap::CaptureScreenWithMouse(QVR_AVI::bmHolder.get()), vcl::Exception);
}

TEST_F(RecorderFaults, FileThatCannotBeCreatedThrowsAndLeavesTheRecorderIdle) {
  UseMemory(32, 24, 24);
  EXPECT_NE(MessageOf([] {
              QVR_AVI::OpenAVI("/nonexistent/dir/x.avi", false, 10);
            }).find("cannot create \"/nonexistent/dir/x.avi\""),
            std::string::npos);
  ExpectIdle();
  // ExpectIdle closes with its work file beside the recording; this one goes through the default
  // close.
  QVR_AVI::OpenAVI(Path("after.avi"), false, 10);
  QVR_AVI::CapScreen(false);
  QVR_AVI::CloseAVI();
  EXPECT_EQ(Frames(Path("after.avi")), 1);
}

TEST_F(RecorderFaults, CodecPickedInTheDialogIsNotCarriedIntoTheDeliveredFile) {
  UseMemory(32, 24, 24);
  int asked = 0;
  // Plays the user: it edits the options in place and returns true for OK or false for Cancel.
  AVISetSaveOptionsDialog([&](const AVISaveOptionsRequest&, AVICOMPRESSOPTIONS& options) {
    ++asked;
    options.fccHandler = QVR_DIB::FourCC("DIB ");
    options.dwKeyFrameEvery = 1;
    return true;
  });
  QVR_AVI::OpenAVI(Path("picked.avi"), true, 10);
  EXPECT_EQ(asked, 1);
  for (int n = 0; n < 3; ++n)
    QVR_AVI::CapScreen(false);
  QVR_AVI::CloseAVI();
  auto probed = qvrtest::Ffprobe(Path("picked.avi"));
  EXPECT_EQ(probed.codec, "msvideo1");
  // The picked interval of 1 would have made all three frames key frames, so the pattern shows
  // that neither codec nor interval came through.
  EXPECT_EQ(probed.keyFrames, (std::vector<bool>{true, false, false}));

  // Without ShowOptions the dialog is not asked; a cancelled dialog leaves the preset options.
  AVISetSaveOptionsDialog([&](const AVISaveOptionsRequest&, AVICOMPRESSOPTIONS&) {
    ++asked;
    return false;
  });
  QVR_AVI::OpenAVI(Path("quiet.avi"), false, 10);
  EXPECT_EQ(asked, 1);
  QVR_AVI::CloseAVI();
  QVR_AVI::OpenAVI(Path("cancelled.avi"), true, 10);
  EXPECT_EQ(asked, 2);
  QVR_AVI::CapScreen(false);
  // None leaves the first pass as the result. A default close would give msvideo1 whatever the
  // dialog did, as picked.avi shows, and so prove nothing about the cancel.
  QVR_AVI::CloseAVI(nullptr, QVR_AVI::WorkFile::None);
  probed = qvrtest::Ffprobe(Path("cancelled.avi"));
  EXPECT_EQ(probed.codec, "msvideo1") << "the first pass keeps the preset codec";
  EXPECT_EQ(probed.keyFrames.size(), 1u);
}

TEST_F(RecorderFaults, CompressingStreamThatCannotBeMadeFailsEveryFrame) {
  UseMemory(32, 24, 24);
  AVISetSaveOptionsDialog([](const AVISaveOptionsRequest&, AVICOMPRESSOPTIONS& options) {
    options.fccHandler = QVR_DIB::FourCC("zzzz");
    return true;
  });
  QVR_AVI::OpenAVI(Path("none.avi"), true, 10);
  // The open succeeds and the codec is missed only at a capture. The second round must give the
  // same message, not "no recording is open": the failure does not close the recording.
  for (int n = 0; n < 2; ++n)
    EXPECT_EQ(MessageOf([] { QVR_AVI::CapScreen(false); }),
              "Could not add frame: the codec took no frame format: no codec 'zzzz'");
  try {
    QVR_AVI::CloseAVI();
  } catch (const vcl::Exception&) {
    // A recording without frames may have nothing to save; either way the recorder is idle.
  }
  ExpectIdle();
}

TEST_F(RecorderFaults, FailedWriteKeepsThePositionAndTheNextFrameRetriesIt) {
  auto& screen = UseMemory(64, 48, 24);
  // The last argument is the key frame interval; at 1 every frame is coded on its own and adds
  // picture data, so the limit is soon reached.
  QVR_AVI::OpenAVI(Path("full.avi"), false, 10, 0, 1);
  QVR_AVI::CapScreen(false);
  int added = 1; // the frames whose CapScreen succeeded
  std::string failure;
  {
    // Leaves room for 1000 more bytes, and only within this block, so the retry below can write
    // again.
    qvrtest::FileSizeLimit limit(fs::file_size(Path("full.avi")) + 1000);
    // Stops at the first failure. If 50 frames all fit, failure stays empty and the comparison
    // below reports it.
    for (int n = 0; n < 50 && failure.empty(); ++n) {
      // Gives each frame a new picture; the casts wrap, so x = 63 with n = 5 makes 315, stored as
      // 59.
      for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
          screen.SetPixel(x, y, RGBQUAD{BYTE(x * n), BYTE(y * 3 + n), BYTE(n * 7), 0});
      try {
        QVR_AVI::CapScreen(false);
        ++added;
      } catch (const vcl::Exception& e) {
        failure = e.what();
      }
    }
  }
  // The system's reason follows, with the file it was writing.
  EXPECT_EQ(failure, "Could not add frame: write '" + Path("full.avi") + "': " + strerror(EFBIG));
  // The failed frame took no place: the file has every frame that was added, the retry too.
  QVR_AVI::CapScreen(false);
  ++added;
  QVR_AVI::CloseAVI();
  EXPECT_EQ(qvrtest::FfmpegWarnings(Path("full.avi")), "");
  EXPECT_EQ(Frames(Path("full.avi")), added);
}

TEST_F(RecorderFaults, FrameRateZeroWritesTheRealInterval) {
  UseMemory(32, 24, 24);
  // With rate 0 the interval in milliseconds decides: 1000 / 1500 is 2/3 of a frame per second.
  QVR_AVI::OpenAVI(Path("slow.avi"), false, 0, 1500);
  QVR_AVI::CapScreen(false);
  QVR_AVI::CapScreen(false);
  QVR_AVI::CloseAVI();
  EXPECT_EQ(qvrtest::Ffprobe(Path("slow.avi")).frameRate, "2/3");
  EXPECT_EQ(qvrtest::FfmpegWarnings(Path("slow.avi")), "");
}

TEST_F(RecorderFaults, RateSetWhileRecordingReachesTheFinishedFile) {
  UseMemory(32, 24, 24);
  EXPECT_NE(MessageOf([] { QVR_AVI::SetFrameRate(25, 1); }).find("no recording is open"),
            std::string::npos);
  QVR_AVI::OpenAVI(Path("measured.avi"), false, 0, 0);
  QVR_AVI::CapScreen(false);
  QVR_AVI::SetFrameRate(1000000, 30000);
  QVR_AVI::CapScreen(false);
  // The last accepted rate holds for the whole file: 1000000 / 40000 = 25. The zero that follows
  // is refused and must leave it unchanged.
  QVR_AVI::SetFrameRate(1000000, 40000);
  EXPECT_NE(MessageOf([] { QVR_AVI::SetFrameRate(1000000, 0); }).find("SetFrameRate"),
            std::string::npos);
  QVR_AVI::CapScreen(false);
  QVR_AVI::CloseAVI();
  EXPECT_EQ(qvrtest::Ffprobe(Path("measured.avi")).frameRate, "25/1");
  EXPECT_EQ(qvrtest::FfmpegWarnings(Path("measured.avi")), "");
}

TEST_F(RecorderFaults, ScreenSizeChangeKeepsTheFrameSize) {
  auto& screen = UseMemory(32, 24, 24);
  QVR_AVI::OpenAVI(Path("resized.avi"), false, 10);
  QVR_AVI::CapScreen(false);
  // Each size is larger than 32x24 in one direction and smaller in the other, so both surplus and
  // missing screen area are met.
  for (auto size : {display::Size{40, 16}, display::Size{16, 30}}) {
    screen.Resize(size.width, size.height);
    QVR_AVI::CapScreen(false);
    QVR_AVI::CapScreen(true);
  }
  QVR_AVI::CloseAVI();
  auto probed = qvrtest::Ffprobe(Path("resized.avi"));
  EXPECT_EQ(probed.width, 32);
  EXPECT_EQ(probed.height, 24);
  // One frame before the changes and two for each of the two sizes.
  EXPECT_EQ(probed.keyFrames.size(), 5u);
  EXPECT_EQ(qvrtest::FfmpegWarnings(Path("resized.avi")), "");
}

TEST_F(RecorderFaults, KeyFrameIntervalReachesBothPasses) {
  UseMemory(32, 24, 24);
  const std::vector<bool> everyThird{true, false, false, true, false, false, true};
  // The first pass as it stands, and the finished file.
  for (const QVR_AVI::WorkFile work : {QVR_AVI::WorkFile::None, QVR_AVI::WorkFile::Current}) {
    // The second round opens the same name again and replaces the first round's file.
    QVR_AVI::OpenAVI(Path("keys.avi"), false, 10, 0, 3);
    for (int n = 0; n < 7; ++n)
      QVR_AVI::CapScreen(false);
    QVR_AVI::CloseAVI(nullptr, work);
    EXPECT_EQ(qvrtest::Ffprobe(Path("keys.avi")).keyFrames, everyThird);
  }
}

TEST_F(RecorderFaults, FailedSecondPassKeepsTheFirstPassWhole) {
  UseMemory(32, 24, 24);
  fs::create_directory(Path(QVR_AVI::kWorkFile)); // the work file cannot be written
  QVR_AVI::OpenAVI(Path("kept.avi"), false, 10);
  for (int n = 0; n < 4; ++n)
    QVR_AVI::CapScreen(false);
  EXPECT_NE(MessageOf([] { QVR_AVI::CloseAVI(); }).find("cannot save the work file temp.avi"),
            std::string::npos);
  ExpectIdle();
  EXPECT_EQ(qvrtest::FfmpegWarnings(Path("kept.avi")), "");
  EXPECT_EQ(Frames(Path("kept.avi")), 4);
}

TEST_F(RecorderFaults, RecordingThatCannotBeReopenedIsNotReplacedByAStaleWorkFile) {
  UseMemory(32, 24, 24);
  std::ofstream(Path(QVR_AVI::kWorkFile)) << "an earlier recording's work file";
  QVR_AVI::OpenAVI(Path("moved.avi"), false, 10);
  QVR_AVI::CapScreen(false);
  // The open file follows the rename, so the frames are kept under the new name while the close
  // finds nothing under the old one.
  fs::rename(Path("moved.avi"), Path("elsewhere.avi"));
  EXPECT_NE(MessageOf([] { QVR_AVI::CloseAVI(); }).find("cannot reopen"), std::string::npos);
  ExpectIdle();
  // Had the close gone on to its copy, the stale text would now be here under the recording's
  // name.
  EXPECT_FALSE(fs::exists(Path("moved.avi")));
  EXPECT_EQ(Frames(Path("elsewhere.avi")), 1);
}

TEST_F(RecorderFaults, LinkPlantedAtTheWorkFileIsNotFollowed) {
  UseMemory(32, 24, 24);
  std::ofstream(Path("victim")) << "precious";
  fs::create_symlink(Path("victim"), Path(QVR_AVI::kWorkFile));
  QVR_AVI::OpenAVI(Path("safe.avi"), false, 10);
  QVR_AVI::CapScreen(false);
  QVR_AVI::CloseAVI();
  std::ifstream victim(Path("victim"));
  std::string content((std::istreambuf_iterator<char>(victim)), {});
  EXPECT_EQ(content, "precious");
  // symlink_status looks at the name itself; following the link would find the victim, a regular
  // file too, and pass wrongly.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path(QVR_AVI::kWorkFile))));
  EXPECT_EQ(Frames(Path("safe.avi")), 1);
}

// Another recording's close puts its own work file under "temp.avi" right after this close's
// save: the copy over the recording still reads what this close saved.
std::string imposter;
// The path comes through a global because percent is the only argument. Returning 0 lets the save
// go on.
BOOL ReplaceWorkFileWhenSaved(int percent) {
  if (percent == 100) {
    // Copying first and renaming after puts a different file under the name, while one already
    // open under it keeps its content. Writing into temp.avi directly would change that content.
    fs::copy_file(imposter, "imposter.tmp");
    fs::rename("imposter.tmp", QVR_AVI::kWorkFile);
  }
  return 0;
}

TEST_F(RecorderFaults, WorkFileReplacedBeforeTheCopyDoesNotReachTheRecording) {
  UseMemory(32, 24, 24);
  QVR_AVI::OpenAVI(Path("other.avi"), false, 10);
  // Five frames here against two in mine.avi, so a count tells whose content ended up where.
  for (int n = 0; n < 5; ++n)
    QVR_AVI::CapScreen(false);
  QVR_AVI::CloseAVI();
  imposter = Path("other.avi");

  QVR_AVI::OpenAVI(Path("mine.avi"), false, 10);
  QVR_AVI::CapScreen(false);
  QVR_AVI::CapScreen(false);
  QVR_AVI::CloseAVI(ReplaceWorkFileWhenSaved);
  EXPECT_EQ(Frames(Path("mine.avi")), 2);
  EXPECT_EQ(qvrtest::FfmpegWarnings(Path("mine.avi")), "");
  EXPECT_EQ(Frames(Path(QVR_AVI::kWorkFile)), 5) << "the other close's work file stays";
}

TEST_F(RecorderFaults, ExistingFileIsReplaced) {
  UseMemory(32, 24, 24);
  // Leftover text in the new file would show up as an FFmpeg warning or a wrong frame count.
  std::ofstream(Path("old.avi")) << "not a recording";
  QVR_AVI::OpenAVI(Path("old.avi"), false, 10);
  QVR_AVI::CapScreen(false);
  QVR_AVI::CloseAVI();
  EXPECT_EQ(qvrtest::FfmpegWarnings(Path("old.avi")), "");
  EXPECT_EQ(Frames(Path("old.avi")), 1);
}

} // namespace
