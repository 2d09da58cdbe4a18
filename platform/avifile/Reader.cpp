/*
 * Opens an AVI file and lists where its video frames and sound chunks are, so that they can be
 * read by number. Parse, run by the constructor, reads the header list, finds the RIFFs that
 * follow the first one, and then tries the OpenDML index and after it 'idx1'. When neither index
 * covers the whole file, Walk goes through the chunks themselves and takes only key flags from
 * what the index gave. The read methods then use the finished lists and compare each chunk's
 * header with its entry before they hand out its data or offset.
 */
#include "avifile/Reader.h"

#include "avifile/AVIFile.h"
#include "avifile/Error.h"

#include <algorithm>
#include <functional>
#include <optional>

namespace avifile {

namespace {

// The header list holds a few chunks per stream and the reserved index space; anything larger
// is not an AVI header.
constexpr std::uint64_t kMaxHeaderList = std::uint64_t{16} << 20;
constexpr std::size_t kMaxStreams = 100; // stream numbers are two decimal digits
constexpr std::size_t kMaxName = 256;
constexpr std::size_t kWalkWindow = 16384;

// RIFF chunks start at even offsets, with a pad byte after an odd size that the size does not
// count: 113 becomes 114, and 114 stays.
std::uint64_t Even(std::uint64_t pos) {
  return pos + (pos & 1);
}

// Chunk ids are four ASCII characters; Walk takes anything else as a sign that it is no longer at
// a chunk header.
bool Printable(FOURCC id) {
  for (int k = 0; k < 4; ++k) {
    unsigned c = (id >> (8 * k)) & 0xff;
    if (c < 0x20 || c > 0x7e)
      return false;
  }
  return true;
}

// The first character of an id is its lowest byte, so '01wb' gives 1. Ids that do not start with
// two digits, such as 'LIST' or 'idx1', give -1.
int StreamNumber(FOURCC id) {
  unsigned a = id & 0xff, b = (id >> 8) & 0xff;
  if (a < '0' || a > '9' || b < '0' || b > '9')
    return -1;
  return static_cast<int>((a - '0') * 10 + (b - '0'));
}

[[noreturn]] void Malformed(const std::string& what) {
  throw Error(AVIERR_BADFORMAT, "not a valid AVI file: " + what);
}

// Calls fn(id, data) for each chunk of a list's contents held in memory.
void ForEachChunk(Bytes list, const std::function<void(FOURCC, Bytes)>& fn) {
  // pos never passes list.size(), which keeps the unsigned subtractions from wrapping. Fewer than
  // 8 bytes left at the end are ignored.
  std::size_t pos = 0;
  while (list.size() - pos >= riff::kHeaderSize) {
    FOURCC id = GetU32(list.data() + pos);
    std::uint32_t size = GetU32(list.data() + pos + 4);
    std::size_t left = list.size() - pos - riff::kHeaderSize;
    if (size > left)
      Malformed("the chunk '" + FccText(id) + "' runs past the end of its list");
    fn(id, list.subspan(pos + riff::kHeaderSize, size));
    pos += riff::kHeaderSize + size;
    // The pad byte may be missing after the last chunk, so the step over it stops at the end of
    // the list.
    if (size & 1)
      pos = std::min(pos + 1, list.size());
  }
}

// Reads chunk headers during a walk through a window, so that a run of small chunks costs one
// read instead of one per chunk.
class HeaderWindow {
public:
  explicit HeaderWindow(const ByteSource& source) : source_(source) {}
  // The `n` (at most 12) bytes at `pos`; the caller checked they are inside the file.
  const std::uint8_t* At(std::uint64_t pos, std::size_t n) {
    // Refills from `pos` on when the wanted bytes are not all inside the window. With filled_ at 0
    // the first call always reads. The pointer returned is good only until the next call, which
    // may overwrite the buffer.
    if (pos < start_ || pos + n > start_ + filled_) {
      // Near the end of the file the window is shorter than the buffer, so that the read stays
      // inside the file.
      filled_ =
          static_cast<std::size_t>(std::min<std::uint64_t>(kWalkWindow, source_.Size() - pos));
      start_ = pos;
      source_.ReadAt(pos, MutableBytes(buffer_.data(), filled_));
    }
    return buffer_.data() + (pos - start_);
  }

private:
  const ByteSource& source_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kWalkWindow);
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

} // namespace

Reader::Reader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {
  // Whatever Parse throws leaves the constructor, so a Reader that exists has a header list and at
  // least one RIFF with a 'movi' list.
  Parse();
}

Reader::Reader(const std::string& path) : Reader(std::make_unique<InputFile>(path)) {}

const StreamInfo& Reader::Video() const {
  if (video_ < 0)
    throw Error(AVIERR_NODATA, "'" + source_->Name() + "' has no video stream");
  return streams_[static_cast<std::size_t>(video_)];
}

const StreamInfo& Reader::Sound() const {
  if (sound_ < 0)
    throw Error(AVIERR_NODATA, "'" + source_->Name() + "' has no sound stream");
  return streams_[static_cast<std::size_t>(sound_)];
}

// The length in the stream's own units: with a sample size of 0 each chunk is one sample,
// otherwise samples are counted by bytes. The bytes are summed before dividing because a sample
// may straddle chunks: two chunks of 6 bytes at sample size 4 hold 3 samples, not 1 + 1.
std::uint64_t Reader::SoundLength() const {
  if (sound_ < 0)
    return 0;
  const std::uint32_t sampleSize = Sound().sampleSize;
  if (sampleSize == 0)
    return soundChunks_.size();
  std::uint64_t bytes = 0;
  for (const Frame& c : soundChunks_)
    bytes += c.size;
  return bytes / sampleSize;
}

std::size_t Reader::KeyFrames() const {
  return static_cast<std::size_t>(
      std::count_if(frames_.begin(), frames_.end(), [](const Frame& f) { return f.key; }));
}

// Only the first reason is kept, so the order of the checks in Parse decides which one is
// reported.
void Reader::NoteCut(const std::string& reason) {
  if (cutReason_.empty())
    cutReason_ = reason;
}

bool Reader::IsVideoChunk(FOURCC id) const {
  if (video_ < 0 || StreamNumber(id) != video_)
    return false;
  // The last two characters of an id are its upper 16 bits, so the shift drops the stream number
  // and leaves the kind of data to compare.
  FOURCC type = id >> 16;
  return type == (Fcc("00db") >> 16) || type == (Fcc("00dc") >> 16);
}

bool Reader::IsSoundChunk(FOURCC id) const {
  return sound_ >= 0 && StreamNumber(id) == sound_ && (id >> 16) == (Fcc("00wb") >> 16);
}

bool Reader::Uncompressed() const {
  // Reading biCompression needs a whole BITMAPINFOHEADER, which ParseHeaderList makes sure of
  // before it picks a stream as the video.
  const std::vector<std::uint8_t>& format = Video().format;
  DWORD compression = GetU32(format.data() + offsetof(BITMAPINFOHEADER, biCompression));
  return compression == BI_RGB || compression == BI_BITFIELDS;
}

void Reader::Parse() {
  size_ = source_->Size();
  std::uint8_t head[riff::kListHeaderSize];
  if (size_ < sizeof head)
    Malformed("too short");
  source_->ReadAt(0, head);
  if (GetU32(head) != riff::kRiff || GetU32(head + 8) != riff::kAvi)
    Malformed("no RIFF 'AVI ' header");
  // A RIFF size of 0 is taken to mean that the RIFF runs to the end of the file.
  std::uint32_t riffSize = GetU32(head + 4);
  Riff first{0, riffSize == 0 ? size_ : riff::kHeaderSize + std::uint64_t{riffSize}};

  // The first RIFF's top-level chunks. Sizes a crash left behind may be too small, so the file's
  // end bounds this walk, not the RIFF's.
  bool haveHeader = false;
  std::uint64_t pos = riff::kListHeaderSize;
  while (pos + riff::kHeaderSize <= size_) {
    std::uint8_t h[riff::kListHeaderSize];
    // Fewer than 12 bytes may be left for the last header; then only id and size are read, and the
    // type at h + 8 must not be looked at.
    bool list = pos + riff::kListHeaderSize <= size_;
    source_->ReadAt(pos, MutableBytes(h, list ? sizeof h : riff::kHeaderSize));
    FOURCC id = GetU32(h);
    std::uint32_t size = GetU32(h + 4);
    std::uint64_t end = pos + riff::kHeaderSize + size;
    if (id == riff::kRiff)
      break; // the next RIFF: the first one's contents are over
    if (first.moviCode != 0 && StreamNumber(id) >= 0)
      break; // stream data past a 'movi' size a crash left too small: no 'idx1' comes
    if (id == riff::kList && list && size >= riff::kTypeSize) {
      FOURCC type = GetU32(h + 8);
      if (type == riff::kHdrl && !haveHeader) {
        if (end > size_)
          Malformed("the header list is cut short");
        if (size > kMaxHeaderList)
          Malformed("the header list is too large");
        std::vector<std::uint8_t> hdrl(size - riff::kTypeSize);
        source_->ReadAt(pos + riff::kListHeaderSize, hdrl);
        ParseHeaderList(hdrl);
        haveHeader = true;
      } else if (type == riff::kMovi && first.moviCode == 0) {
        if (!haveHeader)
          Malformed("the movie data comes before the header list");
        // The offset of the 'movi' code itself, not of its list header, since 'idx1' offsets count
        // from it. It cannot be 0 for a real list, so 0 stands for "not found yet".
        first.moviCode = pos + riff::kHeaderSize;
        first.moviEnd = end;
        if (end > size_)
          break; // cut short: there is nothing after it to look for
      }
    } else if (id == riff::kList && list && size == 0 && GetU32(h + 8) == riff::kMovi &&
               first.moviCode == 0 && haveHeader) {
      // A 'movi' of size 0 runs to the end of the RIFF.
      first.moviCode = pos + riff::kHeaderSize;
      first.moviEnd = first.declaredEnd;
      break;
    } else if (id == riff::kIdx1 && first.moviCode != 0 && idx1Pos_ == 0) {
      idx1Pos_ = pos;
      // Cut to the bytes the file really has, so that LoadIdx1 can read the table whole.
      idx1Size_ = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(size, size_ - pos - riff::kHeaderSize));
    }
    pos = Even(end);
  }
  if (!haveHeader)
    Malformed("no header list");
  if (first.moviCode == 0)
    Malformed("no 'movi' list");
  // The first RIFF must be in the list before FindRiffs runs, which starts from its declared end.
  riffs_.push_back(first);
  FindRiffs();

