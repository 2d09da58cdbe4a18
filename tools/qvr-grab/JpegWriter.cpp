#include "JpegWriter.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef JCS_EXTENSIONS
#error "libjpeg-turbo is needed: it takes blue-green-red rows as they are"
#endif

const bool kWritesJpeg = true;

namespace {

// How much of the file libjpeg builds before it goes out.
constexpr std::size_t kBufferBytes = 64 * 1024;

// libjpeg's compressor of one file, destroyed with it, with its error manager and destination.
//
// libjpeg ends a call that fails through the error manager's error_exit, which must not return:
// it jumps back to the frame of Run, and only the step's lambda (which holds references) and the
// callbacks below (which hold nothing) lie between, so the jump skips no destructor. The error
// becomes an exception once it has landed.
class Jpeg {
public:
  explicit Jpeg(ImageOutput& out) : out_(out), buffer_(kBufferBytes) {
    compressor_.err = jpeg_std_error(&errors_.manager);
    errors_.manager.error_exit = OnError;
    Run([](j_compress_ptr c) { jpeg_create_compress(c); });
    destination_.manager.init_destination = OnStart;
    destination_.manager.empty_output_buffer = OnFull;
    destination_.manager.term_destination = OnEnd;
    destination_.self = this;
    compressor_.dest = &destination_.manager;
  }
  Jpeg(const Jpeg&) = delete;
  Jpeg& operator=(const Jpeg&) = delete;
  ~Jpeg() { jpeg_destroy_compress(&compressor_); }

  // Runs `step` (libjpeg calls only) and throws what stopped it: the output's failed write, or
  // libjpeg's message.
  template <class Step> void Run(const Step& step) {
    if (setjmp(errors_.jump)) {
      if (out_.Failed())
        out_.ThrowFailure();
      throw std::runtime_error(std::string("JPEG: ") + errors_.message);
    }
    step(&compressor_);
  }

private:
  // The error manager first, where libjpeg looks for it, then what the handler needs.
  struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
  };
  struct Destination {
    jpeg_destination_mgr manager;
    Jpeg* self;
  };

  static void OnError(j_common_ptr c) {
    Errors& errors = *reinterpret_cast<Errors*>(c->err);
    errors.manager.format_message(c, errors.message);
    std::longjmp(errors.jump, 1);
  }
  static Jpeg& Self(j_compress_ptr c) { return *reinterpret_cast<Destination*>(c->dest)->self; }
  static void OnStart(j_compress_ptr c) {
    Jpeg& self = Self(c);
    c->dest->next_output_byte = self.buffer_.data();
    c->dest->free_in_buffer = self.buffer_.size();
  }
  static boolean OnFull(j_compress_ptr c) {
    Jpeg& self = Self(c);
    if (!self.out_.Write(self.buffer_.data(), self.buffer_.size()))
      ERREXIT(c, JERR_FILE_WRITE);
    OnStart(c);
    return TRUE;
  }
  static void OnEnd(j_compress_ptr c) {
    Jpeg& self = Self(c);
    if (!self.out_.Write(self.buffer_.data(), self.buffer_.size() - c->dest->free_in_buffer))
      ERREXIT(c, JERR_FILE_WRITE);
  }

  ImageOutput& out_;
  std::vector<JOCTET> buffer_;
  Errors errors_{};
  Destination destination_{};
  jpeg_compress_struct compressor_{};
};

// At this quality and above the colour keeps every pixel; below it, one colour for 2 x 2.
constexpr int kFullColourQuality = 90;

} // namespace

void WriteJpeg(ImageOutput& out, const ImageRows& rows, int quality) {
  const bool palette = rows.bitCount <= 8;
  Jpeg jpeg(out);
  jpeg.Run([&](j_compress_ptr c) {
    c->image_width = JDIMENSION(rows.width);
    c->image_height = JDIMENSION(rows.height);
    c->input_components = 3;
    c->in_color_space = palette ? JCS_RGB : JCS_EXT_BGR;
    jpeg_set_defaults(c);
    jpeg_set_quality(c, quality, TRUE);
    if (quality >= kFullColourQuality)
      c->comp_info[0].h_samp_factor = c->comp_info[0].v_samp_factor = 1;
    jpeg_start_compress(c, TRUE);
  });
  // Palette rows are looked up into red-green-blue ones.
  std::vector<JSAMPLE> expanded(palette ? std::size_t(rows.width) * 3 : 0);
  const int perByte = palette ? 8 / rows.bitCount : 0;
  for (std::int32_t y = 0; y < rows.height; ++y) {
    const std::uint8_t* row = rows.row(y);
    if (palette) {
      const unsigned mask = (1u << rows.bitCount) - 1;
      for (std::int32_t x = 0; x < rows.width; ++x) {
        const int shift = (perByte - 1 - x % perByte) * rows.bitCount;
        const auto& colour = rows.palette[(row[x / perByte] >> shift) & mask];
        std::copy(colour.begin(), colour.end(), expanded.begin() + std::ptrdiff_t(x) * 3);
      }
      row = expanded.data();
    }
    // libjpeg reads the row and leaves it as it is.
    JSAMPROW samples = const_cast<JSAMPROW>(row);
    jpeg.Run([samples](j_compress_ptr c) {
      JSAMPROW one = samples;
      jpeg_write_scanlines(c, &one, 1);
    });
  }
  jpeg.Run([](j_compress_ptr c) { jpeg_finish_compress(c); });
}
