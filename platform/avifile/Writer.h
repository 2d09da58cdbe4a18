// Writes one video stream, and optionally one sound stream, into a RIFF AVI file: AVI 1.0 with
// 'idx1' while the file stays within the RIFF limit, then OpenDML ('AVIX' RIFFs, 'ix00' per RIFF,
// the 'indx' super index and the 'odml' header, all reserved in the header as JUNK from the start).
//
// Crash safety: the whole header goes out with the first frame, every frame is handed to the
// operating system before WriteFrame returns, and the sizes and counts are patched at checkpoints
// (after the first frame, then every second of wall time or of recording, whichever comes first).
// A process that dies leaves a file whose header covers every frame up to the last checkpoint;
// later complete chunks follow it and scanning readers find them. The sound that goes with a frame
// goes out in the same write as the frame ([00dc][01wb]), so a file cut anywhere keeps its sound
// up to the same point as its pictures.
#pragma once

#include "avifile/FileIO.h"
#include "avifile/Reader.h"
#include "avifile/Riff.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace avifile {

// The stream header the writer puts into 'strh', 'strf' and 'strn'.
struct StreamHeader {
  FOURCC handler = 0;
  std::uint32_t flags = 0;
  std::uint16_t priority = 0;
  std::uint16_t language = 0;
  std::uint32_t scale = 1;
  std::uint32_t rate = 1; // frames per second = rate / scale; 0 in either is written as 1/1
  std::uint32_t quality = 0xFFFFFFFF;
  std::uint32_t suggestedBufferSize = 0; // raised to the largest frame
  std::int16_t frame[4] = {0, 0, 0, 0};  // left, top, right, bottom; all 0: the picture size
  std::string name;
  std::vector<std::uint8_t> format; // BITMAPINFOHEADER and colour table
};

// The sound stream's 'strh' fields and its 'strf' (a WAVEFORMATEX). Time counts in units of
// scale/rate seconds: for PCM a unit is one block (all channels' samples of one instant), with
// scale = the block align, rate = bytes per second and sampleSize = the block align; for a
// framed coding such as MP3 a unit is one frame in one chunk (scale = samples per frame, rate =
// the sample rate, sampleSize 0).
struct SoundHeader {
  FOURCC handler = 0;
  std::uint32_t flags = 0;
  std::uint16_t priority = 0;
  std::uint16_t language = 0;
  std::uint32_t scale = 0;
  std::uint32_t rate = 0;
  std::uint32_t sampleSize = 0;
  std::uint32_t quality = 0xFFFFFFFF;
  std::uint32_t suggestedBufferSize = 0; // raised to the largest sound chunk
  std::string name;
  std::vector<std::uint8_t> format; // WAVEFORMATEX, with cbSize and the bytes it counts
};

// The header of PCM sound: `channels` channels of `bits`-bit samples at `samplesPerSec`.
SoundHeader PcmSoundHeader(std::uint16_t channels, std::uint32_t samplesPerSec, std::uint16_t bits);

// A chunk that lies in a source file: a frame, or a chunk of the sound stream.
struct SourceChunk {
  std::uint64_t pos; // of the chunk header
  std::uint32_t size;
  bool key;
  bool sound;
};

struct WriterOptions {
  // Largest size of one RIFF before the file goes on in the next one.
  std::uint64_t riffLimit = std::uint64_t{1} << 30;
  // Entries reserved for the OpenDML super index: one per RIFF. When they run out the file goes
  // on in RIFFs that only scanning readers find.
  std::uint32_t superIndexEntries = 4096;
  // Frames between checkpoints; 0 means one second's worth at the stream's rate.
  std::uint32_t checkpointFrames = 0;
  std::chrono::milliseconds checkpointInterval{1000};
};

class Writer {
public:
  // Takes over a file opened for writing at its start.
  Writer(std::unique_ptr<OutputFile> file, WriterOptions options = {});
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The stream's header; only before the first frame.
  void SetStream(StreamHeader header);
  bool HasStream() const { return stream_.has_value(); }
  // The stream's rate, also after frames were written: the headers carry it from the next
  // checkpoint on. 0 in either is taken as 1/1, as in SetStream.
  void SetRate(std::uint32_t rate, std::uint32_t scale);
  // The sound stream (stream 1, chunks '01wb'); only before the first chunk. Throws
  // avifile::Error for a format that is not a WAVEFORMATEX or a time base of 0.
  void SetSoundStream(SoundHeader header);
  bool HasSound() const { return sound_.has_value(); }
  bool Started() const { return started_; }

