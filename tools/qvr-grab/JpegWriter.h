// JpegWriter: the grab as a JPEG file, a row at a time through libjpeg(-turbo).
#pragma once

#include "ImageOutput.h"
#include "ImageRows.h"

// Whether this build writes JPEG: it needs libjpeg, which a build may be made without.
extern const bool kWritesJpeg;

// Writes `rows` to `out` as a baseline JPEG at `quality` (1 to 100); from 90 up the colour is
// kept at full resolution, as text on a screen needs, below it halved both ways. Throws what
// failed: the output's write or libjpeg's message.
void WriteJpeg(ImageOutput& out, const ImageRows& rows, int quality);
