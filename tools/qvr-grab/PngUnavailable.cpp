// A build without libpng: qvr-grab refuses a .png name before it grabs, so this is never reached.
#include "PngWriter.h"

#include <stdexcept>

const bool kWritesPng = false;

void WritePng(ImageOutput&, const ImageRows&, int) {
  throw std::logic_error("this build writes no PNG");
}