  // What the sizes say about the file's end.
  for (const Riff& r : riffs_) {
    if (r.declaredEnd > size_) {
      NoteCut("the file ends " + std::to_string(r.declaredEnd - size_) +
              " bytes before its RIFF size says");
      break;
    }
  }
  std::uint64_t lastEnd = Even(riffs_.back().declaredEnd);
  if (size_ > lastEnd)
    NoteCut("there are " + std::to_string(size_ - lastEnd) +
            " bytes after the end the header gives (an unfinished recording)");

  // Without a video stream both chunk lists stay empty; the walk could not run either, as
  // Uncompressed needs the video's format.
  if (video_ < 0)
    return;

  std::vector<Frame> indexed, indexedSound;
  bool complete = false;
  // The OpenDML index goes first because it can cover every RIFF, while 'idx1' speaks only for the
  // first. Even an incomplete index is kept in `indexed`, as Walk takes key flags from it.
  if (LoadOpenDmlIndex(video_, indexed)) {
    index_ = IndexKind::OpenDml;
    // Sound only when each RIFF holds index entries (they are in file order).
    complete = std::all_of(riffs_.begin(), riffs_.end(), [&](const Riff& r) {
      auto it = std::lower_bound(indexed.begin(), indexed.end(), r.pos,
                                 [](const Frame& f, std::uint64_t pos) { return f.pos < pos; });
      return it != indexed.end() && it->pos < r.declaredEnd;
    });
    // The sound has an index of its own; without a sound one, the walk finds its chunks.
    if (complete && sound_ >= 0 && !LoadOpenDmlIndex(sound_, indexedSound))
      complete = false;
  } else {
    // A load that fails halfway has already added entries; they are dropped so that no key flag
    // comes from an index found to be wrong.
    indexed.clear();
    if (LoadIdx1(indexed, indexedSound)) {
      index_ = IndexKind::Idx1;
      // Chunks in later RIFFs are not in 'idx1', so with more than one RIFF the walk has to find
      // them.
      complete = riffs_.size() == 1;
    } else {
      indexed.clear();
    }
  }
  if (complete && CutShort())
    complete = false;
  // An index that leaves out sound the header counts: the walk finds it.
  if (complete && sound_ >= 0 && indexedSound.empty() && Sound().length > 0)
    complete = false;
  if (complete) {
    frames_ = std::move(indexed);
    soundChunks_ = std::move(indexedSound);
    return;
  }
  // The walk fills both lists from the start, so neither has been touched before this point.
  Walk(indexed);
  if (index_ == IndexKind::None && !frames_.empty())
    NoteCut("there is no index (the recording was not finished)");
}

