// The qvr-avi command: info, convert and repair, and its answers to bad command lines.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "ToolRun.h"
#include "avifile/Reader.h"
#include "avifile/Writer.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

namespace {

using avitest::Bytes;
using avitest::Picture;

// Takes the arguments by value so that the program's own path can go in front of them, where a
// process expects its name. What comes back holds the exit code and the two output streams
// separately, and the tests rely on that split.
qvrtest::ProcessResult Tool(std::vector<std::string> args) {
  args.insert(args.begin(), QVR_AVI_TOOL);
  return qvrtest::Run(args);
}

// A recording of `frames` frames; with `riffLimit` small it is OpenDML.
void WriteRecording(const std::string& path, int frames, std::uint64_t riffLimit = 1u << 30,
                    int bits = 8) {
  Picture picture = Picture::Make(24, 16, bits);
  avifile::WriterOptions options;
  // At 8 bits a 24 x 16 frame is 384 bytes of pixels, so a limit of 4096 holds at most ten frames.
  // The 25 or 30 frames the tests write with it must therefore spread over several RIFF chunks.
  options.riffLimit = riffLimit;
  options.superIndexEntries = 16;
  avifile::Writer writer(
      std::make_unique<avifile::OutputFile>(path, avifile::OutputFile::Mode::Replace), options);
  avifile::StreamHeader h;
  h.handler = avifile::Fcc("DIB ");
  h.rate = 15;
  h.format = picture.Format();
  writer.SetStream(h);
  // The `true` marks each frame as a key frame, which is why info must report as many key frames
  // as frames.
  for (int n = 0; n < frames; ++n)
    writer.WriteFrame(avitest::SceneFrame(picture, n), true);
  writer.Finish();
}

// The file cut inside its frame `n`.
void CutInsideFrame(const std::string& path, std::size_t n) {
  // The reader has to see the file while it is still whole, since the frame's position comes from
  // it. The cut leaves frames 0 to n - 1 complete and far too little of frame n, so exactly n
  // frames can be recovered. `n` must be below the frame count.
  avifile::Reader reader(path);
  Bytes bytes = avitest::ReadFileBytes(path);
  bytes.resize(reader.Frames()[n].pos + 20);
  avitest::WriteFileBytes(path, bytes);
}

// The recording relabelled as a codec that nobody here decodes.
void RelabelAsUnknownCodec(const std::string& path) {
  // Two places name the codec: the handler in the stream header and the compression field of the
  // format. Both are overwritten in place, four bytes for four, so the file keeps its length and
  // every offset in it stays right. Both tags must be present, as they are in what WriteRecording
  // makes.
  Bytes bytes = avitest::ReadFileBytes(path);
  auto find = [&](const char* tag) {
    return std::search(bytes.begin(), bytes.end(), tag, tag + 4) - bytes.begin();
  };
  // The array has a fifth byte, the terminating null, so the copies below stop at `unknown + 4`.
  const char unknown[] = "XVID";
  std::copy(unknown, unknown + 4, bytes.begin() + find("DIB "));
  // The tag and size take 4 + 4 bytes; biSize, biWidth and biHeight take 4 each, and biPlanes and
  // biBitCount 2 each, which puts biCompression 24 bytes after the start of the tag.
  constexpr int kCompressionInStrf = 8 + 16; // chunk header, then biSize .. biBitCount
  std::copy(unknown, unknown + 4, bytes.begin() + find("strf") + kCompressionInStrf);
  avitest::WriteFileBytes(path, bytes);
}

TEST(QvrAviTool, InfoDescribesCompleteAndCutFiles) {
  qvrtest::TempDir dir;
  WriteRecording(dir / "odml.avi", 30, 4096);
  auto r = Tool({"info", dir / "odml.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* expected :
       {"video, handler 'DIB '", "24 x 16, 8 bits, 256 colours", "15/1 = 15 frames/s",
        "frames:      30", "key frames:  30", "OpenDML", "cut short:   no"})
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " in\n" << r.out;

  WriteRecording(dir / "cut.avi", 10);
  CutInsideFrame(dir / "cut.avi", 7);
  // A cut file is still a readable one: info exits with 0 and reports the damage in its output.
  // Cut inside frame 7, the file has frames 0 to 6 left, hence the count of 7.
  r = Tool({"info", dir / "cut.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* expected : {"frames:      7", "frames found by scanning", "cut short:   yes"})
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " in\n" << r.out;
}

TEST(QvrAviTool, ConvertEncodesWithTheCodecAndShowsProgressOnlyOnATerminal) {
  qvrtest::TempDir dir;
  WriteRecording(dir / "in.avi", 12);
  auto r = Tool({"convert", "--codec", "mrle", "--keyframes", "5", "--quality", "9000",
                 dir / "in.avi", dir / "out.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "") << "a pipe gets no progress lines";

  // script(1) gives the tool a terminal and copies what it shows to its own output; Windows has
  // no script(1).
  if (qvrtest::HasProgram("script")) {
    // With -e, script returns the exit code of the command it ran, so the assertion below is about
    // the tool. The command is a single string split by a shell, so the paths in it must contain
    // no spaces. /dev/null takes the typescript.
    auto onTerminal = qvrtest::Run({"script", "-qec",
                                    std::string(QVR_AVI_TOOL) + " convert --codec mrle " +
                                        (dir / "in.avi") + " " + (dir / "tty.avi"),
                                    "/dev/null"});
    ASSERT_EQ(onTerminal.exitCode, 0) << onTerminal.err;
    // Both of the tool's streams go to the terminal, so progress turns up in script's `out`
    // although the tool's `err` was checked above. The percentage is padded to three columns,
    // hence the extra spaces before 0%.
    EXPECT_NE(onTerminal.out.find("converting: 100%"), std::string::npos) << onTerminal.out;
    EXPECT_EQ(onTerminal.out.find("converting:   0%"), std::string::npos) << onTerminal.out;
  }

  avifile::Reader out(dir / "out.avi");
  EXPECT_EQ(out.Video().handler, avifile::Fcc("mrle"));
  EXPECT_EQ(out.Frames().size(), 12u);
  EXPECT_EQ(out.Video().quality, 9000u);
  // A key frame at least every 5 frames puts them at 0, 5 and 10 of the 12.
  EXPECT_TRUE(out.Frames()[0].key && out.Frames()[5].key && out.Frames()[10].key);
  if (qvrtest::HaveFfmpeg()) {
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "out.avi"), "");
  }
}

TEST(QvrAviTool, RepairRebuildsIndexAndSizes) {
  qvrtest::TempDir dir;
  for (std::uint64_t riffLimit : {std::uint64_t{1} << 30, std::uint64_t{4096}}) {
    SCOPED_TRACE("RIFF limit " + std::to_string(riffLimit));
    WriteRecording(dir / "rec.avi", 25, riffLimit);
    // Opened before the cut, so it knows all 25 frames. Only frames 0 to 19 are read through it
    // later, and those lie before the cut.
    avifile::Reader whole(dir / "rec.avi");
    CutInsideFrame(dir / "rec.avi", 20);

    // The repair into a second file comes first because the one in place replaces the damaged
    // input that both start from.
    auto r = Tool({"repair", dir / "rec.avi", dir / "fixed.avi"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("recovered 20 frames"), std::string::npos) << r.out;
    avifile::Reader fixed(dir / "fixed.avi");
    EXPECT_FALSE(fixed.CutShort()) << fixed.CutReason();
    EXPECT_FALSE(fixed.Walked());
    // An ASSERT, because the loop below indexes 20 frames.
    ASSERT_EQ(fixed.Frames().size(), 20u);
    for (std::size_t n = 0; n < 20; ++n)
      EXPECT_EQ(fixed.ReadFrame(n), whole.ReadFrame(n)) << "frame " << n;
    if (qvrtest::HaveFfmpeg()) {
      EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "fixed.avi"), "");
      EXPECT_EQ(qvrtest::FfprobePackets(dir / "fixed.avi"), 20);
    }

    // In place, and then there is nothing left to repair.
    r = Tool({"repair", dir / "rec.avi"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Repairing in place must give the same bytes as repairing into a new file.
    EXPECT_EQ(avitest::ReadFileBytes(dir / "rec.avi"), avitest::ReadFileBytes(dir / "fixed.avi"));
    r = Tool({"repair", dir / "rec.avi"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("nothing to repair"), std::string::npos) << r.out;
  }
}

// One refused call. Exit code 2 means the command line itself is wrong; 1 means it was understood
// but the work failed on a file or a codec. The code also decides which form of error output is
// checked.
struct BadCall {
  std::vector<std::string> args;
  int exitCode;
  std::string message;
};

TEST(QvrAviTool, RefusesBadCommandLinesClearly) {
  qvrtest::TempDir dir;
  WriteRecording(dir / "in.avi", 2);
  WriteRecording(dir / "in24.avi", 2, 1u << 30, 24);
  avitest::WriteFileBytes(dir / "text.txt", Bytes(64, 'x'));
  WriteRecording(dir / "xvid.avi", 2);
  RelabelAsUnknownCodec(dir / "xvid.avi");
  // An option takes whatever argument follows it as its value. `--keyframes` without a number
  // therefore swallows the input path and is refused as not a number, while `--codec` at the very
  // end has nothing to take and is told that it needs a value.
  const BadCall calls[] = {
      {{}, 2, "no command"},
      {{"play", "x.avi"}, 2, "unknown command 'play'"},
      {{"info"}, 2, "info takes one file"},
      {{"convert", dir / "in.avi", dir / "out.avi"}, 2, "convert needs --codec"},
      {{"convert", "--codec", "xvid", dir / "in.avi", dir / "o.avi"}, 2, "no codec 'xvid'"},
      {{"convert", "--codec", "toolong", dir / "in.avi", dir / "o.avi"}, 2, "one to four"},
      {{"convert", "--codec", "msvc", "--quality", "20000", dir / "in.avi", dir / "o.avi"},
       2,
       "--quality takes a whole number from 0 to 10000"},
      {{"convert", "--codec", "msvc", "--keyframes", dir / "in.avi", dir / "o.avi"},
       2,
       "--keyframes takes a whole number"},
      {{"convert", "--codec", "msvc", "--speed", "2", dir / "in.avi", dir / "o.avi"},
       2,
       "unknown option --speed"},
      {{"convert", dir / "in.avi", dir / "o.avi", "--codec"}, 2, "--codec needs a value"},
      {{"info", dir / "missing.avi"}, 1, "missing.avi': No such file or directory"},
      {{"info", dir / "text.txt"}, 1, "no RIFF 'AVI ' header"},
      {{"convert", "--codec", "msvc", dir / "in.avi", dir / "no/dir/o.avi"},
       1,
       "No such file or directory"},
      {{"convert", "--codec", "mrle", dir / "in24.avi", dir / "o.avi"}, 1, "cannot take 24-bit"},
      {{"convert", "--codec", "msvc", dir / "xvid.avi", dir / "o.avi"},
       1,
       "no codec decodes the stream ('XVID'"},
      {{"repair", dir / "text.txt"}, 1, "no RIFF 'AVI ' header"},
  };
  for (const BadCall& call : calls) {
    auto r = Tool(call.args);
    std::string command;
    // Joined only to name the call in a failure message.
    for (const std::string& a : call.args)
      command += a + " ";
    EXPECT_TRUE(qvrtest::ExitedSaying(r, call.exitCode, call.message)) << command;
    if (call.exitCode == 2) {
      // One line of what is wrong, and where to look (lines end in "\r\n" on Windows).
      std::string err = r.err;
      std::erase(err, '\r');
      // It begins with the newline that ends the reason, so requiring the first newline of `err`
      // to be this one proves that the reason is a single line. The text is 23 characters long:
      // after a reason of 19 characters, `err` has 42 and its first newline is at 42 - 23 = 19.
      const std::string tryHelp = "\nTry 'qvr-avi --help'.\n";
      EXPECT_TRUE(err.rfind("qvr-avi: ", 0) == 0 && err.ends_with(tryHelp) &&
                  err.find('\n') == err.size() - tryHelp.size())
          << command << "\n"
          << r.err;
    } else {
      // `rfind` with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.err.rfind("qvr-avi: ", 0), 0u) << "only the reason is printed\n" << r.err;
      EXPECT_EQ(r.err.find("converting"), std::string::npos) << r.err;
    }
  }
  // Help that was asked for is a success: it exits with 0 and goes to the standard output, not to
  // the error stream.
  auto help = Tool({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("repair FILE [OUT]"), std::string::npos);
  // The line as the table lays it out (ended by "\r\n" on Windows).
  EXPECT_NE(help.out.find("\n      --quality Q       0..10000; the codec's default when left out"),
            std::string::npos)
      << help.out;
}

} // namespace
