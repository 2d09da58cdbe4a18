// A sound stream beside the video: written with its frames, read back by our reader and by
// FFmpeg's, kept by a cut file, by AVISave and by qvr-avi.
#include "AviTestSupport.h"
#include "Ffmpeg.h"
#include "Process.h"
#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/Reader.h"
#include "avifile/Save.h"
#include "avifile/Writer.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

using avifile::Fcc;
using avifile::IndexKind;
using avifile::Reader;
using avifile::Writer;
using avitest::Bytes;
using avitest::Picture;

// These four constants fix the sound most tests here use. The divisions are exact: 48000 / 10
// gives 4800 blocks a frame, and times 4 bytes that is 19200 bytes. A frame rate that does not
// divide 48000 would round the sound of a frame down, and sound and pictures would drift apart.
constexpr std::uint32_t kSampleRate = 48000;
constexpr std::size_t kBlock = 4; // 16-bit stereo
constexpr std::uint32_t kFrameRate = 10;
constexpr std::size_t kSoundPerFrame = kSampleRate / kFrameRate * kBlock;

// `blocks` blocks of 16-bit stereo noise, different for each `seed`.
Bytes Noise(std::size_t blocks, unsigned seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on any platform, and
  // a failure can be repeated. One draw is spent on each byte and its low eight bits are kept, so
  // a shorter run with the same seed is a prefix of a longer one.
  std::mt19937 random(seed);
  Bytes bytes(blocks * kBlock);
  for (std::uint8_t& b : bytes)
    b = static_cast<std::uint8_t>(random());
  return bytes;
}

// The 64-bit FNV-1a hash: the byte is xored in before the multiplication, and the product wraps
// modulo 2^64, which unsigned arithmetic guarantees. Swapping the two steps gives another hash,
// and the values pinned in FilesWithoutSoundAreUnchanged would no longer match.
std::uint64_t Fnv1a(const Bytes& bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

// Replace mode lets a test write the same path again, as the loops over RIFF limits do. The writer
// takes over the output file. It comes back as a pointer, so a test can close the scope around it
// and read the path afterwards.
std::unique_ptr<Writer> OpenWriter(const std::string& path, avifile::WriterOptions options = {}) {
  return std::make_unique<Writer>(
      std::make_unique<avifile::OutputFile>(path, avifile::OutputFile::Mode::Replace), options);
}

// Frames go in as uncompressed DIB pictures, so a test can compare what the reader returns with
// the bytes it wrote, without a decoder between them. Only handler, rate and format are set; the
// other fields keep the defaults of StreamHeader.
avifile::StreamHeader VideoHeader(const Picture& picture) {
  avifile::StreamHeader h;
  h.handler = Fcc("DIB ");
  h.rate = kFrameRate;
  h.format = picture.Format();
  return h;
}

// Joins the chunks in the reader's order, so the borders between them vanish. That lets a test
// compare with the sound it wrote even where the writer split one write into several chunks; tests
// that care about the borders look at SoundChunks() themselves.
Bytes Concat(const Reader& reader) {
  Bytes all;
  for (std::size_t n = 0; n < reader.SoundChunks().size(); ++n) {
    Bytes chunk = reader.ReadSound(n);
    all.insert(all.end(), chunk.begin(), chunk.end());
  }
  return all;
}

// What ffprobe says of the first audio stream.
struct ProbedSound {
  // A field keeps its empty or zero default when ffprobe does not print it, so a file without an
  // audio stream fails the comparisons in ExpectFfmpegHears instead of passing by chance.
  std::string codec;
  int sampleRate = 0;
  int channels = 0;
  long samples = 0; // the stream's length as FFmpeg takes it from the header
};

// Asks for bare key=value lines of the first audio stream and picks them up by key, so the order
// in which ffprobe prints them does not matter. A length of "N/A" is passed over because stol
// would throw on it.
ProbedSound ProbeSound(const std::string& path) {
  auto r = qvrtest::Run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                         "stream=codec_name,sample_rate,channels,nb_frames", "-of",
                         "default=noprint_wrappers=1", path});
  ProbedSound p;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name")
      p.codec = value;
    else if (key == "sample_rate")
      p.sampleRate = std::stoi(value);
    else if (key == "channels")
      p.channels = std::stoi(value);
    else if (key == "nb_frames" && value != "N/A")
      p.samples = std::stol(value);
  }
  return p;
}

