// Copying a stream as it is (AVISave's copy mode): runs of chunks laid out as the writer lays
// them out go over in one piece, anything else frame by frame, and both give the file a
// frame-by-frame copy gives.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/Reader.h"
#include "avifile/Save.h"
#include "avifile/Writer.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <span>

namespace {

using avifile::Fcc;
using avifile::Reader;
using avifile::Writer;
using avitest::Bytes;
using avitest::Picture;

// A source file that counts the copies made from it, and can fail them halfway.
class CountingSource final : public avifile::ByteSource {
public:
  explicit CountingSource(const std::string& path) : file_(path) {}
  std::uint64_t Size() const override { return file_.Size(); }
  void ReadAt(std::uint64_t pos, avifile::MutableBytes first,
              avifile::MutableBytes second) const override {
    file_.ReadAt(pos, first, second);
  }
  const std::string& Name() const override { return file_.Name(); }
  void CopyTo(std::uint64_t pos, std::uint64_t size, avifile::OutputFile& out) const override {
    ++copies;
    if (failures > 0) {
      --failures;
      file_.CopyTo(pos, size / 2, out);
      throw avifile::Error(AVIERR_FILEWRITE, "write", out.Path(), ENOSPC);
    }
    file_.CopyTo(pos, size, out);
  }

