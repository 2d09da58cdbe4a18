/*
 * Builds an AVI file by appending chunks in order and patching sizes, counts and ids into space
 * reserved at the start. A write checks its input, lets BeginChunks start the file or open the
 * next RIFF, appends the bytes, records them in entries_ and lets EndFrames decide on a
 * checkpoint. entries_ and counts_ describe the current RIFF and feed its indexes, while
 * totalFrames_ and soundLength_ run over the whole file. SetStream must come before
 * SetSoundStream, both before the first chunk, and Finish ends the file.
 */
#include "avifile/Writer.h"

#include "avifile/AVIFile.h"
#include "avifile/Error.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace avifile {

namespace {

constexpr std::size_t kBitmapHeaderSize = sizeof(BITMAPINFOHEADER);
// The sound is stream 1: its chunks and its standard index.
constexpr FOURCC kSoundChunkId = Fcc("01wb");
constexpr FOURCC kSoundIndexId = Fcc("ix01");

// The bytes are copied out, so the buffer needs no particular alignment. A format shorter than the
// header gives an all-zero one.
BITMAPINFOHEADER HeaderOf(const std::vector<std::uint8_t>& format) {
  BITMAPINFOHEADER h{};
  if (format.size() >= kBitmapHeaderSize)
    std::memcpy(&h, format.data(), kBitmapHeaderSize);
  return h;
}

// Saturates instead of wrapping: 0x100000005 becomes 0xFFFFFFFF, not 5.
std::uint32_t Clamp32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

// The picture rectangle has 16-bit fields, so a width of 40000 is stored as 32767 and does not
// wrap to a negative number.
std::int16_t Clamp16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

} // namespace

// Bits are rounded up to whole bytes: 2 channels of 12 bits give blocks of 4 bytes, and at 48000
// samples per second a rate of 192000 over a scale of 4, which is 48000 blocks per second. Zero
// channels or bits give a scale of 0, which SetSoundStream refuses.
SoundHeader PcmSoundHeader(std::uint16_t channels, std::uint32_t samplesPerSec,
                           std::uint16_t bits) {
  const auto blockAlign = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  SoundHeader h;
  h.scale = blockAlign;
  h.rate = samplesPerSec * blockAlign;
  h.sampleSize = blockAlign;
  h.format.resize(wavefmt::kSize);
  std::uint8_t* f = h.format.data();
  PutU16(f + wavefmt::kFormatTag, wavefmt::kTagPcm);
  PutU16(f + wavefmt::kChannels, channels);
  PutU32(f + wavefmt::kSamplesPerSec, samplesPerSec);
  PutU32(f + wavefmt::kAvgBytesPerSec, h.rate);
  PutU16(f + wavefmt::kBlockAlign, blockAlign);
  PutU16(f + wavefmt::kBitsPerSample, bits);
  PutU16(f + wavefmt::kExtraSize, 0);
  return h;
}

Writer::Writer(std::unique_ptr<OutputFile> file, WriterOptions options)
    : file_(std::move(file)), options_(options) {
  // A RIFF's offsets are 32-bit and the standard index keeps bit 31 for the key flag.
  options_.riffLimit = std::clamp<std::uint64_t>(options_.riffLimit, 4096, std::uint64_t{1} << 31);
  // One entry at least, so that the first RIFF's index can be listed even when the options ask for
  // 0.
  options_.superIndexEntries = std::max<std::uint32_t>(options_.superIndexEntries, 1);
}

// The checks work on a copy that is stored last, so a refused header leaves an earlier stream in
// place.
void Writer::SetStream(StreamHeader header) {
  if (started_)
    throw Error(AVIERR_UNSUPPORTED, "the stream header cannot change after the first frame");
  if (header.format.size() < kBitmapHeaderSize)
    throw Error(AVIERR_BADFORMAT, "a video format needs a 40-byte BITMAPINFOHEADER");
  BITMAPINFOHEADER bi = HeaderOf(header.format);
  // A negative height is accepted, as it marks rows stored top-down. The lowest LONG is refused
  // because its magnitude does not fit in a LONG.
  if (bi.biSize < kBitmapHeaderSize || bi.biWidth <= 0 || bi.biHeight == 0 ||
      bi.biHeight == std::numeric_limits<LONG>::min())
    throw Error(AVIERR_BADFORMAT, "the video format's header is not valid");
  if (header.scale == 0 || header.rate == 0) {
    // Players divide by both; one frame per second is the slowest rate a whole number can give.
    header.scale = 1;
    header.rate = 1;
  }
  if (header.frame[0] == 0 && header.frame[1] == 0 && header.frame[2] == 0 &&
      header.frame[3] == 0) {
    header.frame[2] = Clamp16(bi.biWidth);
    // The sign of the height only tells the row order, so -480 gives a bottom of 480.
    header.frame[3] = Clamp16(std::abs(static_cast<std::int64_t>(bi.biHeight)));
  }
  // Uncompressed pictures get '00db' chunks, everything else '00dc'.
  bool raw = bi.biCompression == BI_RGB || bi.biCompression == BI_BITFIELDS;
  chunkId_ = StreamChunkId(0, raw ? "db" : "dc");
  indexId_ = Fcc("ix00");
  stream_ = std::move(header);
}

