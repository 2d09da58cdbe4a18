// The RIFF writer and reader: round trips through our reader and FFmpeg's, OpenDML past the RIFF
// limit, and malformed input.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/Reader.h"
#include "avifile/Writer.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace {

using avifile::Fcc;
using avifile::IndexKind;
using avifile::Reader;
using avifile::Writer;
using avitest::Bytes;
using avitest::Picture;

// Writes small files of generated pictures with Writer and checks what Reader and FFmpeg make of
// them. WriteScene returns the frames and key flags it wrote as a Written, which ExpectFrames
// compares one by one and ExpectFfmpegSees compares as decoded pictures. Small RIFF limits bring
// out the OpenDML paths without large files. The malformed cases change the bytes of a good file
// in memory and expect either a given error or the leading frames unharmed; their helpers find
// chunks by searching for four-character codes, so they take the first match in the bytes.
struct Written {
  std::vector<Bytes> frames;
  // Runs parallel to frames: entry n is the key flag that frame n was written with.
  std::vector<bool> keys;
};

avifile::StreamHeader HeaderFor(const Bytes& format, const std::string& name = "") {
  avifile::StreamHeader h;
  h.handler = Fcc("DIB ");
  h.scale = 1;
  h.rate = 10;
  h.quality = 10000;
  h.name = name;
  h.format = format;
  return h;
}

// Writes `count` frames of the scene; `empty` frames are zero-length, and every `keyEvery`-th
// frame is flagged key.
Written WriteScene(const std::string& path, const Picture& picture, int count,
                   avifile::WriterOptions options = {}, int keyEvery = 1,
                   std::vector<int> empty = {}) {
  Writer writer(std::make_unique<avifile::OutputFile>(path, avifile::OutputFile::Mode::Replace),
                options);
  writer.SetStream(HeaderFor(picture.Format(), "scene"));
  Written w;
  for (int n = 0; n < count; ++n) {
    bool blank = std::find(empty.begin(), empty.end(), n) != empty.end();
    w.frames.push_back(blank ? Bytes{} : avitest::SceneFrame(picture, n));
    // A keyEvery of 4 flags frames 0, 4, 8 and so on; it must not be 0. Empty frames are flagged
    // by the same rule.
    w.keys.push_back(n % keyEvery == 0);
    writer.WriteFrame(w.frames.back(), w.keys.back());
  }
  writer.Finish();
  return w;
}

void ExpectFrames(const Reader& reader, const Written& w) {
  // A failed ASSERT leaves only this helper, not the test that called it; here it keeps the loop
  // from indexing past the shorter list.
  ASSERT_EQ(reader.Frames().size(), w.frames.size());
  for (std::size_t n = 0; n < w.frames.size(); ++n) {
    EXPECT_EQ(reader.ReadFrame(n), w.frames[n]) << "frame " << n;
    EXPECT_EQ(reader.Frames()[n].key, w.keys[n]) << "frame " << n;
  }
}

// FFmpeg decodes the file without a word and shows the same pictures, empty frames repeating the
// picture before them.
void ExpectFfmpegSees(const std::string& path, const Picture& picture, const Written& w) {
  // The skip returns from this helper and marks the calling test as skipped, but the caller runs
  // on. The callers make their Reader checks before they come here, so those still count without
  // FFmpeg.
  if (!qvrtest::HaveFfmpeg())
    GTEST_SKIP() << "FFmpeg is not installed";
  EXPECT_EQ(qvrtest::FfmpegWarnings(path), "");
  if (picture.bits == 16)
    return; // RGB555 comes back scaled to 8 bits per channel; the decode above is the check
  std::vector<Bytes> seen = qvrtest::FfmpegFramesBgr24(path, picture.width, picture.height);
  std::vector<Bytes> expected;
  for (const Bytes& frame : w.frames)
    if (!frame.empty())
      expected.push_back(avitest::ToBgr24(picture, frame));
  ASSERT_GE(seen.size(), expected.size());
  // Looks for the expected pictures in order among those seen and passes over repeats. With A, B,
  // B, C seen and A, B, C expected, k goes 1, 2, 2, 3. A picture that differs holds k at its
  // place, so the count ends too low.
  std::size_t k = 0;
  for (const Bytes& frame : seen) {
    if (k < expected.size() && frame == expected[k])
      ++k;
  }
  EXPECT_EQ(k, expected.size()) << "FFmpeg's pictures differ from the frames written";
}

