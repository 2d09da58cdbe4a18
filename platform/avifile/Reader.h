// Reads the first video stream of a RIFF AVI or OpenDML file: its header, its format and the
// position, size and key flag of every frame; and the first sound stream beside it, if any: its
// header, its WAVEFORMATEX and the position and size of every chunk. Other streams (text, more
// sound) are listed in Streams() and otherwise passed over.
//
// The frames come from the OpenDML index or 'idx1' when the file is complete and its index is
// sound. Otherwise (no index, a file cut short, chunks after the end a crash left in the header)
// the reader walks the chunks from the start of 'movi' to the end of the file and takes every
// complete chunk of the stream; key flags then come from whatever index entries there are.
//
// Malformed input gives avifile::Error. Nothing is allocated in proportion to a count the file
// states; only in proportion to bytes that the file really holds.
#pragma once

#include "avifile/FileIO.h"
#include "avifile/Riff.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace avifile {

struct StreamInfo {
  FOURCC type = 0;
  FOURCC handler = 0;
  std::uint32_t flags = 0;
  std::uint16_t priority = 0;
  std::uint16_t language = 0;
  std::uint32_t initialFrames = 0;
  std::uint32_t scale = 0;
  std::uint32_t rate = 0;
  std::uint32_t start = 0;
  std::uint32_t length = 0; // as the header says
  std::uint32_t suggestedBufferSize = 0;
  std::uint32_t quality = 0;
  std::uint32_t sampleSize = 0;
  std::int16_t frame[4] = {0, 0, 0, 0};
  std::string name;
  std::vector<std::uint8_t> format;     // the 'strf' bytes
  std::vector<std::uint8_t> superIndex; // the 'indx' bytes, if any
};

struct Frame {
  std::uint64_t pos; // of the chunk header; the data follows 8 bytes later
  std::uint32_t size;
  bool key;
};

enum class IndexKind {
  None,    // no usable index: the frames were found by walking the chunks
  Idx1,    // AVI 1.0 'idx1'
  OpenDml, // 'indx' super index with 'ix##' standard indexes
};

class Reader {
public:
  explicit Reader(std::unique_ptr<ByteSource> source);
  explicit Reader(const std::string& path);

  const std::vector<StreamInfo>& Streams() const { return streams_; }
  // The index into Streams() of the first video stream, or -1.
  int VideoStream() const { return video_; }
  const StreamInfo& Video() const;
  const std::vector<Frame>& Frames() const { return frames_; }
  std::size_t KeyFrames() const;

  // The index into Streams() of the first sound stream with a usable format, or -1. It is read
  // only in a file with a video stream.
  int SoundStream() const { return sound_; }
  const StreamInfo& Sound() const;
  // The sound's chunks in file order (all key).
  const std::vector<Frame>& SoundChunks() const { return soundChunks_; }
  // The sound's length in its units: blocks of the sample size, or chunks without one.
  std::uint64_t SoundLength() const;

  // The index the file has (and that is sound), and whether the frames came from a walk instead.
  IndexKind Index() const { return index_; }
  bool Walked() const { return walked_; }
  // The file ends before its header says it should, ends inside a chunk, has chunks after the
  // end its sizes give, or was never finished (no index).
  bool CutShort() const { return !cutReason_.empty(); }
  const std::string& CutReason() const { return cutReason_; }
  unsigned RiffCount() const { return static_cast<unsigned>(riffs_.size()); }
  std::uint32_t MainFlags() const { return mainFlags_; }
  std::uint32_t HeaderTotalFrames() const { return headerTotalFrames_; }
  std::uint64_t FileSize() const { return size_; }
  const ByteSource& Source() const { return *source_; }

  // Reads frame `n` into `out`, which must hold exactly Frames()[n].size bytes; checks the chunk
  // header on the way.
  void ReadFrame(std::size_t n, MutableBytes out) const;
  std::vector<std::uint8_t> ReadFrame(std::size_t n) const;
  // Checks that frame `n`'s chunk header is where the index says and returns the position of its
  // data, for copying it elsewhere.
  std::uint64_t FrameData(std::size_t n) const;
  // Sound chunk `n`'s bytes, and the position of its data; both check its chunk header.
  std::vector<std::uint8_t> ReadSound(std::size_t n) const;
  std::uint64_t SoundData(std::size_t n) const;

private:
  struct Riff {
    std::uint64_t pos;
    std::uint64_t declaredEnd;  // from its size field
    std::uint64_t moviCode = 0; // position of the 'movi' code, 0 when not found
    std::uint64_t moviEnd = 0;
  };

  void Parse();
  void ParseHeaderList(Bytes hdrl);
  void ParseStreamList(Bytes strl);
  void FindRiffs();
  bool LoadOpenDmlIndex(int stream, std::vector<Frame>& out);
  bool LoadIdx1(std::vector<Frame>& out, std::vector<Frame>& sound);
  void Walk(const std::vector<Frame>& indexed);
  void NoteCut(const std::string& reason);
  bool IsVideoChunk(FOURCC id) const;
  bool IsSoundChunk(FOURCC id) const;
  void CheckHeader(std::size_t n, const std::uint8_t* header) const;
  bool Uncompressed() const;

  std::unique_ptr<ByteSource> source_;
  std::uint64_t size_ = 0;
  std::vector<StreamInfo> streams_;
  int video_ = -1;
  int sound_ = -1;
  std::uint32_t mainFlags_ = 0;
  std::uint32_t headerTotalFrames_ = 0;
  std::vector<Riff> riffs_;
  std::uint64_t idx1Pos_ = 0; // header of 'idx1', 0 when none
  std::uint32_t idx1Size_ = 0;
  std::vector<Frame> frames_;
  std::vector<Frame> soundChunks_;
  IndexKind index_ = IndexKind::None;
  bool walked_ = false;
  std::string cutReason_;
};

} // namespace avifile