// The order matters because the sound is stream 1: its 'strl' has to follow the video's, and
// PatchHeaders fills in the sound header only when there is a video stream.
void Writer::SetSoundStream(SoundHeader header) {
  if (started_)
    throw Error(AVIERR_UNSUPPORTED, "the sound stream cannot be added after the first chunk");
  if (!stream_)
    throw Error(AVIERR_NOTFORMATTED, "the video stream comes before the sound stream");
  if (header.format.size() < wavefmt::kMinSize)
    throw Error(AVIERR_BADFORMAT, "a sound format needs a WAVEFORMATEX of at least " +
                                      std::to_string(wavefmt::kMinSize) + " bytes");
  // Unlike the video's rate, a zero is refused here and not replaced; MaxSoundChunk divides by the
  // scale.
  if (header.scale == 0 || header.rate == 0)
    throw Error(AVIERR_BADFORMAT, "the sound stream needs a rate and a scale above 0");
  sound_ = std::move(header);
}

// Changes only the stored values; PatchHeaders carries them into the file later. A zero in either
// makes both 1, so the divisions by rate and by scale stay defined.
void Writer::SetRate(std::uint32_t rate, std::uint32_t scale) {
  if (!stream_)
    throw Error(AVIERR_NOTFORMATTED, "no stream format set for '" + Path() + "'");
  stream_->rate = rate == 0 || scale == 0 ? 1 : rate;
  stream_->scale = rate == 0 || scale == 0 ? 1 : scale;
}

std::uint32_t Writer::CheckpointFrames() const {
  if (options_.checkpointFrames > 0)
    return options_.checkpointFrames;
  if (!stream_)
    return 1;
  // Rounds up to whole frames: 30000/1001 gives (30000 + 1000) / 1001 = 30. One frame per ten
  // seconds gives 1.
  return std::max<std::uint32_t>(1, (stream_->rate + stream_->scale - 1) / stream_->scale);
}

// Writes the header lists with blank 'avih' and 'strh' data, notes where each lies, and leaves the
// RIFF and its 'movi' list open for chunks. A failure part way leaves the header incomplete, so
// broken_ then stops every later write.
void Writer::Start() {
  try {
    started_ = true;
    riff_.emplace(*file_, riff::kRiff, riff::kAvi);
    riffCount_ = 1;
    mainFlags_ = avih::kFlagIsInterleaved;
    {
      ChunkWriter hdrl(*file_, riff::kList, riff::kHdrl);
      // Taken before the chunk is written, so the header size is added to reach the data that
      // PatchHeaders overwrites.
      avihPos_ = file_->Tell() + riff::kHeaderSize;
      std::uint8_t blank[avih::kSize] = {};
      WriteChunk(*file_, riff::kAvih, blank);
      // Finish also starts a file that never got a stream; its 'hdrl' then holds no 'strl'.
      if (stream_) {
        ChunkWriter strl(*file_, riff::kList, riff::kStrl);
        strhPos_ = file_->Tell() + riff::kHeaderSize;
        std::uint8_t blankStrh[strh::kSize] = {};
        WriteChunk(*file_, riff::kStrh, blankStrh);
        WriteChunk(*file_, riff::kStrf, stream_->format);
        WriteName(stream_->name);
        indxPos_ = ReserveSuperIndex(chunkId_);
        strl.Close();
      }
      if (sound_) {
        ChunkWriter strl(*file_, riff::kList, riff::kStrl);
        soundStrhPos_ = file_->Tell() + riff::kHeaderSize;
        std::uint8_t blankStrh[strh::kSize] = {};
        WriteChunk(*file_, riff::kStrh, blankStrh);
        WriteChunk(*file_, riff::kStrf, sound_->format);
        WriteName(sound_->name);
        soundIndxPos_ = ReserveSuperIndex(kSoundChunkId);
        strl.Close();
      }
      // The OpenDML header: a JUNK whose contents become LIST 'odml' { 'dmlh' } by renaming.
      std::vector<std::uint8_t> odml(riff::kTypeSize + riff::kHeaderSize + dmlh::kSize);
      PutU32(&odml[0], riff::kOdml);
      PutU32(&odml[4], riff::kDmlh);
      PutU32(&odml[8], dmlh::kSize);
      odmlPos_ = file_->Tell();
      // The list header takes 12 bytes and the 'dmlh' chunk header 8, so the data lies 20 bytes
      // after the start of the JUNK.
      dmlhPos_ = odmlPos_ + riff::kListHeaderSize + riff::kHeaderSize;
      WriteChunk(*file_, riff::kJunk, odml);
      hdrl.Close();
    }
    movi_.emplace(*file_, riff::kList, riff::kMovi);
    // Replaces the blank headers at once, so the file carries its real format and rate before any
    // frame is counted.
    PatchHeaders();
    riff_->PatchSize();
    lastCheckpoint_ = std::chrono::steady_clock::now();
  } catch (...) {
    broken_ = true;
    throw;
  }
}