class RoundTrip : public testing::TestWithParam<Picture> {};

TEST_P(RoundTrip, OurReaderAndFfmpegGetBackWhatWasWritten) {
  qvrtest::TempDir dir;
  const std::string path = dir / "round.avi";
  const Picture& picture = GetParam();
  // Frames 0, 4 and 8 are key and frame 5 is empty. The empty one still counts: length and total
  // frames below are 12, not 11.
  Written w = WriteScene(path, picture, 12, {}, 4, {5});

  Reader reader(path);
  ASSERT_EQ(reader.VideoStream(), 0);
  EXPECT_EQ(reader.Video().format, picture.Format()); // palette included
  EXPECT_EQ(reader.Video().name, "scene");
  EXPECT_EQ(reader.Video().rate, 10u);
  EXPECT_EQ(reader.Video().scale, 1u);
  EXPECT_EQ(reader.Video().length, 12u);
  EXPECT_EQ(reader.HeaderTotalFrames(), 12u);
  EXPECT_EQ(reader.Index(), IndexKind::Idx1);
  EXPECT_FALSE(reader.Walked());
  EXPECT_FALSE(reader.CutShort()) << reader.CutReason();
  ExpectFrames(reader, w);
  ExpectFfmpegSees(path, picture, w);
}

// The first five sizes have rows that need padding to a multiple of 4 bytes, for example 7 * 3 =
// 21 bytes stored as 24. The 32-bit and the top-down pictures have rows that need none.
INSTANTIATE_TEST_SUITE_P(Depths, RoundTrip,
                         testing::Values(Picture::Make(13, 7, 1), Picture::Make(9, 5, 4),
                                         Picture::Make(21, 11, 8), Picture::Make(15, 9, 16),
                                         Picture::Make(7, 5, 24), Picture::Make(10, 6, 32),
                                         Picture::Make(12, 8, 24, /*topDown=*/true)),
                         [](const testing::TestParamInfo<Picture>& info) {
                           // GoogleTest needs a different name for each parameter; the two 24-bit
                           // pictures differ only by the TopDown ending.
                           return std::to_string(info.param.bits) + "bit" +
                                  (info.param.topDown ? "TopDown" : "");
                         });

TEST(AviWriter, GoesOnAsOpenDmlPastTheRiffLimit) {
  qvrtest::TempDir dir;
  const std::string path = dir / "odml.avi";
  Picture picture = Picture::Make(40, 30, 24); // 3600-byte frames
  avifile::WriterOptions options;
  options.riffLimit = 64 * 1024;
  options.superIndexEntries = 64; // a header well below the limit
  // The 98 frames with data take 98 * 3608 = 353,584 bytes with their chunk headers, which needs
  // at least six RIFFs of 64 KiB. The two empty frames are neighbours, so one zero-length chunk
  // directly follows another.
  Written w = WriteScene(path, picture, 100, options, 7, {20, 21});

  Reader reader(path);
  EXPECT_EQ(reader.Index(), IndexKind::OpenDml);
  EXPECT_FALSE(reader.Walked());
  EXPECT_FALSE(reader.CutShort()) << reader.CutReason();
  EXPECT_GE(reader.RiffCount(), 5u);
  EXPECT_EQ(reader.Video().length, 100u);
  // Old readers see the first RIFF only, and its header counts just that RIFF's frames.
  EXPECT_GT(reader.HeaderTotalFrames(), 0u);
  EXPECT_LT(reader.HeaderTotalFrames(), 100u);
  ExpectFrames(reader, w);

  // Every RIFF stays within the limit.
  Bytes bytes = avitest::ReadFileBytes(path);
  std::size_t riffs = 0;
  // Steps from RIFF to RIFF by the sizes in the file. A size leaves out the 8 bytes of its own
  // header, hence the + 8, and an odd one is followed by a pad byte. A wrong size would land the
  // next step off a RIFF tag and stop the test.
  for (std::size_t pos = 0; pos + 8 <= bytes.size(); ++riffs) {
    ASSERT_EQ(std::memcmp(bytes.data() + pos, "RIFF", 4), 0) << "at " << pos;
    std::uint32_t size = avifile::GetU32(bytes.data() + pos + 4);
    EXPECT_LE(size + 8u, options.riffLimit);
    pos += 8 + size + (size & 1);
  }
  EXPECT_EQ(riffs, reader.RiffCount());

  ExpectFfmpegSees(path, picture, w);
  if (qvrtest::HaveFfmpeg()) {
    EXPECT_EQ(qvrtest::FfprobePackets(path), 98); // FFmpeg passes over the two empty chunks
  }
}