void Reader::ParseHeaderList(Bytes hdrl) {
  ForEachChunk(hdrl, [&](FOURCC id, Bytes data) {
    if (id == riff::kAvih) {
      // A main header too short to reach the frame count is passed over, and the flags and the
      // count keep their defaults.
      if (data.size() >= avih::kTotalFrames + 4) {
        mainFlags_ = GetU32(data.data() + avih::kFlags);
        headerTotalFrames_ = GetU32(data.data() + avih::kTotalFrames);
      }
    } else if (id == riff::kList && data.size() >= riff::kTypeSize &&
               GetU32(data.data()) == riff::kStrl) {
      ParseStreamList(data.subspan(riff::kTypeSize));
    }
  });
  // Runs after all stream lists are read, and picks the first video and the first sound stream
  // whose format is long enough to use. The position k is also the number in the stream's chunk
  // ids, so unusable streams must stay in the list.
  for (std::size_t k = 0; k < streams_.size(); ++k) {
    if (video_ < 0 && streams_[k].type == riff::kVids &&
        streams_[k].format.size() >= sizeof(BITMAPINFOHEADER))
      video_ = static_cast<int>(k);
    if (sound_ < 0 && streams_[k].type == riff::kAuds &&
        streams_[k].format.size() >= wavefmt::kMinSize)
      sound_ = static_cast<int>(k);
  }
}