// The stream's 'strn', if it has a name.
void Writer::WriteName(const std::string& name) {
  if (name.empty())
    return;
  std::string text = name;
  // The terminating zero belongs to the chunk's data: the name "cam" is written as 4 bytes.
  text.push_back('\0');
  WriteChunk(*file_, riff::kStrn,
             Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The super index of the stream with chunks `chunkId`, waiting as JUNK until the file needs a
// second RIFF; returns where its header lies.
std::uint64_t Writer::ReserveSuperIndex(FOURCC chunkId) {
  // The room is fixed here because nothing can be inserted once chunks follow. Each entry takes 16
  // bytes, so 4096 entries cost 64 KiB per stream. The entries stay zero until WriteStdIndex fills
  // them one by one.
  std::vector<std::uint8_t> indx(odmlindex::kHeaderSize +
                                 superindex::kEntrySize * options_.superIndexEntries);
  PutU16(&indx[odmlindex::kLongsPerEntry], superindex::kLongsPerEntry);
  indx[odmlindex::kIndexSubType] = 0;
  indx[odmlindex::kIndexType] = odmlindex::kIndexOfIndexes;
  PutU32(&indx[odmlindex::kEntriesInUse], 0);
  PutU32(&indx[odmlindex::kChunkId], chunkId);
  const std::uint64_t pos = file_->Tell();
  WriteChunk(*file_, riff::kJunk, indx);
  return pos;
}

// What the indexes add if the current RIFF ends with `entries` chunks. For 100 frames and 50 sound
// chunks in the first RIFF, the entries take 100 * 8, 50 * 8 and 150 * 16 bytes, plus the headers.
// The standard indexes are counted in the first RIFF too, since Rotate writes them there even
// though a file that ends in one RIFF goes without.
std::uint64_t Writer::IndexBytes(Counts entries) const {
  std::uint64_t bytes =
      riff::Footprint(odmlindex::kHeaderSize + stdindex::kEntrySize * entries.video);
  if (entries.sound > 0)
    bytes += riff::Footprint(odmlindex::kHeaderSize + stdindex::kEntrySize * entries.sound);
  if (riffCount_ == 1)
    bytes += riff::Footprint(idx1::kEntrySize * (entries.video + entries.sound));
  return bytes;
}

// The checks and the RIFF change that come before `bytes` of chunks are appended, `added` of
// them.
void Writer::BeginChunks(std::uint64_t bytes, Counts added) {
  // These tests come before anything touches the file, so a refused write changes neither the file
  // nor the counters.
  if (finished_)
    throw Error(AVIERR_UNSUPPORTED, "'" + Path() + "' is already finished");
  if (broken_)
    throw Error(AVIERR_FILEWRITE, "an earlier failure left '" + Path() + "' unwritable");
  if (!stream_)
    throw Error(AVIERR_NOTFORMATTED, "no stream format set for '" + Path() + "'");
  // Sound alone may still be added at this point; only another frame would overflow the 32-bit
  // count.
  if (added.video > 0 && totalFrames_ == std::numeric_limits<std::uint32_t>::max())
    throw Error(AVIERR_UNSUPPORTED, "the stream has the most frames an AVI file can count");
  if (!started_)
    Start();
  // A checkpoint that failed after an earlier write is tried again before new data goes in. If it
  // throws, checkpointDue_ stays set and the next write tries once more.
  if (checkpointDue_)
    Checkpoint();
  // Tested after Start, because Fits needs the open RIFF's position.
  if (!Fits(file_->Tell(), counts_, added, bytes)) {
    try {
      Rotate();
    } catch (...) {
      // A half-done change leaves one RIFF partly closed or the next partly opened, and no later
      // write could tell where it stands.
      broken_ = true;
      throw;
    }
  }
}

// Whether `bytes` of chunks (`added` of them) appended at `end` stay in the current RIFF, which
// holds `entries` chunks before them, with room left for the RIFF's indexes. The first chunks of a
// RIFF always do.
bool Writer::Fits(std::uint64_t end, Counts entries, Counts added, std::uint64_t bytes) const {
  // An empty RIFF takes a chunk of whatever size, since a new RIFF would offer no more room.
  // Otherwise, with a limit of 4096 and a RIFF starting at 0, an end of 3000, 500 new bytes and
  // 700 bytes of indexes make 4200, so the chunk goes to the next RIFF.
  return entries.video + entries.sound == 0 ||
         end + bytes - riff_->Start() +
                 IndexBytes({entries.video + added.video, entries.sound + added.sound}) <=
             options_.riffLimit;
}

// Counts a frame just appended at `pos`.
void Writer::Count(std::uint64_t pos, std::uint32_t size, bool key) {
  // `pos` is that of the chunk header. WriteStdIndex adds the header size to it, WriteIdx1 does
  // not.
  entries_.push_back({pos, size, key, false});
  ++counts_.video;
  ++totalFrames_;
  largest_ = std::max(largest_, size);
}

// The largest sound chunk: half a second in whole blocks, at least one block, and small enough for
// the index's 31-bit size. With a rate of 192000 and 4 for both scale and sample size, that is
// 192000 / 8 = 24000 blocks or 96000 bytes.
std::uint32_t Writer::MaxSoundChunk() const {
  if (sound_->sampleSize == 0)
    return stdindex::kSizeMask;
  const std::uint64_t units =
      std::max<std::uint64_t>(1, sound_->rate / (std::uint64_t{2} * sound_->scale));
  const std::uint64_t blocks = std::max<std::uint64_t>(
      1, std::min<std::uint64_t>(units, stdindex::kSizeMask / sound_->sampleSize));
  return static_cast<std::uint32_t>(blocks * sound_->sampleSize);
}

// Lays `sound` out as chunks in soundChunks_ (their starts in soundStarts_) and returns their
// footprint; checks it first.
std::uint64_t Writer::SoundChunks(Bytes sound) {
  // Cleared before the early return, because WriteFrame appends soundChunks_ whether or not the
  // frame has sound; leftovers would go out a second time.
  soundChunks_.clear();
  soundStarts_.clear();
  // No sound is valid even without a sound stream, which is how video-only files pass through
  // here.
  if (sound.empty())
    return 0;
  if (!sound_)
    throw Error(AVIERR_NOTFORMATTED, "'" + Path() + "' has no sound stream");
  const std::uint32_t sampleSize = sound_->sampleSize;
  if (sampleSize > 0 && sound.size() % sampleSize != 0)
    throw Error(AVIERR_BADSIZE, "sound of " + std::to_string(sound.size()) +
                                    " bytes is not a whole number of " +
                                    std::to_string(sampleSize) + "-byte blocks");
  if (sampleSize == 0 && sound.size() > stdindex::kSizeMask)
    throw Error(AVIERR_BADSIZE, "a sound chunk of 2 GiB or more does not fit in an AVI chunk");
  const std::uint64_t units = sampleSize > 0 ? sound.size() / sampleSize : 1;
  // The whole sound is checked against the room left in the 32-bit length before any of it is
  // written. Comparing with the remainder avoids an overflow in the sum.
  if (units > std::numeric_limits<std::uint32_t>::max() - soundLength_)
    throw Error(AVIERR_UNSUPPORTED, "the sound stream has the most an AVI file can count");
  const std::size_t most = MaxSoundChunk();
  // With a limit of 96000, 200000 bytes become chunks of 96000, 96000 and 8000 whose headers start
  // at 0, 96008 and 192016. Without a sample size the limit is at least the whole input, so one
  // chunk comes out.
  for (std::size_t at = 0; at < sound.size(); at += most) {
    const std::size_t size = std::min(most, sound.size() - at);
    soundStarts_.push_back(soundChunks_.size());
    std::uint8_t header[riff::kHeaderSize];
    PutU32(header, kSoundChunkId);
    PutU32(header + 4, static_cast<std::uint32_t>(size));
    soundChunks_.insert(soundChunks_.end(), header, header + sizeof header);
    soundChunks_.insert(soundChunks_.end(), sound.begin() + static_cast<std::ptrdiff_t>(at),
                        sound.begin() + static_cast<std::ptrdiff_t>(at + size));
    // The pad byte is not part of the size in the header: 417 bytes of data take 8 + 417 + 1 = 426
    // bytes.
    if (size & 1)
      soundChunks_.push_back(0);
  }
  return soundChunks_.size();
}

// Counts the chunks of soundChunks_, just appended at `pos`.
void Writer::CountSound(std::uint64_t pos) {
  // The size is read back from the header that SoundChunks laid out, 4 bytes after the chunk's
  // start.
  for (std::size_t start : soundStarts_)
    CountSoundChunk(pos + start, GetU32(soundChunks_.data() + start + 4));
}

// Counts a sound chunk just appended at `pos`.
void Writer::CountSoundChunk(std::uint64_t pos, std::uint32_t size) {
  // Sound chunks count as key, so neither index marks them as depending on an earlier chunk.
  entries_.push_back({pos, size, true, true});
  ++counts_.sound;
  soundLength_ += sound_->sampleSize > 0 ? size / sound_->sampleSize : 1;
  largestSound_ = std::max(largestSound_, size);
}

FOURCC Writer::SoundChunkId() {
  return kSoundChunkId;
}

bool Writer::SoundChunkAsIs(std::uint64_t size) const {
  if (!sound_)
    return false;
  const std::uint32_t sampleSize = sound_->sampleSize;
  // With 4-byte blocks and a limit of 96000, a size of 96000 passes, 96002 is not whole blocks and
  // 96004 is too long.
  return sampleSize > 0 ? size % sampleSize == 0 && size <= MaxSoundChunk()
                        : size <= stdindex::kSizeMask;
}

// Patches the header when a checkpoint is due after `appended` frames were counted.
void Writer::EndFrames(std::uint32_t appended) {
  // The first test holds for the write that brings the first frames, and also for each sound write
  // made before any frame, where both sides are 0. The other two limit how many frames and how
  // much time pass between checkpoints.
  if (totalFrames_ == appended || totalFrames_ - framesAtCheckpoint_ >= CheckpointFrames() ||
      std::chrono::steady_clock::now() - lastCheckpoint_ >= options_.checkpointInterval) {
    // The frame is in the file; a failed patch is reported by the next write or by Finish.
    try {
      Checkpoint();
    } catch (const Error&) {
      checkpointDue_ = true;
    }
  }
}

// Size and sound are checked before BeginChunks, so bad input neither starts the file nor opens a
// new RIFF. The sound is laid out first as well, because its footprint and chunk count decide
// whether the frame and its sound fit together in the current RIFF.
void Writer::WriteFrame(Bytes data, bool key, Bytes sound) {
  CheckFrameSize(data.size());
  const std::uint64_t soundBytes = SoundChunks(sound);
  BeginChunks(riff::Footprint(data.size()) + soundBytes, {1, soundStarts_.size()});
  const std::uint64_t pos = file_->Tell();
  std::uint8_t header[riff::kHeaderSize];
  PutU32(header, chunkId_);
  PutU32(header + 4, static_cast<std::uint32_t>(data.size()));
  static constexpr std::uint8_t kPad[1] = {0};
  file_->Append({header, data, (data.size() & 1) ? Bytes(kPad) : Bytes(), soundChunks_});
  // Counted only once Append has returned, so a failed write leaves no entry for a chunk that is
  // not there.
  Count(pos, static_cast<std::uint32_t>(data.size()), key);
  // The sound starts after the frame's header, data and pad byte: a 1001-byte frame puts it 1010
  // bytes after `pos`.
  CountSound(pos + riff::Footprint(data.size()));
  EndFrames(1);
}

void Writer::WriteSound(Bytes sound) {
  const std::uint64_t soundBytes = SoundChunks(sound);
  // Empty sound does not even start the file.
  if (soundBytes == 0)
    return;
  BeginChunks(soundBytes, {0, soundStarts_.size()});
  const std::uint64_t pos = file_->Tell();
  file_->Append({soundChunks_});
  CountSound(pos);
  EndFrames(0);
}

// The standard index uses bit 31 of the size to mark frames that are not key, so a size has to
// stay below it.
void Writer::CheckFrameSize(std::uint64_t size) const {
  if (size > stdindex::kSizeMask)
    throw Error(AVIERR_BADSIZE, "a frame of 2 GiB or more does not fit in an AVI chunk");
}

// Header, data and pad byte go out in separate steps, so a failure between them has to be rolled
// back to the start of the chunk, or the next frame would follow a torn one.
void Writer::WriteFrameFrom(const ByteSource& source, std::uint64_t from, std::uint32_t size,
                            bool key) {
  CheckFrameSize(size);
  BeginChunks(riff::Footprint(size), {1, 0});
  const std::uint64_t pos = file_->Tell();
  try {
    std::uint8_t header[riff::kHeaderSize];
    PutU32(header, chunkId_);
    PutU32(header + 4, size);
    file_->Append({header});
    source.CopyTo(from, size, *file_);
    if (size & 1) {
      static constexpr std::uint8_t kPad[1] = {0};
      file_->Append({kPad});
    }
  } catch (...) {
    file_->RollBack(pos); // the next frame goes where this one failed
    throw;
  }
  Count(pos, size, key);
  EndFrames(1);
}

// The first chunk passes through BeginChunks like a single write, which may open the next RIFF.
// The loop then only measures how many chunks may go along, and nothing is appended or counted
// until that is known.
std::size_t Writer::WriteChunksFrom(const ByteSource& source, std::span<const SourceChunk> chunks) {
  if (chunks.empty())
    return 0;
  const SourceChunk& first = chunks[0];
  if (first.sound && !SoundChunkAsIs(first.size))
    throw Error(AVIERR_INTERNAL, "a sound chunk to copy into '" + Path() + "' is not laid out as " +
                                     "this writer lays sound out");
  if (!first.sound)
    CheckFrameSize(first.size);
  BeginChunks(riff::Footprint(first.size), first.sound ? Counts{0, 1} : Counts{1, 0});
  // The chunks that follow go in while the checks before each of them would pass.
  const std::uint64_t pos = file_->Tell();
  const std::uint64_t from = first.pos;
  const std::size_t frameRoom = std::numeric_limits<std::uint32_t>::max() - totalFrames_;
  std::uint64_t soundRoom = std::numeric_limits<std::uint32_t>::max() - soundLength_;
  std::uint64_t end = pos;
  Counts added;
  std::size_t count = 0;
  for (; count < chunks.size(); ++count) {
    const SourceChunk& c = chunks[count];
    // Each chunk must lie as far from the first in the source as it will in this file: after a
    // 1001-byte chunk the next starts 1010 bytes on. The first comparison keeps the unsigned
    // subtraction from wrapping.
    if (c.pos < from || c.pos - from != end - pos)
      throw Error(AVIERR_INTERNAL, "the chunks to copy into '" + Path() + "' are not back to back");
    const Counts one = c.sound ? Counts{0, 1} : Counts{1, 0};
    if (c.sound) {
      const std::uint64_t units = sound_->sampleSize > 0 ? c.size / sound_->sampleSize : 1;
      if (!SoundChunkAsIs(c.size) || units > soundRoom)
        break;
      soundRoom -= units;
    } else if (c.size > stdindex::kSizeMask || added.video == frameRoom) {
      break;
    }
    // Asks with the chunks accepted so far, as if they were already in the file, so the RIFF ends
    // where single writes would have ended it.
    if (!Fits(end, {counts_.video + added.video, counts_.sound + added.sound}, one,
              riff::Footprint(c.size)))
      break;
    end += riff::Footprint(c.size);
    added.video += one.video;
    added.sound += one.sound;
  }
  // Only sound can stop the loop at its first chunk: BeginChunks and the size check have already
  // covered everything that could stop a frame.
  if (count == 0)
    throw Error(AVIERR_UNSUPPORTED, "the sound stream has the most an AVI file can count");
  // The last pad byte is written here: the source may end without it.
  const std::uint32_t lastSize = chunks[count - 1].size;
  try {
    // Chunks of 500 and 1001 bytes have footprints of 508 and 1010; 1517 bytes are copied and the
    // last one is appended as a zero.
    source.CopyTo(from, end - pos - (lastSize & 1), *file_);
    if (lastSize & 1) {
      static constexpr std::uint8_t kPad[1] = {0};
      file_->Append({kPad});
    }
  } catch (...) {
    file_->RollBack(pos); // the next chunk goes where these failed
    throw;
  }
  // Recorded after the copy succeeded. One constant shift turns source positions into positions in
  // this file, since the layout is the same.
  for (std::size_t k = 0; k < count; ++k) {
    const SourceChunk& c = chunks[k];
    if (c.sound)
      CountSoundChunk(pos + (c.pos - from), c.size);
    else
      Count(pos + (c.pos - from), c.size, c.key);
  }
  EndFrames(static_cast<std::uint32_t>(added.video));
  return count;
}

void Writer::PatchU32(std::uint64_t pos, std::uint32_t value) {
  std::uint8_t bytes[4];
  PutU32(bytes, value);
  file_->PatchAt(pos, bytes);
}

// Rebuilds the headers whole from the current counters, so it can run at every checkpoint and
// again at the end. Rate and scale are never 0 here, because SetStream and SetRate replace zeros.
void Writer::PatchHeaders() {
  std::uint32_t width = 0, height = 0;
  std::uint32_t scale = 1, rate = 1;
  if (stream_) {
    BITMAPINFOHEADER bi = HeaderOf(stream_->format);
    width = static_cast<std::uint32_t>(bi.biWidth);
    height = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(bi.biHeight)));
    scale = stream_->scale;
    rate = stream_->rate;
  }
  std::uint32_t suggested = std::max(largest_, stream_ ? stream_->suggestedBufferSize : 0);
  std::uint32_t soundSuggested = std::max(largestSound_, sound_ ? sound_->suggestedBufferSize : 0);

  std::uint8_t main[avih::kSize] = {};
  // Computed in floating point and rounded: 30000/1001 gives 33367 microseconds per frame.
  PutU32(main + avih::kMicroSecPerFrame,
         Clamp32(static_cast<std::uint64_t>(std::llround(1e6 * scale / rate))));
  // The bound assumes that every frame is as large as the largest: 100000 bytes at 30 frames per
  // second give 3000000. Sound is not included.
  PutU32(main + avih::kMaxBytesPerSec, Clamp32(std::uint64_t{largest_} * rate / scale));
  PutU32(main + avih::kPaddingGranularity, 0);
  PutU32(main + avih::kFlags, mainFlags_);
  // This field covers the first RIFF only once there are more; the video's 'strh' and 'dmlh' hold
  // the count of the whole file.
  PutU32(main + avih::kTotalFrames, riffCount_ <= 1 ? totalFrames_ : firstRiffFrames_);
  PutU32(main + avih::kInitialFrames, 0);
  PutU32(main + avih::kStreams, stream_ ? (sound_ ? 2 : 1) : 0);
  PutU32(main + avih::kSuggestedBufferSize, std::max(suggested, soundSuggested));
  PutU32(main + avih::kWidth, width);
  PutU32(main + avih::kHeight, height);
  file_->PatchAt(avihPos_, main);

  if (stream_) {
    std::uint8_t s[strh::kSize] = {};
    PutU32(s + strh::kType, riff::kVids);
    PutU32(s + strh::kHandler, stream_->handler);
    PutU32(s + strh::kFlags, stream_->flags);
    PutU16(s + strh::kPriority, stream_->priority);
    PutU16(s + strh::kLanguage, stream_->language);
    PutU32(s + strh::kInitialFrames, 0);
    PutU32(s + strh::kScale, scale);
    PutU32(s + strh::kRate, rate);
    PutU32(s + strh::kStart, 0);
    PutU32(s + strh::kLength, totalFrames_);
    PutU32(s + strh::kSuggestedBufferSize, suggested);
    PutU32(s + strh::kQuality, stream_->quality);
    PutU32(s + strh::kSampleSize, 0);
    PutU16(s + strh::kFrameLeft, static_cast<std::uint16_t>(stream_->frame[0]));
    PutU16(s + strh::kFrameTop, static_cast<std::uint16_t>(stream_->frame[1]));
    PutU16(s + strh::kFrameRight, static_cast<std::uint16_t>(stream_->frame[2]));
    PutU16(s + strh::kFrameBottom, static_cast<std::uint16_t>(stream_->frame[3]));
    file_->PatchAt(strhPos_, s);
  }
  if (stream_ && sound_) {
    std::uint8_t s[strh::kSize] = {};
    PutU32(s + strh::kType, riff::kAuds);
    PutU32(s + strh::kHandler, sound_->handler);
    PutU32(s + strh::kFlags, sound_->flags);
    PutU16(s + strh::kPriority, sound_->priority);
    PutU16(s + strh::kLanguage, sound_->language);
    PutU32(s + strh::kScale, sound_->scale);
    PutU32(s + strh::kRate, sound_->rate);
    // The length is in the stream's units, blocks or chunks, not in bytes.
    PutU32(s + strh::kLength, soundLength_);
    PutU32(s + strh::kSuggestedBufferSize, soundSuggested);
    PutU32(s + strh::kQuality, sound_->quality);
    PutU32(s + strh::kSampleSize, sound_->sampleSize);
    file_->PatchAt(soundStrhPos_, s);
  }
  // Until the first Rotate these bytes lie inside a JUNK chunk, so there is nothing to keep
  // current.
  if (riffCount_ > 1)
    PatchU32(dmlhPos_ + dmlh::kTotalFrames, totalFrames_);
}

