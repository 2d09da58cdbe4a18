// The AVIFile functions as the recorder calls them (through QVR_AVI2), their readers, their
// error codes, the options dialog hook and AVISave.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "QVR_AVI2.h"
#include "avifile/Reader.h"
#include "avifile/Save.h"
#include "avifile/codecs/Codec.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

namespace {

using avifile::Fcc;
using avitest::Bytes;
using avitest::Picture;
namespace codecs = avifile::codecs;

// Works on the code as four bytes, lowest first, and adds 32 to those from 'A' to 'Z', so "DIB "
// becomes "dib " while the space and small letters pass through. The tests use it where either
// spelling of a handler is right.
FOURCC Lower(FOURCC code) {
  FOURCC out = 0;
  for (int k = 0; k < 4; ++k) {
    unsigned c = (code >> (8 * k)) & 0xff;
    out |= static_cast<FOURCC>(c >= 'A' && c <= 'Z' ? c + 32 : c) << (8 * k);
  }
  return out;
}

// A recording made the way the recorder makes one: a stream, a compressing stream over it, the
// uncompressed format set on the compressing stream, then the frames with the key flag on the
// first only.
struct Recording {
  // The cases fill this struct by position, so the order of the fields is part of their meaning:
  // {Fcc("MRLE"), picture, 12, 3} sets 12 frames and a key frame interval of 3. A new field
  // belongs at the end, with a default.
  FOURCC handler;
  Picture picture;
  int frames = 12;
  DWORD keyEvery = 5;
  DWORD quality = QVR_AVI2::ICQUALITY_HIGH;
  // Frames before which the stream is primed with a picture unlike the frame, and frames that
  // are written with the key flag (besides the first).
  std::vector<int> primedAt = {};
  // Indices count from 0 like those of primedAt. Frame 0 needs no entry, because Record flags it
  // in any case.
  std::vector<int> keyAt = {};
};

// Returns the uncompressed frames it wrote, in order, for the tests to compare with what they
// decode. The checks are EXPECT and not ASSERT because gtest's ASSERT macros work only in
// functions returning void; a failed call is reported and the recording goes on.
std::vector<Bytes> Record(const std::string& path, const Recording& r) {
  using namespace QVR_AVI2;
  PAVIFILE pfile = nullptr;
  PAVISTREAM ps = nullptr, psCompressed = nullptr;
  // One buffer describes the frames twice, in the options and in AVIStreamSetFormat, so it has to
  // live through both calls: aco.lpFormat only points into it.
  Bytes info = r.picture.Format();
  AVIFileInit();
  EXPECT_EQ(AVIFileOpen(&pfile, path.c_str(), OF_CREATE | OF_WRITE, nullptr), 0);
  AVISTREAMINFO asi{};
  asi.fccType = streamtypeVIDEO;
  asi.fccHandler = r.handler;
  asi.dwScale = 1;
  // Rate over scale gives the frames per second: 10 / 1 = 10. RecorderCalls checks that both
  // numbers come back unchanged.
  asi.dwRate = 10;
  asi.dwSuggestedBufferSize = static_cast<DWORD>(r.picture.FrameBytes());
  asi.rcFrame = {0, 0, r.picture.width, r.picture.height};
  EXPECT_EQ(AVIFileCreateStream(pfile, &ps, &asi), 0);
  AVICOMPRESSOPTIONS aco{};
  aco.fccType = streamtypeVIDEO;
  aco.fccHandler = r.handler;
  aco.dwKeyFrameEvery = r.keyEvery;
  aco.dwQuality = r.quality;
  aco.dwBytesPerSecond = 153600;
  aco.dwFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_INTERLEAVE;
  aco.lpFormat = info.data();
  aco.cbFormat = static_cast<DWORD>(info.size());
  aco.dwInterleaveEvery = 1;
  // The format already travels in aco here and is set again on the next line, so the compressing
  // stream has to accept the same format twice.
  EXPECT_EQ(AVIMakeCompressedStream(&psCompressed, ps, &aco, nullptr), 0) << AVIFileLastError();
  EXPECT_EQ(AVIStreamSetFormat(psCompressed, 0, info.data(), static_cast<LONG>(info.size())), 0)
      << AVIFileLastError();
  std::vector<Bytes> frames;
  auto In = [](const std::vector<int>& list, int i) {
    return std::find(list.begin(), list.end(), i) != list.end();
  };
  for (int i = 0; i < r.frames; ++i) {
    if (In(r.primedAt, i)) {
      // Scene i + 50 lies beyond any frame recorded here, so the priming picture differs from the
      // frame that follows. If the codec coded frame i as a change from it without storing it, the
      // decoded result would show it.
      Bytes other = avitest::SceneFrame(r.picture, i + 50);
      EXPECT_EQ(AVIStreamPrime(psCompressed, other.data(), static_cast<LONG>(other.size())), 0)
          << AVIFileLastError();
    }
    frames.push_back(avitest::SceneFrame(r.picture, i));
    LONG nul = 0;
    // The key flag is only a request for a key frame at this position. The codec stream may add
    // others to keep to dwKeyFrameEvery, which is why the tests read the flags back from the file.
    EXPECT_EQ(AVIStreamWrite(psCompressed, i, 1, frames.back().data(),
                             static_cast<LONG>(frames.back().size()),
                             i == 0 || In(r.keyAt, i) ? AVIIF_KEYFRAME : 0, &nul, &nul),
              0)
        << AVIFileLastError();
  }
  // The plain stream is let go before the compressing one built on it, so psCompressed has to keep
  // what it needs of ps until its own release. The tests open the path only after both streams and
  // the file are released.
  AVIStreamRelease(ps);
  AVIStreamRelease(psCompressed);
  AVIFileRelease(pfile);
  AVIFileExit();
  return frames;
}

// What a file holds as stored: chunks are the coded bytes, not pictures, and keys has one entry
// for each chunk at the same index.
struct ReadBack {
  AVISTREAMINFO info{};
  Bytes format;
  std::vector<Bytes> chunks;
  std::vector<bool> keys;
};

// Reads the file through the public calls alone, so a test of the writer also tests the reader.
// Problems are reported with EXPECT, and the caller gets whatever was read up to then.
ReadBack ReadAll(const std::string& path) {
  ReadBack back;
  PAVIFILE file = nullptr;
  PAVISTREAM stream = nullptr;
  EXPECT_EQ(AVIFileOpen(&file, path.c_str(), OF_READ, nullptr), 0) << AVIFileLastError();
  EXPECT_EQ(AVIFileGetStream(file, &stream, streamtypeVIDEO, 0), 0) << AVIFileLastError();
  // Without a stream the calls below would have nothing to work on. The empty result then fails
  // the callers' checks on the number of chunks.
  if (!stream) {
    AVIFileRelease(file);
    return back;
  }
  EXPECT_EQ(AVIStreamInfo(stream, &back.info, sizeof back.info), 0);
  LONG size = 0;
  // A null buffer asks only for the size. The second call then fills a buffer of exactly that many
  // bytes; the loop below reads each chunk in the same two steps.
  EXPECT_EQ(AVIStreamReadFormat(stream, 0, nullptr, &size), 0);
  back.format.resize(static_cast<std::size_t>(size));
  EXPECT_EQ(AVIStreamReadFormat(stream, 0, back.format.data(), &size), 0);
  for (LONG n = AVIStreamStart(stream); n < AVIStreamLength(stream); ++n) {
    LONG bytes = 0, samples = 0;
    EXPECT_EQ(AVIStreamRead(stream, n, 1, nullptr, 0, &bytes, &samples), 0);
    Bytes chunk(static_cast<std::size_t>(bytes));
    // For an empty frame bytes is 0 and chunk.data() may be null, yet the call must still succeed
    // and count one sample. The test of filled gaps depends on this.
    EXPECT_EQ(AVIStreamRead(stream, n, 1, chunk.data(), bytes, &bytes, &samples), 0);
    EXPECT_EQ(samples, 1);
    back.chunks.push_back(std::move(chunk));
    back.keys.push_back(AVIStreamIsKeyFrame(stream, n) != 0);
  }
  AVIStreamRelease(stream);
  AVIFileRelease(file);
  return back;
}

// Decodes the chunks with our codecs.
std::vector<Bytes> Decode(const ReadBack& back) {
  // The stored format, not the recording's, chooses and sets up the decoder, so a wrong format in
  // the file shows up as wrong pictures or as no decoder at all.
  codecs::VideoFormat coded = codecs::VideoFormat::FromBytes(back.format);
  const codecs::Codec* codec = codecs::FindDecoder(back.info.fccHandler, coded);
  if (!codec)
    throw std::runtime_error("no decoder");
  // One decoder serves the whole file, fed from the first chunk on. Frames that are not key frames
  // build on the picture before them, so chunks can't be skipped or decoded out of order.
  auto decoder = codec->MakeDecoder(coded);
  std::vector<Bytes> pictures;
  for (const Bytes& chunk : back.chunks) {
    auto picture = decoder->Decode(chunk);
    // Each picture is copied before the next Decode call, so the list doesn't depend on what the
    // decoder does with its buffer afterwards.
    pictures.emplace_back(picture.begin(), picture.end());
  }
  return pictures;
}

// gtest allows only letters, digits and underscores in the names of cases, hence the space of "dib
// " is dropped: 24-bit frames give "dib24bit". The names must also differ within a suite, so two
// cases with the same handler and depth would clash.
std::string Name(const Recording& r) {
  std::string name = avifile::FccText(r.handler);
  name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
  return name + std::to_string(r.picture.bits) + "bit";
}

class RecorderCalls : public testing::TestWithParam<Recording> {};

// Writing through a compressing stream and reading back: the codec named (in any case) codes the
// frames, key frames come at least every dwKeyFrameEvery frames, the lossless codecs give back
// the very frames, and FFmpeg decodes the file without a word. The second pass (AVISave with the
// same codec and settings) keeps every frame.
TEST_P(RecorderCalls, WriteThroughTheCodecAndReadBack) {
  // Declared first and so destroyed last, after everything in the test that uses files in the
  // directory.
  qvrtest::TempDir dir;
  const Recording& r = GetParam();
  const std::string path = dir / "rec.avi";
  std::vector<Bytes> frames = Record(path, r);

  ReadBack back = ReadAll(path);
  EXPECT_EQ(back.info.fccType, QVR_AVI2::streamtypeVIDEO);
  // Compares the codecs found, not the four letters, so the file may spell the handler differently
  // from the request as long as both lead to the same codec.
  EXPECT_EQ(codecs::FindCodec(back.info.fccHandler), codecs::FindCodec(r.handler));
  EXPECT_EQ(back.info.dwRate, 10u);
  EXPECT_EQ(back.info.dwScale, 1u);
  EXPECT_EQ(back.info.dwLength, static_cast<DWORD>(r.frames));
  EXPECT_EQ(back.info.rcFrame, (TRect{0, 0, r.picture.width, r.picture.height}));
  // Stops the test here when the count is off, since the code below indexes chunks, keys and
  // pictures up to the number of frames.
  ASSERT_EQ(back.chunks.size(), frames.size());
  ASSERT_TRUE(back.keys[0]);
  // Counts the frames since the last key frame. With an interval of 5 it may run 0, 1, 2, 3, 4 and
  // must then fall back to 0, so of 12 frames at least 0, 5 and 10 are key frames. Extra key
  // frames are allowed.
  int sinceKey = 0;
  for (bool key : back.keys) {
    sinceKey = key ? 0 : sinceKey + 1;
    EXPECT_LT(sinceKey, static_cast<int>(r.keyEvery));
  }

  std::vector<Bytes> pictures = Decode(back);
  // Video 1 is the lossy codec among these cases, so its pictures are decoded but not compared
  // with the originals. Asking FindCodec, instead of comparing letters, lets one test cover its
  // other names too.
  const bool lossless = codecs::FindCodec(r.handler) != codecs::FindCodec(Fcc("msvc"));
  codecs::VideoFormat decodedFormat = codecs::VideoFormat::FromBytes(back.format);
  if (r.picture.bits <= 8) {
    EXPECT_EQ(decodedFormat.palette, r.picture.palette); // the palette survives
  }
  if (lossless) {
    for (std::size_t n = 0; n < frames.size(); ++n)
      EXPECT_EQ(pictures[n], frames[n]) << "frame " << n;
  }

  if (qvrtest::HaveFfmpeg()) {
    EXPECT_EQ(qvrtest::FfmpegWarnings(path), "");
    EXPECT_EQ(qvrtest::FfprobePackets(path), r.frames);
    if (lossless) {
      // FFmpeg hands back 24-bit pictures whatever the depth of the file, so our frames go through
      // ToBgr24, with their palette where they have one, before the comparison.
      auto seen = qvrtest::FfmpegFramesBgr24(path, r.picture.width, r.picture.height);
      ASSERT_EQ(seen.size(), frames.size());
      for (std::size_t n = 0; n < frames.size(); ++n)
        EXPECT_EQ(seen[n], avitest::ToBgr24(r.picture, frames[n])) << "FFmpeg's frame " << n;
    }
  }

  // The second pass with the settings of the first.
  PAVIFILE file = nullptr;
  PAVISTREAM ps = nullptr;
  ASSERT_EQ(AVIFileOpen(&file, path.c_str(), QVR_AVI2::OF_READ, nullptr), 0);
  ASSERT_EQ(AVIFileGetStream(file, &ps, QVR_AVI2::streamtypeVIDEO, 0), 0);
  AVICOMPRESSOPTIONS aco{};
  aco.fccType = QVR_AVI2::streamtypeVIDEO;
  aco.fccHandler = r.handler;
  aco.dwKeyFrameEvery = r.keyEvery;
  aco.dwQuality = r.quality;
  aco.dwFlags = QVR_AVI2::AVICOMPRESSF_VALID | QVR_AVI2::AVICOMPRESSF_KEYFRAMES;
  aco.dwInterleaveEvery = 1;
  const std::string temp = dir / "temp.avi";
  // The options carry no format this time: the source stream already has one, and the result is
  // expected to keep it.
  EXPECT_EQ(QVR_AVI2::AVISave(temp.c_str(), nullptr, nullptr, 1, ps, &aco), 0)
      << AVIFileLastError();
  AVIStreamRelease(ps);
  AVIFileRelease(file);
  ReadBack second = ReadAll(temp);
  // Compares the stored bytes and not decoded pictures, which holds Video 1 to the same standard
  // as the lossless codecs: a second lossy coding that changed a chunk would fail here.
  EXPECT_EQ(second.chunks, back.chunks);
  EXPECT_EQ(second.keys, back.keys);
  EXPECT_EQ(second.format, back.format);
  EXPECT_EQ(second.info.dwRate, 10u);
}

// Odd sizes test the padding of rows to 4 bytes: 33 pixels of 24 bits take 99 bytes and are stored
// as 100, and 30 pixels of 4 bits take 15 and are stored as 16. The Video 1 pictures have sides
// divisible by 4, the size of that codec's blocks.
INSTANTIATE_TEST_SUITE_P(Codecs, RecorderCalls,
                         testing::Values(Recording{Fcc("dib "), Picture::Make(33, 17, 24)},
                                         Recording{Fcc("dib "), Picture::Make(30, 20, 4)},
                                         Recording{Fcc("mrle"), Picture::Make(40, 24, 8)},
                                         Recording{Fcc("MRLE"), Picture::Make(40, 24, 4), 12, 3},
                                         Recording{Fcc("msvc"), Picture::Make(32, 24, 24), 12, 4},
                                         Recording{Fcc("CRAM"), Picture::Make(32, 24, 8)}),
                         [](const testing::TestParamInfo<Recording>& info) {
                           return Name(info.param);
                         });

// A primed stream writes the file an unprimed one writes, with a key frame after each priming:
// the picture shown to the codec makes the next frame cheaper, never different.
TEST(AviStreamPrime, LeavesTheFileAsAKeyFrameWouldHaveIt) {
  // Covers the lossy codec at both depths, a lossless one that codes changes between frames, and
  // the uncompressed one, where priming has nothing to save but must do no harm.
  const Recording cases[] = {{Fcc("msvc"), Picture::Make(64, 48, 24)},
                             {Fcc("msvc"), Picture::Make(64, 48, 8)},
                             {Fcc("mrle"), Picture::Make(64, 48, 8)},
                             {Fcc("DIB "), Picture::Make(64, 48, 24)}};
  qvrtest::TempDir dir;
  // Taken by value, because each pass changes the interval and the two lists before recording.
  for (Recording r : cases) {
    SCOPED_TRACE(Name(r));
    // With no interval set, a key frame at 7 can come only from the priming or from the flag. An
    // interval would place key frames of its own and blur the comparison.
    r.keyEvery = 0;
    // Priming before frame 0 covers a stream with no earlier picture, on a frame that is flagged
    // anyway; priming before frame 7 covers the middle of a stream, on a frame without the flag.
    r.primedAt = {0, 7};
    Record(dir / "primed.avi", r);
    r.primedAt = {};
    r.keyAt = {7};
    Record(dir / "keyed.avi", r);
    ReadBack primed = ReadAll(dir / "primed.avi"), keyed = ReadAll(dir / "keyed.avi");
    // Compared as a plain truth value so that a failure doesn't print all the chunks of both
    // files.
    EXPECT_TRUE(primed.chunks == keyed.chunks);
    EXPECT_EQ(primed.keys, keyed.keys);
    // Guards the index 7 on the next line.
    ASSERT_EQ(primed.keys.size(), std::size_t(r.frames));
    EXPECT_TRUE(primed.keys[7]);
  }
  EXPECT_EQ(AVIStreamPrime(nullptr, nullptr, 0), AVIERR_BADHANDLE);
}

TEST(AviStreamWrite, PositionsBeyondTheEndAreFilledWithEmptyFrames) {
  qvrtest::TempDir dir;
  const std::string path = dir / "gaps.avi";
  Picture picture = Picture::Make(16, 8, 24);
  Bytes format = picture.Format();
  PAVIFILE file = nullptr;
  PAVISTREAM ps = nullptr;
  ASSERT_EQ(AVIFileOpen(&file, path.c_str(), OF_CREATE | OF_WRITE, nullptr), 0);
  // No compressing stream here and no handler: the frames go straight to the file's stream, so the
  // chunks read back must be the very bytes given.
  AVISTREAMINFO asi{};
  asi.fccType = streamtypeVIDEO;
  asi.dwScale = 1;
  asi.dwRate = 5;
  ASSERT_EQ(AVIFileCreateStream(file, &ps, &asi), 0);
  ASSERT_EQ(AVIStreamSetFormat(ps, 0, format.data(), static_cast<LONG>(format.size())), 0);
  Bytes a = avitest::SceneFrame(picture, 1), b = avitest::SceneFrame(picture, 2);
  EXPECT_EQ(AVIStreamWrite(ps, 0, 1, a.data(), static_cast<LONG>(a.size()), AVIIF_KEYFRAME, nullptr,
                           nullptr),
            0);
  // Only position 0 is taken so far, so writing at 3 makes the stream fill 1 and 2 with chunks of
  // no bytes.
  EXPECT_EQ(AVIStreamWrite(ps, 3, 1, b.data(), static_cast<LONG>(b.size()), AVIIF_KEYFRAME, nullptr,
                           nullptr),
            0);
  // Position -1 means after the last frame. The stream then holds 0 to 3, so this frame lands at 4
  // and the length becomes 5.
  EXPECT_EQ(AVIStreamWrite(ps, -1, 1, a.data(), static_cast<LONG>(a.size()), 0, nullptr, nullptr),
            0);
  EXPECT_EQ(AVIStreamLength(ps), 5);
  AVIStreamRelease(ps);
  AVIFileRelease(file);

  ReadBack back = ReadAll(path);
  ASSERT_EQ(back.chunks.size(), 5u);
  EXPECT_EQ(back.chunks[0], a);
  EXPECT_TRUE(back.chunks[1].empty());
  EXPECT_TRUE(back.chunks[2].empty());
  EXPECT_EQ(back.chunks[3], b);
  EXPECT_EQ(back.chunks[4], a);
  // Flags come from the calls, not from the content: the filled frames 1 and 2 are not key frames,
  // and neither is frame 4, written without the flag although it holds a whole picture.
  EXPECT_EQ(back.keys, (std::vector<bool>{true, false, false, true, false}));
  if (qvrtest::HaveFfmpeg()) {
    EXPECT_EQ(qvrtest::FfmpegWarnings(path), "");
  }
}

// Every failure has its own code, and no call with a bad argument crashes.
struct Failure {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the table.
  std::string name;
  // Runs the whole case in a fresh directory and returns the result of the one call under test.
  // Calls that only prepare the ground are mostly unchecked, so if one failed it would usually
  // show as a different code.
  std::function<HRESULT(const std::string& dir)> call;
  HRESULT expected;
};

// A file open for writing with a 24-bit stream, for the cases that need one.
struct OpenWrite {
  PAVIFILE file = nullptr;
  PAVISTREAM ps = nullptr;
  // Describes 8 by 8 pixels of 24 bits: 24 bytes a row, 192 a frame. The options from Options
  // point into this buffer and are good only as long as this object lives.
  Bytes format = Picture::Make(8, 8, 24).Format();
  // Pass false for withFormat to leave the stream without a format, either to test that state or
  // to put a compressing stream on top, which brings a format of its own.
  explicit OpenWrite(const std::string& path, bool withFormat = true) {
    AVIFileOpen(&file, path.c_str(), OF_CREATE | OF_WRITE, nullptr);
    AVISTREAMINFO asi{};
    asi.fccType = streamtypeVIDEO;
    asi.dwScale = 1;
    asi.dwRate = 1;
    AVIFileCreateStream(file, &ps, &asi);
    if (withFormat)
      AVIStreamSetFormat(ps, 0, format.data(), static_cast<LONG>(format.size()));
  }
  // Releases the stream before its file. Each object releases its handles once, so keep it as a
  // local variable and don't copy it.
  ~OpenWrite() {
    AVIStreamRelease(ps);
    AVIFileRelease(file);
  }
  // Leaves flags, quality and intervals at zero. A case that wants the format to come later clears
  // lpFormat and cbFormat itself.
  AVICOMPRESSOPTIONS Options(FOURCC handler) {
    AVICOMPRESSOPTIONS o{};
    o.fccType = streamtypeVIDEO;
    o.fccHandler = handler;
    o.lpFormat = format.data();
    o.cbFormat = static_cast<DWORD>(format.size());
    return o;
  }
};

// A small complete file open for reading.
struct OpenRead {
  PAVIFILE file = nullptr;
  PAVISTREAM ps = nullptr;
  explicit OpenRead(const std::string& dir) {
    // The name is fixed because some cases open the same file again by its path.
    const std::string path = dir + "/small.avi";
    {
      // The block ends the writer's life before the file is opened for reading, so the reader
      // finds a finished file. It holds a single frame of 192 bytes at position 0, which the
      // reading cases count on.
      OpenWrite w(path);
      Bytes frame(Picture::Make(8, 8, 24).FrameBytes(), 7);
      AVIStreamWrite(w.ps, 0, 1, frame.data(), static_cast<LONG>(frame.size()), AVIIF_KEYFRAME,
                     nullptr, nullptr);
    }
    AVIFileOpen(&file, path.c_str(), OF_READ, nullptr);
    AVIFileGetStream(file, &ps, streamtypeVIDEO, 0);
  }
  ~OpenRead() {
    AVIStreamRelease(ps);
    AVIFileRelease(file);
  }
};

// One test per row of kFailures, each with its own directory.
class FailureCodes : public testing::TestWithParam<Failure> {};

TEST_P(FailureCodes, AreReturnedWithAMessage) {
  qvrtest::TempDir dir;
  // The objects inside the call are destroyed before it returns to this line, so the message
  // checked below must outlast the releases of streams and files that follow the failure.
  HRESULT result = GetParam().call(dir.Path());
  EXPECT_EQ(result, GetParam().expected);
  EXPECT_NE(AVIFileLastError(), "");
}

// To add a case, let the call under test fail for one reason only: set up everything else
// properly, or the code returned may belong to an earlier check.
const Failure kFailures[] = {
    {"openNothing", [](const std::string&) { return AVIFileOpen(nullptr, "x", OF_READ, nullptr); },
     AVIERR_BADPARAM},
    {"openMissing",
     [](const std::string& d) {
       PAVIFILE f = nullptr;
       return AVIFileOpen(&f, (d + "/missing.avi").c_str(), OF_READ, nullptr);
     },
     AVIERR_FILEOPEN},
    {"openNotAvi",
     [](const std::string& d) {
       // The file exists and can be opened, but its 100 letters don't begin with a RIFF header.
       // That must be told apart from a file that can't be opened.
       avitest::WriteFileBytes(d + "/text.avi", Bytes(100, 'x'));
       PAVIFILE f = nullptr;
       return AVIFileOpen(&f, (d + "/text.avi").c_str(), OF_READ, nullptr);
     },
     AVIERR_BADFORMAT},
    {"openForEditing",
     [](const std::string& d) {
       // Writes small.avi, which is then opened by name for writing without OF_CREATE: changing an
       // existing file in place is refused.
       OpenRead r(d);
       PAVIFILE f = nullptr;
       return AVIFileOpen(&f, (d + "/small.avi").c_str(), OF_WRITE, nullptr);
     },
     AVIERR_UNSUPPORTED},
    {"openBadMode",
     [](const std::string& d) {
       PAVIFILE f = nullptr;
       return AVIFileOpen(&f, (d + "/x.avi").c_str(), 0x8000, nullptr);
     },
     AVIERR_BADFLAGS},
    {"createInNoDirectory",
     [](const std::string& d) {
       PAVIFILE f = nullptr;
       return AVIFileOpen(&f, (d + "/no/such/dir.avi").c_str(), OF_CREATE | OF_WRITE, nullptr);
     },
     AVIERR_FILEOPEN},
    {"createStreamNoFile",
     [](const std::string&) {
       PAVISTREAM s = nullptr;
       AVISTREAMINFO asi{};
       asi.fccType = streamtypeVIDEO;
       return AVIFileCreateStream(nullptr, &s, &asi);
     },
     AVIERR_BADHANDLE},
    {"createSecondStream",
     [](const std::string& d) {
       // OpenWrite has already created the file's video stream, so this one is the second and is
       // refused.
       OpenWrite w(d + "/w.avi");
       PAVISTREAM s = nullptr;
       AVISTREAMINFO asi{};
       asi.fccType = streamtypeVIDEO;
       return AVIFileCreateStream(w.file, &s, &asi);
     },
     AVIERR_UNSUPPORTED},
    {"createStreamWhileReading",
     [](const std::string& d) {
       OpenRead r(d);
       PAVISTREAM s = nullptr;
       AVISTREAMINFO asi{};
       asi.fccType = streamtypeVIDEO;
       return AVIFileCreateStream(r.file, &s, &asi);
     },
     AVIERR_READONLY},
    {"getAudioStream",
     [](const std::string& d) {
       OpenRead r(d);
       PAVISTREAM s = nullptr;
       return AVIFileGetStream(r.file, &s, avifile::Fcc("auds"), 0);
     },
     AVIERR_NODATA},
    {"formatTooShort",
     [](const std::string& d) {
       OpenWrite w(d + "/w.avi", false);
       // 20 bytes cover only half of the 40-byte bitmap header, though the buffer itself is
       // complete: the length given is what must be checked.
       return AVIStreamSetFormat(w.ps, 0, w.format.data(), 20);
     },
     AVIERR_BADFORMAT},
    {"formatChangesAfterFrames",
     [](const std::string& d) {
       OpenWrite w(d + "/w.avi");
       Bytes frame(Picture::Make(8, 8, 24).FrameBytes());
       // A frame must be in the stream first. The format may be set until then; afterwards a new
       // width, 16 instead of 8, would no longer fit what is written.
       AVIStreamWrite(w.ps, 0, 1, frame.data(), static_cast<LONG>(frame.size()), 0, nullptr,
                      nullptr);
       Bytes other = Picture::Make(16, 8, 24).Format();
       return AVIStreamSetFormat(w.ps, 0, other.data(), static_cast<LONG>(other.size()));
     },
     AVIERR_UNSUPPORTED},
    {"writeBeforeFormat",
     [](const std::string& d) {
       OpenWrite w(d + "/w.avi", false);
       Bytes frame(16);
       return AVIStreamWrite(w.ps, 0, 1, frame.data(), 16, 0, nullptr, nullptr);
     },
     AVIERR_NOTFORMATTED},
    {"writeTwoSamples",
     [](const std::string& d) {
       OpenWrite w(d + "/w.avi");
       Bytes frame(16);
       return AVIStreamWrite(w.ps, 0, 2, frame.data(), 16, 0, nullptr, nullptr);
     },
     AVIERR_BADPARAM},
    {"writeOverAWrittenFrame",
     [](const std::string& d) {
       OpenWrite w(d + "/w.avi");
       Bytes frame(16);
       // The first write takes position 0. Frames already written are not replaced, so the second
       // write to the same place is refused.
       AVIStreamWrite(w.ps, 0, 1, frame.data(), 16, 0, nullptr, nullptr);
       return AVIStreamWrite(w.ps, 0, 1, frame.data(), 16, 0, nullptr, nullptr);
     },
     AVIERR_BADPARAM},
    {"writeToStreamBeingRead",
     [](const std::string& d) {
       OpenRead r(d);
       Bytes frame(16);
       // Position 1 is the first free one after the file's only frame, so the refusal can come
       // only from the stream being read, not from a position already taken.
       return AVIStreamWrite(r.ps, 1, 1, frame.data(), 16, 0, nullptr, nullptr);
     },
     AVIERR_READONLY},
    {"writeToNoStream",
     [](const std::string&) {
       Bytes frame(16);
       return AVIStreamWrite(nullptr, 0, 1, frame.data(), 16, 0, nullptr, nullptr);
     },
     AVIERR_BADHANDLE},
    {"writeDiskFull",
     [](const std::string&) {
       // On Linux /dev/full opens like a file but fails each write for lack of space, which tests
       // a full disk without filling one.
       PAVIFILE f = nullptr;
       PAVISTREAM s = nullptr;
       if (AVIFileOpen(&f, "/dev/full", OF_CREATE | OF_WRITE, nullptr) != 0)
         return AVIERR_OK;
       AVISTREAMINFO asi{};
       asi.fccType = streamtypeVIDEO;
       AVIFileCreateStream(f, &s, &asi);
       Bytes format = Picture::Make(8, 8, 24).Format();
       AVIStreamSetFormat(s, 0, format.data(), static_cast<LONG>(format.size()));
       Bytes frame(Picture::Make(8, 8, 24).FrameBytes());
       HRESULT r = AVIStreamWrite(s, 0, 1, frame.data(), static_cast<LONG>(frame.size()), 0,
                                  nullptr, nullptr);
       // Kept before the releases below, which work on the same full device and may put another
       // message in its place.
       std::string message = AVIFileLastError();
       AVIStreamRelease(s);
       AVIFileRelease(f);
       AVIFileLastError();
       // This is the system's own text for the error, so the message has to pass on the cause and
       // not just say that writing failed.
       EXPECT_NE(message.find("No space left"), std::string::npos) << message;
       return r;
     },
     AVIERR_FILEWRITE},
    {"compressUnknownHandler",
     [](const std::string& d) {
       OpenWrite w(d + "/w.avi", false);
       AVICOMPRESSOPTIONS o = w.Options(avifile::Fcc("xvid"));
       PAVISTREAM c = nullptr;
       return AVIMakeCompressedStream(&c, w.ps, &o, nullptr);
     },
     AVIERR_NOCOMPRESSOR},
    {"compressFormatTheCodecCannotTake",
     [](const std::string& d) {
       OpenWrite w(d + "/w.avi", false);
       // The format is in the options, so the codec can refuse 24-bit frames as soon as the stream
       // is made. The next case holds the format back to reach the same refusal later.
       AVICOMPRESSOPTIONS o = w.Options(avifile::Fcc("mrle")); // 24-bit input
       PAVISTREAM c = nullptr;
       return AVIMakeCompressedStream(&c, w.ps, &o, nullptr);
     },
     AVIERR_CANTCOMPRESS},
    {"compressedStreamGetsAFormatItCannotTake",
     [](const std::string& d) {
       OpenWrite w(d + "/w.avi", false);
       AVICOMPRESSOPTIONS o = w.Options(avifile::Fcc("mrle"));
       // Without a format the codec can't judge the frames yet, so making the stream succeeds and
       // the refusal moves to AVIStreamSetFormat.
       o.lpFormat = nullptr;
       o.cbFormat = 0;
       PAVISTREAM c = nullptr;
       AVIMakeCompressedStream(&c, w.ps, &o, nullptr);
       HRESULT r = AVIStreamSetFormat(c, 0, w.format.data(), static_cast<LONG>(w.format.size()));
       Bytes frame(Picture::Make(8, 8, 24).FrameBytes());
       // A refused format must not stay behind: the stream still counts as having none, even for a
       // frame of the right 192 bytes.
       EXPECT_EQ(AVIStreamWrite(c, 0, 1, frame.data(), static_cast<LONG>(frame.size()), 0, nullptr,
                                nullptr),
                 AVIERR_NOTFORMATTED);
       AVIStreamRelease(c);
       return r;
     },
     AVIERR_CANTCOMPRESS},
    {"compressedFrameTooShort",
     [](const std::string& d) {
       OpenWrite w(d + "/w.avi", false);
       AVICOMPRESSOPTIONS o = w.Options(avifile::Fcc("DIB "));
       PAVISTREAM c = nullptr;
       AVIMakeCompressedStream(&c, w.ps, &o, nullptr);
       Bytes frame(10);
       // The format comes from the options alone, with no call to AVIStreamSetFormat. The stream
       // therefore knows that a frame takes 192 bytes and refuses 10, instead of answering that it
       // has no format.
       HRESULT r = AVIStreamWrite(c, 0, 1, frame.data(), 10, 0, nullptr, nullptr);
       AVIStreamRelease(c);
       return r;
     },
     AVIERR_BADSIZE},
    {"compressAStreamBeingRead",
     [](const std::string& d) {
       OpenRead r(d);
       AVICOMPRESSOPTIONS o{};
       o.fccType = streamtypeVIDEO;
       PAVISTREAM c = nullptr;
       return AVIMakeCompressedStream(&c, r.ps, &o, nullptr);
     },
     AVIERR_UNSUPPORTED},
    {"readPastTheEnd",
     [](const std::string& d) {
       OpenRead r(d);
       Bytes frame(1000);
       // The file has one frame, at position 0, so 1 is the first position past the end. The
       // buffer is large enough not to be the reason.
       return AVIStreamRead(r.ps, 1, 1, frame.data(), 1000, nullptr, nullptr);
     },
     AVIERR_NODATA},
    {"readIntoSmallBuffer",
     [](const std::string& d) {
       OpenRead r(d);
       Bytes frame(10);
       // The frame takes 192 bytes and the buffer has 10. Unlike the query with a null buffer in
       // ReadAll, this must fail and not just report the size.
       return AVIStreamRead(r.ps, 0, 1, frame.data(), 10, nullptr, nullptr);
     },
     AVIERR_BUFFERTOOSMALL},
    {"streamInfoTooSmall",
     [](const std::string& d) {
       OpenRead r(d);
       AVISTREAMINFO info{};
       return AVIStreamInfo(r.ps, &info, 40);
     },
     AVIERR_BADSIZE},
    {"saveTwoVideoStreams",
     [](const std::string& d) {
       OpenRead r(d);
       // The same stream twice is enough here, since it is the number of video streams that is
       // refused.
       PAVISTREAM streams[2] = {r.ps, r.ps};
       AVICOMPRESSOPTIONS* options[2] = {nullptr, nullptr};
       return AVISaveV((d + "/out.avi").c_str(), nullptr, nullptr, 2, streams, options);
     },
     AVIERR_BADPARAM},
    {"saveAStreamBeingWritten",
     [](const std::string& d) {
       OpenWrite w(d + "/w.avi");
       // The stream is open for writing, and a save needs a source it can read.
       return AVISave((d + "/out.avi").c_str(), nullptr, nullptr, 1, w.ps, nullptr);
     },
     AVIERR_UNSUPPORTED},
    {"saveWithUnknownCodec",
     [](const std::string& d) {
       OpenRead r(d);
       AVICOMPRESSOPTIONS o{};
       o.fccHandler = avifile::Fcc("xvid");
       return AVISave((d + "/out.avi").c_str(), nullptr, nullptr, 1, r.ps, &o);
     },
     AVIERR_NOCOMPRESSOR},
    {"saveIntoNoDirectory",
     [](const std::string& d) {
       OpenRead r(d);
       return AVISave((d + "/no/dir/out.avi").c_str(), nullptr, nullptr, 1, r.ps, nullptr);
     },
     AVIERR_FILEOPEN},
    {"saveOptionsWithoutStreams",
     [](const std::string&) { return AVISaveOptions(0, 0, 0, nullptr, nullptr); }, AVIERR_BADPARAM},
};

// Copies the rows of the table and names each test after its row, so a failure shows the case at
// once.
INSTANTIATE_TEST_SUITE_P(Calls, FailureCodes, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<Failure>& info) {
                           return info.param.name;
                         });