  mutable int copies = 0;
  mutable int failures = 0;

private:
  avifile::InputFile file_;
};

const Picture kPicture = Picture::Make(8, 4, 8); // 32-byte frames

// Frame n of a source: scene frames, or frames of 0 to 6 bytes of an unknown compression.
Bytes SourceFrame(int n, bool oddSizes) {
  if (oddSizes)
    return Bytes(static_cast<std::size_t>(n % 7), static_cast<std::uint8_t>(n));
  return n % 97 == 5 ? Bytes{} : avitest::SceneFrame(kPicture, n); // with dropped frames
}

avifile::StreamHeader SourceHeader(bool oddSizes) {
  avifile::StreamHeader h;
  h.handler = oddSizes ? Fcc("QVRT") : Fcc("DIB ");
  h.rate = 10;
  h.quality = 10000;
  h.format = kPicture.Format();
  if (oddSizes)
    avifile::PutU32(h.format.data() + offsetof(BITMAPINFOHEADER, biCompression), Fcc("QVRT"));
  return h;
}

// With `sound`, 8-bit mono sound of 0 to 40 bytes follows each frame.
void WriteSource(const std::string& path, int frames, bool oddSizes, avifile::WriterOptions options,
                 bool sound = false) {
  Writer writer(std::make_unique<avifile::OutputFile>(path, avifile::OutputFile::Mode::Replace),
                options);
  writer.SetStream(SourceHeader(oddSizes));
  if (sound)
    writer.SetSoundStream(avifile::PcmSoundHeader(1, 8000, 8));
  for (int n = 0; n < frames; ++n) {
    const Bytes samples(sound ? static_cast<std::size_t>(n % 41) : 0, static_cast<std::uint8_t>(n));
    writer.WriteFrame(SourceFrame(n, oddSizes), n % 50 == 0, samples);
  }
  writer.Finish();
}

// What copying used to give: every frame through WriteFrameFrom, its header rewritten, and every
// sound chunk through WriteSound.
Bytes CopyFrameByFrame(const Reader& source, const std::string& path,
                       avifile::WriterOptions options) {
  {
    Writer writer(std::make_unique<avifile::OutputFile>(path, avifile::OutputFile::Mode::Replace),
                  options);
    const avifile::StreamInfo& video = source.Video();
    avifile::StreamHeader h;
    h.handler = video.handler;
    h.scale = video.scale;
    h.rate = video.rate;
    h.quality = video.quality;
    std::copy(std::begin(video.frame), std::end(video.frame), h.frame);
    h.format = video.format;
    writer.SetStream(h);
    if (source.SoundStream() >= 0) {
      avifile::SoundHeader sound = avifile::PcmSoundHeader(1, 8000, 8);
      sound.format = source.Sound().format;
      writer.SetSoundStream(sound);
    }
    // Frames and sound chunks in file order.
    const std::vector<avifile::Frame>& frames = source.Frames();
    const std::vector<avifile::Frame>& sound = source.SoundChunks();
    for (std::size_t n = 0, k = 0; n < frames.size() || k < sound.size();) {
      if (k < sound.size() && (n == frames.size() || sound[k].pos < frames[n].pos)) {
        writer.WriteSound(source.ReadSound(k++));
      } else {
        writer.WriteFrameFrom(source.Source(), source.FrameData(n), frames[n].size, frames[n].key);
        ++n;
      }
    }
    writer.Finish();
  }
  return avitest::ReadFileBytes(path);
}

void ExpectSameFrames(const Reader& copy, const Reader& source) {
  ASSERT_EQ(copy.Frames().size(), source.Frames().size());
  for (std::size_t n = 0; n < source.Frames().size(); ++n) {
    EXPECT_EQ(copy.ReadFrame(n), source.ReadFrame(n)) << "frame " << n;
    EXPECT_EQ(copy.Frames()[n].key, source.Frames()[n].key) << "frame " << n;
  }
}

// What is done to the source's bytes after it is written (a single RIFF with 'idx1').
enum class Change {
  None,
  Junk,    // frame `at` becomes a JUNK chunk that the index leaves out
  OtherId, // frame `at` is stored as '00dc', not the writer's '00db'
  BadSize, // frame `at`'s header disagrees with the index about its size
};

void Apply(Change change, int at, Bytes& bytes, const Reader& source) {
  const avifile::Frame& f = source.Frames()[static_cast<std::size_t>(at)];
  const avifile::Frame& last = source.Frames().back();
  const std::size_t entry = last.pos + avifile::riff::Footprint(last.size) +
                            avifile::riff::kHeaderSize +
                            static_cast<std::size_t>(at) * avifile::idx1::kEntrySize;
  switch (change) {
  case Change::None:
    break;
  case Change::Junk:
    avifile::PutU32(bytes.data() + f.pos, avifile::riff::kJunk);
    avifile::PutU32(bytes.data() + entry + avifile::idx1::kChunkId, avifile::riff::kJunk);
    break;
  case Change::OtherId:
    avifile::PutU32(bytes.data() + f.pos, Fcc("00dc"));
    break;
  case Change::BadSize:
    avifile::PutU32(bytes.data() + f.pos + 4, f.size + 2);
    break;
  }
}

struct CopyCase {
  std::string name;
  int frames;
  bool oddSizes;
  std::uint64_t sourceRiffLimit;
  std::uint64_t copyRiffLimit;
  Change change = Change::None;
  int at = 0;
  HRESULT error = AVIERR_OK;
  bool sound = false;
};

void PrintTo(const CopyCase& c, std::ostream* os) {
  *os << c.name;
}

class CopyMode : public testing::TestWithParam<CopyCase> {};

// The copy equals a frame-by-frame copy byte for byte (frames, key flags, indexes, RIFFs and
// header), reads back as the source, and takes a copy per run, not per frame.
TEST_P(CopyMode, GivesTheFrameByFrameFileWithAFewCopies) {
  qvrtest::TempDir dir;
  const CopyCase& c = GetParam();
  avifile::WriterOptions sourceOptions;
  sourceOptions.riffLimit = c.sourceRiffLimit;
  sourceOptions.superIndexEntries = 64;
  WriteSource(dir / "in.avi", c.frames, c.oddSizes, sourceOptions, c.sound);
  if (c.change != Change::None) {
    Bytes bytes = avitest::ReadFileBytes(dir / "in.avi");
    Apply(c.change, c.at, bytes, Reader(dir / "in.avi"));
    avitest::WriteFileBytes(dir / "in.avi", bytes);
  }

  auto counted = std::make_unique<CountingSource>(dir / "in.avi");
  CountingSource& source = *counted;
  Reader reader(std::move(counted));
  avifile::SaveSettings settings;
  settings.mode = avifile::SaveSettings::Mode::Copy;
  settings.writer.riffLimit = c.copyRiffLimit;
  settings.writer.superIndexEntries = 64;
  if (c.error != AVIERR_OK) {
    try {
      avifile::SaveVideo(reader, dir / "out.avi", settings);
      ADD_FAILURE() << "the copy succeeded";
    } catch (const avifile::Error& e) {
      EXPECT_EQ(e.Code(), c.error) << e.what();
    }
    return;
  }
  avifile::SaveResult result = avifile::SaveVideo(reader, dir / "out.avi", settings);
  const int copies = source.copies;
  EXPECT_TRUE(result.copied);
  EXPECT_EQ(result.frames, reader.Frames().size());

  EXPECT_EQ(avitest::ReadFileBytes(dir / "out.avi"),
            CopyFrameByFrame(reader, dir / "reference.avi", settings.writer));
  Reader copy(dir / "out.avi");
  EXPECT_FALSE(copy.CutShort()) << copy.CutReason();
  ExpectSameFrames(copy, reader);
  // Runs end where either file starts a RIFF, and on each side of a changed chunk.
  const int breaks = c.change == Change::None ? 0 : 2;
  EXPECT_LE(copies, static_cast<int>(reader.RiffCount() + copy.RiffCount()) + breaks);
  // Files with sound meet FFmpeg in SoundTest, which passes over the note it prints for any PCM.
  if (qvrtest::HaveFfmpeg() && !c.oddSizes && !c.sound) {
    EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "out.avi"), "");
  }
}