TEST(AviWriter, RiffsBeyondTheSuperIndexAreStillFound) {
  qvrtest::TempDir dir;
  const std::string path = dir / "full-index.avi";
  Picture picture = Picture::Make(40, 30, 24);
  avifile::WriterOptions options;
  options.riffLimit = 32 * 1024;
  // The 60 frames fill at least seven RIFFs of 32 KiB, but the header has room to point to the
  // indexes of only two.
  options.superIndexEntries = 2;
  Written w = WriteScene(path, picture, 60, options);

  Reader reader(path);
  EXPECT_GT(reader.RiffCount(), 2u);
  EXPECT_EQ(reader.Index(), IndexKind::OpenDml);
  // The reader starts from the OpenDML index and has to walk the file for the rest. Walking alone
  // must not make it call the file cut short, because this one is complete.
  EXPECT_TRUE(reader.Walked());
  EXPECT_FALSE(reader.CutShort()) << reader.CutReason();
  ExpectFrames(reader, w);
  ExpectFfmpegSees(path, picture, w);
}

TEST(AviWriter, OddChunksArePaddedAndCountedByFfprobe) {
  qvrtest::TempDir dir;
  const std::string path = dir / "odd.avi";
  Picture picture = Picture::Make(16, 16, 24);
  Bytes format = picture.Format();
  std::uint32_t compression = Fcc("QVRT");
  // With a compression code of its own the format no longer ties a frame to the picture's 768
  // bytes, so chunks of any length can be written.
  std::memcpy(format.data() + offsetof(BITMAPINFOHEADER, biCompression), &compression, 4);
  Written w;
  {
    Writer writer(std::make_unique<avifile::OutputFile>(path, avifile::OutputFile::Mode::Replace));
    avifile::StreamHeader h = HeaderFor(format);
    h.handler = compression;
    writer.SetStream(h);
    for (int n = 0; n < 9; ++n) {
      // The sizes run 1, 3, 5 up to 17 bytes, all odd, so each chunk needs a pad byte. The
      // comparison below fails if that byte is returned as part of a frame, or if the next chunk
      // is looked for without skipping it.
      w.frames.push_back(Bytes(static_cast<std::size_t>(2 * n + 1), static_cast<std::uint8_t>(n)));
      w.keys.push_back(n % 3 == 0);
      writer.WriteFrame(w.frames.back(), w.keys.back());
    }
    writer.Finish();
  }
  Reader reader(path);
  ExpectFrames(reader, w);
  if (qvrtest::HaveFfmpeg()) {
    EXPECT_EQ(qvrtest::FfprobePackets(path), 9);
  }
}

// Mutations of a small, valid file and what the reader makes of each.
struct Malformed {
  // Does more than label the case: a name that begins with "odml" selects the OpenDML file as the
  // one to change.
  std::string name;
  // Works on the whole file in place and may shorten it, as tooShort and headerCut do.
  std::function<void(Bytes&)> mutate;
  HRESULT error;      // expected failure, or AVIERR_OK
  std::size_t frames; // frames found when it does not fail
};