TEST(AviErrorCodes, AreDistinctAndNegative) {
  const HRESULT codes[] = {
      AVIERR_UNSUPPORTED,  AVIERR_BADFORMAT,    AVIERR_MEMORY,    AVIERR_INTERNAL,
      AVIERR_BADFLAGS,     AVIERR_BADPARAM,     AVIERR_BADSIZE,   AVIERR_BADHANDLE,
      AVIERR_FILEREAD,     AVIERR_FILEWRITE,    AVIERR_FILEOPEN,  AVIERR_COMPRESSOR,
      AVIERR_NOCOMPRESSOR, AVIERR_READONLY,     AVIERR_NODATA,    AVIERR_BUFFERTOOSMALL,
      AVIERR_CANTCOMPRESS, AVIERR_NOTFORMATTED, AVIERR_USERABORT, AVIERR_ERROR};
  std::vector<HRESULT> sorted(std::begin(codes), std::end(codes));
  // Sorting puts equal codes side by side, where adjacent_find sees them, and leaves the largest
  // at the end. If that one is below zero, all are, which is how an HRESULT marks a failure.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_LT(sorted.back(), 0);
}

// The dialog: none installed answers as cancelled; an installed one sees the codecs that can take
// the frames and edits the options only when confirmed.
TEST(AviSaveOptions, CallsTheInstalledDialog) {
  qvrtest::TempDir dir;
  // The stream has no format, so only the options' lpFormat tells that the frames have 24 bits.
  // The list of codecs offered below has to be worked out from it.
  OpenWrite w(dir / "w.avi", false);
  AVICOMPRESSOPTIONS aco = w.Options(avifile::Fcc("msvc"));
  aco.dwKeyFrameEvery = 200;
  AVICOMPRESSOPTIONS* paco = &aco;
  const UINT flags = QVR_AVI2::ICMF_CHOOSE_KEYFRAME | QVR_AVI2::ICMF_CHOOSE_DATARATE;

  // An empty function means that no dialog is installed. The setting is shared by the whole
  // program, so each step of this test replaces it.
  AVISetSaveOptionsDialog({});
  EXPECT_EQ(QVR_AVI2::AVISaveOptions(42, flags, 1, &w.ps, &paco), AVIERR_USERABORT);
  EXPECT_EQ(aco.dwKeyFrameEvery, 200u);

  AVISaveOptionsRequest seen{};
  // This dialog changes the interval and then answers false. The caller's value must still be 200
  // afterwards, so the dialog has to work on a copy that is taken over only on true.
  AVISetSaveOptionsDialog([&](const AVISaveOptionsRequest& request, AVICOMPRESSOPTIONS& o) {
    seen = request;
    o.dwKeyFrameEvery = 7;
    return false;
  });
  EXPECT_EQ(QVR_AVI2::AVISaveOptions(42, flags, 1, &w.ps, &paco), AVIERR_USERABORT);
  EXPECT_EQ(aco.dwKeyFrameEvery, 200u);
  EXPECT_EQ(seen.owner, 42u);
  EXPECT_EQ(seen.flags, flags);
  EXPECT_EQ(seen.pavi, w.ps);
  // Handlers are compared in small letters, but their order counts: it is the order in which a
  // dialog would list them.
  std::vector<FOURCC> offered;
  for (const AVICodecChoice& c : seen.codecs)
    offered.push_back(Lower(c.fccHandler));
    // 24-bit frames: uncompressed, Video 1 and H.264 where the build has it, not RLE.
#ifdef QVR_H264
  EXPECT_EQ(offered, (std::vector<FOURCC>{Fcc("dib "), Fcc("msvc"), Fcc("h264")}));
#else
  EXPECT_EQ(offered, (std::vector<FOURCC>{Fcc("dib "), Fcc("msvc")}));
#endif

  AVISetSaveOptionsDialog([](const AVISaveOptionsRequest&, AVICOMPRESSOPTIONS& o) {
    o.fccHandler = Fcc("DIB ");
    o.dwKeyFrameEvery = 7;
    return true;
  });
  EXPECT_EQ(QVR_AVI2::AVISaveOptions(42, flags, 1, &w.ps, &paco), AVIERR_OK);
  EXPECT_EQ(aco.dwKeyFrameEvery, 7u);
  EXPECT_EQ(aco.fccHandler, Fcc("DIB "));
  // Leaves no dialog installed for the tests that run after this one.
  AVISetSaveOptionsDialog({});
}