// The samples FFmpeg decodes from the first audio stream, as 16-bit little-endian.
Bytes FfmpegSamples(const std::string& path) {
  // The map picks the first audio stream alone, so files with two sound streams can go through
  // here as well. The raw samples come through standard output. A failed run is reported but does
  // not stop the caller, which then compares whatever was decoded.
  auto r = qvrtest::Run(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "s16le", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return Bytes(r.out.begin(), r.out.end());
}

// FFmpeg reads the file without a word, finds 48 kHz stereo PCM of the right length and decodes
// exactly `samples`.
void ExpectFfmpegHears(const std::string& path, const Bytes& samples) {
  // Without FFmpeg the check is passed over and the calling test goes on, so its checks with our
  // own reader still count. Tests that need FFmpeg for their input skip themselves instead.
  if (!qvrtest::HaveFfmpeg())
    return;
  EXPECT_EQ(qvrtest::FfmpegWarnings(path), "");
  ProbedSound p = ProbeSound(path);
  EXPECT_EQ(p.codec, "pcm_s16le");
  EXPECT_EQ(p.sampleRate, 48000);
  EXPECT_EQ(p.channels, 2);
  EXPECT_EQ(p.samples, long(samples.size() / kBlock));
  // The comparison is made inside EXPECT_TRUE, so a failure prints the short message and not the
  // contents of two large sample buffers.
  EXPECT_TRUE(FfmpegSamples(path) == samples) << "FFmpeg decodes other samples";
}

// A file without sound is what the writer wrote before it could write sound, byte for byte.
TEST(AviSound, FilesWithoutSoundAreUnchanged) {
  qvrtest::TempDir dir;
  struct Case {
    std::uint64_t riffLimit;
    std::size_t size;
    std::uint64_t hash;
  };
  // The first limit lies far above the size of the file, about 36 kB, so everything fits in one
  // RIFF; the second, 8192 bytes, makes the writer start new ones. Size and hash belong to exactly
  // the input built below: a change to an option, the stream name or the frame pattern changes
  // them too.
  for (const Case& c : {Case{std::uint64_t{1} << 30, 36304, 0x8304c9724fac6560},
                        Case{8192, 36080, 0x0e36cc93bbdd7aff}}) {
    const std::string path = dir / ("plain" + std::to_string(c.riffLimit) + ".avi");
    {
      avifile::WriterOptions options;
      options.riffLimit = c.riffLimit;
      options.superIndexEntries = 8;
      auto writer = OpenWriter(path, options);
      avifile::StreamHeader h;
      h.rate = 10;
      h.name = "video";
      BITMAPINFOHEADER bi{};
      bi.biSize = sizeof bi;
      bi.biWidth = 16;
      bi.biHeight = 8;
      bi.biPlanes = 1;
      bi.biBitCount = 24;
      bi.biSizeImage = 16 * 8 * 3;
      h.format.resize(sizeof bi);
      std::memcpy(h.format.data(), &bi, sizeof bi);
      writer->SetStream(h);
      for (int n = 0; n < 100; ++n) {
        // Frame sizes run from 384 to 388 bytes, so odd ones that need a pad byte occur, and every
        // seventh frame from n = 3 is empty. Frames 10 and 80 are both empty and passed as key
        // frames, which pins that combination as well.
        Bytes f(n % 7 == 3 ? 0 : 384 + n % 5);
        for (std::size_t k = 0; k < f.size(); ++k)
          f[k] = static_cast<std::uint8_t>(n * 31 + int(k));
        writer->WriteFrame(f, n % 10 == 0);
      }
      writer->Finish();
    }
    Bytes bytes = avitest::ReadFileBytes(path);
    // The size is compared apart from the hash, so a failure shows whether the file changed its
    // length or only its contents.
    EXPECT_EQ(bytes.size(), c.size);
    EXPECT_EQ(Fnv1a(bytes), c.hash) << "riff limit " << c.riffLimit;
  }
}

// The limit does double duty: it goes into the writer's options, and the test compares it with 1
// << 30 to decide which kind of index to expect. A new case with a limit below 1 << 30 must
// therefore really lead to more than three RIFFs.
struct SoundCase {
  std::string name;
  std::uint64_t riffLimit;
};

class SoundFile : public testing::TestWithParam<SoundCase> {};

// Sound with every frame (an empty repeat too), a frame without sound, more than half a second
// with one frame (split into chunks of half a second), and sound after the last frame: our reader
// and FFmpeg get back every sample, the headers count it, and AVI 1.0 and OpenDML alike index it.
TEST_P(SoundFile, CarriesEverySampleWrittenWithTheFrames) {
  qvrtest::TempDir dir;
  const std::string path = dir / "sound.avi";
  const Picture picture = Picture::Make(40, 30, 24);
  avifile::WriterOptions options;
  options.riffLimit = GetParam().riffLimit;
  options.superIndexEntries = 64;
  Bytes written;
  std::vector<Bytes> frames;
  {
    auto writer = OpenWriter(path, options);
    writer->SetStream(VideoHeader(picture));
    writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16));
    // Frames 4, 13 and 22 are empty repeats that still bring sound. The sound grows by 8 blocks a
    // frame, so a chunk put with the wrong frame would not have the right length by accident.
    for (int n = 0; n < 30; ++n) {
      frames.push_back(n % 9 == 4 ? Bytes{} : avitest::SceneFrame(picture, n));
      // Frame 7 has no sound and so no chunk, while the 36000 blocks of frame 12 become two
      // chunks, 24000 and 12000 blocks. One chunk missing and one extra cancel out, so from frame
      // 13 on sound chunk n belongs to frame n again. The position check at the end relies on this
      // when it pairs sound chunk 20 with frame 20.
      const std::size_t blocks = n == 7 ? 0 : n == 12 ? kSampleRate * 3 / 4 : 4800 + 8 * n;
      Bytes sound = Noise(blocks, unsigned(n));
      written.insert(written.end(), sound.begin(), sound.end());
      writer->WriteFrame(frames.back(), true, sound);
    }
    Bytes tail = Noise(1000, 99);
    written.insert(written.end(), tail.begin(), tail.end());
    // This sound has no frame to go with. It is already in SoundLength() before Finish(), so the
    // count does not depend on closing the file.
    writer->WriteSound(tail);
    EXPECT_EQ(writer->SoundLength(), written.size() / kBlock);
    writer->Finish();
  }

  Reader reader(path);
  // A limit of exactly 1 << 30 is not below the threshold, so the "avi1" case expects the old
  // index and the "openDml" case the new one.
  EXPECT_EQ(reader.Index(), options.riffLimit < (1u << 30) ? IndexKind::OpenDml : IndexKind::Idx1);
  // The chunks must come from the index. A walk through the file could find the same chunks and
  // hide an index that is missing some of them.
  EXPECT_FALSE(reader.Walked());
  EXPECT_FALSE(reader.CutShort()) << reader.CutReason();
  if (options.riffLimit < (1u << 30)) {
    // The sound alone is 698912 bytes, more than seven times the limit of 98304, so the file
    // cannot do with three RIFFs.
    EXPECT_GT(reader.RiffCount(), 3u);
  }
  ASSERT_EQ(reader.Frames().size(), frames.size());
  for (std::size_t n = 0; n < frames.size(); ++n)
    EXPECT_EQ(reader.ReadFrame(n), frames[n]) << "frame " << n;
  ASSERT_EQ(reader.SoundStream(), 1);
  const avifile::StreamInfo& s = reader.Sound();
  EXPECT_EQ(s.type, Fcc("auds"));
  // For PCM the stream counts blocks: scale is the block size of 4 bytes and rate the 192000 bytes
  // of a second, so rate / scale gives 48000 blocks a second. The 18 bytes of format are a
  // WAVEFORMATEX with its extra-size field.
  EXPECT_EQ(s.handler, 0u);
  EXPECT_EQ(s.scale, 4u);
  EXPECT_EQ(s.rate, 192000u);
  EXPECT_EQ(s.sampleSize, 4u);
  EXPECT_EQ(s.length, written.size() / kBlock);
  EXPECT_EQ(s.format, avifile::PcmSoundHeader(2, kSampleRate, 16).format);
  EXPECT_EQ(s.format.size(), 18u);
  EXPECT_EQ(reader.SoundLength(), written.size() / kBlock);
  // Only frame 12 can supply the largest chunk: the next largest, that of frame 29, is (4800 + 8 *
  // 29) * 4 = 20128 bytes, against 96000 for half a second. A writer that did not split would show
  // 144000 here.
  std::uint32_t largest = 0;
  for (const avifile::Frame& c : reader.SoundChunks())
    largest = std::max(largest, c.size);
  EXPECT_EQ(largest, kSampleRate / 2 * kBlock); // the split second
  EXPECT_EQ(s.suggestedBufferSize, largest);
  EXPECT_TRUE(Concat(reader) == written);
  // The sound of a frame follows its frame's chunk directly.
  for (std::size_t n : {0u, 4u, 20u})
    EXPECT_EQ(reader.SoundChunks()[n].pos,
              reader.Frames()[n].pos + 8 + reader.Frames()[n].size + (reader.Frames()[n].size & 1));
  ExpectFfmpegHears(path, written);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SoundFile,
                         testing::Values(SoundCase{"avi1", std::uint64_t{1} << 30},
                                         SoundCase{"openDml", 96 * 1024}),
                         [](const testing::TestParamInfo<SoundCase>& info) {
                           return info.param.name;
                         });

