// The codecs this library carries; the registry in Codec.cpp lists them.
#pragma once

#include "avifile/codecs/Codec.h"

namespace avifile::codecs {

// "DIB ": frames stored as uncompressed BI_RGB rows.
const Codec& DibCodec();
// "mrle": Microsoft RLE, BI_RLE8 from 8-bit and BI_RLE4 from 4-bit frames.
const Codec& RleCodec();
// "msvc": Microsoft Video 1, 8-bit palettized or 16-bit RGB555.
const Codec& Video1Codec();
// "H264": H.264 through libavcodec; only in builds with QVR_H264.
const Codec& H264Codec();

} // namespace avifile::codecs