// Copy or encode: AVISave copies the chunks when the stream is already coded as asked.
struct SaveCase {
  std::string name;
  Recording source;
  FOURCC handler;
  DWORD keyEvery;
  DWORD quality;
  // The expected decision: true when the chunks should be taken over as they are, false when each
  // frame should be decoded and coded again.
  bool copied;
};

class SaveDecision : public testing::TestWithParam<SaveCase> {};

TEST_P(SaveDecision, CopiesOnlyWhenNothingChanges) {
  qvrtest::TempDir dir;
  const SaveCase& c = GetParam();
  std::vector<Bytes> frames = Record(dir / "in.avi", c.source);
  // Goes below AVISave to the reader and SaveVideo, because the result there tells whether the
  // chunks were copied, which the public call doesn't report.
  avifile::Reader source(dir / "in.avi");
  avifile::SaveSettings settings;
  settings.handler = c.handler;
  settings.keyFrameEvery = c.keyEvery;
  settings.quality = c.quality;
  avifile::SaveResult result = avifile::SaveVideo(source, dir / "out.avi", settings);
  EXPECT_EQ(result.copied, c.copied);
  EXPECT_EQ(result.frames, frames.size());

  ReadBack back = ReadAll(dir / "out.avi");
  // Compared without regard to case, since a copy may keep the source's spelling of the handler:
  // "msvc" saved as "MSVC" is still the same codec.
  EXPECT_EQ(Lower(back.info.fccHandler), Lower(c.handler));
  int sinceKey = 0;
  for (bool key : back.keys) {
    sinceKey = key ? 0 : sinceKey + 1;
    // An interval of 0 sets no limit, so there is nothing to check for it.
    if (c.keyEvery > 0) {
      EXPECT_LT(sinceKey, static_cast<int>(c.keyEvery));
    }
  }
  // Both sides must be lossless for the original frames to come back: a Video 1 source has already
  // lost detail before the save, and a Video 1 result loses it during the save.
  if (Lower(c.handler) != Fcc("msvc") && Lower(c.source.handler) != Fcc("msvc")) {
    std::vector<Bytes> pictures = Decode(back);
    for (std::size_t n = 0; n < frames.size(); ++n)
      EXPECT_EQ(pictures[n], frames[n]) << "frame " << n;
  }
  if (qvrtest::HaveFfmpeg()) {
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "out.avi"), "");
  }
}

