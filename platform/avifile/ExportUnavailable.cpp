// Builds without FFmpeg's libavformat (or without the H.264 codec) have no export.
#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/Export.h"

namespace avifile {

bool ExportAvailable() {
  return false;
}

ExportResult ExportVideo(const std::string&, const std::string& out, const ExportSettings&,
                         const SaveProgress&) {
  throw Error(AVIERR_UNSUPPORTED, "exporting '" + out +
                                      "' needs a build with FFmpeg's libraries "
                                      "(libavformat, libavcodec with libx264)");
}

} // namespace avifile
