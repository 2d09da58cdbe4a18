// Short clips as animated GIF89a files: pictures of one size, each with the time it starts
// showing, coded with one palette for the whole clip and looping forever.
//
// The palette holds the clip's own colours when there are at most 256 of them (255 when a
// transparent entry is left for unchanged pixels), and otherwise 255 colours chosen by a median
// cut of every frame's colours, weighted by how often each occurs, refined by a few k-means
// rounds. Each frame stores only the rectangle that changed since the picture shown before it,
// with its unchanged pixels transparent when that codes smaller; pictures that look the same once
// mapped to the palette are one frame with their delays summed. When the palette is not exact, a
// frame whose new pixels have at most 255 colours gets a palette of its own with exactly those,
// if that codes smaller.
#pragma once

#include "avifile/FileIO.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace avifile {

// A time in seconds as a fraction: AVI's frame n starts at n * scale / rate.
struct ClipTime {
  std::int64_t num = 0;
  std::int64_t den = 1; // positive
};

// One picture: `height` rows of `width` pixels, each pixel blue, green, red (and a byte that is
// not used at 32 bits), as DIB rows hold them. `top` is the top row, and `stride` the step from a
// row to the one below it: negative for a bottom-up DIB.
struct GifPicture {
  int width = 0;
  int height = 0;
  int bits = 24; // 24 or 32
  const std::uint8_t* top = nullptr;
  std::ptrdiff_t stride = 0;
};

// A clip's pictures in time order. The writer plays the clip twice: once to gather its colours,
// once to code it, and both plays must give the same pictures.
class GifSource {
public:
  virtual ~GifSource() = default;
  using Take = std::function<void(const GifPicture& picture, ClipTime start)>;
  virtual void Play(const Take& take) const = 0;
  // When the last picture stops showing.
  virtual ClipTime End() const = 0;
};

struct GifOptions {
  // At most this many pictures a second: a picture that starts less than 1/fps after the one
  // kept before it is dropped, and that one shows on. 0: no cap. GIF's delays are whole
  // hundredths of a second and players take less than two as a slow default, so pictures are
  // also kept at least 2/100 s apart.
  double fps = 0;
  // The GIF's width; the height keeps the pictures' aspect, and each pixel is the average of the
  // area it covers. 0: the pictures' own size.
  int width = 0;
};

struct GifResult {
  int width = 0;
  int height = 0;
  std::size_t pictures = 0;      // kept after the frame rate cap
  std::size_t frames = 0;        // in the file: repeats merged, pauses past 655 s split
  std::size_t localPalettes = 0; // frames with a palette of their own
  std::size_t colours = 0;       // in the palette, the transparent entry not counted
  bool exact = false;            // the palette holds every colour of the clip
  std::uint64_t bytes = 0;
};

// Codes the clip and appends the GIF file to `out`. Throws avifile::Error: AVIERR_BADPARAM for
// options or pictures out of range (no pictures, pictures of different sizes, a side beyond
// 65535), and whatever the sink throws.
GifResult WriteGif(const GifSource& source, ByteSink& out, const GifOptions& options);

// The same into a file: written beside `path` under a temporary name and renamed over it when
// complete, so that a failure leaves no partial file and the old contents of `path` as they were.
GifResult SaveGif(const GifSource& source, const std::string& path, const GifOptions& options);

// GIF's LZW coding of palette indices, each below 2^minCodeSize (2..8): appends the image data as
// the file holds it (the minimum code size, the codes in sub-blocks of up to 255 bytes, the empty
// block that ends them). Codes grow from minCodeSize + 1 bits to 12, and a clear code starts a
// new table whenever the 4096 codes are used up.
void LzwEncode(std::span<const std::uint8_t> indices, int minCodeSize,
               std::vector<std::uint8_t>& out);

} // namespace avifile