// Sources have a key frame at least every 5 frames at the highest quality. An interval of 2
// therefore forces new coding, while 200 is met already. Uncompressed frames have no quality to
// change, so "dibAnyQuality" is copied although it asks for 5000, whereas the same request makes
// Video 1 code again.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveDecision,
    testing::Values(
        SaveCase{"sameMsvc", {Fcc("msvc"), Picture::Make(32, 24, 24)}, Fcc("MSVC"), 5, 10000, true},
        SaveCase{"msvcOtherQuality",
                 {Fcc("msvc"), Picture::Make(32, 24, 24)},
                 Fcc("msvc"),
                 5,
                 5000,
                 false},
        SaveCase{"msvcMoreKeyFrames",
                 {Fcc("msvc"), Picture::Make(32, 24, 24)},
                 Fcc("msvc"),
                 2,
                 10000,
                 false},
        SaveCase{
            "msvcToDib", {Fcc("msvc"), Picture::Make(32, 24, 24)}, Fcc("DIB "), 0, 10000, false},
        SaveCase{
            "dibAnyQuality", {Fcc("dib "), Picture::Make(17, 9, 24)}, Fcc("DIB "), 200, 5000, true},
        SaveCase{"dibToRle", {Fcc("dib "), Picture::Make(17, 9, 8)}, Fcc("mrle"), 4, 10000, false},
        SaveCase{
            "rleToDib", {Fcc("mrle"), Picture::Make(24, 10, 4)}, Fcc("DIB "), 200, 10000, false}),
    [](const testing::TestParamInfo<SaveCase>& info) { return info.param.name; });