// Sound without a sample size (MP3 as FFmpeg stores it: 1152 samples a frame at 48 kHz, one frame
// a chunk) counts chunks: each unit stays a chunk of its own, written with a frame or alone, read
// back and copied so.
TEST(AviSound, UnitsWithoutASampleSizeStayOneChunkEach) {
  qvrtest::TempDir dir;
  const std::string path = dir / "units.avi";
  const Picture picture = Picture::Make(8, 8, 24);
  // A sample size of 0 marks sound whose units differ in length, so scale / rate is the duration
  // of one unit, here 1152 / 48000 = 0.024 s. The format is 18 + 12 = 30 bytes, and its extra-size
  // field must say 12 to agree with that. The other fields stay zero, as nothing in this test
  // decodes the sound.
  avifile::SoundHeader mp3;
  mp3.scale = 1152;
  mp3.rate = kSampleRate;
  mp3.sampleSize = 0;
  mp3.format.assign(30, 0); // MPEGLAYER3WAVEFORMAT: WAVEFORMATEX and 12 bytes of its own
  avifile::PutU16(mp3.format.data() + avifile::wavefmt::kFormatTag, avifile::wavefmt::kTagMp3);
  avifile::PutU16(mp3.format.data() + avifile::wavefmt::kExtraSize, 12);
  std::vector<Bytes> units;
  {
    auto writer = OpenWriter(path);
    writer->SetStream(VideoHeader(picture));
    writer->SetSoundStream(mp3);
    // Six units go out with frames and three more alone after frames 1, 3 and 5, nine in all. The
    // units with odd n have odd lengths, such as 241 bytes, so reading them back also shows that
    // the pad byte is not taken for sound.
    for (int n = 0; n < 6; ++n) {
      units.push_back(Bytes(std::size_t(200 + 41 * n), std::uint8_t(n)));
      writer->WriteFrame(avitest::SceneFrame(picture, n), true, units.back());
      if (n % 2 == 1) {
        // This unit is far larger than the others. Splitting it, as is done with long PCM sound,
        // would turn one unit into several and so change the stream's length in time.
        units.push_back(Bytes(kSampleRate, std::uint8_t(100 + n))); // a second, all the same
        writer->WriteSound(units.back());
      }
    }
    EXPECT_EQ(writer->SoundLength(), units.size());
    writer->Finish();
  }
  Reader reader(path);
  EXPECT_EQ(reader.Sound().length, units.size());
  EXPECT_EQ(reader.Sound().scale, 1152u);
  EXPECT_EQ(reader.Sound().sampleSize, 0u);
  EXPECT_EQ(reader.Sound().format, mp3.format);
  EXPECT_EQ(reader.SoundLength(), units.size());
  ASSERT_EQ(reader.SoundChunks().size(), units.size());
  for (std::size_t n = 0; n < units.size(); ++n)
    EXPECT_EQ(reader.ReadSound(n), units[n]) << "unit " << n;

  // Copying must keep the units apart too: the saved length and the number of chunks both have to
  // be nine again, and each chunk must equal the unit it came from.
  avifile::SaveSettings copy;
  copy.mode = avifile::SaveSettings::Mode::Copy;
  EXPECT_EQ(avifile::SaveVideo(reader, dir / "copy.avi", copy).soundLength, units.size());
  Reader copied(dir / "copy.avi");
  ASSERT_EQ(copied.SoundChunks().size(), units.size());
  for (std::size_t n = 0; n < units.size(); ++n)
    EXPECT_EQ(copied.ReadSound(n), units[n]) << "unit " << n;
}

TEST(AviSound, WriterRefusesSoundItCannotCount) {
  qvrtest::TempDir dir;
  auto writer = OpenWriter(dir / "bad.avi");
  const Picture picture = Picture::Make(8, 8, 24);
  // The calls have an order: the video stream is set first, then the sound stream, then frames and
  // sound are written. The steps below break that order or pass a bad header one at a time, all on
  // the same writer, so each refusal must also leave it fit for the next call.
  EXPECT_THROW(writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16)),
               avifile::Error); // before the video stream
  writer->SetStream(VideoHeader(picture));
  avifile::SoundHeader noFormat = avifile::PcmSoundHeader(2, kSampleRate, 16);
  // Ten bytes end before the block size, which a WAVEFORMATEX holds at offset 12.
  noFormat.format.resize(10);
  EXPECT_THROW(writer->SetSoundStream(noFormat), avifile::Error);
  avifile::SoundHeader noRate = avifile::PcmSoundHeader(2, kSampleRate, 16);
  noRate.rate = 0;
  EXPECT_THROW(writer->SetSoundStream(noRate), avifile::Error);
  // The two refused headers must leave no sound stream behind, or this write would be accepted.
  EXPECT_THROW(writer->WriteSound(Noise(10, 1)), avifile::Error); // no sound stream
  writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16));
  Bytes frame = avitest::SceneFrame(picture, 0);
  try {
    // The refusal must come before anything is written: the frame passed along with the bad sound
    // is not in the file either, as the single frame counted at the end shows. A try block is used
    // here because the error code is checked, not just the type.
    writer->WriteFrame(frame, true, Bytes(6)); // one and a half blocks
    ADD_FAILURE() << "a part of a block was written";
  } catch (const avifile::Error& e) {
    EXPECT_EQ(e.Code(), AVIERR_BADSIZE);
  }
  writer->WriteFrame(frame, true, Noise(4, 2));
  // Once there is a sound stream and a frame has been written, another sound header is refused,
  // and the writer can still finish the file with the sound it has.
  EXPECT_THROW(writer->SetSoundStream(avifile::PcmSoundHeader(1, 8000, 8)), avifile::Error);
  writer->Finish();
  Reader reader(dir / "bad.avi");
  EXPECT_EQ(reader.Frames().size(), 1u);
  EXPECT_EQ(reader.SoundLength(), 4u);
}

// The checkpoints bring both streams' lengths up to date in the header, as a crash leaves it.
TEST(AviSound, CheckpointsCountTheSoundInTheHeader) {
  qvrtest::TempDir dir;
  const std::string path = dir / "live.avi";
  const Picture picture = Picture::Make(8, 8, 24);
  avifile::WriterOptions options;
  // With an interval of an hour, time cannot bring about a checkpoint while the test runs; only
  // the count of frames can. Without this a slow machine could update the header at another frame.
  options.checkpointFrames = 4;
  options.checkpointInterval = std::chrono::hours(1);
  auto writer = OpenWriter(path, options);
  writer->SetStream(VideoHeader(picture));
  writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16));
  std::size_t blocks = 0, atCheckpoint = 0;
  // Checkpoints fall after n = 0, 4 and 8, that is after 1, 5 and 9 frames. At the last of them
  // 936 blocks are written, and after all eleven frames 1155. The sizes differ from frame to
  // frame, so a header updated at another frame would show another sum.
  for (int n = 0; n < 11; ++n) {
    blocks += 100 + std::size_t(n);
    writer->WriteFrame(avitest::SceneFrame(picture, n), true, Noise(100 + std::size_t(n), 1));
    if (n == 0 || n % 4 == 0) // after the first frame, then every fourth
      atCheckpoint = blocks;
  }
  // The file is read while the writer is still open and Finish() has not been called, which is the
  // state a crash would leave. The header then speaks of nine frames, though eleven are in the
  // file.
  Reader live(path);
  EXPECT_EQ(live.Video().length, 9u);
  EXPECT_EQ(live.Sound().length, atCheckpoint);
  EXPECT_EQ(live.SoundLength(), blocks); // the chunks after the checkpoint are found too
}

// A file whose 'idx1' indexes only its frames (as some writers make them) still gives its sound:
// the reader finds the chunks the header counts by walking the file.
TEST(AviSound, SoundLeftOutOfTheIndexIsFoundByTheWalk) {
  qvrtest::TempDir dir;
  const std::string path = dir / "video-index.avi";
  const Picture picture = Picture::Make(8, 8, 24);
  Bytes written;
  {
    auto writer = OpenWriter(path);
    writer->SetStream(VideoHeader(picture));
    writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16));
    for (int n = 0; n < 5; ++n) {
      Bytes sound = Noise(100, unsigned(n));
      written.insert(written.end(), sound.begin(), sound.end());
      writer->WriteFrame(avitest::SceneFrame(picture, n), true, sound);
    }
    writer->Finish();
  }
  // The finished file is changed in memory: its sound chunks and the length in its header stay as
  // they are, and only the index loses sight of them. That mismatch is what the reader has to
  // notice.
  Bytes bytes = avitest::ReadFileBytes(path);
  const auto idx1 = std::search(bytes.begin(), bytes.end(), "idx1", "idx1" + 4) - bytes.begin();
  // The index chunk starts with its four-character code and a 32-bit size, then come the entries,
  // hence the offset of 4 for the size and of 8 for the first entry. The size covers the entries
  // alone, so dividing it gives their number.
  const std::uint32_t entries =
      avifile::GetU32(bytes.data() + idx1 + 4) / avifile::idx1::kEntrySize;
  for (std::uint32_t k = 0; k < entries; ++k) {
    std::uint8_t* entry = bytes.data() + idx1 + 8 + k * avifile::idx1::kEntrySize;
    // Renaming the entry instead of removing it keeps the size of the index and all positions in
    // the file, so nothing else has to be adjusted.
    if (avifile::GetU32(entry) == Fcc("01wb"))
      avifile::PutU32(entry, avifile::riff::kJunk);
  }
  avitest::WriteFileBytes(path, bytes);

  Reader reader(path);
  EXPECT_TRUE(reader.Walked());
  // The walk must not count the frames a second time beside those the index already gave.
  EXPECT_EQ(reader.Frames().size(), 5u);
  EXPECT_TRUE(Concat(reader) == written);
}