void Writer::Checkpoint() {
  // The data is already with the operating system; now make the header cover it.
  riff_->PatchSize();
  movi_->PatchSize();
  PatchHeaders();
  // Noted only after all the patches went through, so a failed checkpoint still counts as due.
  framesAtCheckpoint_ = totalFrames_;
  lastCheckpoint_ = std::chrono::steady_clock::now();
  checkpointDue_ = false;
}

// The standard index of each stream that has chunks in the current RIFF (the video's always).
void Writer::WriteStdIndexes() {
  WriteStdIndex(false);
  if (counts_.sound > 0)
    WriteStdIndex(true);
}

// Appends the index of one stream's chunks in the current RIFF, then lists it in that stream's
// super index. It has to run while 'movi' is open, because the index lies inside that list.
void Writer::WriteStdIndex(bool sound) {
  const std::uint64_t base = movi_->Start() + riff::kHeaderSize; // the 'movi' code
  const std::size_t count = sound ? counts_.sound : counts_.video;
  std::vector<std::uint8_t> ix(odmlindex::kHeaderSize + stdindex::kEntrySize * count);
  PutU16(&ix[odmlindex::kLongsPerEntry], stdindex::kLongsPerEntry);
  ix[odmlindex::kIndexSubType] = 0;
  ix[odmlindex::kIndexType] = odmlindex::kIndexOfChunks;
  PutU32(&ix[odmlindex::kEntriesInUse], static_cast<std::uint32_t>(count));
  PutU32(&ix[odmlindex::kChunkId], sound ? kSoundChunkId : chunkId_);
  PutU64(&ix[stdindex::kBaseOffset], base);
  PutU32(&ix[stdindex::kReserved], 0);
  std::uint8_t* e = ix.data() + odmlindex::kHeaderSize;
  std::uint64_t duration = 0; // in the stream's units
  for (const Entry& entry : entries_) {
    if (entry.sound != sound)
      continue;
    // The offset leads to the chunk's data, counted from the 'movi' code: a first chunk right
    // behind the code has its header at 4 and its data at 12.
    PutU32(e + stdindex::kEntryOffset,
           static_cast<std::uint32_t>(entry.pos + riff::kHeaderSize - base));
    PutU32(e + stdindex::kEntrySizeField, entry.size | (entry.key ? 0 : stdindex::kDeltaFrame));
    e += stdindex::kEntrySize;
    duration += sound && sound_->sampleSize > 0 ? entry.size / sound_->sampleSize : 1;
  }
  const std::uint64_t ixPos = file_->Tell();
  WriteChunk(*file_, sound ? kSoundIndexId : indexId_, ix);

  // A reference, so that the increment below reaches the right stream's counter.
  std::uint32_t& used = sound ? soundSuperEntries_ : superEntries_;
  if (!stream_ || used >= options_.superIndexEntries)
    return; // no room left: this RIFF is found by scanning only
  const std::uint64_t indxPos = sound ? soundIndxPos_ : indxPos_;
  const std::uint64_t indxData = indxPos + riff::kHeaderSize;
  std::uint8_t entry[superindex::kEntrySize];
  PutU64(entry + superindex::kEntryOffset, ixPos);
  PutU32(entry + superindex::kEntrySizeField,
         static_cast<std::uint32_t>(riff::kHeaderSize + ix.size()));
  PutU32(entry + superindex::kEntryDuration, Clamp32(duration));
  // The entry is written before the count that includes it, so the count does not cover an entry
  // that is still blank if the work stops in between.
  file_->PatchAt(indxData + odmlindex::kHeaderSize + superindex::kEntrySize * used, entry);
  ++used;
  PatchU32(indxData + odmlindex::kEntriesInUse, used);
  if (used == 1)
    PatchU32(indxPos, riff::kIndx); // the JUNK becomes the super index
}

