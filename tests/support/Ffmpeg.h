// FFmpeg as the independent reader of the files we write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvrtest {

// What `ffmpeg -v warning -i FILE -f null -` prints: empty for a file that decodes cleanly.
std::string FfmpegWarnings(const std::string& path);

// The pictures FFmpeg decodes, as top-down rows of blue-green-red bytes without padding.
std::vector<std::vector<std::uint8_t>> FfmpegFramesBgr24(const std::string& path, int width,
                                                         int height);

// What ffprobe says of the first video stream: codec name, size, frame rate as "num/den", and the
// key flag of every packet in order.
struct ProbedStream {
  std::string codec;
  int width = 0;
  int height = 0;
  std::string frameRate;
  std::vector<bool> keyFrames;
};
ProbedStream Ffprobe(const std::string& path);

// Peak signal-to-noise ratio of two equal-sized byte pictures, in dB (99 when identical).
double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

} // namespace qvrtest
