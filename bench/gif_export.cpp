// gif-export IN.avi OUT.gif [FPS [WIDTH]]: a recording as a GIF clip, for timing the export as a
// whole program beside FFmpeg's palettegen/paletteuse.
#include "avifile/GifExport.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: gif-export IN.avi OUT.gif [FPS [WIDTH]]\n");
    return 2;
  }
  try {
    avifile::GifOptions options;
    if (argc > 3)
      options.fps = std::stod(argv[3]);
    if (argc > 4)
      options.width = std::stoi(argv[4]);
    const avifile::GifResult r = avifile::ExportGif(argv[1], argv[2], options);
    std::fprintf(stderr,
                 "%dx%d, %zu pictures, %zu frames (%zu with a palette of their own), %zu "
                 "colours%s, %llu bytes\n",
                 r.width, r.height, r.pictures, r.frames, r.localPalettes, r.colours,
                 r.exact ? " (exact)" : "", static_cast<unsigned long long>(r.bytes));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gif-export: %s\n", e.what());
    return 1;
  }
  return 0;
}
