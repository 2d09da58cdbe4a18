// The RIFF AVI and OpenDML layouts: chunk codes, the offsets of every field the writer and the
// reader touch, the flag values, and a chunk writer that patches its size when it closes.
#pragma once

#include "avifile/FileIO.h"
#include "win32/Windows.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace avifile {

static_assert(std::endian::native == std::endian::little,
              "the AVI records are read and written in the host's byte order");

// A four-character code as the file stores it: the first character in the lowest byte.
constexpr FOURCC Fcc(const char (&s)[5]) {
  return static_cast<FOURCC>(static_cast<std::uint8_t>(s[0])) |
         static_cast<FOURCC>(static_cast<std::uint8_t>(s[1])) << 8 |
         static_cast<FOURCC>(static_cast<std::uint8_t>(s[2])) << 16 |
         static_cast<FOURCC>(static_cast<std::uint8_t>(s[3])) << 24;
}

// The code as text, with unprintable bytes shown as '?'.
std::string FccText(FOURCC code);

// The chunk id of stream `stream` (0..99) with a two-letter type such as "dc".
FOURCC StreamChunkId(unsigned stream, const char (&type)[3]);

inline std::uint16_t GetU16(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t GetU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t GetU64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void PutU16(std::uint8_t* p, std::uint16_t v) {
  std::memcpy(p, &v, sizeof v);
}
inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  std::memcpy(p, &v, sizeof v);
}
inline void PutU64(std::uint8_t* p, std::uint64_t v) {
  std::memcpy(p, &v, sizeof v);
}

namespace riff {

inline constexpr FOURCC kRiff = Fcc("RIFF");
inline constexpr FOURCC kList = Fcc("LIST");
inline constexpr FOURCC kJunk = Fcc("JUNK");
inline constexpr FOURCC kAvi = Fcc("AVI ");
inline constexpr FOURCC kAvix = Fcc("AVIX");
inline constexpr FOURCC kHdrl = Fcc("hdrl");
inline constexpr FOURCC kAvih = Fcc("avih");
inline constexpr FOURCC kStrl = Fcc("strl");
inline constexpr FOURCC kStrh = Fcc("strh");
inline constexpr FOURCC kStrf = Fcc("strf");
inline constexpr FOURCC kStrn = Fcc("strn");
inline constexpr FOURCC kIndx = Fcc("indx");
inline constexpr FOURCC kOdml = Fcc("odml");
inline constexpr FOURCC kDmlh = Fcc("dmlh");
inline constexpr FOURCC kMovi = Fcc("movi");
inline constexpr FOURCC kRec = Fcc("rec ");
inline constexpr FOURCC kIdx1 = Fcc("idx1");
inline constexpr FOURCC kVids = Fcc("vids");
inline constexpr FOURCC kAuds = Fcc("auds");

inline constexpr std::uint32_t kHeaderSize = 8;      // ckID + ckSize
inline constexpr std::uint32_t kListHeaderSize = 12; // 'LIST'/'RIFF' + size + type
inline constexpr std::uint32_t kTypeSize = 4;        // the list type counted in a list's size

// Bytes a chunk of `size` data bytes takes in its parent: header, data and pad byte.
constexpr std::uint64_t Footprint(std::uint64_t size) {
  return kHeaderSize + size + (size & 1);
}

} // namespace riff

// MainAVIHeader, the 'avih' chunk.
namespace avih {
inline constexpr std::size_t kSize = 56;
inline constexpr std::size_t kMicroSecPerFrame = 0;
inline constexpr std::size_t kMaxBytesPerSec = 4;
inline constexpr std::size_t kPaddingGranularity = 8;
inline constexpr std::size_t kFlags = 12;
inline constexpr std::size_t kTotalFrames = 16;
inline constexpr std::size_t kInitialFrames = 20;
inline constexpr std::size_t kStreams = 24;
inline constexpr std::size_t kSuggestedBufferSize = 28;
inline constexpr std::size_t kWidth = 32;
inline constexpr std::size_t kHeight = 36;

inline constexpr std::uint32_t kFlagHasIndex = 0x10;
inline constexpr std::uint32_t kFlagMustUseIndex = 0x20;
inline constexpr std::uint32_t kFlagIsInterleaved = 0x100;
inline constexpr std::uint32_t kFlagTrustCkType = 0x800;
} // namespace avih

// AVISTREAMHEADER, the 'strh' chunk. rcFrame is four 16-bit values in the file.
namespace strh {
inline constexpr std::size_t kSize = 56;
inline constexpr std::size_t kType = 0;
inline constexpr std::size_t kHandler = 4;
inline constexpr std::size_t kFlags = 8;
inline constexpr std::size_t kPriority = 12;
inline constexpr std::size_t kLanguage = 14;
inline constexpr std::size_t kInitialFrames = 16;
inline constexpr std::size_t kScale = 20;
inline constexpr std::size_t kRate = 24;
inline constexpr std::size_t kStart = 28;
inline constexpr std::size_t kLength = 32;
inline constexpr std::size_t kSuggestedBufferSize = 36;
inline constexpr std::size_t kQuality = 40;
inline constexpr std::size_t kSampleSize = 44;
inline constexpr std::size_t kFrameLeft = 48;
inline constexpr std::size_t kFrameTop = 50;
inline constexpr std::size_t kFrameRight = 52;
inline constexpr std::size_t kFrameBottom = 54;
// The fields up to dwSampleSize; older writers leave rcFrame out.
inline constexpr std::size_t kMinSize = 48;
} // namespace strh

