// A recording's video stream as a GIF clip: every picture decoded, at its time in the stream;
// empty chunks (repeats) keep the picture before them on show.
#pragma once

#include "avifile/Gif.h"

#include <string>

namespace avifile {

// Writes the GIF beside `gifPath` under a temporary name and renames it there when complete;
// on failure nothing is left. Throws avifile::Error: what the reader and SaveGif throw,
// AVIERR_NODATA for a file without a video stream or pictures, AVIERR_NOCOMPRESSOR when no codec
// decodes the stream, AVIERR_BADFORMAT for a frame that does not decode.
GifResult ExportGif(const std::string& aviPath, const std::string& gifPath,
                    const GifOptions& options);

} // namespace avifile