// Lists the chunks of both streams in file order, as entries_ holds them. Offsets count from the
// 'movi' code to the chunk header, so the first chunk is at 4, where the standard index would say
// 12.
void Writer::WriteIdx1() {
  const std::uint64_t moviCode = movi_->Start() + riff::kHeaderSize;
  std::vector<std::uint8_t> index(idx1::kEntrySize * entries_.size());
  std::uint8_t* e = index.data();
  for (const Entry& entry : entries_) {
    PutU32(e + idx1::kChunkId, entry.sound ? kSoundChunkId : chunkId_);
    PutU32(e + idx1::kFlags, entry.key ? idx1::kFlagKeyFrame : 0);
    PutU32(e + idx1::kOffset, static_cast<std::uint32_t>(entry.pos - moviCode));
    PutU32(e + idx1::kChunkSize, entry.size);
    e += idx1::kEntrySize;
  }
  WriteChunk(*file_, riff::kIdx1, index);
  // Reaches the file with the next PatchHeaders, which both Rotate and Finish run after closing
  // the RIFF.
  mainFlags_ |= avih::kFlagHasIndex;
}

// Ends the current RIFF after its indexes: its 'movi' list, the first RIFF's idx1, the RIFF.
void Writer::CloseRiff() {
  // The 'movi' list is closed first because 'idx1' lies beside it in the RIFF, not inside it.
  movi_->Close();
  if (riffCount_ == 1) {
    WriteIdx1();
    // Kept for 'avih', whose count stops at the first RIFF while totalFrames_ goes on.
    firstRiffFrames_ = totalFrames_;
  }
  riff_->Close();
}