void Reader::ParseStreamList(Bytes strl) {
  StreamInfo s;
  // The chunks may come in any order, and one that is absent or too short leaves its fields at
  // their defaults.
  ForEachChunk(strl, [&](FOURCC id, Bytes data) {
    if (id == riff::kStrh && data.size() >= strh::kMinSize) {
      const std::uint8_t* p = data.data();
      s.type = GetU32(p + strh::kType);
      s.handler = GetU32(p + strh::kHandler);
      s.flags = GetU32(p + strh::kFlags);
      s.priority = GetU16(p + strh::kPriority);
      s.language = GetU16(p + strh::kLanguage);
      s.initialFrames = GetU32(p + strh::kInitialFrames);
      s.scale = GetU32(p + strh::kScale);
      s.rate = GetU32(p + strh::kRate);
      s.start = GetU32(p + strh::kStart);
      s.length = GetU32(p + strh::kLength);
      s.suggestedBufferSize = GetU32(p + strh::kSuggestedBufferSize);
      s.quality = GetU32(p + strh::kQuality);
      s.sampleSize = GetU32(p + strh::kSampleSize);
      // Some headers end before the frame rectangle; the rest of such a header is still used.
      if (data.size() >= strh::kSize) {
        s.frame[0] = static_cast<std::int16_t>(GetU16(p + strh::kFrameLeft));
        s.frame[1] = static_cast<std::int16_t>(GetU16(p + strh::kFrameTop));
        s.frame[2] = static_cast<std::int16_t>(GetU16(p + strh::kFrameRight));
        s.frame[3] = static_cast<std::int16_t>(GetU16(p + strh::kFrameBottom));
      }
    } else if (id == riff::kStrf) {
      s.format.assign(data.begin(), data.end());
    } else if (id == riff::kStrn) {
      std::size_t n = std::min(data.size(), kMaxName);
      s.name.assign(reinterpret_cast<const char*>(data.data()), n);
      // The name ends at its first NUL. When there is none, find gives npos, the largest value,
      // and min keeps the whole length.
      s.name.resize(std::min(s.name.size(), s.name.find('\0')));
    } else if (id == riff::kIndx) {
      // Kept as raw bytes; LoadOpenDmlIndex checks them when it reads them.
      s.superIndex.assign(data.begin(), data.end());
    }
  });
  // No two-digit chunk id could name a stream past this limit.
  if (streams_.size() < kMaxStreams)
    streams_.push_back(std::move(s));
}