// The callback is a plain function with no argument for the caller's data, so what it sees and
// when it cancels are kept in globals. A test must set both before each save.
std::vector<int> progressSeen;
// Percentages end at 100, so 101 means never cancel.
int cancelAt = 101;
BOOL Progress(int percent) {
  progressSeen.push_back(percent);
  // A nonzero answer asks the save to stop. Comparing with >= makes it work even when the steps
  // jump over the exact number.
  return percent >= cancelAt;
}

// Progress goes from 0 to 100; a cancelled save leaves what was at the name and no stray file.
TEST(AviSave, ReportsProgressAndCanBeCancelled) {
  qvrtest::TempDir dir;
  Record(dir / "in.avi", {Fcc("dib "), Picture::Make(16, 8, 24), 40});
  // Stands for an earlier file of the same name, which a failed or cancelled save must leave
  // alone.
  avitest::WriteFileBytes(dir / "out.avi", Bytes{'o', 'l', 'd'});
  PAVIFILE file = nullptr;
  PAVISTREAM ps = nullptr;
  ASSERT_EQ(AVIFileOpen(&file, (dir / "in.avi").c_str(), OF_READ, nullptr), 0);
  ASSERT_EQ(AVIFileGetStream(file, &ps, streamtypeVIDEO, 0), 0);
  AVICOMPRESSOPTIONS aco{};
  aco.fccType = streamtypeVIDEO;
  aco.fccHandler = Fcc("mrle");
  aco.dwFlags = AVICOMPRESSF_VALID;

  progressSeen.clear();
  cancelAt = 50;
  // RLE can't take the 24-bit frames, so this save fails for its own reason and not because of the
  // callback. The check on the old content below covers this failure as well as the cancelled
  // save.
  EXPECT_EQ(AVISave((dir / "out.avi").c_str(), nullptr, Progress, 1, ps, &aco),
            AVIERR_CANTCOMPRESS);
  aco.fccHandler = Fcc("msvc");
  EXPECT_EQ(AVISave((dir / "out.avi").c_str(), nullptr, Progress, 1, ps, &aco), AVIERR_USERABORT);
  EXPECT_EQ(avitest::ReadFileBytes(dir / "out.avi"), (Bytes{'o', 'l', 'd'}));
  // Exactly in.avi and out.avi may be left. A third entry would be an unfinished output that
  // wasn't removed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            2);

  progressSeen.clear();
  cancelAt = 101;
  EXPECT_EQ(AVISave((dir / "out.avi").c_str(), nullptr, Progress, 1, ps, &aco), AVIERR_OK);
  ASSERT_FALSE(progressSeen.empty());
  EXPECT_EQ(progressSeen.front(), 0);
  EXPECT_EQ(progressSeen.back(), 100);
  // Equal neighbours are fine, since a percentage may be reported more than once; it just must not
  // go back.
  EXPECT_TRUE(std::is_sorted(progressSeen.begin(), progressSeen.end()));
  AVIStreamRelease(ps);
  AVIFileRelease(file);
  EXPECT_EQ(ReadAll(dir / "out.avi").chunks.size(), 40u);
}