constexpr std::uint64_t kOneRiff = std::uint64_t{1} << 30;

INSTANTIATE_TEST_SUITE_P(
    Sources, CopyMode,
    testing::Values(
        CopyCase{"manySmallFrames", 2000, false, kOneRiff, kOneRiff},
        CopyCase{"oddSizesAndEmptyFrames", 500, true, kOneRiff, kOneRiff},
        // Source and copy change RIFF at different frames.
        CopyCase{"openDml", 2000, false, 16 * 1024, 12 * 1024},
        CopyCase{"intoOpenDml", 600, true, kOneRiff, 4096},
        // Each frame's sound, in chunks of odd and even sizes, is copied in its runs.
        CopyCase{"withSound", 1500, false, 16 * 1024, 12 * 1024, Change::None, 0, AVIERR_OK, true},
        CopyCase{"junkBetweenFrames", 300, false, kOneRiff, kOneRiff, Change::Junk, 120},
        CopyCase{"otherChunkId", 300, false, kOneRiff, kOneRiff, Change::OtherId, 7},
        CopyCase{"headerDisagreesWithIndex", 300, false, kOneRiff, kOneRiff, Change::BadSize, 200,
                 AVIERR_FILEREAD}),
    [](const testing::TestParamInfo<CopyCase>& info) { return info.param.name; });

// A run whose copy fails leaves nothing counted and goes to the same place when tried again; a
// checkpoint after a run makes the header cover all of it, as a crash would leave the file.
TEST(AviCopy, AFailedRunIsWrittenAgainInPlaceAndCheckpointsCoverRuns) {
  qvrtest::TempDir dir;
  WriteSource(dir / "in.avi", 300, true, {});
  auto counted = std::make_unique<CountingSource>(dir / "in.avi");
  CountingSource& source = *counted;
  Reader reader(std::move(counted));
  std::vector<avifile::SourceChunk> chunks;
  for (const avifile::Frame& f : reader.Frames())
    chunks.push_back({f.pos, f.size, f.key, false});
  const std::span<const avifile::SourceChunk> frames(chunks);
  {
    Writer writer(
        std::make_unique<avifile::OutputFile>(dir / "out.avi", avifile::OutputFile::Mode::Replace));
    writer.SetStream(SourceHeader(true));
    source.failures = 1;
    EXPECT_THROW(writer.WriteChunksFrom(source, frames.first(100)), avifile::Error);
    EXPECT_EQ(writer.Frames(), 0u);
    EXPECT_EQ(writer.WriteChunksFrom(source, frames.first(100)), 100u);

    Reader partial(dir / "out.avi");
    EXPECT_EQ(partial.HeaderTotalFrames(), 100u);
    EXPECT_EQ(partial.Frames().size(), 100u);

    EXPECT_EQ(writer.WriteChunksFrom(source, frames.subspan(100)), 200u);
    EXPECT_EQ(writer.LargestFrame(), 6u);
    writer.Finish();
  }
  Reader copy(dir / "out.avi");
  ExpectSameFrames(copy, reader);
  EXPECT_EQ(avitest::ReadFileBytes(dir / "out.avi"),
            CopyFrameByFrame(reader, dir / "reference.avi", {}));
}

} // namespace
