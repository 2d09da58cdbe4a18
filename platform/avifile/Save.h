// Writing a video stream that a Reader reads into a new file: chunk by chunk when the stream is
// already coded as wanted, otherwise decoded and encoded again; with the source's sound stream,
// copied or coded to MP3, each chunk after the video frame it followed in the source.
//
// The new file is written beside its name under a temporary name and renamed over it only when
// complete, so a failure leaves no partial file and the old contents of the name (or the link
// planted there) untouched.
#pragma once

#include "avifile/Reader.h"
#include "avifile/Writer.h"

#include <cstdint>
#include <functional>
#include <string>

namespace avifile {

struct SaveSettings {
  enum class Mode {
    Auto,   // copy when the stream already has the codec and settings below, else encode
    Copy,   // copy the chunks whatever they are (repairing a file)
    Encode, // always decode and encode
  };
  Mode mode = Mode::Auto;
  FOURCC handler = 0;                 // the codec; 0 is uncompressed DIB
  std::uint32_t keyFrameEvery = 0;    // the longest distance between key frames; 0: no demand
  std::uint32_t quality = 0xFFFFFFFF; // 0..10000; above 10000: the codec's default
  // A work file, which nothing needs after a crash: a file already under the name is removed
  // just before the new one is renamed there, so the name is empty for a moment. This spares the
  // write-back of the whole new file that ext4 starts at once for a file renamed over another.
  bool workFile = false;
  // Keep the source's sound stream (copied, in chunks of half a second at most).
  bool sound = true;
  // Code kept 16-bit PCM sound to MP3 (192 kb/s, one frame per chunk, each after the video frame
  // that its samples came with); sound already in MP3 is copied.
  bool soundMp3 = false;
  // No checkpoints: the file only appears under its name once it is complete, so patching its
  // header while it is written would protect nothing.
  WriterOptions writer{.checkpointFrames = UINT32_MAX,
                       .checkpointInterval = std::chrono::hours(24 * 365)};
};

struct SaveResult {
  bool copied = false;
  std::uint32_t frames = 0;
  std::uint32_t soundLength = 0; // in the sound stream's units (blocks), 0 without sound
  // The file written, still open: it reads what this save wrote even after another process has
  // put a file of its own under the name.
  FileDescriptor file;
};

// Called with the percentage done, 0 first; answering false cancels the save. The last call, with
// 100, comes once the file is complete under its name, and can no longer cancel it.
using SaveProgress = std::function<bool(int percent)>;

// Throws avifile::Error: AVIERR_NOCOMPRESSOR for an unknown handler or MP3 in a build without it,
// AVIERR_CANTCOMPRESS for sound that MP3 cannot take, AVIERR_CANTCOMPRESS when the
// codec cannot take the decoded frames, AVIERR_USERABORT when the progress callback cancels.
SaveResult SaveVideo(const Reader& source, const std::string& path, const SaveSettings& settings,
                     const SaveProgress& progress = {});

// Whether the source's key frames are never more than `every` frames apart (counting from the
// first frame); always true for `every` 0.
bool KeyFramesWithin(const Reader& source, std::uint32_t every);

} // namespace avifile