// Cut anywhere, a file keeps its sound up to the same point as its pictures: the sound of every
// frame recovered, at most the cut frame's own beyond it.
TEST(AviSound, ACutFileKeepsTheSoundOfTheFramesItKeeps) {
  qvrtest::TempDir dir;
  const Picture picture = Picture::Make(16, 12, 24);
  Bytes written;
  // Each frame adds 576 bytes of picture and 2400 of sound, about 90 kB for the thirty. The first
  // limit keeps that in one RIFF; the second, 16384 bytes, spreads it over several, so cuts also
  // fall in RIFFs after the first.
  for (std::uint64_t riffLimit : {std::uint64_t{1} << 30, std::uint64_t{16} << 10}) {
    SCOPED_TRACE("riff limit " + std::to_string(riffLimit));
    const std::string path = dir / "full.avi";
    written.clear();
    {
      avifile::WriterOptions options;
      options.riffLimit = riffLimit;
      options.superIndexEntries = 16;
      auto writer = OpenWriter(path, options);
      writer->SetStream(VideoHeader(picture));
      writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16));
      for (int n = 0; n < 30; ++n) {
        Bytes sound = Noise(kSoundPerFrame / kBlock / 8, unsigned(n)); // 1/80 s
        written.insert(written.end(), sound.begin(), sound.end());
        writer->WriteFrame(avitest::SceneFrame(picture, n), true, sound);
      }
      writer->Finish();
    }
    const Bytes full = avitest::ReadFileBytes(path);
    const std::size_t perFrame = written.size() / 30;
    Reader whole(path);
    std::set<std::uint64_t> cuts;
    std::mt19937 random(77);
    // Cuts begin at the first frame's chunk, so the headers are always whole and opening the
    // reader must not throw. The upper end is included, so an uncut file is a possible draw too.
    // The fixed seed repeats the same cuts on each run, and the set drops duplicates.
    std::uniform_int_distribution<std::uint64_t> anywhere(whole.Frames().front().pos, full.size());
    for (int k = 0; k < 80; ++k)
      cuts.insert(anywhere(random));
    for (std::uint64_t cut : cuts) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      // The reader sees only the first `cut` bytes of the buffer, so no file has to be written for
      // each of the cuts.
      Reader reader(
          std::make_unique<avifile::MemorySource>(std::span<const std::uint8_t>(full.data(), cut)));
      const Bytes sound = Concat(reader);
      const std::size_t frames = reader.Frames().size();
      EXPECT_TRUE(std::equal(sound.begin(), sound.end(), written.begin()));
      // A frame's chunk comes before its sound, so after a cut the sound can lag behind the
      // pictures by up to one frame but cannot run ahead of them. With 10 frames recovered,
      // between 21600 and 24000 bytes of sound are accepted.
      EXPECT_GE(sound.size() + perFrame, frames * perFrame);
      EXPECT_LE(sound.size(), frames * perFrame);
    }
  }
}

// FFmpeg's files with sound: the video as before, the sound kept, a second sound stream passed
// over; in AVI 1.0 and in OpenDML.
TEST(AviSound, ReadsFfmpegsFilesWithSound) {
  if (!qvrtest::HaveFfmpeg())
    GTEST_SKIP() << "FFmpeg is not installed";
  qvrtest::TempDir dir;
  const std::string path = dir / "ffmpeg.avi";
  // The sources are made by FFmpeg's own generators, so no sample file is needed. The two tones
  // differ in pitch and sample rate, so taking the second sound stream for the first would show in
  // the rate and in the samples. Two seconds at 10 frames a second give the 20 frames expected
  // below.
  auto made =
      qvrtest::Run({"ffmpeg", "-nostdin",  "-v",       "error",
                    "-f",     "lavfi",     "-i",       "testsrc=size=64x48:rate=10",
                    "-f",     "lavfi",     "-i",       "sine=frequency=440:sample_rate=44100",
                    "-f",     "lavfi",     "-i",       "sine=frequency=880:sample_rate=22050",
                    "-map",   "0",         "-map",     "1",
                    "-map",   "2",         "-t",       "2",
                    "-c:v",   "rawvideo",  "-pix_fmt", "bgr24",
                    "-c:a",   "pcm_s16le", path});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Reader reader(path);
  EXPECT_EQ(reader.Streams().size(), 3u);
  EXPECT_EQ(reader.VideoStream(), 0);
  EXPECT_EQ(reader.Frames().size(), 20u);
  ASSERT_EQ(reader.SoundStream(), 1);
  EXPECT_EQ(reader.Sound().rate, 44100u); // FFmpeg counts samples, one block each
  EXPECT_EQ(reader.Sound().sampleSize, 2u);
  EXPECT_FALSE(reader.Walked());
  EXPECT_EQ(Concat(reader), FfmpegSamples(path));
}

// How much of the sound lies before each video frame's chunk (and, last, in all): where the
// sound stands against the pictures.
std::vector<std::uint64_t> SoundBeforeFrames(const Reader& reader) {
  // Walks both lists once, side by side: k never goes back, which works because frames and sound
  // chunks are each in file order. The result has one entry more than there are frames. For a
  // frame, 100 bytes of sound, a frame and 50 bytes of sound it is 0, 100, 150.
  std::vector<std::uint64_t> before;
  std::uint64_t bytes = 0;
  std::size_t k = 0;
  const std::vector<avifile::Frame>& sound = reader.SoundChunks();
  for (const avifile::Frame& f : reader.Frames()) {
    for (; k < sound.size() && sound[k].pos < f.pos; ++k)
      bytes += sound[k].size;
    before.push_back(bytes);
  }
  for (; k < sound.size(); ++k)
    bytes += sound[k].size;
  before.push_back(bytes);
  return before;
}

// Gives the structure's bytes as they lie in memory, which is the form AVIStreamSetFormat is
// given. The braces zero the extra-size field, as PCM has no extra data. The same bytes are later
// compared with the format read back from the file.
Bytes PcmFormat() {
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_PCM;
  wfx.nChannels = 2;
  wfx.nSamplesPerSec = kSampleRate;
  wfx.nAvgBytesPerSec = kSampleRate * kBlock;
  wfx.nBlockAlign = kBlock;
  wfx.wBitsPerSample = 16;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&wfx);
  return Bytes(bytes, bytes + sizeof wfx);
}

// The handler decides what the second pass has to do: "msvc" is the codec of the recording itself,
// while "DIB " asks for uncompressed pictures, so the recording must be decoded.
struct SecondPass {
  std::string name;
  FOURCC handler;
  bool held; // through AVISaveHeldV, else AVISave with a second stream and options pair
};

class RecorderWithSound : public testing::TestWithParam<SecondPass> {};