void Reader::FindRiffs() {
  // Each further RIFF is looked for just where the one before it says it ends, and the first thing
  // there that is not an 'AVIX' RIFF stops the search.
  std::uint64_t pos = Even(riffs_.front().declaredEnd);
  while (pos + riff::kListHeaderSize <= size_) {
    std::uint8_t h[riff::kListHeaderSize];
    source_->ReadAt(pos, h);
    if (GetU32(h) != riff::kRiff || GetU32(h + 8) != riff::kAvix)
      break;
    Riff r{pos, pos + riff::kHeaderSize + GetU32(h + 4)};
    // The declared end may lie past the file's, and the search for 'movi' must stay inside both.
    std::uint64_t limit = std::min(r.declaredEnd, size_);
    std::uint64_t p = pos + riff::kListHeaderSize;
    while (p + riff::kListHeaderSize <= limit) {
      std::uint8_t c[riff::kListHeaderSize];
      source_->ReadAt(p, c);
      std::uint32_t size = GetU32(c + 4);
      if (GetU32(c) == riff::kList && GetU32(c + 8) == riff::kMovi) {
        r.moviCode = p + riff::kHeaderSize;
        r.moviEnd = p + riff::kHeaderSize + size;
        break;
      }
      p = Even(p + riff::kHeaderSize + size);
    }
    // Added even when no 'movi' was found, since Parse compares the declared ends of all RIFFs
    // with the file's size.
    riffs_.push_back(r);
    pos = Even(r.declaredEnd);
  }
}

