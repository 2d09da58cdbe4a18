// FFmpeg and ffprobe as the independent reader of the files we write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvrtest {

// True when both ffmpeg and ffprobe can be found in PATH. Tests that need them check this and
// skip (or leave out the FFmpeg part) themselves.
bool HaveFfmpeg();

// What `ffmpeg -v warning -i FILE -f null -` prints: empty for a file that decodes cleanly.
std::string FfmpegWarnings(const std::string& path);

// Every picture FFmpeg decodes from the file, as raw frames of `pixelFormat` ("bgr24",
// "rgb555le", ...) that are `frameBytes` long each.
struct FfmpegFrames {
  int exitCode = -1;
  std::string log; // what FFmpeg printed at level "warning"; empty when all went well
  std::vector<std::vector<std::uint8_t>> frames;
};
FfmpegFrames FfmpegDecode(const std::string& path, const std::string& pixelFormat,
                          std::size_t frameBytes);

// The pictures FFmpeg decodes, as top-down rows of blue-green-red bytes without padding. Throws
// when FFmpeg fails.
std::vector<std::vector<std::uint8_t>> FfmpegFramesBgr24(const std::string& path, int width,
                                                         int height);

// The same with each decoded picture once, as the file times it, not repeated to a constant rate
// (GIF frames of different delays, AVI repeats).
std::vector<std::vector<std::uint8_t>> FfmpegPicturesBgr24(const std::string& path, int width,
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

// The number of packets ffprobe counts in the first video stream, or -1 when it cannot read the
// file.
int FfprobePackets(const std::string& path);

// How long each decoded frame of the first video stream shows, in the stream's time base (1/100 s
// for GIF), as ffprobe reports it; empty when it cannot read the file.
std::vector<long> FfprobeDurations(const std::string& path);

// The settings that each x264 encoder writes into its first frame (the text "x264 - core ...
// options: ..." of its SEI), in the order they occur in the file's bytes: one for each encoder
// whose stream the file holds.
std::vector<std::string> X264Settings(const std::string& path);

// The value of one of x264's settings ("subme" of "... subme=7 ...") in such a text, or "".
std::string X264Setting(const std::string& settings, const std::string& name);

// Peak signal-to-noise ratio of two equal-sized byte pictures, in dB (99 when identical).
double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

} // namespace qvrtest
