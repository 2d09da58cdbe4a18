/*
 * Builds an AVI file front to back, then goes back to patch header fields whose values are known
 * only later. Start lays down the header lists with blank or JUNK-labelled space and opens the
 * first 'movi' list; frames are then appended and noted in entries_, from which the indexes are
 * made. When a frame would push the current RIFF past its limit, Rotate writes that RIFF's
 * indexes, closes it and opens an 'AVIX' one. The stream format has to be set before the first
 * frame, and Finish has to be called last to write the closing indexes and sizes.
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

// Copies the header out of the raw format bytes. A vector shorter than the 40-byte header gives an
// all-zero header instead of a partial one.
BITMAPINFOHEADER HeaderOf(const std::vector<std::uint8_t>& format) {
  BITMAPINFOHEADER h{};
  if (format.size() >= kBitmapHeaderSize)
    std::memcpy(&h, format.data(), kBitmapHeaderSize);
  return h;
}

// Saturates instead of wrapping, so a value too large for a 32-bit header field reads as the
// maximum and not as a small number.
std::uint32_t Clamp32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

// The file stores rcFrame as 16-bit values, so a picture 40000 pixels wide is recorded there as
// 32767.
std::int16_t Clamp16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, -32768, 32767));
}

} // namespace

Writer::Writer(std::unique_ptr<OutputFile> file, WriterOptions options)
    : file_(std::move(file)), options_(options) {
  // A RIFF's offsets are 32-bit and the standard index keeps bit 31 for the key flag.
  options_.riffLimit = std::clamp<std::uint64_t>(options_.riffLimit, 4096, std::uint64_t{1} << 31);
  // Start reserves the super index once, at a fixed size of 24 + 16 * superIndexEntries bytes, so
  // this count limits how many RIFFs it can list. At least one slot is kept.
  options_.superIndexEntries = std::max<std::uint32_t>(options_.superIndexEntries, 1);
}

// Checks the format and fills in defaults on its own copy of the header. The checks come before
// any member is assigned, so a rejected header leaves an earlier one in place.
void Writer::SetStream(StreamHeader header) {
  // The format, the name and the chunk id are written into the file when it starts and are not
  // rewritten, so a later change would disagree with what is on disk.
  if (started_)
    throw Error(AVIERR_UNSUPPORTED, "the stream header cannot change after the first frame");
  if (header.format.size() < kBitmapHeaderSize)
    throw Error(AVIERR_BADFORMAT, "a video format needs a 40-byte BITMAPINFOHEADER");
  BITMAPINFOHEADER bi = HeaderOf(header.format);
  if (bi.biSize < kBitmapHeaderSize || bi.biWidth <= 0 || bi.biHeight == 0 ||
      bi.biHeight == std::numeric_limits<LONG>::min())
    throw Error(AVIERR_BADFORMAT, "the video format's header is not valid");
  if (header.scale == 0 || header.rate == 0) {
    // Players divide by both; one frame per second is the slowest rate a whole number can give.
    header.scale = 1;
    header.rate = 1;
  }
  // An all-zero rectangle counts as unset and becomes the whole picture. The height may be
  // negative for a top-down bitmap, hence the absolute value, taken in 64 bits.
  if (header.frame[0] == 0 && header.frame[1] == 0 && header.frame[2] == 0 &&
      header.frame[3] == 0) {
    header.frame[2] = Clamp16(bi.biWidth);
    header.frame[3] = Clamp16(std::abs(static_cast<std::int64_t>(bi.biHeight)));
  }
  bool raw = bi.biCompression == BI_RGB || bi.biCompression == BI_BITFIELDS;
  chunkId_ = StreamChunkId(0, raw ? "db" : "dc");
  indexId_ = Fcc("ix00");
  stream_ = std::move(header);
}

// Allowed even after frames were written, unlike SetStream: the rate lives only in fields that
// PatchHeaders rewrites, so the new value reaches the file with the next checkpoint or with
// Finish. A zero in either argument replaces both with 1.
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
  // By default about one second of video, rounded up: rate 30000 and scale 1001 give 31000 / 1001
  // = 30 frames.
  return std::max<std::uint32_t>(1, (stream_->rate + stream_->scale - 1) / stream_->scale);
}

void Writer::Start() {
  try {
    // Set before anything is written, so that SetStream is refused from here on, even if a write
    // below fails.
    started_ = true;
    riff_.emplace(*file_, riff::kRiff, riff::kAvi);
    riffCount_ = 1;
    mainFlags_ = avih::kFlagIsInterleaved;
    {
      ChunkWriter hdrl(*file_, riff::kList, riff::kHdrl);
      // Positions kept for patching point at the chunk's data, just past its 8-byte header,
      // because PatchHeaders replaces the fields and leaves the chunk header alone.
      avihPos_ = file_->Tell() + riff::kHeaderSize;
      std::uint8_t blank[avih::kSize] = {};
      WriteChunk(*file_, riff::kAvih, blank);
      if (stream_) {
        ChunkWriter strl(*file_, riff::kList, riff::kStrl);
        strhPos_ = file_->Tell() + riff::kHeaderSize;
        std::uint8_t blankStrh[strh::kSize] = {};
        WriteChunk(*file_, riff::kStrh, blankStrh);
        WriteChunk(*file_, riff::kStrf, stream_->format);
        if (!stream_->name.empty()) {
          std::string name = stream_->name;
          // The terminating zero is part of the chunk's data and is counted in its size.
          name.push_back('\0');
          WriteChunk(*file_, riff::kStrn,
                     Bytes(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
        }
        // The super index, waiting as JUNK until the file needs a second RIFF.
        std::vector<std::uint8_t> indx(odmlindex::kHeaderSize +
                                       superindex::kEntrySize * options_.superIndexEntries);
        PutU16(&indx[odmlindex::kLongsPerEntry], superindex::kLongsPerEntry);
        indx[odmlindex::kIndexSubType] = 0;
        indx[odmlindex::kIndexType] = odmlindex::kIndexOfIndexes;
        PutU32(&indx[odmlindex::kEntriesInUse], 0);
        PutU32(&indx[odmlindex::kChunkId], chunkId_);
        // Unlike avihPos_ and strhPos_, this is the position of the chunk header itself, since the
        // code there is later overwritten to turn JUNK into 'indx'.
        indxPos_ = file_->Tell();
        WriteChunk(*file_, riff::kJunk, indx);
        strl.Close();
      }
      // The OpenDML header: a JUNK whose contents become LIST 'odml' { 'dmlh' } by renaming.
      std::vector<std::uint8_t> odml(riff::kTypeSize + riff::kHeaderSize + dmlh::kSize);
      PutU32(&odml[0], riff::kOdml);
      PutU32(&odml[4], riff::kDmlh);
      PutU32(&odml[8], dmlh::kSize);
      odmlPos_ = file_->Tell();
      // The dmlh data begins 20 bytes after the JUNK header: 12 bytes that will read as LIST, size
      // and 'odml', then 8 for the dmlh chunk header. The JUNK size of 4 + 8 + 248 = 260 is also
      // the right LIST size, so renaming needs only the first four bytes changed.
      dmlhPos_ = odmlPos_ + riff::kListHeaderSize + riff::kHeaderSize;
      WriteChunk(*file_, riff::kJunk, odml);
      hdrl.Close();
    }
    movi_.emplace(*file_, riff::kList, riff::kMovi);
    // Fills in the blank avih and strh at once, so the header on disk describes the stream before
    // any frame arrives.
    PatchHeaders();
    riff_->PatchSize();
    lastCheckpoint_ = std::chrono::steady_clock::now();
  } catch (...) {
    broken_ = true;
    throw;
  }
}

// The room the current RIFF must keep for indexes over `entries` frames. The first RIFF also
// carries an idx1: 100 frames need 832 bytes for the standard index and 1608 for idx1, 2440 in
// all; later RIFFs need just the 832.
std::uint64_t Writer::IndexBytes(std::size_t entries) const {
  std::uint64_t bytes = riff::Footprint(odmlindex::kHeaderSize + stdindex::kEntrySize * entries);
  if (riffCount_ == 1)
    bytes += riff::Footprint(idx1::kEntrySize * entries);
  return bytes;
}

// The checks and the RIFF change that come before a frame of `size` bytes is appended.
void Writer::BeginFrame(std::uint64_t size) {
  // These checks run before Start, so a refused first frame writes nothing to the file.
  if (finished_)
    throw Error(AVIERR_UNSUPPORTED, "'" + Path() + "' is already finished");
  if (broken_)
    throw Error(AVIERR_FILEWRITE, "an earlier failure left '" + Path() + "' unwritable");
  if (!stream_)
    throw Error(AVIERR_NOTFORMATTED, "no stream format set for '" + Path() + "'");
  if (size > stdindex::kSizeMask)
    throw Error(AVIERR_BADSIZE, "a frame of 2 GiB or more does not fit in an AVI chunk");
  if (totalFrames_ == std::numeric_limits<std::uint32_t>::max())
    throw Error(AVIERR_UNSUPPORTED, "the stream has the most frames an AVI file can count");
  if (!started_)
    Start();
  // Retries a header patch that failed after an earlier frame. If it fails again the exception
  // reaches the caller before this frame is appended, and checkpointDue_ stays set.
  if (checkpointDue_)
    Checkpoint();
  if (!Fits(file_->Tell(), entries_.size(), size)) {
    try {
      Rotate();
    } catch (...) {
      // A rotation that stops halfway may leave the RIFF closed, or the lists missing, with no way
      // to resume, so further frames are refused.
      broken_ = true;
      throw;
    }
  }
}

// Whether a frame of `size` bytes appended at `end` stays in the current RIFF, which holds
// `entries` frames before it, with room left for the RIFF's indexes. The first frame always does.
bool Writer::Fits(std::uint64_t end, std::size_t entries, std::uint64_t size) const {
  // For a second frame of 1000 bytes in the first RIFF this adds 1008 for the chunk and 88 for the
  // indexes of two frames to the bytes already used. The exception for an empty RIFF keeps an
  // oversized frame from causing one rotation after another.
  return entries == 0 || end + riff::Footprint(size) - riff_->Start() + IndexBytes(entries + 1) <=
                             options_.riffLimit;
}

// Counts a frame just appended at `pos`.
void Writer::Count(std::uint64_t pos, std::uint32_t size, bool key) {
  // The position is that of the chunk header in the output file; both index writers derive their
  // offsets from it.
  entries_.push_back({pos, size, key});
  ++totalFrames_;
  largest_ = std::max(largest_, size);
}

// Patches the header when a checkpoint is due after `appended` frames were counted.
void Writer::EndFrames(std::uint32_t appended) {
  // The first condition holds only for the first frames of the file, so the header covers them
  // straight away instead of waiting for a full interval.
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

// Empty data is valid and writes a bare chunk header of size 0, which Encode in Save.cpp uses to
// repeat the previous picture.
void Writer::WriteFrame(Bytes data, bool key) {
  BeginFrame(data.size());
  const std::uint64_t pos = file_->Tell();
  std::uint8_t header[riff::kHeaderSize];
  PutU32(header, chunkId_);
  // The size field leaves out the pad byte: 5 bytes of data say 5 but take 8 + 5 + 1 = 14 in the
  // file.
  PutU32(header + 4, static_cast<std::uint32_t>(data.size()));
  static constexpr std::uint8_t kPad[1] = {0};
  file_->Append({header, data, (data.size() & 1) ? Bytes(kPad) : Bytes()});
  Count(pos, static_cast<std::uint32_t>(data.size()), key);
  EndFrames(1);
}

// Copies a frame's data from another file under a new chunk header. The frame is counted only
// after header, data and pad are all in, so a failure leaves the indexes unaware of it.
void Writer::WriteFrameFrom(const ByteSource& source, std::uint64_t from, std::uint32_t size,
                            bool key) {
  BeginFrame(size);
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

// Copies a run of whole chunks, headers included, in one piece and returns how many it took. That
// may be fewer than given, because it stops where the RIFF would be full; the caller passes the
// rest again, and BeginFrame then rotates. The source headers are not checked here, so they must
// already carry ChunkId() and the listed sizes, as LaidOutRun in Save.cpp makes sure.
std::size_t Writer::WriteChunksFrom(const ByteSource& source, std::span<const Frame> frames) {
  if (frames.empty())
    return 0;
  BeginFrame(frames[0].size); // may start the next RIFF
  // The frames that follow go in while the checks before each of them would pass.
  const std::uint64_t pos = file_->Tell();
  const std::uint64_t from = frames[0].pos;
  // BeginFrame has already refused a full counter, so there is room for at least one frame.
  const std::size_t room = std::numeric_limits<std::uint32_t>::max() - totalFrames_;
  std::uint64_t end = pos;
  std::size_t count = 0;
  for (; count < frames.size() && count < room; ++count) {
    const Frame& f = frames[count];
    // The source offset must equal the output offset: after a 5-byte frame the next header has to
    // lie 14 bytes on. The entries made below rely on this.
    if (f.pos < from || f.pos - from != end - pos)
      throw Error(AVIERR_INTERNAL, "the chunks to copy into '" + Path() + "' are not back to back");
    // The first frame passes, since BeginFrame made the same checks and rotated if needed. So
    // count is at least 1 after the loop and frames[count - 1] exists.
    if (f.size > stdindex::kSizeMask || !Fits(end, entries_.size() + count, f.size))
      break;
    end += riff::Footprint(f.size);
  }
  // The last pad byte is written here: the source may end without it.
  const std::uint32_t lastSize = frames[count - 1].size;
  try {
    // For frames of 10 and 5 bytes the run is 18 + 14 = 32 bytes: 31 are copied and the last one
    // is written below.
    source.CopyTo(from, end - pos - (lastSize & 1), *file_);
    if (lastSize & 1) {
      static constexpr std::uint8_t kPad[1] = {0};
      file_->Append({kPad});
    }
  } catch (...) {
    file_->RollBack(pos); // the next frame goes where these failed
    throw;
  }
  // Nothing is counted until the whole run is in the file, so rolling back needs no change to the
  // entries.
  for (std::size_t k = 0; k < count; ++k)
    Count(pos + (frames[k].pos - from), frames[k].size, frames[k].key);
  EndFrames(static_cast<std::uint32_t>(count));
  return count;
}

void Writer::PatchU32(std::uint64_t pos, std::uint32_t value) {
  std::uint8_t bytes[4];
  PutU32(bytes, value);
  file_->PatchAt(pos, bytes);
}

// Rebuilds avih and strh completely from the current state and overwrites them in place, so it can
// be called repeatedly while the file grows. It needs the positions that Start recorded.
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

  std::uint8_t main[avih::kSize] = {};
  // The frame duration is rounded to the nearest microsecond: 1001 / 30000 of a second becomes
  // 33367.
  PutU32(main + avih::kMicroSecPerFrame,
         Clamp32(static_cast<std::uint64_t>(std::llround(1e6 * scale / rate))));
  // The data rate if every frame were as large as the largest: 100000 bytes at 25 frames per
  // second gives 2500000. The product is taken in 64 bits before it is clamped.
  PutU32(main + avih::kMaxBytesPerSec, Clamp32(std::uint64_t{largest_} * rate / scale));
  PutU32(main + avih::kPaddingGranularity, 0);
  PutU32(main + avih::kFlags, mainFlags_);
  // avih counts the frames of the first RIFF alone, while strh and dmlh count those of the whole
  // file. With one RIFF the two numbers are the same.
  PutU32(main + avih::kTotalFrames, riffCount_ <= 1 ? totalFrames_ : firstRiffFrames_);
  PutU32(main + avih::kInitialFrames, 0);
  PutU32(main + avih::kStreams, stream_ ? 1 : 0);
  PutU32(main + avih::kSuggestedBufferSize, suggested);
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
  // Until a second RIFF exists the dmlh still lies inside a JUNK chunk, so its count is not
  // needed.
  if (riffCount_ > 1)
    PatchU32(dmlhPos_ + dmlh::kTotalFrames, totalFrames_);
}

void Writer::Checkpoint() {
  // The data is already with the operating system; now make the header cover it.
  riff_->PatchSize();
  movi_->PatchSize();
  PatchHeaders();
  // These are updated only after all patches succeeded; a failed checkpoint therefore stays due.
  framesAtCheckpoint_ = totalFrames_;
  lastCheckpoint_ = std::chrono::steady_clock::now();
  checkpointDue_ = false;
}

// Appends the 'ix00' chunk for the current RIFF's frames and lists it in the super index. It must
// run while movi_ is open, since the chunk belongs inside that list.
void Writer::WriteStdIndex() {
  const std::uint64_t base = movi_->Start() + riff::kHeaderSize; // the 'movi' code
  std::vector<std::uint8_t> ix(odmlindex::kHeaderSize + stdindex::kEntrySize * entries_.size());
  PutU16(&ix[odmlindex::kLongsPerEntry], stdindex::kLongsPerEntry);
  ix[odmlindex::kIndexSubType] = 0;
  ix[odmlindex::kIndexType] = odmlindex::kIndexOfChunks;
  PutU32(&ix[odmlindex::kEntriesInUse], static_cast<std::uint32_t>(entries_.size()));
  PutU32(&ix[odmlindex::kChunkId], chunkId_);
  PutU64(&ix[stdindex::kBaseOffset], base);
  PutU32(&ix[stdindex::kReserved], 0);
  std::uint8_t* e = ix.data() + odmlindex::kHeaderSize;
  for (const Entry& entry : entries_) {
    // Offsets here point at the frame's data, past its header. The first frame's header follows
    // the 4-byte 'movi' code, so its offset is 4 + 8 = 12.
    PutU32(e + stdindex::kEntryOffset,
           static_cast<std::uint32_t>(entry.pos + riff::kHeaderSize - base));
    PutU32(e + stdindex::kEntrySizeField, entry.size | (entry.key ? 0 : stdindex::kDeltaFrame));
    e += stdindex::kEntrySize;
  }
  const std::uint64_t ixPos = file_->Tell();
  WriteChunk(*file_, indexId_, ix);

  if (!stream_ || superEntries_ >= options_.superIndexEntries)
    return; // no room left: this RIFF is found by scanning only
  const std::uint64_t indxData = indxPos_ + riff::kHeaderSize;
  std::uint8_t entry[superindex::kEntrySize];
  PutU64(entry + superindex::kEntryOffset, ixPos);
  PutU32(entry + superindex::kEntrySizeField,
         static_cast<std::uint32_t>(riff::kHeaderSize + ix.size()));
  PutU32(entry + superindex::kEntryDuration, static_cast<std::uint32_t>(entries_.size()));
  // The entry goes in before the count that covers it, and the rename to 'indx' comes last, so a
  // reader does not meet a count that includes an unwritten entry.
  file_->PatchAt(indxData + odmlindex::kHeaderSize + superindex::kEntrySize * superEntries_, entry);
  ++superEntries_;
  PatchU32(indxData + odmlindex::kEntriesInUse, superEntries_);
  if (superEntries_ == 1)
    PatchU32(indxPos_, riff::kIndx); // the JUNK becomes the super index
}

// Writes the older index for the first RIFF. It must follow the closing of movi_, as idx1 is a
// sibling of that list and not part of it.
void Writer::WriteIdx1() {
  const std::uint64_t moviCode = movi_->Start() + riff::kHeaderSize;
  std::vector<std::uint8_t> index(idx1::kEntrySize * entries_.size());
  std::uint8_t* e = index.data();
  for (const Entry& entry : entries_) {
    PutU32(e + idx1::kChunkId, chunkId_);
    PutU32(e + idx1::kFlags, entry.key ? idx1::kFlagKeyFrame : 0);
    // Counted from the 'movi' code to the chunk header, not to the data as in the standard index,
    // so the first frame has offset 4.
    PutU32(e + idx1::kOffset, static_cast<std::uint32_t>(entry.pos - moviCode));
    PutU32(e + idx1::kChunkSize, entry.size);
    e += idx1::kEntrySize;
  }
  WriteChunk(*file_, riff::kIdx1, index);
  // Changes the flags in memory only; the next PatchHeaders puts them in the file.
  mainFlags_ |= avih::kFlagHasIndex;
}

// Closes the current RIFF and opens the next. The inner list is closed before the outer one,
// because closing appends to the end of the file and fixes each size from the position reached.
void Writer::Rotate() {
  WriteStdIndex();
  movi_->Close();
  if (riffCount_ == 1) {
    WriteIdx1();
    // Taken before the next RIFF gets any frame; from now on avih keeps this number.
    firstRiffFrames_ = totalFrames_;
  }
  riff_->Close();
  if (riffCount_ == 1)
    PatchU32(odmlPos_, riff::kList); // the reserved JUNK becomes LIST 'odml'
  riff_.reset();
  movi_.reset();
  // Both the indexes and the size check in Fits concern one RIFF, so the new one starts with no
  // entries.
  entries_.clear();
  // Raised before Checkpoint, so that PatchHeaders already writes the first RIFF's count to avih
  // and the total to dmlh.
  ++riffCount_;
  riff_.emplace(*file_, riff::kRiff, riff::kAvix);
  movi_.emplace(*file_, riff::kList, riff::kMovi);
  Checkpoint();
}

void Writer::Finish() {
  if (finished_)
    return;
  // Set before the work starts, so a second call returns at once even if this one throws.
  finished_ = true;
  if (broken_) {
    file_->Close();
    throw Error(AVIERR_FILEWRITE, "'" + Path() + "' was left unfinished after a failed write");
  }
  // With no frames written, the file still gets its headers and an empty 'movi' list.
  if (!started_)
    Start();
  // A file with a single RIFF gets only idx1, and its reserved super index stays JUNK.
  if (riffCount_ > 1)
    WriteStdIndex();
  movi_->Close();
  if (riffCount_ == 1) {
    WriteIdx1();
    firstRiffFrames_ = totalFrames_;
  }
  riff_->Close();
  // Has to come after WriteIdx1, which sets the has-index flag that this writes to avih.
  PatchHeaders();
  file_->TruncateToEnd();
  file_->Close();
}

} // namespace avifile