// The recorder's calls: a video stream and a sound stream, a compressing stream over the video,
// then for each frame its sound and the frame (a repeat, a gap of positions too), and sound after
// the last frame. Each frame's sound is on disk with the frame and not before; the finished file
// holds every sample; the second pass (reading both streams back and saving them) keeps every
// sample where it stood against the pictures.
TEST_P(RecorderWithSound, KeepsEverySampleThroughBothPasses) {
  qvrtest::TempDir dir;
  const std::string first = dir / "first.avi", second = dir / "second.avi";
  const Picture picture = Picture::Make(32, 24, 24);
  const Bytes bitmapInfo = picture.Format(), wfx = PcmFormat();
  Bytes written;
  std::vector<std::uint64_t> soundAtFrame; // the sound written before each frame's write

  PAVIFILE pfile = nullptr;
  PAVISTREAM ps = nullptr, psAudio = nullptr, psCompressed = nullptr;
  ASSERT_EQ(AVIFileOpen(&pfile, first.c_str(), OF_CREATE | OF_WRITE, nullptr), 0);
  AVISTREAMINFO asi{};
  asi.fccType = streamtypeVIDEO;
  asi.dwScale = 1;
  asi.dwRate = kFrameRate;
  ASSERT_EQ(AVIFileCreateStream(pfile, &ps, &asi), 0) << AVIFileLastError();
  AVISTREAMINFO asiAudio{};
  asiAudio.fccType = streamtypeAUDIO;
  asiAudio.dwScale = kBlock;
  asiAudio.dwRate = kSampleRate * kBlock;
  asiAudio.dwSampleSize = kBlock;
  asiAudio.dwQuality = ICQUALITY_DEFAULT;
  ASSERT_EQ(AVIFileCreateStream(pfile, &psAudio, &asiAudio), 0) << AVIFileLastError();
  ASSERT_EQ(AVIStreamSetFormat(ps, 0, bitmapInfo.data(), LONG(bitmapInfo.size())), 0);
  ASSERT_EQ(AVIStreamSetFormat(psAudio, 0, wfx.data(), LONG(wfx.size())), 0) << AVIFileLastError();
  AVICOMPRESSOPTIONS aco{};
  aco.fccType = streamtypeVIDEO;
  aco.fccHandler = Fcc("msvc");
  aco.dwKeyFrameEvery = 5;
  aco.dwQuality = ICQUALITY_HIGH;
  aco.dwFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_INTERLEAVE;
  ASSERT_EQ(AVIMakeCompressedStream(&psCompressed, ps, &aco, nullptr), 0) << AVIFileLastError();
  ASSERT_EQ(AVIStreamSetFormat(psCompressed, 0, bitmapInfo.data(), LONG(bitmapInfo.size())), 0);

  LONG position = 0;
  // Twenty frames are written, but at i = 12 the position jumps from 12 to 14. The frames take
  // positions 0 to 11 and 14 to 21, which makes the 22 frames counted in the finished file.
  for (int i = 0; i < 20; ++i, ++position) {
    if (i == 12)
      position += 2; // two frames missed: they are filled in as repeats
    const Bytes sound = Noise(4800 + 37 * std::size_t(i), unsigned(i));
    LONG samples = 0, bytes = 0;
    ASSERT_EQ(AVIStreamWrite(psAudio, -1, LONG(sound.size() / kBlock), sound.data(),
                             LONG(sound.size()), 0, &samples, &bytes),
              0)
        << AVIFileLastError();
    EXPECT_EQ(samples, LONG(sound.size() / kBlock));
    // This must stand before `written` takes in the new sound: the file on disk should hold the
    // sound of the frames before this one and nothing of the block just handed over. Moved below
    // the insert, the check would expect sound that is still waiting.
    if (i == 8) { // the sound waits for its frame
      Reader live(first);
      EXPECT_EQ(Concat(live).size(), written.size());
    }
    written.insert(written.end(), sound.begin(), sound.end());
    // The entry includes this frame's own sound, as that was handed over before the frame. In the
    // file it follows the frame, so the same total turns up as the sound before the next frame.
    soundAtFrame.push_back(written.size());
    // An empty frame stands for a repeat of the picture before it; its sound has to be kept all
    // the same.
    const Bytes frame = i == 6 ? Bytes{} : avitest::SceneFrame(picture, i);
    ASSERT_EQ(AVIStreamWrite(psCompressed, position, 1, frame.data(), LONG(frame.size()),
                             i == 0 ? AVIIF_KEYFRAME : 0, nullptr, nullptr),
              0)
        << AVIFileLastError();
  }
  EXPECT_EQ(AVIStreamLength(psAudio), LONG(written.size() / kBlock));
  // No frame comes after this sound, so no later write can carry it into the file; it has to be
  // written by the time the streams and the file are released. The reader below finds it there.
  const Bytes tail = Noise(700, 100);
  ASSERT_EQ(AVIStreamWrite(psAudio, -1, LONG(tail.size() / kBlock), tail.data(), LONG(tail.size()),
                           0, nullptr, nullptr),
            0);
  written.insert(written.end(), tail.begin(), tail.end());
  AVIStreamRelease(psCompressed);
  AVIStreamRelease(psAudio);
  AVIStreamRelease(ps);
  AVIFileRelease(pfile);

  {
    Reader reader(first);
    EXPECT_FALSE(reader.CutShort()) << reader.CutReason();
    ASSERT_EQ(reader.Frames().size(), 22u);
    EXPECT_TRUE(Concat(reader) == written);
    // Frame 12's sound went out with the first repeat that filled the gap before it.
    std::vector<std::uint64_t> before = SoundBeforeFrames(reader);
    // Entry n + 1 is the sound before frame n + 1, so it must equal what had been handed over when
    // frame n was written. The loop stops at entry 12 because the numbering shifts there: file
    // position 12 is a repeat that fills the gap, not the picture of i = 12.
    for (std::size_t n = 0; n < 12; ++n)
      EXPECT_EQ(before[n + 1], soundAtFrame[n]) << "frame " << n;
    EXPECT_EQ(before[13], soundAtFrame[12]);
    EXPECT_EQ(before.back(), written.size());
    ExpectFfmpegHears(first, written);
  }

  // The second pass: the recording read back, both streams saved.
  ASSERT_EQ(AVIFileOpen(&pfile, first.c_str(), OF_READ, nullptr), 0);
  ASSERT_EQ(AVIFileGetStream(pfile, &ps, streamtypeVIDEO, 0), 0);
  ASSERT_EQ(AVIFileGetStream(pfile, &psAudio, streamtypeAUDIO, 0), 0) << AVIFileLastError();
  AVISTREAMINFO info{};
  ASSERT_EQ(AVIStreamInfo(psAudio, &info, sizeof info), 0);
  EXPECT_EQ(info.fccType, streamtypeAUDIO);
  EXPECT_EQ(info.dwScale, kBlock);
  EXPECT_EQ(info.dwRate, kSampleRate * kBlock);
  EXPECT_EQ(info.dwSampleSize, kBlock);
  EXPECT_EQ(info.dwLength, written.size() / kBlock);
  EXPECT_EQ(AVIStreamLength(psAudio), LONG(written.size() / kBlock));
  LONG formatSize = 0;
  // The first call passes no buffer and only learns the size; the second fills a buffer of that
  // size.
  ASSERT_EQ(AVIStreamReadFormat(psAudio, 0, nullptr, &formatSize), 0);
  Bytes format(std::size_t(formatSize), 0);
  ASSERT_EQ(AVIStreamReadFormat(psAudio, 0, format.data(), &formatSize), 0);
  EXPECT_EQ(format, wfx);
  // Blocks across chunk boundaries, and a buffer that holds fewer than asked for.
  Bytes some(5000 * kBlock);
  LONG bytes = 0, samples = 0;
  // Blocks 4000 to 8999 begin in the first chunk, which ends after block 4799, and go on into the
  // second. The call asks for 6000 blocks but the buffer holds 5000, so it succeeds with the
  // smaller count and reports it.
  ASSERT_EQ(AVIStreamRead(psAudio, 4000, 6000, some.data(), LONG(some.size()), &bytes, &samples), 0)
      << AVIFileLastError();
  EXPECT_EQ(samples, 5000);
  EXPECT_EQ(bytes, LONG(some.size()));
  EXPECT_TRUE(std::equal(some.begin(), some.end(), written.begin() + 4000 * kBlock));
  // At the end of the stream a read gives what is left, here one block of the ten asked for. A
  // read that starts past the last block is an error of its own and not a success with zero
  // blocks.
  const LONG last = AVIStreamLength(psAudio) - 1;
  ASSERT_EQ(AVIStreamRead(psAudio, last, 10, some.data(), LONG(some.size()), &bytes, &samples), 0);
  EXPECT_EQ(samples, 1);
  EXPECT_EQ(AVIStreamRead(psAudio, last + 1, 1, some.data(), LONG(some.size()), &bytes, &samples),
            AVIERR_NODATA);

  // The second pass starts from the recording's options and changes the codec and the flags, so
  // quality and key frame spacing stay the same in both passes.
  AVICOMPRESSOPTIONS second_aco = aco;
  second_aco.fccHandler = GetParam().handler;
  second_aco.dwFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES;
  if (GetParam().held) {
    PAVISTREAM streams[2] = {ps, psAudio};
    // The sound stream needs no options: a null pointer does here, and zeroed options do in the
    // AVISave branch.
    AVICOMPRESSOPTIONS* options[2] = {&second_aco, nullptr};
    int fd = -1;
    ASSERT_EQ(AVISaveHeldV(second.c_str(), nullptr, nullptr, 2, streams, options, &fd), 0)
        << AVIFileLastError();
    EXPECT_GE(fd, 0);
    // The call hands over an open descriptor of the saved file, and the caller has to close it.
    close(fd);
  } else {
    AVICOMPRESSOPTIONS audioOptions{};
    // After the count of two, the streams and their options follow in pairs, video first.
    ASSERT_EQ(AVISave(second.c_str(), nullptr, nullptr, 2, ps, &second_aco, psAudio, &audioOptions),
              0)
        << AVIFileLastError();
  }
  AVIStreamRelease(psAudio);
  AVIStreamRelease(ps);
  AVIFileRelease(pfile);

  Reader source(first), saved(second);
  ASSERT_EQ(saved.Frames().size(), source.Frames().size());
  // Equal lists mean that each frame has the same number of sound bytes before it in both files.
  // Comparing the sound as a whole would not notice sound that moved to another frame.
  EXPECT_EQ(SoundBeforeFrames(saved), SoundBeforeFrames(source));
  for (const avifile::Frame& c : saved.SoundChunks())
    EXPECT_LE(c.size, kSampleRate / 2 * kBlock);
  EXPECT_TRUE(Concat(saved) == written);
  ExpectFfmpegHears(second, written);
}

