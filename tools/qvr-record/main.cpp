// qvr-record: records the desktop into an AVI file through the recorder, a frame every interval,
// until a number of frames, a number of seconds, or Ctrl-C / SIGTERM.
#include "QVR_AVI.h"
#include "QVR_DIB.h"
#include "QVR_SC.h"
#include "vcl/Forms.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kUsage =
    "usage: qvr-record [--interval MS] [--frames N | --seconds S] [--no-cursor] [--keyframes N]\n"
    "                  [--codec FOURCC] [--quality Q] [--timer] [--stats]\n"
    "                  OUT.avi\n"
    "\n"
    "Records the screen of the X display named by DISPLAY into an AVI file, a frame every\n"
    "interval, until N frames, S seconds, or Ctrl-C / SIGTERM; then finishes the file.\n"
    "  --interval MS     time between frames in milliseconds (default 100; 0: as fast as "
    "possible)\n"
    "  --frames N        stop after N frames\n"
    "  --seconds S       stop after S seconds\n"
    "  --no-cursor       leave the mouse cursor out\n"
    "  --keyframes N     a key frame at least every N frames (default 200)\n"
    "  --codec FOURCC    codec while recording (e.g. \"DIB \", msvc, mrle); the finished file has\n"
    "                    the default codec of the screen's colour depth\n"
    "  --quality Q       quality while recording, 0..10000\n"
    "  --timer           take frames on the capture component's timer thread\n"
    "  --stats           print the time and CPU time of each pass when done\n"
    "  --help            show this help\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  std::int32_t interval = 100;
  std::optional<std::int64_t> frames;
  std::optional<double> seconds;
  bool cursor = true;
  std::int32_t keyFrames = QVR_AVI::kDefaultKeyFrameEvery;
  std::optional<std::string> codec;
  std::optional<DWORD> quality;
  bool timer = false;
  bool stats = false;
  std::string output;
};

template <class T> T Parse(const std::string& text, const std::string& option, T low, T high) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    throw UsageError(option + " takes a number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not '" + text + "'");
  return value;
}

Options ParseArguments(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    auto Value = [&]() -> std::string {
      if (k + 1 >= argc)
        throw UsageError(arg + " needs a value");
      return argv[++k];
    };
    if (arg == "--interval")
      o.interval = Parse<std::int32_t>(Value(), arg, 0, 3600000);
    else if (arg == "--frames")
      o.frames = Parse<std::int64_t>(Value(), arg, 1, std::int64_t(1) << 31);
    else if (arg == "--seconds")
      o.seconds = Parse<double>(Value(), arg, 0.001, 1e7);
    else if (arg == "--timer")
      o.timer = true;
    else if (arg == "--stats")
      o.stats = true;
    else if (arg == "--no-cursor")
      o.cursor = false;
    else if (arg == "--keyframes")
      o.keyFrames = Parse<std::int32_t>(Value(), arg, 1, 1 << 30);
    else if (arg == "--codec") {
      o.codec = Value();
      if (o.codec->empty() || o.codec->size() > 4)
        throw UsageError("--codec takes a four-character code such as msvc, mrle or \"DIB \"");
    } else if (arg == "--quality")
      o.quality = Parse<DWORD>(Value(), arg, 0, 10000);
    else if (arg.starts_with("-") && arg.size() > 1)
      throw UsageError("unknown option " + arg);
    else if (o.output.empty())
      o.output = arg;
    else
      throw UsageError("more than one output file given");
  }
  if (o.output.empty())
    throw UsageError("no output file given");
  if (o.frames && o.seconds)
    throw UsageError("--frames and --seconds exclude each other");
  return o;
}

std::atomic<int> stopSignals{0};
void OnStopSignal(int) {
  stopSignals.fetch_add(1);
}

bool terminal = false;

void Progress(const std::string& line) {
  if (terminal)
    std::fprintf(stderr, "\r%-70s", line.c_str());
}

BOOL SaveProgress(int percent) {
  Progress("finishing: second pass " + std::to_string(percent) + "%");
  return FALSE;
}

std::string Megabytes(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", ec ? 0.0 : double(size) / 1e6);
  return text;
}

// The options dialog, answered in advance from the command line.
void AnswerOptionsDialog(const Options& o) {
  if (!o.codec && !o.quality)
    return;
  AVISetSaveOptionsDialog([&o](const AVISaveOptionsRequest&, AVICOMPRESSOPTIONS& options) {
    if (o.codec)
      options.fccHandler = QVR_DIB::FourCC(*o.codec);
    if (o.quality)
      options.dwQuality = *o.quality;
    return true;
  });
}

using Clock = std::chrono::steady_clock;

// Wall and CPU seconds since construction, for --stats.
class Stopwatch {
public:
  Stopwatch() : wall_(Clock::now()), cpu_(CpuSeconds()) {}
  std::string Report() const {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f s, %.3f s CPU",
                  std::chrono::duration<double>(Clock::now() - wall_).count(), CpuSeconds() - cpu_);
    return text;
  }

private:
  static double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto Seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  }
  Clock::time_point wall_;
  double cpu_;
};

// Counts frames and tells when the recording is to stop; shows progress on a terminal.
class Session {
public:
  explicit Session(const Options& o) : o_(o), start_(Clock::now()), lastReport_(start_) {}

