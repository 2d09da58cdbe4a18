// A build without libjpeg: qvr-grab refuses a .jpeg name before it grabs, so this is never reached.
#include "JpegWriter.h"

#include <stdexcept>

const bool kWritesJpeg = false;

void WriteJpeg(ImageOutput&, const ImageRows&, int) {
  throw std::logic_error("this build writes no JPEG");
}