// WAVEFORMATEX, the 'strf' of a sound stream; cbSize and the bytes it counts follow the 16-byte
// PCMWAVEFORMAT when present.
namespace wavefmt {
inline constexpr std::size_t kFormatTag = 0;
inline constexpr std::size_t kChannels = 2;
inline constexpr std::size_t kSamplesPerSec = 4;
inline constexpr std::size_t kAvgBytesPerSec = 8;
inline constexpr std::size_t kBlockAlign = 12;
inline constexpr std::size_t kBitsPerSample = 14;
inline constexpr std::size_t kExtraSize = 16;
inline constexpr std::size_t kMinSize = 14; // WAVEFORMAT: up to the block align
inline constexpr std::size_t kSize = 18;    // WAVEFORMATEX with cbSize

inline constexpr std::uint16_t kTagPcm = 0x0001;
inline constexpr std::uint16_t kTagMp3 = 0x0055;
} // namespace wavefmt

// The 'idx1' entries (AVIOLDINDEX).
namespace idx1 {
inline constexpr std::size_t kEntrySize = 16;
inline constexpr std::size_t kChunkId = 0;
inline constexpr std::size_t kFlags = 4;
inline constexpr std::size_t kOffset = 8;
inline constexpr std::size_t kChunkSize = 12;

inline constexpr std::uint32_t kFlagList = 0x01;
inline constexpr std::uint32_t kFlagKeyFrame = 0x10;
inline constexpr std::uint32_t kFlagNoTime = 0x100;
} // namespace idx1

// Fields common to the OpenDML 'indx' super index and the 'ix##' standard index.
namespace odmlindex {
inline constexpr std::size_t kLongsPerEntry = 0;
inline constexpr std::size_t kIndexSubType = 2;
inline constexpr std::size_t kIndexType = 3;
inline constexpr std::size_t kEntriesInUse = 4;
inline constexpr std::size_t kChunkId = 8;
inline constexpr std::size_t kHeaderSize = 24;

inline constexpr std::uint8_t kIndexOfIndexes = 0x00;
inline constexpr std::uint8_t kIndexOfChunks = 0x01;
} // namespace odmlindex

// AVISUPERINDEX: the header above, then entries of four longs.
namespace superindex {
inline constexpr std::uint16_t kLongsPerEntry = 4;
inline constexpr std::size_t kEntrySize = 16;
inline constexpr std::size_t kEntryOffset = 0; // 64-bit position of the ix## chunk header
inline constexpr std::size_t kEntrySizeField = 8;
inline constexpr std::size_t kEntryDuration = 12;
} // namespace superindex

// AVISTDINDEX: the common header with a 64-bit base offset, then entries of two longs.
namespace stdindex {
inline constexpr std::uint16_t kLongsPerEntry = 2;
inline constexpr std::size_t kBaseOffset = 12;
inline constexpr std::size_t kReserved = 20;
inline constexpr std::size_t kEntrySize = 8;
inline constexpr std::size_t kEntryOffset = 0; // of the data, from the base offset
inline constexpr std::size_t kEntrySizeField = 4;
inline constexpr std::uint32_t kDeltaFrame = 0x80000000u; // set: not a key frame
inline constexpr std::uint32_t kSizeMask = 0x7fffffffu;
} // namespace stdindex

// The OpenDML header 'dmlh'.
namespace dmlh {
inline constexpr std::size_t kSize = 248;
inline constexpr std::size_t kTotalFrames = 0;
} // namespace dmlh

// Writes one chunk (or a RIFF/LIST with its type) at the end of a sink. The header goes out when
// the chunk opens; Close() patches in the final size and appends the pad byte of an odd size.
// A chunk that is never closed keeps the size it last had on disk, as after a crash.
class ChunkWriter {
public:
  ChunkWriter(ByteSink& sink, FOURCC id);
  ChunkWriter(ByteSink& sink, FOURCC id, FOURCC listType);
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // The position of the chunk's header and of its first data byte (after a list's type).
  std::uint64_t Start() const { return start_; }
  std::uint64_t DataStart() const { return start_ + headerSize_; }
  // The size the header should now say.
  std::uint64_t CurrentSize() const { return sink_.Tell() - start_ - riff::kHeaderSize; }
  // Writes the current size into the header; the chunk stays open.
  void PatchSize();
  void Close();
  bool Closed() const { return closed_; }

private:
  ByteSink& sink_;
  std::uint64_t start_;
  std::uint32_t headerSize_;
  bool closed_ = false;
};

// Appends a complete chunk with the given data.
void WriteChunk(ByteSink& sink, FOURCC id, Bytes data);

} // namespace avifile