  bool Done() const {
    return stopSignals.load() > 0 || (o_.frames && frames_ >= *o_.frames) ||
           (o_.seconds && Clock::now() - start_ >= std::chrono::duration<double>(*o_.seconds));
  }
  void FrameAdded() {
    ++frames_;
    auto now = Clock::now();
    if (terminal && now - lastReport_ >= std::chrono::milliseconds(500)) {
      double elapsed = std::chrono::duration<double>(now - start_).count();
      char line[96];
      std::snprintf(line, sizeof line, "recording: %lld frames, %.1f fps, %s",
                    static_cast<long long>(frames_), elapsed > 0 ? double(frames_) / elapsed : 0.0,
                    Megabytes(o_.output).c_str());
      Progress(line);
      lastReport_ = now;
    }
  }
  std::int64_t Frames() const { return frames_; }
  void Stopping() const {
    if (terminal && stopSignals.load() > 0)
      std::fprintf(stderr, "\rstopping; finishing the recording (the file stays whole if "
                           "interrupted)\n");
  }
  // Reports how the recording ended; the exit status.
  int Finish(const std::string& failure, const std::string& closeFailure) const {
    if (terminal)
      std::fprintf(stderr, "\r%-70s\r", "");
    if (!closeFailure.empty())
      std::cerr << "qvr-record: " << closeFailure << "\n";
    if (!failure.empty())
      std::cerr << "qvr-record: " << failure << " (after " << frames_ << " frames; " << o_.output
                << " holds them)\n";
    if (!failure.empty() || !closeFailure.empty())
      return 1;
    if (terminal)
      std::fprintf(stderr, "recorded %lld frames into %s (%s)\n", static_cast<long long>(frames_),
                   o_.output.c_str(), Megabytes(o_.output).c_str());
    return 0;
  }

private:
  const Options& o_;
  Clock::time_point start_;
  Clock::time_point lastReport_;
  std::int64_t frames_ = 0;
};

// Frames on our own schedule, straight through the recorder.
int Record(const Options& o) {
  AnswerOptionsDialog(o);
  std::int32_t rate = o.interval > 0 ? 1000 / o.interval : 0;
  QVR_AVI::OpenAVI(o.output, o.codec || o.quality, rate, o.interval, o.keyFrames);

  Stopwatch firstPass;
  Session session(o);
  auto deadline = Clock::now();
  // How late each frame starts after the time it was due: one interval after the previous one's.
  auto due = deadline;
  Clock::duration worstLateness{};
  std::int64_t lateFrames = 0;
  std::string failure;
  while (!session.Done()) {
    const auto lateness = Clock::now() - due;
    worstLateness = std::max(worstLateness, lateness);
    lateFrames += lateness > std::chrono::milliseconds(o.interval) ? 1 : 0;
    try {
      QVR_AVI::CapScreen(o.cursor);
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    }
    session.FrameAdded();
    // Frames keep to an absolute schedule; a frame that ran late does not delay the next ones.
    auto now = Clock::now();
    due = deadline + std::chrono::milliseconds(o.interval);
    deadline = std::max(due, now);
    while (stopSignals.load() == 0 && Clock::now() < deadline)
      std::this_thread::sleep_until(
          std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
  }
  session.Stopping();
  std::string firstPassStats = firstPass.Report();
  Stopwatch secondPass;
  std::string closeFailure;
  try {
    QVR_AVI::CloseAVI(terminal ? SaveProgress : nullptr);
  } catch (const std::exception& e) {
    closeFailure = e.what();
  }
  if (o.stats)
    std::fprintf(stderr, "first pass: %lld frames, %s\nsecond pass: %s\n",
                 static_cast<long long>(session.Frames()), firstPassStats.c_str(),
                 secondPass.Report().c_str());
  if (o.stats && o.interval > 0)
    std::fprintf(stderr, "lateness: worst %.1f ms, %lld frames more than one interval late\n",
                 std::chrono::duration<double, std::milli>(worstLateness).count(),
                 static_cast<long long>(lateFrames));
  return session.Finish(failure, closeFailure);
}

// Frames on the capture component's own timer, driven by the main thread's message loop.
int RecordOnTimer(const Options& o) {
  if (o.interval < 1 || o.interval > std::numeric_limits<std::uint16_t>::max())
    throw UsageError("--timer takes an --interval from 1 to 65535 ms");
  AnswerOptionsDialog(o);
  QVR_SC::TQVR_SCRCAP capture(nullptr);
  capture.SetInterval(std::uint16_t(o.interval));
  capture.SetCaptureCursor(o.cursor);
  capture.SetDwKeyFrameEvery(o.keyFrames);
  capture.SetCompressionOptions(o.codec || o.quality);
  if (capture.OpenAVI(o.output) != 0)
    throw std::runtime_error("cannot start a recording into " + o.output);

  Session session(o);
  std::string failure;
  capture.SetOnTimer([&](vcl::TObject*) {
    if (!session.Done()) {
      if (capture.CaptureScreen() == 0)
        session.FrameAdded();
      else
        failure = "Could not add frame";
    }
    if (session.Done() || !failure.empty()) {
      capture.SetEnabled(false);
      vcl::Application().Terminate();
    }
  });
  capture.SetEnabled(true);
  vcl::Application().Run();
  session.Stopping();
  std::string closeFailure = capture.CloseAVI() == 0
                                 ? ""
                                 : "the recording could not be finished (" + o.output +
                                       " keeps what the first pass wrote)";
  return session.Finish(failure, closeFailure);
}

} // namespace

int main(int argc, char** argv) {
  for (int k = 1; k < argc; ++k)
    if (std::string(argv[k]) == "--help" || std::string(argv[k]) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  terminal = isatty(STDERR_FILENO);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  try {
    Options options = ParseArguments(argc, argv);
    return options.timer ? RecordOnTimer(options) : Record(options);
  } catch (const UsageError& e) {
    std::cerr << "qvr-record: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    if (terminal)
      std::fputc('\n', stderr);
    std::cerr << "qvr-record: " << e.what() << "\n";
    return 1;
  }
}
