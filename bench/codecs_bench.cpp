// Encoding speed of each codec on frames of a real desktop, read with our AVI reader from the
// raw files that scripts/bench records with FFmpeg (QVR_BENCH_FRAMES24: 24-bit frames,
// QVR_BENCH_FRAMES8: 8-bit frames; QVR_BENCH_BUSY4K and QVR_BENCH_BUSY1080: 24-bit frames of
// 3840x2160 and 1920x1080 desktops where a photo-like window moves in every frame).
#include "avifile/AVIFile.h"
#include "avifile/codecs/Codec.h"
#include "avifile/codecs/Dib.h"
#include "avifile/codecs/Video1.h"

#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Once loaded, a recording is either unusable, with the reason in error and no frames, or has its
// format and frames filled. An empty error does not promise frames, since a stream can hold
// nothing but empty chunks, so both benchmarks test the two conditions.
struct Clip {
  avifile::codecs::VideoFormat format;
  std::vector<Bytes> frames;
  std::string error;
};

// Copies the whole recording into memory, so that the timed loops do no file reading. Failures
// come back as text in the clip instead of being thrown, which lets a run without recordings skip
// these benchmarks and carry on.
Clip Load(const char* variable) {
  Clip clip;
  const char* path = std::getenv(variable);
  if (!path) {
    clip.error = std::string(variable) + " names no recording (run scripts/bench codecs)";
    return clip;
  }
  PAVIFILE file = nullptr;
  PAVISTREAM stream = nullptr;
  if (AVIFileOpen(&file, path, OF_READ, nullptr) != 0 ||
      AVIFileGetStream(file, &stream, streamtypeVIDEO, 0) != 0) {
    clip.error = "cannot read " + std::string(path) + ": " + AVIFileLastError();
    if (file)
      AVIFileRelease(file);
    return clip;
  }
  LONG formatSize = 0;
  // Called without a buffer, this only reports the format's size; the second call fills a buffer
  // of exactly that size.
  AVIStreamReadFormat(stream, 0, nullptr, &formatSize);
  Bytes format(static_cast<std::size_t>(formatSize));
  AVIStreamReadFormat(stream, 0, format.data(), &formatSize);
  clip.format = avifile::codecs::VideoFormat::FromBytes(format);
  for (LONG n = 0; n < AVIStreamLength(stream); ++n) {
    LONG bytes = 0;
    // The same two steps for a frame: its byte count first, then its data, because compressed or
    // empty chunks differ in size.
    AVIStreamRead(stream, n, 1, nullptr, 0, &bytes, nullptr);
    if (bytes == 0)
      continue; // an empty chunk repeats the previous picture: nothing to encode
    Bytes frame(static_cast<std::size_t>(bytes));
    AVIStreamRead(stream, n, 1, frame.data(), bytes, nullptr, nullptr);
    clip.frames.push_back(std::move(frame));
  }
  AVIStreamRelease(stream);
  AVIFileRelease(file);
  return clip;
}

// Loads each recording on first use and keeps it for the whole process, since the library may call
// a benchmark function several times while it settles the iteration count. Failed loads are kept
// too. Adding to a std::map moves no other element, so references returned earlier stay valid.
const Clip& Frames(const char* variable) {
  static std::map<std::string, Clip> clips;
  auto found = clips.find(variable);
  if (found == clips.end())
    found = clips.emplace(variable, Load(variable)).first;
  return found->second;
}

void Encode(benchmark::State& state, const char* frames, const char* handler, DWORD quality,
            DWORD keyFrameEvery) {
  const Clip& clip = Frames(frames);
  if (!clip.error.empty() || clip.frames.empty()) {
    state.SkipWithError(clip.error.empty() ? "no frames" : clip.error.c_str());
    return;
  }
  // The four characters go into the code in memory order without the terminator, which is why "DIB
  // " needs its trailing space.
  FOURCC code = 0;
  std::memcpy(&code, handler, sizeof code);
  const auto* codec = avifile::codecs::FindCodec(code);
  auto encoder = codec->MakeEncoder(clip.format, {quality});
  Bytes out;
  std::size_t n = 0, bytes = 0;
  for (auto _ : state) {
    // Counts encoded frames, not places in the clip: 200 forces a key frame at n = 0, 200, 400; 1
    // forces one every time; 0 forces none and never reaches the modulo.
    bool forceKey = keyFrameEvery && n % keyFrameEvery == 0;
    // The clip repeats for as long as the benchmark runs: with 90 frames, n = 90 encodes frame 0
    // again, straight after frame 89 and with the same encoder.
    encoder->Encode(clip.frames[n % clip.frames.size()], forceKey, out);
    bytes += out.size();
    ++n;
  }
  // The library divides a rate counter by the elapsed time, here wall time because the captures
  // ask for it; bytes/frame is a plain average.
  state.counters["frames/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  state.counters["bytes/frame"] = double(bytes) / double(n);
}

// Microsoft Video 1 made the ways its encoder can run: without AVX2, or on one thread.
void EncodeVideo1(benchmark::State& state, const char* frames, DWORD quality, bool plain,
                  unsigned threads) {
  const Clip& clip = Frames(frames);
  if (!clip.error.empty() || clip.frames.empty()) {
    state.SkipWithError(clip.error.empty() ? "no frames" : clip.error.c_str());
    return;
  }
  const auto& h = clip.format.header;
  // Encode's lookup by code takes only a format and a quality, so this calls Video 1's own
  // factory, which also takes the plain flag and thread count but needs the layout worked out
  // first.
  const auto layout = avifile::codecs::dib::MakeLayout(h.biWidth, h.biHeight, h.biBitCount);
  auto encoder =
      avifile::codecs::video1::MakeEncoder(clip.format, *layout, {quality}, {plain, threads});
  Bytes out;
  std::size_t n = 0, bytes = 0;
  for (auto _ : state) {
    // Key frames fall every 200 frames, as in the msvc captures of Encode, so that the figures can
    // be compared.
    encoder->Encode(clip.frames[n % clip.frames.size()], n % 200 == 0, out);
    bytes += out.size();
    ++n;
  }
  state.counters["frames/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
  state.counters["bytes/frame"] = double(bytes) / double(n);
}

// Process CPU time includes the work of every thread, not just the calling one, while wall time
// decides the iteration count and the rates.
BENCHMARK_CAPTURE(Encode, msvc_q7500, "QVR_BENCH_FRAMES24", "msvc", 7500, 200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, msvc_q10000, "QVR_BENCH_FRAMES24", "msvc", 10000, 200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, msvc_q10000_keyframes, "QVR_BENCH_FRAMES24", "msvc", 10000, 1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, dib_24bit, "QVR_BENCH_FRAMES24", "DIB ", 10000, 1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, mrle_8bit, "QVR_BENCH_FRAMES8", "mrle", 10000, 200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, msvc_8bit, "QVR_BENCH_FRAMES8", "msvc", 10000, 200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The desktops where everything changes: the default codec as it runs, then without AVX2 and on
// one thread.
BENCHMARK_CAPTURE(Encode, msvc_busy4k_q7500, "QVR_BENCH_BUSY4K", "msvc", 7500, 200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, msvc_busy4k_q10000, "QVR_BENCH_BUSY4K", "msvc", 10000, 200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EncodeVideo1, msvc_busy4k_q10000_plain, "QVR_BENCH_BUSY4K", 10000, true, 0)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EncodeVideo1, msvc_busy4k_q10000_1thread, "QVR_BENCH_BUSY4K", 10000, false, 1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, msvc_busy1080_q10000, "QVR_BENCH_BUSY1080", "msvc", 10000, 200)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
