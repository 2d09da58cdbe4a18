/*
 * Runs ffmpeg and ffprobe as child processes and turns their output into values that a test can
 * compare; the PSNR and the x264 settings are worked out here without them. Decoded video arrives
 * as one run of raw bytes, which is cut at multiples of the frame size, so the caller has to give
 * the right picture size. The functions share no state and can be called in any order. Some throw
 * when the program fails, others hand the failure back in their result.
 */
#include "Ffmpeg.h"

#include "Process.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qvrtest {

bool HaveFfmpeg() {
  return HasProgram("ffmpeg") && HasProgram("ffprobe");
}

// Decodes the whole file and throws the pictures away, for the messages alone. An empty result
// means that ffmpeg succeeded and said nothing but the channel note; a failure gives text too.
std::string FfmpegWarnings(const std::string& path) {
  auto r = Run({"ffmpeg", "-nostdin", "-v", "warning", "-i", path, "-f", "null", "-"});
  if (r.exitCode != 0)
    return "ffmpeg failed (" + std::to_string(r.exitCode) + "): " + r.err;
  // A plain WAVEFORMATEX names no speakers, so FFmpeg says which it takes two channels for, of
  // its own AVI files with sound as of ours: a note, not a fault of the file.
  std::string warnings;
  std::size_t start = 0;
  while (start < r.err.size()) {
    std::size_t end = r.err.find('\n', start);
    // One past the newline, so that each line keeps its own; a last line without one ends with the
    // text.
    end = end == std::string::npos ? r.err.size() : end + 1;
    const std::string line = r.err.substr(start, end - start);
    if (line.find("Guessed Channel Layout for Input Stream") == std::string::npos)
      warnings += line;
    start = end;
  }
  return warnings;
}

// Does not throw when ffmpeg fails: the exit code and the log tell, beside whatever frames came
// out.
FfmpegFrames FfmpegDecode(const std::string& path, const std::string& pixelFormat,
                          std::size_t frameBytes) {
  auto r = Run({"ffmpeg", "-nostdin", "-v", "warning", "-i", path, "-f", "rawvideo", "-pix_fmt",
                pixelFormat, "-"});
  FfmpegFrames result;
  result.exitCode = r.exitCode;
  result.log = r.err;
  // A frameBytes of 0 would never advance, hence the test. With 12 bytes a frame and 30 of output,
  // frames start at 0 and 12, and the 6 bytes left over only add to the log.
  for (std::size_t at = 0; frameBytes > 0 && at + frameBytes <= r.out.size(); at += frameBytes)
    result.frames.emplace_back(r.out.begin() + std::ptrdiff_t(at),
                               r.out.begin() + std::ptrdiff_t(at + frameBytes));
  if (frameBytes > 0 && r.out.size() % frameBytes != 0)
    result.log += "output is not a whole number of frames";
  return result;
}

std::vector<std::vector<std::uint8_t>> FfmpegFramesBgr24(const std::string& path, int width,
                                                         int height) {
  auto decoded = FfmpegDecode(path, "bgr24", std::size_t(width) * std::size_t(height) * 3);
  if (decoded.exitCode != 0)
    throw std::runtime_error("ffmpeg cannot decode " + path + ": " + decoded.log);
  // A member of a local is not moved by a plain return; without the move all the pictures would be
  // copied.
  return std::move(decoded.frames);
}

// With passthrough ffmpeg neither repeats nor drops pictures to keep a constant rate, so their
// number is that of the pictures decoded.
std::vector<std::vector<std::uint8_t>> FfmpegPicturesBgr24(const std::string& path, int width,
                                                           int height) {
  auto r = Run({"ffmpeg", "-nostdin", "-v", "warning", "-i", path, "-fps_mode", "passthrough", "-f",
                "rawvideo", "-pix_fmt", "bgr24", "-"});
  const std::size_t frameBytes = std::size_t(width) * std::size_t(height) * 3;
  // The test for 0 has to come before the remainder, which would divide by it.
  if (r.exitCode != 0 || frameBytes == 0 || r.out.size() % frameBytes != 0)
    throw std::runtime_error("ffmpeg cannot decode " + path + " into " + std::to_string(width) +
                             " x " + std::to_string(height) + " pictures: " + r.err);
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::size_t at = 0; at < r.out.size(); at += frameBytes)
    pictures.emplace_back(r.out.begin() + std::ptrdiff_t(at),
                          r.out.begin() + std::ptrdiff_t(at + frameBytes));
  return pictures;
}

ProbedStream Ffprobe(const std::string& path) {
  auto stream = Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=codec_name,width,height,r_frame_rate", "-of",
                     "default=noprint_wrappers=1", path});
  if (stream.exitCode != 0)
    throw std::runtime_error("ffprobe cannot read " + path + ": " + stream.err);
  ProbedStream probed;
  std::istringstream lines(stream.out);
  for (std::string line; std::getline(lines, line);) {
    // Without a '=', npos + 1 wraps to 0: key and value are both the whole line, which matches no
    // name below.
    auto eq = line.find('=');
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "codec_name")
      probed.codec = value;
    else if (key == "width")
      probed.width = std::stoi(value);
    else if (key == "height")
      probed.height = std::stoi(value);
    else if (key == "r_frame_rate")
      probed.frameRate = value;
  }
  auto packets = Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                      "packet=flags", "-of", "csv=p=0", path});
  std::istringstream flags(packets.out);
  for (std::string line; std::getline(flags, line);)
    if (!line.empty()) // side data, such as a palette, prints an empty line of its own
      probed.keyFrames.push_back(line[0] == 'K');
  return probed;
}

int FfprobePackets(const std::string& path) {
  auto r = Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
                "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path});
  return r.exitCode == 0 ? std::stoi(r.out) : -1;
}

// Durations count in the stream's time base, not in seconds. A frame without one adds no entry; a
// failed ffprobe gives an empty list.
std::vector<long> FfprobeDurations(const std::string& path) {
  // Older ffprobe names the field pkt_duration, newer ones duration.
  auto r = Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                "frame=pkt_duration,duration", "-of", "csv=p=0", path});
  std::vector<long> durations;
  if (r.exitCode != 0)
    return durations;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, ',');) {
      if (!field.empty() && field != "N/A") {
        durations.push_back(std::stol(field));
        // One value a frame, even where both fields are printed.
        break;
      }
    }
  }
  return durations;
}

// In decibels, higher being closer: bytes that all differ by 1 give about 48.1. Unequal sizes or
// no data count as 0.
double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty())
    return 0;
  double sum = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    double d = double(a[k]) - double(b[k]);
    sum += d * d;
  }
  // Equal pictures would divide by zero; 99 stands for them.
  if (sum == 0)
    return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(a.size())));
}

std::vector<std::string> X264Settings(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::string_view kStart = "x264 - core";
  std::vector<std::string> found;
  for (std::size_t at = bytes.find(kStart); at != std::string::npos;
       at = bytes.find(kStart, at + kStart.size())) {
    // The text runs up to its NUL byte, or to the end of the file if none follows.
    const std::size_t end = bytes.find('\0', at);
    found.push_back(bytes.substr(at, end == std::string::npos ? end : end - at));
  }
  return found;
}

std::string X264Setting(const std::string& settings, const std::string& name) {
  // The space before the name keeps "qp" from matching inside "cqp=".
  const std::string key = " " + name + "=";
  const std::size_t at = settings.find(key);
  if (at == std::string::npos)
    return "";
  const std::size_t from = at + key.size();
  // For the last setting find gives npos, and substr stops at the end of the text.
  return settings.substr(from, settings.find(' ', from) - from);
}

} // namespace qvrtest