// Throws when the code is absent, so a mutation whose target is not there fails loudly instead of
// leaving the file valid or writing elsewhere.
std::size_t Find(const Bytes& bytes, const char* code, std::size_t from = 0) {
  auto it =
      std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), code, code + 4);
  if (it == bytes.end())
    throw std::runtime_error(std::string("no ") + code);
  return static_cast<std::size_t>(it - bytes.begin());
}

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  avifile::PutU32(b.data() + at, v);
}

// The header of frame chunk k (counted from 0) of the file.
std::size_t FrameChunk(const Bytes& b, int k) {
  // The search starts at 'movi' so that a match in the headers cannot be taken for a frame. Each
  // further one starts 8 bytes on, past the chunk header just found, or it would find the same
  // chunk again.
  std::size_t pos = Find(b, "00db", Find(b, "movi"));
  while (k-- > 0)
    pos = Find(b, "00db", pos + 8);
  return pos;
}

class MalformedInput : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedInput, GivesAnErrorOrWhatCanBeFound) {
  qvrtest::TempDir dir;
  // Two files to mutate: plain AVI 1.0, and OpenDML (name starting with "odml").
  const bool odml = GetParam().name.rfind("odml", 0) == 0;
  avifile::WriterOptions options;
  if (odml) {
    options.riffLimit = 4096; // three RIFFs
    options.superIndexEntries = 8;
  }
  // A frame is 20 * 3 * 10 = 600 bytes, 608 with its header, so ten of them outgrow one RIFF of
  // 4096 bytes but stay far below the default limit.
  Picture picture = Picture::Make(20, 10, 24);
  Written w = WriteScene(dir / "good.avi", picture, 10, options);
  Bytes bytes = avitest::ReadFileBytes(dir / "good.avi");
  GetParam().mutate(bytes);

  auto source = std::make_unique<avifile::MemorySource>(bytes);
  if (GetParam().error != AVIERR_OK) {
    // Only avifile::Error counts as a proper refusal; an exception of another type escapes and
    // fails the test.
    try {
      Reader reader(std::move(source));
      ADD_FAILURE() << "no error; " << reader.Frames().size() << " frames";
    } catch (const avifile::Error& e) {
      EXPECT_EQ(e.Code(), GetParam().error) << e.what();
    }
    return;
  }
  Reader reader(std::move(source));
  // The frames found are compared with the first ones written, so what survives must be an
  // unbroken run from frame 0, with nothing left out in between.
  ASSERT_EQ(reader.Frames().size(), GetParam().frames);
  for (std::size_t n = 0; n < reader.Frames().size(); ++n)
    EXPECT_EQ(reader.ReadFrame(n), w.frames[n]);
}

