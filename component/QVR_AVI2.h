// The AVIFile records, constants and entry points through which the recorder writes and reads
// its AVI files. The unit has no state and no behaviour of its own: everything named here is the
// platform's AVI file library.
#pragma once

#include "avifile/AVIFile.h"
#include "win32/Windows.h"

#include <cstddef>
#include <type_traits>

namespace QVR_AVI2 {

// Records and handles.
using ::AVICOMPRESSOPTIONS;
using ::AVISAVECALLBACK;
using ::AVISTREAMINFO;
using ::CLSID;
using ::LPAVICOMPRESSOPTIONS;
using ::PAVIFILE;
using ::PAVISTREAM;

// Constants.
using ::streamtypeVIDEO;

using ::OF_CREATE;
using ::OF_READ;
using ::OF_READWRITE;
using ::OF_SHARE_DENY_NONE;
using ::OF_SHARE_DENY_READ;
using ::OF_SHARE_DENY_WRITE;
using ::OF_SHARE_EXCLUSIVE;
using ::OF_WRITE;

using ::AVICOMPRESSF_DATARATE;
using ::AVICOMPRESSF_INTERLEAVE;
using ::AVICOMPRESSF_KEYFRAMES;
using ::AVICOMPRESSF_VALID;

using ::ICMF_CHOOSE_ALLCOMPRESSORS;
using ::ICMF_CHOOSE_DATARATE;
using ::ICMF_CHOOSE_KEYFRAME;
using ::ICMF_CHOOSE_PREVIEW;

using ::AVIIF_KEYFRAME;
using ::ICQUALITY_HIGH;

// The twelve entry points, the save that keeps the work file open for the copy, and the
// priming of the codec with the picture taken when the recording opens.
using ::AVIFileCreateStream;
using ::AVIFileExit;
using ::AVIFileGetStream;
using ::AVIFileInit;
using ::AVIFileOpen;
using ::AVIFileRelease;
using ::AVIMakeCompressedStream;
using ::AVISave;
using ::AVISaveHeld;
using ::AVISaveOptions;
using ::AVIStreamPrime;
using ::AVIStreamRelease;
using ::AVIStreamSetFormat;
using ::AVIStreamWrite;

// The records keep the field order and types of Video for Windows. AVISTREAMINFO (ANSI) has no
// pointers and keeps its 140 bytes; AVICOMPRESSOPTIONS holds two pointers, so it is 44 bytes on
// 32-bit Windows and larger where pointers are 8 bytes.
static_assert(std::is_standard_layout_v<AVISTREAMINFO> &&
              std::is_trivially_copyable_v<AVISTREAMINFO>);
static_assert(sizeof(AVISTREAMINFO) == 140);
static_assert(offsetof(AVISTREAMINFO, dwScale) == 20);
static_assert(offsetof(AVISTREAMINFO, dwLength) == 32);
static_assert(offsetof(AVISTREAMINFO, rcFrame) == 52);
static_assert(offsetof(AVISTREAMINFO, dwEditCount) == 68);
static_assert(offsetof(AVISTREAMINFO, szName) == 76);

static_assert(std::is_standard_layout_v<AVICOMPRESSOPTIONS> &&
              std::is_trivially_copyable_v<AVICOMPRESSOPTIONS>);
static_assert(offsetof(AVICOMPRESSOPTIONS, dwKeyFrameEvery) == 8);
static_assert(offsetof(AVICOMPRESSOPTIONS, dwFlags) == 20);
static_assert(offsetof(AVICOMPRESSOPTIONS, lpFormat) == 24);
static_assert(sizeof(AVICOMPRESSOPTIONS) == (sizeof(void*) == 4 ? 44 : 56));

static_assert(streamtypeVIDEO == 0x73646976);
static_assert((OF_CREATE | OF_WRITE) == 0x1001 && OF_READ == 0);
static_assert((AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_INTERLEAVE) == 13);
static_assert((ICMF_CHOOSE_KEYFRAME | ICMF_CHOOSE_DATARATE) == 3);
static_assert(AVIIF_KEYFRAME == 0x10 && ICQUALITY_HIGH == 10000);

} // namespace QVR_AVI2
