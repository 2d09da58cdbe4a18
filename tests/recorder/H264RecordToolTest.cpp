// qvr-record --codec H264 as a user runs it, on a screen of an odd size: the finished file keeps
// H.264 (one row cropped: 4:2:0 needs even sizes), FFmpeg decodes every frame without a warning,
// the picture of a still screen is close to a grab of it, the preset that adapts to the coder's
// time changes only at key frames into one stream that FFmpeg decodes, --preset pins it, and a
// recording killed mid-way is mended by qvr-avi repair and decodes from its first key frame.
#include "Ffmpeg.h"
#include "Process.h"
#include "Xvfb.h"
#include "avifile/Reader.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

namespace {

constexpr int kWidth = 1366, kHeight = 769;

class H264RecordTool : public testing::Test {
protected:
  H264RecordTool() : server_(kWidth, kHeight, 24, qvrtest::kWithoutDamage) {}
  qvrtest::ProcessResult Run(const std::vector<std::string>& args) {
    return qvrtest::Run(args, {server_.Env(), std::string("RECORD=") + QVR_RECORD}, dir_.Path());
  }
  qvrtest::Xvfb server_;
  qvrtest::TempDir dir_;
};

TEST_F(H264RecordTool, KeepsH264AndDecodesInFfmpeg) {
  // One preset throughout: a change of preset would add key frames of its own.
  auto r = Run({QVR_RECORD, "--codec", "H264", "--preset", "veryfast", "--frames", "30",
                "--interval", "20", "--keyframes", "10", "--no-cursor", "--stats", "still.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A loaded machine (a sanitizer build beside other tests, the coder's slow start) may run
  // late: the slots it missed are repeats, empty chunks that FFmpeg lists as no packet (but for
  // those that the key-frame rule or the last frame make pictures), and they move the key frames.
  const auto said = r.err.find(" frames repeated because the recorder was late");
  ASSERT_NE(said, std::string::npos) << r.err;
  const auto number = r.err.find_last_of(' ', said - 1) + 1;
  const std::size_t late = std::stoul(r.err.substr(number, said - number));
  // And where the codec fell behind, its queue full.
  const auto queue = r.err.find("codec queue: ");
  ASSERT_NE(queue, std::string::npos) << r.err;
  const std::size_t behind = std::stoul(r.err.substr(queue + 13));
  EXPECT_NE(r.err.find("qvr-record: wrote still.avi: 0.6 s, 30 frames, "), std::string::npos)
      << r.err;
  const auto probed = qvrtest::Ffprobe(dir_ / "still.avi");
  EXPECT_EQ(probed.codec, "h264");
  EXPECT_EQ(probed.width, kWidth);
  EXPECT_EQ(probed.height, kHeight - 1);
  ASSERT_LE(probed.keyFrames.size(), 30u) << r.err;
  ASSERT_GE(probed.keyFrames.size() + late + behind, 30u) << r.err;
  ASSERT_TRUE(probed.keyFrames.front());
  if (late == 0 && behind == 0) {
    for (std::size_t n = 0; n < 30; ++n)
      EXPECT_EQ(probed.keyFrames[n], n % 10 == 0) << "frame " << n;
  }
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "still.avi"), "");
  auto bFrames = qvrtest::Run({"ffprobe", "-v", "error", "-show_entries", "stream=has_b_frames",
                               "-of", "csv=p=0", dir_ / "still.avi"});
  EXPECT_EQ(bFrames.out, "0\n");

  // The still screen against xwd's picture of it, its last row left out.
  auto grab =
      qvrtest::Run({"xwd", "-root", "-silent", "-out", dir_ / "screen.xwd"}, {server_.Env()});
  ASSERT_EQ(grab.exitCode, 0) << grab.err;
  auto screen =
      qvrtest::Run({"ffmpeg", "-v", "error", "-i", dir_ / "screen.xwd", "-vf",
                    "crop=" + std::to_string(kWidth) + ":" + std::to_string(kHeight - 1) + ":0:0",
                    "-f", "rawvideo", "-pix_fmt", "bgr24", "-"});
  ASSERT_EQ(screen.exitCode, 0) << screen.err;
  const auto frames = qvrtest::FfmpegFramesBgr24(dir_ / "still.avi", kWidth, kHeight - 1);
  ASSERT_EQ(frames.size(), 30u);
  const std::vector<std::uint8_t> want(screen.out.begin(), screen.out.end());
  EXPECT_GT(qvrtest::Psnr(frames.back(), want), 40.0);

  // Through the capture component's timer: its FinishedCodec keeps H.264 too.
  r = Run(
      {QVR_RECORD, "--timer", "--codec", "H264", "--frames", "5", "--interval", "20", "timer.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qvrtest::Ffprobe(dir_ / "timer.avi").codec, "h264");
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "timer.avi"), "");
}

// The stretches of frames that --stats says each preset coded, in order.
std::vector<std::pair<std::string, std::size_t>> PresetsUsed(const std::string& err) {
  std::vector<std::pair<std::string, std::size_t>> used;
  const auto line = err.find("x264 presets:");
  if (line == std::string::npos)
    return used;
  // "x264 presets: superfast (17 frames) veryfast (16 frames) ..."
  std::istringstream words(err.substr(line, err.find('\n', line) - line));
  std::string word, name;
  while (words >> word) {
    if (word.starts_with("(") && !name.empty())
      used.emplace_back(name, std::stoul(word.substr(1)));
    name = word;
  }
  return used;
}

// x264's subpixel search, which tells its presets apart.
const std::map<std::string, std::string> kSubme = {
    {"ultrafast", "0"}, {"superfast", "1"}, {"veryfast", "2"}, {"faster", "4"},
    {"fast", "6"},      {"medium", "7"},    {"slow", "8"},     {"slower", "9"}};

// Every frame of a small still picture is grabbed and coded in next to no time, so the preset
// climbs:
// each change is a new encoder whose first frame is a key frame, and FFmpeg decodes the whole.
TEST_F(H264RecordTool, AdaptivePresetChangesAtKeyFramesIntoOneStream) {
  auto r = Run({QVR_RECORD, "--codec", "H264", "--rect", "0,0,320,240", "--frames", "60",
                "--interval", "20", "--keyframes", "1000", "--no-cursor", "--stats", "adapt.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto used = PresetsUsed(r.err);
  ASSERT_GE(used.size(), 2u) << r.err;
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir_ / "adapt.avi"), "");
  // Each encoder's settings come with its first frame; the first encoder's first frame is the
  // picture the recorder primes it with, which the file does not hold.
  const auto settings = qvrtest::X264Settings(dir_ / "adapt.avi");
  ASSERT_EQ(settings.size(), used.size() - 1) << r.err;
  for (std::size_t k = 0; k < settings.size(); ++k)
    EXPECT_EQ(qvrtest::X264Setting(settings[k], "subme"), kSubme.at(used[k + 1].first)) << k;
  // Key frames where the presets change, and nowhere else; the first stretch counts the primed
  // picture, after which the first frame the file holds is a key frame.
  const auto probed = qvrtest::Ffprobe(dir_ / "adapt.avi");
  std::vector<bool> want;
  for (const auto& [name, frames] : used)
    for (std::size_t n = 0; n < frames; ++n)
      want.push_back(n == 0);
  want.erase(want.begin());
  want.front() = true;
  EXPECT_EQ(probed.keyFrames, want) << r.err;

  // Pinned: one encoder at the preset named. Only H.264 takes a preset.
  r = Run({QVR_RECORD, "--codec", "H264", "--preset", "fast", "--frames", "10", "--interval", "20",
           "--stats", "pinned.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(PresetsUsed(r.err).size(), 1u) << r.err;
  EXPECT_EQ(PresetsUsed(r.err)[0].first, "fast");
  r = Run({QVR_RECORD, "--codec", "msvc", "--preset", "fast", "--frames", "10", "msvc.avi"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("--preset is for H.264"), std::string::npos) << r.err;
  r = Run({QVR_RECORD, "--codec", "H264", "--preset", "quick", "--frames", "10", "quick.avi"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "msvc.avi"));
}

// A source that H.264 cannot take is a mistake of the command line, told before any file is made.
TEST_F(H264RecordTool, RefusesASourceTooNarrowBeforeMakingAFile) {
  auto r = Run({QVR_RECORD, "--codec", "H264", "--rect", "0,0,1,50", "--frames", "3", "thin.avi"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "qvr-record: the codec H264 cannot take frames of 1x50 pixels at 24 bits per "
                   "pixel\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "thin.avi"));
}

// A write that fails on the codec's thread stops the recording with the system's reason, told by
// the next frame or by the finish.
TEST_F(H264RecordTool, FrameThatCannotBeWrittenSaysWhy) {
  auto r = Run({"bash", "-c",
                "trap '' XFSZ; ulimit -f 80; $RECORD --codec H264 --keyframes 1 --interval 20 "
                "--frames 50 full.avi"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("Could not add frame: write 'full.avi': File too large"), std::string::npos)
      << r.err;
  // Told once, whether the next frame or the finish heard it first; a finish after a frame that
  // told it may still fail on its own (the limit stays), with its own reason.
  const std::string reason = "write 'full.avi': File too large";
  EXPECT_EQ(r.err.find(reason, r.err.find(reason) + 1), std::string::npos)
      << "told once: " << r.err;
  // The count it gives is what the file holds, the frames lost in the queue left out.
  const std::size_t held =
      avifile::Reader((std::filesystem::path(dir_.Path()) / "full.avi").string()).Frames().size();
  const std::size_t after = r.err.find(" frames; full.avi holds ");
  ASSERT_NE(after, std::string::npos) << r.err;
  const std::string said = r.err.substr(after + 24, r.err.find(')', after) - after - 24);
  EXPECT_TRUE(said == "them" || said == std::to_string(held) + " of them") << r.err;
}

// Killed with frames queued for the coder thread (always, with a preset too slow for the rate):
// repair keeps every chunk written, the schedule's repeats included.
TEST_F(H264RecordTool, KilledRecordingRepairsAndDecodes) {
  struct Case {
    const char* name;
    std::string preset;
    std::size_t pictures; // at least, in 2 s
  };
  for (const Case& c : {Case{"adaptive", "", 20}, Case{"behind", "--preset veryslow", 1}}) {
    SCOPED_TRACE(c.name);
    const std::string killed = std::string("killed-") + c.name + ".avi";
    const std::string fixed = dir_ / (std::string("fixed-") + c.name + ".avi");
    auto r = Run({"bash", "-c",
                  "$RECORD --codec H264 " + c.preset + " --interval 20 --keyframes 25 " + killed +
                      " & pid=$!; sleep 2; kill -9 $pid; wait $pid; exit 0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto repair = qvrtest::Run({QVR_AVI_TOOL, "repair", dir_ / killed, fixed});
    ASSERT_EQ(repair.exitCode, 0) << repair.err;
    EXPECT_EQ(qvrtest::FfmpegWarnings(fixed), "");
    const auto probed = qvrtest::Ffprobe(fixed);
    EXPECT_EQ(probed.codec, "h264");
    EXPECT_GE(probed.keyFrames.size(), c.pictures);
    ASSERT_FALSE(probed.keyFrames.empty());
    EXPECT_TRUE(probed.keyFrames.front());
    // 100 slots of 20 ms: pictures, and repeats where the coder or the recorder fell behind.
    auto frames = qvrtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=nb_frames", "-of", "csv=p=0", fixed});
    EXPECT_GE(std::stoi(frames.out), 40) << frames.out;
  }
}

} // namespace