  // Appends one frame chunk; an empty one repeats the previous picture. The frame's `sound`, if
  // any, follows it in the same write as one or more '01wb' chunks (see WriteSound). Throws
  // avifile::Error; after a failed write the next one goes to the same place.
  void WriteFrame(Bytes data, bool key, Bytes sound = {});
  // Appends sound on its own. With a sample size, `sound` is whole blocks and goes out in chunks
  // of half a second at most; without one, it is one unit (an MP3 frame) and one chunk.
  void WriteSound(Bytes sound);
  // Whether WriteSound writes `size` bytes as one chunk, as it is (whole blocks, at most half a
  // second), so that a copy may take a chunk of that size over unchanged.
  bool SoundChunkAsIs(std::uint64_t size) const;
  // The same as WriteFrame with the frame's bytes copied from `source` at `pos` without passing
  // through this process where the system allows (copying a stream).
  void WriteFrameFrom(const ByteSource& source, std::uint64_t pos, std::uint32_t size, bool key);
  // The same for frames and sound chunks that lie in `source` back to back from chunks[0].pos
  // exactly as this writer lays them out (ChunkId() or SoundChunkId(), the chunk's size, the data,
  // a pad byte after an odd size, nothing between; sound chunks as SoundChunkAsIs takes them; the
  // caller checks that): those the current RIFF holds go in with one copy, so that many small
  // chunks cost a few system calls instead of three each. Returns how many went in (at least
  // one); the rest start the next RIFF. Fails as WriteFrameFrom does.
  std::size_t WriteChunksFrom(const ByteSource& source, std::span<const SourceChunk> chunks);
  // Writes the index, the final sizes and counts, and closes the file. Also for a file without
  // frames or without a stream.
  void Finish();
  bool Finished() const { return finished_; }

  std::uint32_t Frames() const { return totalFrames_; }
  std::uint32_t LargestFrame() const { return largest_; }
  // The sound written, in the stream's units (blocks, or chunks without a sample size).
  std::uint32_t SoundLength() const { return soundLength_; }
  // The id of the frame chunks ('00db' or '00dc'), set with the stream, and of the sound's.
  FOURCC ChunkId() const { return chunkId_; }
  static FOURCC SoundChunkId();
  unsigned RiffCount() const { return riffCount_; }
  const std::string& Path() const { return file_->Path(); }

private:
  struct Entry {
    std::uint64_t pos; // of the chunk header
    std::uint32_t size;
    bool key;
    bool sound;
  };
  // How many chunks of each stream the current RIFF holds.
  struct Counts {
    std::size_t video = 0;
    std::size_t sound = 0;
  };

  void BeginChunks(std::uint64_t bytes, Counts added);
  bool Fits(std::uint64_t end, Counts entries, Counts added, std::uint64_t bytes) const;
  void Count(std::uint64_t pos, std::uint32_t size, bool key);
  void CheckFrameSize(std::uint64_t size) const;
  std::uint32_t MaxSoundChunk() const;
  std::uint64_t SoundChunks(Bytes sound);
  void CountSound(std::uint64_t pos);
  void CountSoundChunk(std::uint64_t pos, std::uint32_t size);
  void EndFrames(std::uint32_t appended);
  void Start();
  void WriteName(const std::string& name);
  std::uint64_t ReserveSuperIndex(FOURCC chunkId);
  void Rotate();
  void CloseRiff();
  void Checkpoint();
  void PatchHeaders();
  void WriteStdIndexes();
  void WriteStdIndex(bool sound);
  void WriteIdx1();
  void PatchU32(std::uint64_t pos, std::uint32_t value);
  std::uint64_t IndexBytes(Counts entries) const;
  std::uint32_t CheckpointFrames() const;

  std::unique_ptr<OutputFile> file_;
  WriterOptions options_;
  std::optional<StreamHeader> stream_;
  std::optional<SoundHeader> sound_;
  bool started_ = false;
  bool finished_ = false;
  bool broken_ = false;        // a failure left the layout unknown: no further writes
  bool checkpointDue_ = false; // the last checkpoint failed and is tried again first
  FOURCC chunkId_ = 0;
  FOURCC indexId_ = 0;

  // Where the header fields to patch live.
  std::uint64_t avihPos_ = 0;
  std::uint64_t strhPos_ = 0;
  std::uint64_t indxPos_ = 0; // header of the reserved super index
  std::uint64_t soundStrhPos_ = 0;
  std::uint64_t soundIndxPos_ = 0;
  std::uint32_t soundSuperEntries_ = 0;
  std::uint64_t odmlPos_ = 0; // header of the reserved 'odml' list
  std::uint64_t dmlhPos_ = 0; // data of 'dmlh'
  std::uint32_t superEntries_ = 0;
  std::uint32_t mainFlags_ = 0;

  std::optional<ChunkWriter> riff_;
  std::optional<ChunkWriter> movi_;
  unsigned riffCount_ = 0;
  std::vector<Entry> entries_; // of the current RIFF, both streams in file order
  Counts counts_;              // of entries_
  std::uint32_t totalFrames_ = 0;
  std::uint32_t firstRiffFrames_ = 0;
  std::uint32_t largest_ = 0;
  std::uint32_t soundLength_ = 0;
  std::uint32_t largestSound_ = 0;
  // The sound chunks of the write being prepared: headers, data and pad bytes; and where each
  // chunk's header lies in it.
  std::vector<std::uint8_t> soundChunks_;
  std::vector<std::size_t> soundStarts_;

  std::uint32_t framesAtCheckpoint_ = 0;
  std::chrono::steady_clock::time_point lastCheckpoint_;
};

} // namespace avifile