// Files FFmpeg wrote: read by us frame for frame, and converted into files FFmpeg reads back.
struct ForeignCase {
  // FFmpeg's name for the pixel format. It goes straight into the command line, and bits has to be
  // the depth that FFmpeg stores for it.
  std::string pixelFormat;
  int bits;
  FOURCC convertTo;
};

class FfmpegWritten : public testing::TestWithParam<ForeignCase> {};

TEST_P(FfmpegWritten, IsReadAndConverted) {
  if (!qvrtest::HaveFfmpeg())
    GTEST_SKIP() << "FFmpeg is not installed";
  qvrtest::TempDir dir;
  const ForeignCase& c = GetParam();
  const std::string in = dir / "ffmpeg.avi", out = dir / "converted.avi";
  // FFmpeg generates the test picture itself, so no sample file is needed: 8 frames of 64 by 48 at
  // 10 per second, stored uncompressed.
  auto made = qvrtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                            "testsrc=size=64x48:rate=10", "-frames:v", "8", "-c:v", "rawvideo",
                            "-pix_fmt", c.pixelFormat, in});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // What FFmpeg reads from its own file is the reference both for our reader and for the converted
  // file.
  std::vector<Bytes> expected = qvrtest::FfmpegFramesBgr24(in, 64, 48);
  ASSERT_EQ(expected.size(), 8u);

  ReadBack back = ReadAll(in);
  // Only the quotient is fixed: a writer may store the same rate as 10 / 1 or with both numbers
  // multiplied.
  EXPECT_EQ(back.info.dwRate / back.info.dwScale, 10u);
  ASSERT_EQ(back.chunks.size(), 8u);
  codecs::VideoFormat format = codecs::VideoFormat::FromBytes(back.format);
  // The palette and the direction of the rows come from the file. A negative height means that the
  // top row is stored first, and ToBgr24 must know this or the picture would come out upside down.
  Picture picture{64, 48, c.bits, format.palette, format.header.biHeight < 0};
  EXPECT_EQ(format.header.biBitCount, c.bits);
  for (std::size_t n = 0; n < 8; ++n)
    EXPECT_EQ(avitest::ToBgr24(picture, back.chunks[n]), expected[n]) << "frame " << n;

  PAVIFILE file = nullptr;
  PAVISTREAM ps = nullptr;
  ASSERT_EQ(AVIFileOpen(&file, in.c_str(), OF_READ, nullptr), 0);
  ASSERT_EQ(AVIFileGetStream(file, &ps, streamtypeVIDEO, 0), 0);
  AVICOMPRESSOPTIONS aco{};
  aco.fccType = streamtypeVIDEO;
  aco.fccHandler = c.convertTo;
  aco.dwFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES;
  // With 8 frames, an interval of 3 calls for key frames at 0, 3 and 6 at the latest, so the
  // result also holds frames coded as changes where the codec has them.
  aco.dwKeyFrameEvery = 3;
  aco.dwQuality = ICQUALITY_HIGH;
  EXPECT_EQ(AVISave(out.c_str(), nullptr, nullptr, 1, ps, &aco), 0) << AVIFileLastError();
  AVIStreamRelease(ps);
  AVIFileRelease(file);

  EXPECT_EQ(qvrtest::FfmpegWarnings(out), "");
  EXPECT_EQ(qvrtest::FfprobePackets(out), 8);
  if (Lower(c.convertTo) != Fcc("msvc")) {
    EXPECT_EQ(qvrtest::FfmpegFramesBgr24(out, 64, 48), expected);
  }
}

// The target has to take the source's depth: RLE gets only the 8-bit source, while Video 1 is
// tried with both.
INSTANTIATE_TEST_SUITE_P(
    Formats, FfmpegWritten,
    testing::Values(ForeignCase{"bgr24", 24, Fcc("msvc")}, ForeignCase{"bgr24", 24, Fcc("DIB ")},
                    ForeignCase{"pal8", 8, Fcc("mrle")}, ForeignCase{"pal8", 8, Fcc("msvc")}),
    [](const testing::TestParamInfo<ForeignCase>& info) {
      // Three letters are enough to tell the targets apart and cut off the space of "DIB ", which
      // gtest wouldn't accept in a name.
      return info.param.pixelFormat + "To" + avifile::FccText(info.param.convertTo).substr(0, 3);
    });

} // namespace
