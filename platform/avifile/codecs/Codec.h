// Video codecs of the AVI file library: each one encodes DIB frames into the chunks of a video
// stream and decodes them again. Codecs are found in a registry by their four-character code.
#pragma once

#include "win32/Windows.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace avifile::codecs {

// A video format as a stream's 'strf' chunk holds it: the header, then the colour table.
struct VideoFormat {
  BITMAPINFOHEADER header{};
  std::vector<RGBQUAD> palette;

  // The bytes of the 'strf' chunk: the 40-byte header followed by the colour table.
  std::vector<std::uint8_t> Bytes() const;
  // Parses a 'strf' chunk; throws std::runtime_error when it is malformed.
  static VideoFormat FromBytes(std::span<const std::uint8_t> bytes);
};

// The best quality; a quality above it asks for the codec's default.
inline constexpr DWORD kMaxQuality = 10000;

struct EncodeSettings {
  DWORD quality = kMaxQuality; // 0..kMaxQuality, kMaxQuality is best
  DWORD bytesPerSecond = 0;    // the data rate not to exceed, for codecs that keep one; 0: none
  // The frames' rate, rate / scale a second; 0 when not known (a codec then assumes 30).
  DWORD rate = 0;
  DWORD scale = 0;
  // Whether the frames are coded after the fact (a save, a conversion, an export), where the
  // time a frame takes does not matter, rather than while they are recorded, where each must be
  // done within its interval. H.264 codes offline at a slow preset, and while recording adapts
  // its preset to the time the frames take.
  bool offline = false;
  // The codec's own parameters, as AVICOMPRESSOPTIONS' lpParms gives them. H.264 takes
  // "preset=NAME", which pins x264's preset (while recording and offline alike).
  std::string parameters{};
};

class Encoder {
public:
  virtual ~Encoder() = default;
  // The format of the coded frames, for the stream's 'strf'.
  virtual const VideoFormat& OutputFormat() const = 0;
  // Codes one frame given as DIB rows in the input format. forceKey asks for a key frame; the
  // codec may give one anyway. Replaces `out` with the chunk; returns true for a key frame.
  virtual bool Encode(std::span<const std::uint8_t> frame, bool forceKey,
                      std::vector<std::uint8_t>& out) = 0;
  // Says that of the next frame only `rows` (of the picture as shown, counted from its top, each
  // [first, second)) may differ from the frame coded before it: the other rows are the same
  // bytes and need not be compared. Holds for the next Encode only; a codec may take no notice.
  virtual void ChangedRows(std::vector<std::pair<std::uint32_t, std::uint32_t>> rows) {
    static_cast<void>(rows);
  }
  // What the codec would tell a user about the frames coded so far (H.264: the presets it used,
  // and for how many frames each); empty when there is nothing to say.
  virtual std::string Notes() const { return {}; }
};

class Decoder {
public:
  virtual ~Decoder() = default;
  // The uncompressed DIB format of the decoded pictures.
  virtual const VideoFormat& OutputFormat() const = 0;
  // Decodes one chunk over the previous picture and returns the picture's DIB rows. Malformed
  // data throws std::runtime_error and never reads or writes out of bounds. An empty chunk (a
  // dropped frame) gives the previous picture again; before the first frame that is all zeros.
  virtual std::span<const std::uint8_t> Decode(std::span<const std::uint8_t> chunk) = 0;
};

class Codec {
public:
  virtual ~Codec() = default;
  // The stream handler code of the codec ("mrle", "msvc", "DIB ").
  virtual FOURCC Handler() const = 0;
  // A short description, as an options dialog lists it.
  virtual std::string Description() const = 0;
  // Whether frames of this uncompressed format can be encoded.
  virtual bool Accepts(const VideoFormat& input) const = 0;
  // Throws std::invalid_argument when the input format is not accepted.
  virtual std::unique_ptr<Encoder> MakeEncoder(const VideoFormat& input,
                                               const EncodeSettings& settings) const = 0;
  // Whether a stream of this coded format can be decoded by this codec.
  virtual bool Decodes(const VideoFormat& coded) const = 0;
  // Throws std::invalid_argument when the coded format is not one this codec decodes.
  virtual std::unique_ptr<Decoder> MakeDecoder(const VideoFormat& coded) const = 0;
};

// The codec whose handler code is `handler` (case-insensitive, aliases such as "CRAM" for
// Microsoft Video 1 included), or nullptr.
const Codec* FindCodec(FOURCC handler);
// The codec that decodes a stream of this format: found by the handler code first, then by the
// format's biCompression. nullptr when none does.
const Codec* FindDecoder(FOURCC handler, const VideoFormat& coded);
// Every registered codec, in a fixed order.
std::span<const Codec* const> AllCodecs();

} // namespace avifile::codecs