// Follows two levels: the stream header's super index names index chunks, and each of those names
// the stream's data chunks. Any entry that does not fit the file or the order makes the whole
// index fail, and `out` may then hold part of it.
bool Reader::LoadOpenDmlIndex(int stream, std::vector<Frame>& out) {
  const std::vector<std::uint8_t>& si = streams_[static_cast<std::size_t>(stream)].superIndex;
  if (si.size() < odmlindex::kHeaderSize)
    return false;
  if (GetU16(si.data() + odmlindex::kLongsPerEntry) != superindex::kLongsPerEntry ||
      si[odmlindex::kIndexType] != odmlindex::kIndexOfIndexes)
    return false;
  std::uint32_t entries = GetU32(si.data() + odmlindex::kEntriesInUse);
  // The division bounds the count by the bytes present, without a product that could overflow.
  if (entries == 0 || entries > (si.size() - odmlindex::kHeaderSize) / superindex::kEntrySize)
    return false;

  std::uint64_t nextIx = 0;    // the index chunks must not overlap or go back
  std::uint64_t nextFrame = 0; // nor the frames
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::uint8_t* e =
        si.data() + odmlindex::kHeaderSize + std::size_t{i} * superindex::kEntrySize;
    std::uint64_t ixPos = GetU64(e + superindex::kEntryOffset);
    // ixPos is compared with size_ before the subtraction, which would wrap for an offset past the
    // end.
    if (ixPos < nextIx || ixPos > size_ ||
        size_ - ixPos < riff::kHeaderSize + odmlindex::kHeaderSize)
      return false;
    std::uint8_t h[riff::kHeaderSize + odmlindex::kHeaderSize];
    source_->ReadAt(ixPos, h);
    std::uint32_t chunkSize = GetU32(h + 4);
    const std::uint8_t* ix = h + riff::kHeaderSize;
    if (chunkSize < odmlindex::kHeaderSize || chunkSize > size_ - ixPos - riff::kHeaderSize)
      return false;
    if (GetU16(ix + odmlindex::kLongsPerEntry) != stdindex::kLongsPerEntry ||
        ix[odmlindex::kIndexType] != odmlindex::kIndexOfChunks ||
        StreamNumber(GetU32(ix + odmlindex::kChunkId)) != stream)
      return false;
    std::uint32_t count = GetU32(ix + odmlindex::kEntriesInUse);
    // The count is held to what the chunk has room for, and the chunk to the file, so a wrong
    // count cannot ask for a huge table.
    if (count > (chunkSize - odmlindex::kHeaderSize) / stdindex::kEntrySize)
      return false;
    std::uint64_t base = GetU64(ix + stdindex::kBaseOffset);
    std::vector<std::uint8_t> table(std::size_t{count} * stdindex::kEntrySize);
    source_->ReadAt(ixPos + riff::kHeaderSize + odmlindex::kHeaderSize, table);
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint8_t* t = table.data() + std::size_t{k} * stdindex::kEntrySize;
      std::uint32_t sizeField = GetU32(t + stdindex::kEntrySizeField);
      // These offsets point at a chunk's data, not at its header, and are 32-bit steps from a
      // 64-bit base; a sum below the base has wrapped.
      std::uint64_t data = base + GetU32(t + stdindex::kEntryOffset);
      std::uint32_t size = sizeField & stdindex::kSizeMask;
      // A chunk's header must start at or after the end of the data before it. After 100 bytes at
      // 1000, nextFrame is 1100 and the next data can start at 1108 at the earliest.
      if (data < base || data < riff::kHeaderSize + nextFrame || data > size_ ||
          size > size_ - data)
        return false;
      // Frame positions are those of the chunk header, 8 bytes before the data. The index marks
      // delta frames, so a clear bit means a key frame.
      out.push_back({data - riff::kHeaderSize, size, (sizeField & stdindex::kDeltaFrame) == 0});
      nextFrame = data + size;
    }
    nextIx = ixPos + riff::Footprint(chunkSize);
  }
  return true;
}

