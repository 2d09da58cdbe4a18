// Exporting a recording into MP4 or Matroska through FFmpeg's libavformat, for players and
// browsers that take no AVI: the video as H.264 (an H.264 stream's packets copied as they are,
// any other decoded by our codecs and coded by the H.264 codec), the sound as AAC, MP3 or as it
// was recorded.
//
// Each picture keeps its time: a repeat (an empty chunk) is not stored, the picture before it
// lasts until the next one, and the last lasts to the end of the recording, so the file is as
// long as the AVI. The file is written beside its name under a temporary name and renamed over
// it only when complete.
#pragma once

#include "avifile/Save.h"

#include <cstdint>
#include <optional>
#include <string>

namespace avifile {

enum class ExportContainer {
  Mp4,      // .mp4: the index at the front, so that a browser starts playing while it downloads
  Matroska, // .mkv
};

// The container a file's name asks for by its extension (in any case), or nothing.
inline std::optional<ExportContainer> ExportContainerOf(const std::string& path) {
  const std::string::size_type dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
    return std::nullopt;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension)
    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  if (extension == "mp4")
    return ExportContainer::Mp4;
  if (extension == "mkv")
    return ExportContainer::Matroska;
  return std::nullopt;
}

enum class ExportSound {
  AsRecorded, // PCM as PCM, MP3 as MP3 (Matroska only: MP4 in a browser takes no PCM)
  Aac,        // libavcodec's AAC encoder, 160 kb/s, stereo at 48 kHz
  Mp3,        // 192 kb/s through libmp3lame, from 16-bit PCM; MP3 already is copied
};

struct ExportSettings {
  // AAC in MP4, the sound as recorded in Matroska, when left out.
  std::optional<ExportSound> sound;
  // For video that is not H.264 already and is coded to it: the quality (0..10000; above it, the
  // codec's default) and the most frames from one key frame to the next.
  std::uint32_t quality = 0xFFFFFFFF;
  std::uint32_t keyFrameEvery = 200;
};

struct ExportResult {
  bool copied = false;        // the H.264 packets were copied
  std::uint32_t pictures = 0; // written, repeats left out
  std::uint32_t frames = 0;   // of the AVI, repeats included
  bool sound = false;
};

// Whether this build can export (it has FFmpeg's libavformat and the H.264 codec).
bool ExportAvailable();

// Exports the first video stream of the AVI file `in`, with its first sound stream, into `out`,
// in the container its name asks for. Throws avifile::Error: AVIERR_UNSUPPORTED for a name that
// is neither .mp4 nor .mkv or a build without export, AVIERR_BADFORMAT for a stream that cannot
// be read or exported so, AVIERR_FILEWRITE (with libavformat's reason) when the file cannot be
// written, AVIERR_USERABORT when the progress callback cancels.
ExportResult ExportVideo(const std::string& in, const std::string& out,
                         const ExportSettings& settings, const SaveProgress& progress = {});

} // namespace avifile
