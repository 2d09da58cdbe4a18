/*
 * The message is composed in full at construction, so a later change of errno cannot alter it;
 * path survives only inside that text.
 */
#include "avifile/Error.h"

#include <cstring>

namespace avifile {

Error::Error(HRESULT code, const std::string& message) : std::runtime_error(message), code_(code) {}

Error::Error(HRESULT code, const std::string& operation, const std::string& path, int sysError)
    : std::runtime_error(operation + " '" + path + "': " + std::strerror(sysError)), code_(code),
      sysError_(sysError), operation_(operation) {}

} // namespace avifile