bool Reader::LoadIdx1(std::vector<Frame>& out, std::vector<Frame>& sound) {
  if (idx1Pos_ == 0)
    return false;
  // Rounded down to whole entries, as the table may be cut: with 16-byte entries, 100 bytes are
  // read as 96, six entries.
  std::vector<std::uint8_t> table(idx1Size_ / idx1::kEntrySize * idx1::kEntrySize);
  source_->ReadAt(idx1Pos_ + riff::kHeaderSize, table);
  const std::size_t count = table.size() / idx1::kEntrySize;

  if (count == 0)
    return false; // an empty index says nothing; the walk will tell

  // Offsets count from the 'movi' code, or (in some files) from the start of the file: the first
  // entry tells which, by naming the chunk that is really there.
  const FOURCC firstId = GetU32(table.data() + idx1::kChunkId);
  const std::uint64_t firstOffset = GetU32(table.data() + idx1::kOffset);
  std::optional<std::uint64_t> base;
  // With 'movi' at 2000 and a first offset of 4, the first candidate looks at 2004, just after the
  // code. If the id there differs, the offset is tried as a position in the file; if neither fits,
  // the index is not used.
  for (std::uint64_t candidate : {riffs_.front().moviCode, std::uint64_t{0}}) {
    std::uint64_t at = candidate + firstOffset;
    std::uint8_t there[4];
    if (at + sizeof there > size_)
      continue;
    source_->ReadAt(at, there);
    if (GetU32(there) == firstId) {
      base = candidate;
      break;
    }
  }
  if (!base)
    return false;

  std::uint64_t next = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* e = table.data() + k * idx1::kEntrySize;
    FOURCC id = GetU32(e + idx1::kChunkId);
    std::uint32_t flags = GetU32(e + idx1::kFlags);
    const bool video = IsVideoChunk(id);
    // Entries for 'rec ' lists and other streams are skipped before the order check: a list's
    // entry covers chunks that have entries of their own.
    if ((!video && !IsSoundChunk(id)) || (flags & idx1::kFlagList))
      continue;
    std::uint64_t pos = *base + GetU32(e + idx1::kOffset);
    std::uint32_t size = GetU32(e + idx1::kChunkSize);
    // Video and sound share one `next`, so entries that repeat, overlap or go back in the file
    // fail the whole index.
    if (pos < next || pos > size_ || size_ - pos < riff::kHeaderSize + std::uint64_t{size})
      return false;
    if (video)
      out.push_back({pos, size, (flags & idx1::kFlagKeyFrame) != 0});
    else
      sound.push_back({pos, size, true});
    next = pos + riff::kHeaderSize + size;
  }
  return true;
}

// Lists the chunks by stepping from header to header from the first 'movi' to the end of the file.
// The sizes of the RIFF and 'movi' lists are not used, as they may be out of date after a crash.
void Reader::Walk(const std::vector<Frame>& indexed) {
  walked_ = true;
  const bool allKeys = Uncompressed();
  HeaderWindow window(*source_);
  std::size_t hint = 0; // the index entries and the walk both go forward
  std::uint64_t pos = riffs_.front().moviCode + riff::kTypeSize;
  while (pos + riff::kHeaderSize <= size_) {
    bool list = pos + riff::kListHeaderSize <= size_;
    const std::uint8_t* h = window.At(pos, list ? riff::kListHeaderSize : riff::kHeaderSize);
    FOURCC id = GetU32(h);
    std::uint32_t size = GetU32(h + 4);
    if (id == riff::kRiff || id == riff::kList) {
      FOURCC type = list ? GetU32(h + 8) : 0;
      if ((id == riff::kRiff && type == riff::kAvix) ||
          (id == riff::kList && (type == riff::kMovi || type == riff::kRec))) {
        // Only the list's header is skipped, so the chunks inside are met next as if there were no
        // nesting. Other lists fall through and are stepped over whole.
        pos += riff::kListHeaderSize; // step into it
        continue;
      }
      if (id == riff::kRiff)
        break;
    } else if (!Printable(id)) {
      NoteCut("unreadable bytes at offset " + std::to_string(pos));
      break;
    }
    std::uint64_t end = pos + riff::kHeaderSize + size;
    // A chunk whose data is not all there is left out of the lists, so each entry can be read in
    // full.
    if (end > size_) {
      NoteCut("the last chunk is cut short at offset " + std::to_string(pos));
      break;
    }
    if (IsVideoChunk(id)) {
      // Both sequences rise by position, so hint only moves forward and the matching costs one
      // pass over the index in all.
      while (hint < indexed.size() && indexed[hint].pos < pos)
        ++hint;
      bool key;
      if (hint < indexed.size() && indexed[hint].pos == pos)
        key = indexed[hint].key;
      else // without an index entry, only what is sure: raw frames and the first one
        key = allKeys || frames_.empty();
      frames_.push_back({pos, size, key});
    } else if (IsSoundChunk(id)) {
      soundChunks_.push_back({pos, size, true});
    }
    // Moves on by at least the 8 header bytes, so the loop ends even with chunks of size 0. A
    // chunk at 100 with 5 bytes ends at 113, and the next is read at 114.
    pos = Even(end);
  }
}