INSTANTIATE_TEST_SUITE_P(Saves, RecorderWithSound,
                         testing::Values(SecondPass{"copiedHeld", Fcc("msvc"), true},
                                         SecondPass{"encoded", Fcc("DIB "), false}),
                         [](const testing::TestParamInfo<SecondPass>& info) {
                           return info.param.name;
                         });

// A file being written with a video and a sound stream, their formats set unless told not to.
struct SoundRecording {
  PAVIFILE file = nullptr;
  PAVISTREAM ps = nullptr, psAudio = nullptr;
  // The frame is 8 rows of 24 bytes, 192 in all, each with the value 5. Its contents do not
  // matter; it only has to fit the format set on the video stream.
  Bytes format = Picture::Make(8, 8, 24).Format();
  Bytes frame = Bytes(Picture::Make(8, 8, 24).FrameBytes(), 5);
  // Passing false leaves the sound stream without a format while the video stream has one. An
  // error about a missing format can then come only from the sound.
  explicit SoundRecording(const std::string& path, bool soundFormat = true) {
    AVIFileOpen(&file, path.c_str(), OF_CREATE | OF_WRITE, nullptr);
    AVISTREAMINFO asi{};
    asi.fccType = streamtypeVIDEO;
    asi.dwScale = 1;
    asi.dwRate = kFrameRate;
    AVIFileCreateStream(file, &ps, &asi);
    AVIStreamSetFormat(ps, 0, format.data(), LONG(format.size()));
    AVISTREAMINFO audio = SoundInfo();
    AVIFileCreateStream(file, &psAudio, &audio);
    if (soundFormat) {
      Bytes wfx = PcmFormat();
      AVIStreamSetFormat(psAudio, 0, wfx.data(), LONG(wfx.size()));
    }
  }
  // The file is finished when the object goes out of scope, so a test that reads the file must end
  // that scope first. The streams are released before the file they belong to.
  ~SoundRecording() {
    AVIStreamRelease(psAudio);
    AVIStreamRelease(ps);
    AVIFileRelease(file);
  }
  // Static, so that a test can get a valid description without a recording, and then spoil one
  // field of it or offer it as a second stream.
  static AVISTREAMINFO SoundInfo() {
    AVISTREAMINFO info{};
    info.fccType = streamtypeAUDIO;
    info.dwScale = kBlock;
    info.dwRate = kSampleRate * kBlock;
    info.dwSampleSize = kBlock;
    return info;
  }
  HRESULT WriteFrame() {
    return AVIStreamWrite(ps, -1, 1, frame.data(), LONG(frame.size()), AVIIF_KEYFRAME, nullptr,
                          nullptr);
  }
  // Blocks and bytes are passed separately so that a test can make them disagree, such as 1 block
  // with 6 bytes.
  HRESULT WriteSound(LONG start, LONG blocks, std::size_t bytes) {
    Bytes sound(bytes, 1);
    return AVIStreamWrite(psAudio, start, blocks, sound.data(), LONG(bytes), 0, nullptr, nullptr);
  }
};

// The finished file of a SoundRecording with one frame and its sound, open for reading.
struct SoundFileRead {
  PAVIFILE file = nullptr;
  PAVISTREAM ps = nullptr, psAudio = nullptr;
  explicit SoundFileRead(const std::string& path) {
    {
      // The inner scope matters: the recording's destructor finishes the file, and only then can
      // it be opened for reading. The sound is written before the frame, the order the recorder
      // uses.
      SoundRecording r(path);
      r.WriteSound(-1, 100, 100 * kBlock);
      r.WriteFrame();
    }
    AVIFileOpen(&file, path.c_str(), OF_READ, nullptr);
    AVIFileGetStream(file, &ps, streamtypeVIDEO, 0);
    AVIFileGetStream(file, &psAudio, streamtypeAUDIO, 0);
  }
  ~SoundFileRead() {
    AVIStreamRelease(psAudio);
    AVIStreamRelease(ps);
    AVIFileRelease(file);
  }
};

// A recording closed before its first frame is still a finished file: with both streams and the
// sound written, or, when the sound never got its format, with the video stream alone.
TEST(AviFileSound, ClosedBeforeTheFirstFrameIsStillFinished) {
  qvrtest::TempDir dir;
  {
    SoundRecording r(dir / "sound.avi");
    // No frame ever follows, so this sound can reach the file only when the recording is closed.
    EXPECT_EQ(r.WriteSound(-1, 300, 300 * kBlock), 0) << AVIFileLastError();
  }
  { SoundRecording r(dir / "no-format.avi", false); }
  Reader sound(dir / "sound.avi");
  EXPECT_FALSE(sound.CutShort()) << sound.CutReason();
  EXPECT_TRUE(sound.Frames().empty());
  EXPECT_EQ(sound.SoundLength(), 300u);
  Reader noFormat(dir / "no-format.avi");
  EXPECT_FALSE(noFormat.CutShort()) << noFormat.CutReason();
  EXPECT_EQ(noFormat.Streams().size(), 1u);
}