// Ends the current RIFF and opens an 'AVIX' one. riffCount_ goes up only after the closing steps,
// which use it to recognise the first RIFF.
void Writer::Rotate() {
  WriteStdIndexes();
  CloseRiff();
  if (riffCount_ == 1)
    PatchU32(odmlPos_, riff::kList); // the reserved JUNK becomes LIST 'odml'
  riff_.reset();
  movi_.reset();
  // Cleared only now that the indexes are written. Empty counts also make Fits accept the chunk
  // that caused the change.
  entries_.clear();
  counts_ = {};
  ++riffCount_;
  riff_.emplace(*file_, riff::kRiff, riff::kAvix);
  movi_.emplace(*file_, riff::kList, riff::kMovi);
  Checkpoint();
}

void Writer::Finish() {
  if (finished_)
    return;
  // Set before the work, so a second call does nothing even if this one throws.
  finished_ = true;
  if (broken_) {
    // The file is closed without indexes or final sizes, since a failed step left its layout
    // unknown.
    file_->Close();
    throw Error(AVIERR_FILEWRITE, "'" + Path() + "' was left unfinished after a failed write");
  }
  if (!started_)
    Start();
  // A file that ends within its first RIFF gets 'idx1' alone, and its reserved OpenDML parts stay
  // JUNK.
  if (riffCount_ > 1)
    WriteStdIndexes();
  CloseRiff();
  // Has to follow CloseRiff, which may have just set the index flag.
  PatchHeaders();
  file_->TruncateToEnd();
  file_->Close();
}

} // namespace avifile
