/*
 * Converts chunk ids to text and back and writes chunks to a ByteSink. ChunkWriter puts down a
 * header with a provisional size, lets the caller append contents, and fills in the real size
 * later; WriteChunk serves when the data is at hand.
 */
#include "avifile/Riff.h"

#include "avifile/AVIFile.h"
#include "avifile/Error.h"

#include <limits>

namespace avifile {

std::string FccText(FOURCC code) {
  std::string text;
  for (int k = 0; k < 4; ++k) {
    char c = static_cast<char>((code >> (8 * k)) & 0xff);
    text += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return text;
}

FOURCC StreamChunkId(unsigned stream, const char (&type)[3]) {
  // Stream 7 with type "dc" gives '07dc'. Only the last two digits are kept, so the number must be
  // below 100.
  const char digits[5] = {static_cast<char>('0' + (stream / 10) % 10),
                          static_cast<char>('0' + stream % 10), type[0], type[1], 0};
  return Fcc(digits);
}

namespace {

std::uint32_t SizeField(std::uint64_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max())
    throw Error(AVIERR_INTERNAL, "chunk larger than 4 GiB");
  return static_cast<std::uint32_t>(size);
}

} // namespace

ChunkWriter::ChunkWriter(ByteSink& sink, FOURCC id)
    : sink_(sink), start_(sink.Tell()), headerSize_(riff::kHeaderSize) {
  std::uint8_t header[riff::kHeaderSize];
  PutU32(header, id);
  PutU32(header + 4, 0);
  sink_.Append({header});
}

ChunkWriter::ChunkWriter(ByteSink& sink, FOURCC id, FOURCC listType)
    : sink_(sink), start_(sink.Tell()), headerSize_(riff::kListHeaderSize) {
  std::uint8_t header[riff::kListHeaderSize];
  PutU32(header, id);
  PutU32(header + 4, riff::kTypeSize);
  PutU32(header + 8, listType);
  sink_.Append({header});
}

// Can be called while the chunk is still open, to keep the size on file current.
void ChunkWriter::PatchSize() {
  std::uint8_t size[4];
  PutU32(size, SizeField(CurrentSize()));
  sink_.PatchAt(start_ + 4, size);
}

void ChunkWriter::Close() {
  if (closed_)
    return;
  // The size is taken before the pad byte is added, because the size field must not count it.
  std::uint64_t size = CurrentSize();
  PatchSize();
  if (size & 1) {
    static constexpr std::uint8_t kPad[1] = {0};
    sink_.Append({kPad});
  }
  closed_ = true;
}

void WriteChunk(ByteSink& sink, FOURCC id, Bytes data) {
  std::uint8_t header[riff::kHeaderSize];
  PutU32(header, id);
  PutU32(header + 4, SizeField(data.size()));
  static constexpr std::uint8_t kPad[1] = {0};
  sink.Append({header, data, (data.size() & 1) ? Bytes(kPad) : Bytes()});
}

} // namespace avifile