// Each case is a function that gets an empty directory, sets up its files there and returns the
// result of the one call that should fail. A new misuse needs only another entry in the list.
struct SoundMisuse {
  std::string name;
  std::function<HRESULT(const std::string& dir)> call;
  HRESULT expected;
};

class SoundCalls : public testing::TestWithParam<SoundMisuse> {};

TEST_P(SoundCalls, FailWithTheirCodeAndAMessage) {
  qvrtest::TempDir dir;
  // The objects inside the function are destroyed before it returns, so the message checked next
  // must survive the release of the streams and the file.
  EXPECT_EQ(GetParam().call(dir.Path()), GetParam().expected);
  EXPECT_NE(AVIFileLastError(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, SoundCalls,
    testing::Values(SoundMisuse{"secondSoundStream",
                                [](const std::string& d) {
                                  SoundRecording r(d + "/w.avi");
                                  AVISTREAMINFO info = SoundRecording::SoundInfo();
                                  // The recording already has its sound stream, so this otherwise
                                  // valid description is refused as a second one.
                                  PAVISTREAM s = nullptr;
                                  return AVIFileCreateStream(r.file, &s, &info);
                                },
                                AVIERR_UNSUPPORTED},
                    SoundMisuse{"soundStreamAfterTheFirstFrame",
                                [](const std::string& d) {
                                  // The streams are built by hand here because SoundRecording
                                  // creates its sound stream at once, while this case must have a
                                  // frame in the file before a sound stream is asked for.
                                  PAVIFILE file = nullptr;
                                  PAVISTREAM video = nullptr, s = nullptr;
                                  AVIFileOpen(&file, (d + "/w.avi").c_str(), OF_CREATE | OF_WRITE,
                                              nullptr);
                                  AVISTREAMINFO asi{};
                                  asi.fccType = streamtypeVIDEO;
                                  asi.dwScale = 1;
                                  asi.dwRate = 1;
                                  AVIFileCreateStream(file, &video, &asi);
                                  const Picture picture = Picture::Make(8, 8, 24);
                                  const Bytes format = picture.Format(),
                                              frame(picture.FrameBytes(), 5);
                                  AVIStreamSetFormat(video, 0, format.data(), LONG(format.size()));
                                  AVIStreamWrite(video, -1, 1, frame.data(), LONG(frame.size()),
                                                 AVIIF_KEYFRAME, nullptr, nullptr);
                                  AVISTREAMINFO info = SoundRecording::SoundInfo();
                                  // The result is kept before the streams and the file are
                                  // released, so that it is the refused call's code that comes
                                  // back.
                                  HRESULT result = AVIFileCreateStream(file, &s, &info);
                                  AVIStreamRelease(video);
                                  AVIFileRelease(file);
                                  return result;
                                },
                                AVIERR_UNSUPPORTED},
                    SoundMisuse{"soundWithoutRate",
                                [](const std::string& d) {
                                  PAVIFILE file = nullptr;
                                  PAVISTREAM s = nullptr;
                                  AVIFileOpen(&file, (d + "/w.avi").c_str(), OF_CREATE | OF_WRITE,
                                              nullptr);
                                  AVISTREAMINFO info = SoundRecording::SoundInfo();
                                  // The description is valid but for its rate, and the refusal
                                  // comes when the stream is created, before any format or sound
                                  // is given.
                                  info.dwRate = 0;
                                  HRESULT result = AVIFileCreateStream(file, &s, &info);
                                  AVIFileRelease(file);
                                  return result;
                                },
                                AVIERR_BADPARAM},
                    SoundMisuse{"soundBeforeItsFormat",
                                [](const std::string& d) {
                                  SoundRecording r(d + "/w.avi", false);
                                  return r.WriteSound(-1, 10, 10 * kBlock);
                                },
                                AVIERR_NOTFORMATTED},
                    SoundMisuse{"firstFrameBeforeTheSoundFormat",
                                [](const std::string& d) {
                                  // Here it is the frame that is refused, not the sound: once a
                                  // sound stream exists, its format must be set before the first
                                  // frame can be written.
                                  SoundRecording r(d + "/w.avi", false);
                                  return r.WriteFrame();
                                },
                                AVIERR_NOTFORMATTED},
                    SoundMisuse{"partOfABlock",
                                [](const std::string& d) {
                                  SoundRecording r(d + "/w.avi");
                                  // One block is 4 bytes, so 6 bytes are a block and a half.
                                  return r.WriteSound(-1, 1, 6);
                                },
                                AVIERR_BADSIZE},
                    SoundMisuse{"soundElsewhereThanAtTheEnd",
                                [](const std::string& d) {
                                  SoundRecording r(d + "/w.avi");
                                  r.WriteSound(-1, 10, 10 * kBlock);
                                  // Position 5 lies inside the ten blocks already written. Sound
                                  // can only be added at the end, which the position -1 stands
                                  // for.
                                  return r.WriteSound(5, 10, 10 * kBlock);
                                },
                                AVIERR_BADPARAM},
                    SoundMisuse{"readNoWholeBlock",
                                [](const std::string& d) {
                                  SoundFileRead r(d + "/r.avi");
                                  // Three bytes are one short of a block, so not even a single
                                  // block can be returned. A buffer with room for at least one
                                  // would give a shorter read instead of an error.
                                  std::uint8_t buffer[kBlock - 1];
                                  return AVIStreamRead(r.psAudio, 0, 1, buffer, LONG(sizeof buffer),
                                                       nullptr, nullptr);
                                },
                                AVIERR_BUFFERTOOSMALL},
                    SoundMisuse{"saveSoundFirst",
                                [](const std::string& d) {
                                  SoundFileRead r(d + "/r.avi");
                                  // Both streams come from the same file and are valid; only their
                                  // order is wrong, as the video must come first.
                                  PAVISTREAM streams[2] = {r.psAudio, r.ps};
                                  AVICOMPRESSOPTIONS* options[2] = {nullptr, nullptr};
                                  return AVISaveV((d + "/out.avi").c_str(), nullptr, nullptr, 2,
                                                  streams, options);
                                },
                                AVIERR_BADPARAM},
                    SoundMisuse{"saveSoundOfAnotherFile",
                                [](const std::string& d) {
                                  SoundFileRead a(d + "/a.avi"), b(d + "/b.avi");
                                  // Each stream is fine by itself, but the sound belongs to
                                  // another file than the video, and the two cannot be saved
                                  // together.
                                  PAVISTREAM streams[2] = {a.ps, b.psAudio};
                                  AVICOMPRESSOPTIONS* options[2] = {nullptr, nullptr};
                                  return AVISaveV((d + "/out.avi").c_str(), nullptr, nullptr, 2,
                                                  streams, options);
                                },
                                AVIERR_UNSUPPORTED}),
    [](const testing::TestParamInfo<SoundMisuse>& info) { return info.param.name; });

// The tool's path goes in front of the arguments, so tests write only the subcommand and what
// follows it.
qvrtest::ProcessResult Tool(std::vector<std::string> args) {
  args.insert(args.begin(), QVR_AVI_TOOL);
  return qvrtest::Run(args);
}

// FFmpeg's file with two sound streams, the first in chunks of a second: info shows them all;
// convert and repair keep the first sound stream sample for sample, in chunks of half a second,
// and repair says that the second one is not kept.
TEST(QvrAviSound, InfoConvertAndRepairKeepTheSoundOfFfmpegsFiles) {
  if (!qvrtest::HaveFfmpeg())
    GTEST_SKIP() << "FFmpeg is not installed";
  qvrtest::TempDir dir;
  const std::string in = dir / "in.avi";
  auto made =
      qvrtest::Run({"ffmpeg",   "-nostdin",
                    "-v",       "error",
                    "-f",       "lavfi",
                    "-i",       "testsrc=size=64x48:rate=10",
                    "-f",       "lavfi",
                    "-i",       "sine=frequency=440:sample_rate=44100:samples_per_frame=44100",
                    "-f",       "lavfi",
                    "-i",       "sine=frequency=880:sample_rate=22050",
                    "-map",     "0",
                    "-map",     "1",
                    "-map",     "2",
                    "-t",       "2",
                    "-c:v",     "rawvideo",
                    "-pix_fmt", "bgr24",
                    "-c:a",     "pcm_s16le",
                    in});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const Bytes samples = FfmpegSamples(in);
  // One chunk for each second is what gives the tool something to split: 88200 bytes each, twice
  // the half second allowed in the output. Without this check a change in FFmpeg's chunking could
  // leave the split untested.
  EXPECT_EQ(Reader(in).SoundChunks().size(), 2u);
  // Two seconds of 44100 samples at 2 bytes each make 176400 bytes. The decoded samples serve as
  // the reference for both outputs below.
  ASSERT_EQ(samples.size(), 2u * 44100 * 2);

  auto r = Tool({"info", in});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* expected :
       {"stream 0:  video",
        "stream 1:  audio, handler 0x00000001, PCM, 44100 Hz, 1 channels, 16 bits, 2.000 s",
        "stream 2:  audio, handler 0x00000001, PCM, 22050 Hz, 1 channels, 16 bits, 2.000 s",
        "frames:      20", "sound:       PCM, 44100 Hz, 1 channels, 16 bits",
        "duration:    2.000 s of sound (88200 blocks"})
    EXPECT_NE(r.out.find(expected), std::string::npos) << expected << " in\n" << r.out;

  r = Tool({"convert", "--codec", "msvc", in, dir / "converted.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "converted.avi"), "");
  EXPECT_TRUE(FfmpegSamples(dir / "converted.avi") == samples);
  const Reader converted(dir / "converted.avi");
  // The size must be exact, not just within the limit: each chunk of 88200 bytes divides evenly
  // into two of 44100, so no shorter remainder is left.
  for (const avifile::Frame& c : converted.SoundChunks())
    EXPECT_EQ(c.size, 44100u); // half a second of 16-bit mono

  r = Tool({"repair", in, dir / "repaired.avi"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("recovered 20 frames (20 key frames) and 2.000 s of sound"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("stream 2 (audio) is not kept"), std::string::npos) << r.out;
  EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "repaired.avi"), "");
  EXPECT_TRUE(FfmpegSamples(dir / "repaired.avi") == samples);
}

// Sound whose header gives no rate cannot be written again: repair keeps the pictures and says so.
TEST(QvrAviSound, RepairSaysWhichStreamItCannotKeep) {
  qvrtest::TempDir dir;
  const std::string path = dir / "no-rate.avi";
  const Picture picture = Picture::Make(8, 8, 24);
  {
    auto writer = OpenWriter(path);
    writer->SetStream(VideoHeader(picture));
    writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16));
    for (int n = 0; n < 4; ++n)
      writer->WriteFrame(avitest::SceneFrame(picture, n), true, Noise(100, unsigned(n)));
    writer->Finish();
  }
  Bytes bytes = avitest::ReadFileBytes(path);
  const auto auds = std::search(bytes.begin(), bytes.end(), "auds", "auds" + 4) - bytes.begin();
  // The stream type is the first field of the stream header, so the place where "auds" is found is
  // also the start from which the rate's offset counts. Only the rate is cleared; the sound chunks
  // and their index stay.
  avifile::PutU32(bytes.data() + auds + avifile::strh::kRate, 0);
  avitest::WriteFileBytes(path, bytes);

  auto r = Tool({"repair", path, dir / "fixed.avi"});
  // Leaving out a stream is not a failure: the tool still ends with success and names the stream
  // and the reason in its output.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("recovered 4 frames"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stream 1 (audio) is not kept: its header gives no rate"), std::string::npos)
      << r.out;
  EXPECT_EQ(Reader(dir / "fixed.avi").Frames().size(), 4u);
}

// A recording with sound cut anywhere and repaired: FFmpeg decodes it without a word, and its
// sound reaches as far as its pictures, give or take the frame the cut fell in.
TEST(QvrAviSound, RepairKeepsTheSoundAsFarAsThePictures) {
  if (!qvrtest::HaveFfmpeg())
    GTEST_SKIP() << "FFmpeg is not installed";
  qvrtest::TempDir dir;
  const Picture picture = Picture::Make(16, 12, 24);
  // A quarter of a frame's sound is 4800 bytes, or 1200 blocks. With a picture of 576 bytes a
  // frame, the 24 frames come to about 129 kB, enough for the 48 kB limit to give several RIFFs.
  const std::size_t perFrame = kSoundPerFrame / 4;
  for (std::uint64_t riffLimit : {std::uint64_t{1} << 30, std::uint64_t{48} << 10}) {
    SCOPED_TRACE("riff limit " + std::to_string(riffLimit));
    const std::string path = dir / "rec.avi";
    Bytes written;
    {
      avifile::WriterOptions options;
      options.riffLimit = riffLimit;
      options.superIndexEntries = 16;
      auto writer = OpenWriter(path, options);
      writer->SetStream(VideoHeader(picture));
      writer->SetSoundStream(avifile::PcmSoundHeader(2, kSampleRate, 16));
      for (int n = 0; n < 24; ++n) {
        Bytes sound = Noise(perFrame / kBlock, unsigned(n));
        written.insert(written.end(), sound.begin(), sound.end());
        writer->WriteFrame(avitest::SceneFrame(picture, n), true, sound);
      }
      writer->Finish();
    }
    const Bytes full = avitest::ReadFileBytes(path);
    const std::uint64_t start = Reader(path).Frames().front().pos;
    for (int k = 1; k <= 8; ++k) {
      // The cuts are spread over the frame data in ninths, and 3 * k moves each a little further,
      // so they do not all share one alignment. If the data were 90000 bytes long, the first two
      // would fall 10003 and 20006 bytes after the first frame's chunk. The last still lies before
      // the end of the file.
      const std::uint64_t cut = start + (full.size() - start) * std::uint64_t(k) / 9 + 3 * k;
      SCOPED_TRACE("cut at " + std::to_string(cut));
      avitest::WriteFileBytes(dir / "cut.avi", Bytes(full.begin(), full.begin() + long(cut)));
      auto r = Tool({"repair", dir / "cut.avi", dir / "fixed.avi"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(qvrtest::FfmpegWarnings(dir / "fixed.avi"), "");
      const Bytes sound = FfmpegSamples(dir / "fixed.avi");
      const std::size_t frames = Reader(dir / "fixed.avi").Frames().size();
      // FFmpeg must count as many video packets as our reader finds frames, so the repaired file
      // is not judged by our own reader alone.
      EXPECT_EQ(qvrtest::FfprobePackets(dir / "fixed.avi"), int(frames));
      EXPECT_TRUE(std::equal(sound.begin(), sound.end(), written.begin()));
      // The sound may be up to one frame short, when the cut fell between a picture and the end of
      // its sound, but it must not last longer than the pictures. With 10 frames kept, that is
      // 43200 to 48000 bytes.
      EXPECT_LE(sound.size(), frames * perFrame);
      EXPECT_GE(sound.size() + perFrame, frames * perFrame);
    }
  }
}

} // namespace
