// The kernel services the recorder uses for its files.
#pragma once

#include "win32/Windows.h"

namespace vcl {

// Copies a regular file over `newFile` atomically: the copy is written beside `newFile` and
// renamed over it only when complete, so a failure leaves `newFile` as it was. A link planted at
// `existingFile` is not followed. FALSE on failure, with errno set; with failIfExists, also when
// `newFile` exists.
BOOL CopyFileA(const char* existingFile, const char* newFile, BOOL failIfExists);

} // namespace vcl
