/*
 * Assembles a complete AVI file in memory, little-endian throughout, and writes it to disk in one
 * call at the end. Chunks nest by position: opening one leaves a zero where its size belongs and
 * hands back that position, and closing it patches in the bytes added since. Inner chunks must
 * therefore be closed before the ones around them. The offset of each frame is noted while the
 * movi list grows, and the index at the end reuses those offsets.
 */
#include "FfmpegCheck.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace qvrtest::codecs {

namespace {

constexpr std::uint32_t kFrameRate = 15;
constexpr std::uint32_t kMicrosecondsPerSecond = 1000000;
constexpr std::uint32_t kAvifHasIndex = 0x10;
constexpr std::uint32_t kAviifKeyframe = 0x10;
constexpr std::uint32_t kDefaultQuality = 0xFFFFFFFF;

class Bytes {
public:
  // Takes exactly four characters, so shorter codes need their trailing space, as in "AVI ".
  void Fourcc(const char* code) { data_.insert(data_.end(), code, code + 4); }
  void U16(std::uint32_t v) {
    data_.push_back(static_cast<std::uint8_t>(v));
    data_.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  // Low half first: 0x11223344 is stored as 44 33 22 11.
  void U32(std::uint32_t v) {
    U16(v & 0xFFFF);
    U16(v >> 16);
  }
  void Append(const std::vector<std::uint8_t>& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
  }

  // Starts a chunk (or a list, with its type); returns where its size goes.
  std::size_t Open(const char* id, const char* listType = nullptr) {
    Fourcc(id);
    const std::size_t sizeAt = data_.size();
    U32(0);
    if (listType != nullptr) {
      Fourcc(listType);
    }
    return sizeAt;
  }
  // Patches the size and pads the chunk to an even length.
  void Close(std::size_t sizeAt) {
    // The 4 leaves out the size field itself; a list's type code does count.
    const auto size = static_cast<std::uint32_t>(data_.size() - sizeAt - 4);
    for (int i = 0; i < 4; ++i) {
      data_[sizeAt + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    // The pad byte stays out of this chunk's own size but counts in the enclosing one, which
    // closes later. A 5-byte payload records 5 and occupies 6.
    if (size % 2 != 0) {
      data_.push_back(0);
    }
  }
  std::size_t Size() const { return data_.size(); }
  const std::vector<std::uint8_t>& Data() const { return data_; }

private:
  std::vector<std::uint8_t> data_;
};

} // namespace

void WriteAvi(const std::string& path, FOURCC handler, const avifile::codecs::VideoFormat& coded,
              const std::vector<CodedFrame>& frames) {
  const auto count = static_cast<std::uint32_t>(frames.size());
  std::uint32_t largest = 0;
  for (const CodedFrame& f : frames) {
    largest = std::max(largest, static_cast<std::uint32_t>(f.chunk.size()));
  }
  const auto width = static_cast<std::uint32_t>(coded.header.biWidth);
  const auto height = static_cast<std::uint32_t>(coded.header.biHeight);

  Bytes b;
  const std::size_t riff = b.Open("RIFF", "AVI ");
  const std::size_t hdrl = b.Open("LIST", "hdrl");
  const std::size_t avih = b.Open("avih");
  // Integer division gives 66666; the stream header below carries the exact rate as 15 over 1.
  b.U32(kMicrosecondsPerSecond / kFrameRate);
  b.U32(0); // max bytes per second
  b.U32(0); // padding granularity
  b.U32(kAvifHasIndex);
  b.U32(count);
  b.U32(0); // initial frames
  b.U32(1); // streams
  b.U32(largest);
  b.U32(width);
  b.U32(height);
  for (int i = 0; i < 4; ++i) {
    b.U32(0);
  }
  b.Close(avih);
  const std::size_t strl = b.Open("LIST", "strl");
  const std::size_t strh = b.Open("strh");
  b.Fourcc("vids");
  b.U32(handler);
  b.U32(0); // flags
  b.U16(0); // priority
  b.U16(0); // language
  b.U32(0); // initial frames
  b.U32(1); // scale
  b.U32(kFrameRate);
  b.U32(0); // start
  b.U32(count);
  b.U32(largest);
  b.U32(kDefaultQuality);
  b.U32(0); // sample size
  b.U16(0); // rcFrame: left, top, right, bottom as 16-bit values
  b.U16(0);
  b.U16(width);
  b.U16(height);
  b.Close(strh);
  const std::size_t strf = b.Open("strf");
  b.Append(coded.Bytes());
  b.Close(strf);
  b.Close(strl);
  b.Close(hdrl);

  const std::size_t movi = b.Open("LIST", "movi");
  // The first frame's chunk starts right after the code, at offset 4. If it holds 5 bytes, it
  // takes 8 + 5 + 1 = 14, so the second frame is at 18.
  const std::size_t moviCode = movi + 4; // idx1 offsets count from the 'movi' code
  std::vector<std::uint32_t> offsets;
  for (const CodedFrame& f : frames) {
    offsets.push_back(static_cast<std::uint32_t>(b.Size() - moviCode));
    const std::size_t chunk = b.Open("00dc");
    b.Append(f.chunk);
    b.Close(chunk);
  }
  b.Close(movi);
  const std::size_t idx1 = b.Open("idx1");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    b.Fourcc("00dc");
    b.U32(frames[i].key ? kAviifKeyframe : 0);
    b.U32(offsets[i]);
    // The index records the length without the pad byte, matching the size in the chunk itself.
    b.U32(static_cast<std::uint32_t>(frames[i].chunk.size()));
  }
  b.Close(idx1);
  b.Close(riff);

  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(b.Data().data()),
             static_cast<std::streamsize>(b.Data().size()));
  // A failed open also leaves the stream in a failed state, so one test covers opening and
  // writing.
  if (!file) {
    throw std::runtime_error("cannot write " + path);
  }
}

} // namespace qvrtest::codecs
