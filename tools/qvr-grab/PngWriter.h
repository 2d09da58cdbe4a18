// PngWriter: the grab as a PNG file, a row at a time through libpng.
#pragma once

#include "ImageOutput.h"
#include "ImageRows.h"

// Whether this build writes PNG: it needs libpng, which a build may be made without.
extern const bool kWritesPng;

// Writes `rows` to `out` as PNG at zlib's `level` (0 to 9): 8-bit RGB, or a palette of 1, 4 or
// 8 bits for palette rows. Throws what failed: the output's write or libpng's message.
void WritePng(ImageOutput& out, const ImageRows& rows, int level);
