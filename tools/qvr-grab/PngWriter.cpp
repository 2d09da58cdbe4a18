#include "PngWriter.h"

#include <csetjmp>
#include <cstdio>
#include <png.h>
#include <stdexcept>
#include <string>
#include <vector>

const bool kWritesPng = true;

namespace {

// libpng's write and info structs of one file, destroyed with it.
//
// libpng leaves a call that fails by longjmp to the jump buffer set last, which Run sets in its
// own frame. Between that frame and libpng's lie only the step's lambda, which holds references,
// and the callbacks below, which hold nothing: the jump skips no destructor, and the error
// becomes an exception once it has landed.
class Png {
public:
  explicit Png(ImageOutput& out) : out_(out) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, OnError, OnWarning);
    if (png_)
      info_ = png_create_info_struct(png_);
    if (!info_) {
      png_destroy_write_struct(&png_, nullptr);
      throw std::runtime_error("PNG: libpng has no memory to start with");
    }
    png_set_write_fn(png_, &out_, OnWrite, OnFlush);
  }
  Png(const Png&) = delete;
  Png& operator=(const Png&) = delete;
  ~Png() { png_destroy_write_struct(&png_, &info_); }

  // Runs `step` (libpng calls only) and throws what stopped it: the output's failed write, or
  // libpng's message.
  template <class Step> void Run(const Step& step) {
    if (setjmp(png_jmpbuf(png_))) {
      if (out_.Failed())
        out_.ThrowFailure();
      throw std::runtime_error(std::string("PNG: ") + message_);
    }
    step(png_, info_);
  }

private:
  static void OnError(png_structp png, png_const_charp message) {
    Png& self = *static_cast<Png*>(png_get_error_ptr(png));
    std::snprintf(self.message_, sizeof self.message_, "%s", message);
    png_longjmp(png, 1);
  }
  // What libpng warns of while writing concerns settings, which are fixed here.
  static void OnWarning(png_structp, png_const_charp) {}
  static void OnWrite(png_structp png, png_bytep data, std::size_t size) {
    if (!static_cast<ImageOutput*>(png_get_io_ptr(png))->Write(data, size))
      png_error(png, "write failed");
  }
  // The output has no buffer of its own to flush.
  static void OnFlush(png_structp) {}

  ImageOutput& out_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  char message_[256] = {};
};

// The row filters to choose from at a zlib level: at the fast levels only "sub" (each byte less
// the pixel's to the left), which costs little and makes a screen's flat areas and gradients
// runs of zeros; from level 4 up every filter, libpng trying each on each row.
int Filters(int level) {
  return level <= 3 ? PNG_FILTER_SUB : PNG_ALL_FILTERS;
}

} // namespace

void WritePng(ImageOutput& out, const ImageRows& rows, int level) {
  const bool palette = rows.bitCount <= 8;
  std::vector<png_color> colors;
  for (const auto& c : rows.palette)
    colors.push_back({c[0], c[1], c[2]});
  Png png(out);
  png.Run([&](png_structp p, png_infop info) {
    png_set_IHDR(p, info, png_uint_32(rows.width), png_uint_32(rows.height),
                 palette ? rows.bitCount : 8, palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette)
      png_set_PLTE(p, info, colors.data(), int(colors.size()));
    png_set_compression_level(p, level);
    png_set_filter(p, PNG_FILTER_TYPE_BASE, palette ? PNG_FILTER_NONE : Filters(level));
    png_write_info(p, info);
    if (!palette)
      png_set_bgr(p);
  });
  for (std::int32_t y = 0; y < rows.height; ++y) {
    const std::uint8_t* row = rows.row(y);
    png.Run([row](png_structp p, png_infop) { png_write_row(p, row); });
  }
  png.Run([](png_structp p, png_infop info) { png_write_end(p, info); });
}