void Reader::CheckHeader(std::size_t n, const std::uint8_t* header) const {
  const Frame& f = frames_[n];
  // Catches an index that points at the wrong place, and a file that changed after it was opened,
  // before the bytes are taken for a frame.
  if (!IsVideoChunk(GetU32(header)) || GetU32(header + 4) != f.size)
    throw Error(AVIERR_FILEREAD, "frame " + std::to_string(n) + " of '" + source_->Name() +
                                     "': the chunk at offset " + std::to_string(f.pos) +
                                     " is not the one the index names");
}

void Reader::ReadFrame(std::size_t n, MutableBytes out) const {
  if (n >= frames_.size())
    throw Error(AVIERR_NODATA, "no frame " + std::to_string(n));
  const Frame& f = frames_[n];
  // The caller sizes the buffer from the frame's entry; an empty chunk takes an empty buffer.
  if (out.size() != f.size)
    throw Error(AVIERR_BADSIZE, "wrong buffer size for frame " + std::to_string(n));
  std::uint8_t header[riff::kHeaderSize];
  // Header and data come in one read, so `out` is already filled when the header is checked; if
  // CheckHeader throws, its contents are not the frame.
  source_->ReadAt(f.pos, header, out);
  CheckHeader(n, header);
}

// Gives the file offset of the frame's data, past the checked header, for a caller that reads the
// bytes itself; their number is the frame's size.
std::uint64_t Reader::FrameData(std::size_t n) const {
  if (n >= frames_.size())
    throw Error(AVIERR_NODATA, "no frame " + std::to_string(n));
  std::uint8_t header[riff::kHeaderSize];
  source_->ReadAt(frames_[n].pos, header);
  CheckHeader(n, header);
  return frames_[n].pos + riff::kHeaderSize;
}

std::uint64_t Reader::SoundData(std::size_t n) const {
  if (n >= soundChunks_.size())
    throw Error(AVIERR_NODATA, "no sound chunk " + std::to_string(n));
  const Frame& c = soundChunks_[n];
  std::uint8_t header[riff::kHeaderSize];
  source_->ReadAt(c.pos, header);
  if (!IsSoundChunk(GetU32(header)) || GetU32(header + 4) != c.size)
    throw Error(AVIERR_FILEREAD, "sound chunk " + std::to_string(n) + " of '" + source_->Name() +
                                     "': the chunk at offset " + std::to_string(c.pos) +
                                     " is not the one the index names");
  return c.pos + riff::kHeaderSize;
}

std::vector<std::uint8_t> Reader::ReadSound(std::size_t n) const {
  // Must come before soundChunks_[n] is used, as SoundData is what checks n.
  const std::uint64_t data = SoundData(n);
  std::vector<std::uint8_t> bytes(soundChunks_[n].size);
  source_->ReadAt(data, bytes);
  return bytes;
}

std::vector<std::uint8_t> Reader::ReadFrame(std::size_t n) const {
  // Checked here as well as in the other ReadFrame, because the frame's size is needed for the
  // buffer before that one is called.
  if (n >= frames_.size())
    throw Error(AVIERR_NODATA, "no frame " + std::to_string(n));
  std::vector<std::uint8_t> data(frames_[n].size);
  ReadFrame(n, data);
  return data;
}

} // namespace avifile