// Damage to the headers or to the 'movi' tag is an error, since no stream can be set up without
// them. Wrong sizes and broken indexes are not: the frames are still in the file, and all ten must
// be found unless the frame chunks themselves were damaged.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedInput,
    testing::Values(
        Malformed{"notRiff", [](Bytes& b) { std::memcpy(b.data(), "RIFX", 4); }, AVIERR_BADFORMAT,
                  0},
        Malformed{"tooShort", [](Bytes& b) { b.resize(10); }, AVIERR_BADFORMAT, 0},
        Malformed{"headerCut", [](Bytes& b) { b.resize(Find(b, "strf") + 20); }, AVIERR_BADFORMAT,
                  0},
        Malformed{"strhSizePastItsList",
                  [](Bytes& b) { Put32(b, Find(b, "strh") + 4, 0x7ffffff0); }, AVIERR_BADFORMAT, 0},
        Malformed{"hdrlSizeHuge", [](Bytes& b) { Put32(b, Find(b, "LIST") + 4, 0xfffffff0); },
                  AVIERR_BADFORMAT, 0},
        Malformed{"noMovi", [](Bytes& b) { std::memcpy(b.data() + Find(b, "movi"), "mov!", 4); },
                  AVIERR_BADFORMAT, 0},
        Malformed{"riffSizeZero", [](Bytes& b) { Put32(b, 4, 0); }, AVIERR_OK, 10},
        Malformed{"moviSizeZero", [](Bytes& b) { Put32(b, Find(b, "movi") - 4, 0); }, AVIERR_OK,
                  10},
        Malformed{"idx1Absolute",
                  [](Bytes& b) {
                    std::size_t movi = Find(b, "movi"), idx1 = Find(b, "idx1");
                    // Entries are 16 bytes, with the chunk's offset at byte 8. Adding the position
                    // of 'movi' turns offsets counted from that tag into offsets from the start of
                    // the file, a form some writers use. The loop runs to the end of the data, so
                    // idx1 must be the last chunk.
                    for (std::size_t e = idx1 + 8; e + 16 <= b.size(); e += 16)
                      Put32(b, e + 8,
                            avifile::GetU32(b.data() + e + 8) + static_cast<std::uint32_t>(movi));
                  },
                  AVIERR_OK, 10},
        Malformed{"idx1Garbage",
                  [](Bytes& b) {
                    std::size_t idx1 = Find(b, "idx1");
                    // These offsets, 0x7fff0000 and up, lie far beyond the end of this small file,
                    // so no entry leads to a frame and the reader has to do without the index.
                    for (std::size_t e = idx1 + 8; e + 16 <= b.size(); e += 16)
                      Put32(b, e + 8, 0x7fff0000u + static_cast<std::uint32_t>(e));
                  },
                  AVIERR_OK, 10},
        Malformed{"idx1SizeHuge", [](Bytes& b) { Put32(b, Find(b, "idx1") + 4, 0xfffffff0u); },
                  AVIERR_OK, 10},
        Malformed{"frameSizeHuge",
                  [](Bytes& b) {
                    // Frame 2 now claims to run past the end of the file, so a scan can accept
                    // only frames 0 and 1.
                    Put32(b, FrameChunk(b, 2) + 4, 0x7ffffff0u);
                    Put32(b, Find(b, "idx1") + 4, 0); // and no index to go by
                  },
                  AVIERR_OK, 2},
        Malformed{"garbageInMovi",
                  [](Bytes& b) {
                    // Overwrites the code and size of frame 4, so a scan cannot tell where the
                    // next chunk begins and ends with frames 0 to 3. Renaming idx1 takes away the
                    // other way to the later frames.
                    std::memset(b.data() + FrameChunk(b, 4), 0xff, 8);
                    std::memcpy(b.data() + Find(b, "idx1"), "JUNK", 4);
                  },
                  AVIERR_OK, 4},
        Malformed{"odmlIndexLoops",
                  [](Bytes& b) {
                    // From here, past the chunk header, the entry count is at byte 4 and the
                    // 16-byte entries begin at byte 24, each with a 64-bit file offset first.
                    std::size_t indx = Find(b, "indx") + 8;
                    std::uint64_t first = avifile::GetU64(b.data() + indx + 24);
                    // Points entries 1 and up at the index chunk of entry 0. Following them
                    // blindly would list the first RIFF's frames several times and miss the rest;
                    // the result must still be the ten frames, once each and in order.
                    for (std::uint32_t e = 1; e < avifile::GetU32(b.data() + indx + 4); ++e)
                      avifile::PutU64(b.data() + indx + 24 + 16 * e, first);
                  },
                  AVIERR_OK, 10},
        Malformed{"odmlEntriesAbsurd",
                  [](Bytes& b) { Put32(b, Find(b, "indx") + 8 + 4, 0xffffffffu); }, AVIERR_OK, 10},
        Malformed{"odmlIxEntriesAbsurd",
                  [](Bytes& b) { Put32(b, Find(b, "ix00") + 8 + 4, 0x40000000u); }, AVIERR_OK, 10},
        Malformed{"odmlIxPointsPastTheEnd",
                  [](Bytes& b) { avifile::PutU64(b.data() + Find(b, "indx") + 8 + 24, ~0ull); },
                  AVIERR_OK, 10}),
    [](const testing::TestParamInfo<Malformed>& info) { return info.param.name; });

} // namespace
