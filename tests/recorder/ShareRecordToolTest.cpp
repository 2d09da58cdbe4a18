// qvr-record into the formats people share, by the output's name: the recording goes into our AVI
// beside the output, coded in H.264 from the first frame, and the finish exports it (MP4, MKV,
// GIF), leaving only the file that was asked for. A recording killed at any moment, or a finish
// that fails, leaves that AVI, which qvr-avi repair mends and qvr-avi export finishes.
#include "Ffmpeg.h"
#include "Process.h"
#include "ToolRun.h"
#include "Xvfb.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ShareRecordTool : public testing::Test {
protected:
  ShareRecordTool() : server_(320, 240, 24, qvrtest::kWithoutDamage) {}
  qvrtest::ProcessResult Record(std::vector<std::string> args) {
    args.insert(args.begin(), QVR_RECORD);
    return qvrtest::Run(args, {server_.Env()}, dir_.Path());
  }
  qvrtest::ProcessResult Shell(const std::string& script) {
    return qvrtest::Run({"bash", "-c", script},
                        {server_.Env(), std::string("RECORD=") + QVR_RECORD}, dir_.Path());
  }
  std::string Probe(const std::string& name, const std::string& entries) {
    return qvrtest::Run({"ffprobe", "-v", "error", "-show_entries", entries, "-of",
                         "default=noprint_wrappers=1:nokey=1", dir_ / name})
        .out;
  }

  qvrtest::Xvfb server_;
  qvrtest::TempDir dir_;
};

TEST_F(ShareRecordTool, WritesTheFormatItsNameAsksForAndLeavesNothingBeside) {
  struct Case {
    std::string name, format, codec;
  };
  for (const Case& c :
       {Case{"clip.mp4", "mov,mp4,m4a,3gp,3g2,mj2\n", "h264"},
        Case{"clip.MKV", "matroska,webm\n", "h264"}, Case{"clip.gif", "gif\n", "gif"}}) {
    SCOPED_TRACE(c.name);
    auto r = Record({"--frames", "20", "--interval", "40", c.name});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("qvr-record: wrote " + c.name + ": 0.8 s, 20 frames, "), std::string::npos)
        << r.err;
    EXPECT_EQ(Probe(c.name, "format=format_name"), c.format);
    EXPECT_EQ(qvrtest::Ffprobe(dir_ / c.name).codec, c.codec);
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / c.name), "");
    EXPECT_NEAR(std::stod(Probe(c.name, "format=duration")), 0.8, 0.04);
    EXPECT_FALSE(fs::exists(dir_ / (c.name + ".avi")));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 3);

  // A name of no format we write is refused before anything is recorded.
  EXPECT_TRUE(qvrtest::ExitedSaying(
      Record({"--frames", "3", "clip.webm"}), 2,
      "qvr-record: cannot tell the format of 'clip.webm': name it .avi, .mp4, .mkv or .gif"));
  EXPECT_FALSE(fs::exists(dir_ / "clip.webm"));
  EXPECT_FALSE(fs::exists(dir_ / "clip.webm.avi"));
}

TEST_F(ShareRecordTool, AKilledRecordingOrAFailedFinishLeavesItsAviForRepairAndExport) {
  auto r = Shell("$RECORD --interval 20 killed.mp4 & pid=$!; sleep 2; kill -9 $pid; wait $pid; "
                 "exit 0");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "killed.mp4"));
  ASSERT_TRUE(fs::exists(dir_ / "killed.mp4.avi"));

  // A new recording into the same name does not overwrite the one that was not finished.
  EXPECT_TRUE(qvrtest::ExitedSaying(
      Record({"--frames", "3", "killed.mp4"}), 2,
      "qvr-record: killed.mp4.avi exists (a recording that was not finished? qvr-avi export "
      "killed.mp4.avi killed.mp4 finishes it); -y overwrites it"));

  auto repair = qvrtest::Run({QVR_AVI_TOOL, "repair", dir_ / "killed.mp4.avi"});
  ASSERT_EQ(repair.exitCode, 0) << repair.err;
  auto exported =
      qvrtest::Run({QVR_AVI_TOOL, "export", dir_ / "killed.mp4.avi", dir_ / "killed.mp4"});
  ASSERT_EQ(exported.exitCode, 0) << exported.err;
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "killed.mp4"), "");
  EXPECT_GT(std::stod(Probe("killed.mp4", "format=duration")), 1.0);

  // The finish cannot put its file under the name (a folder is there): the recording is kept,
  // whole, and the message says where and how to finish it.
  fs::create_directory(dir_ / "taken.mp4");
  r = Record({"-y", "--frames", "10", "--interval", "40", "taken.mp4"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("; the recording is kept in taken.mp4.avi (qvr-avi export taken.mp4.avi "
                       "taken.mp4 finishes it)\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.mp4"));
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "taken.mp4.avi"), "");
  EXPECT_GT(qvrtest::FfprobePackets(dir_ / "taken.mp4.avi"), 0);
}

} // namespace
