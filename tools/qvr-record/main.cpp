// qvr-record: records the desktop into an AVI file through the recorder, at a rate or a frame
// every interval, until a number of frames, a number of seconds, or Ctrl-C / SIGTERM / SIGHUP.
#include "Host.h"
#include "Options.h"
#include "QVR_AVI.h"
#include "QVR_DIB.h"
#include "QVR_SC.h"
#include "Schedule.h"
#include "audio/Audio.h"
#include "avifile/Export.h"
#include "avifile/GifExport.h"
#include "avifile/Reader.h"
#include "avifile/codecs/Mp3.h"
#include "avifile/codecs/PresetController.h"
#include "display/Display.h"
#include "display/Warnings.h"
#include "vcl/MessageQueue.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What the usage says before the options' lines.
constexpr const char* kIntro =
    "usage: qvr-record [--fps N | --interval MS] [--frames N | --seconds S] [-y]\n"
    "                  [--no-cursor] [--keyframes N] [--codec FOURCC] [--quality Q]\n"
    "                  [--preset NAME] [--timer] [--stats]\n"
    "                  [--stop-key KEYS] [--pause-key KEYS]\n"
    "                  [--rect X,Y,W,H | --monitor NAME|N | --window ID | --select]\n"
    "                  [--audio] [--mic] [--audio-source NAME]... [--audio-codec pcm|mp3|aac]\n"
    "                  [--width W]\n"
    "                  OUT.avi|OUT.mp4|OUT.mkv|OUT.gif\n"
    "       qvr-record --list-monitors | --list-audio\n"
    "\n"
    "Records the screen into an AVI file, 30 frames per second unless told otherwise, until\n"
    "N frames, S seconds, or Ctrl-C / SIGTERM / SIGHUP (the terminal closing); then finishes\n"
    "the file through a work file of its own beside it, renamed over it when complete, and\n"
    "says where the file is, how long and how big. An existing OUT.avi is kept unless -y is\n"
    "given or, on a terminal, the question is answered y; a file that another recorder is\n"
    "writing is refused. The screen is the Wayland desktop of WAYLAND_DISPLAY when its\n"
    "compositor offers screencopy, else the monitors shared through the desktop's screen-cast\n"
    "portal (GNOME, KDE), else the X display of DISPLAY (QVR_BACKEND=wayland, portal or x11\n"
    "chooses). Sound, when asked for, is recorded beside the pictures in step with them,\n"
    "through the PulseAudio or PipeWire sound server (WASAPI on Windows); the finished file\n"
    "keeps it as PCM, or codes it to MP3.\n"
    "\n"
    "OUT.mp4 (H.264 and AAC sound, for browsers and players that take no AVI) and OUT.mkv\n"
    "(H.264 and the sound as recorded) are recorded into our AVI OUT.mp4.avi beside them,\n"
    "in H.264 unless --codec says otherwise, and made from it at the end, when it is\n"
    "removed; a recording killed, or a finish that fails, leaves that AVI (qvr-avi repair\n"
    "mends it, qvr-avi export finishes it). OUT.gif is made so too, from H.264 where the\n"
    "build has it (--fps and --width make it smaller).\n";

using tooloptions::UsageError;

// A key combination as people write it ("Ctrl+Alt+S") and as the capture component takes it.
struct HotKey {
  // Kept as typed, for error messages; comparisons use the key and the modifiers.
  std::string text;
  QVR_SC::TVirtKey key = QVR_SC::vkNone;
  QVR_SC::THKModifiers modifiers = 0;
};

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char may hold for bytes above 127.
std::string Lower(std::string text) {
  for (char& c : text)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Splits at each '+': the last part names the key and those before it must be modifiers.
// "Ctrl+Alt+S" gives the parts Ctrl, Alt and S, hence hkCtrl and hkAlt with the key S. An empty
// part before the last, as in "Ctrl++S", is refused as an unknown modifier. `option` serves only
// to word the errors.
HotKey ParseHotKey(const std::string& text, const std::string& option) {
  static const std::map<std::string, QVR_SC::THKModifier> modifiers = {
      {"shift", QVR_SC::hkShift}, {"ctrl", QVR_SC::hkCtrl}, {"control", QVR_SC::hkCtrl},
      {"alt", QVR_SC::hkAlt},     {"super", QVR_SC::hkExt}, {"win", QVR_SC::hkExt},
  };
  HotKey hotKey{text};
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t plus; (plus = text.find('+', start)) != std::string::npos; start = plus + 1)
    parts.push_back(text.substr(start, plus - start));
  parts.push_back(text.substr(start));
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    auto it = modifiers.find(Lower(parts[k]));
    if (it == modifiers.end())
      throw UsageError(option + ": '" + parts[k] + "' in '" + text +
                       "' is not a modifier (Ctrl, Alt, Shift, Super)");
    // Modifiers are joined as bits, so their order and repetition do not matter: "Alt+Ctrl+S" and
    // "Ctrl+Alt+Ctrl+S" are the same combination.
    hotKey.modifiers |= QVR_SC::HKSet({it->second});
  }
  const std::string name = Lower(parts.back());
  // The search starts after vkNone, so that value can stand for "not found" below. Names are
  // compared in lower case and without the first two characters of the table's entry.
  for (int k = QVR_SC::vkNone + 1; k < QVR_SC::kVirtKeyCount; ++k) {
    if (Lower(QVR_SC::VirtKeyNames[k] + 2) == name)
      hotKey.key = QVR_SC::TVirtKey(k);
  }
  if (hotKey.key == QVR_SC::vkNone)
    throw UsageError(option + ": no key named '" + parts.back() + "' in '" + text +
                     "' (keys are named A-Z, 0-9, F1-F24, Space, Pause, Escape, Home, "
                     "Numpad0 ...)");
  return hotKey;
}

// The rate when neither --fps nor --interval is given.
constexpr std::int32_t kDefaultFps = 30;

// The finished file's format, by the output's name.
enum class Container { Avi, Mp4, Matroska, Gif };

std::optional<Container> ContainerOf(const std::string& path) {
  if (const auto exported = avifile::ExportContainerOf(path))
    return *exported == avifile::ExportContainer::Mp4 ? Container::Mp4 : Container::Matroska;
  const std::string::size_type dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
    return std::nullopt;
  const std::string extension = Lower(path.substr(dot));
  if (extension == ".avi")
    return Container::Avi;
  if (extension == ".gif")
    return Container::Gif;
  return std::nullopt;
}

struct Options {
  std::optional<std::int32_t> fps;
  std::optional<std::int32_t> interval;
  bool overwrite = false;
  std::optional<std::int64_t> frames;
  std::optional<double> seconds;
  bool cursor = true;
  std::int32_t keyFrames = QVR_AVI::kDefaultKeyFrameEvery;
  std::optional<std::string> codec;
  std::optional<DWORD> quality;
  // The H.264 codec's parameters that --preset gives ("preset=NAME").
  std::optional<std::string> codecParameters;
  bool timer = false;
  bool stats = false;
  std::optional<HotKey> stopKey;
  std::optional<HotKey> pauseKey;
  std::optional<TRect> rect;
  bool select = false;
  std::optional<std::string> monitor;
  std::optional<HWND> window;
  bool listMonitors = false;
  QVR_AVI::Sound sound;
  std::optional<std::string> audioCodec;
  std::optional<std::int32_t> width; // a GIF's
  bool listAudio = false;
  std::string output;
  Container container = Container::Avi;
  // The file the recording is written into: the output itself for AVI; for the other formats our
  // AVI beside it, kept until the finished file is complete, so that a recording killed at any
  // moment, or a finish that fails, leaves a file that qvr-avi repair mends and qvr-avi export
  // finishes.
  std::string recording;
};

// "X,Y,W,H" as a rectangle.
TRect ParseRect(const std::string& text) {
  // Each number must end exactly where the next separator is: a comma after the first three, the
  // end of the text after the fourth. So "1,2,3", "1,2,3,4,5" and "1, 2,3,4" all fail, the last
  // because from_chars skips no spaces. X and Y may be negative.
  std::int32_t v[4] = {};
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (int k = 0; k < 4; ++k) {
    auto [next, ec] = std::from_chars(at, end, v[k]);
    if (ec != std::errc() || (k < 3 && (next == end || *next != ',')) || (k == 3 && next != end) ||
        (k >= 2 && v[k] < 0))
      throw UsageError("--rect takes X,Y,W,H (four whole numbers, a width and a height not "
                       "below 0), not '" +
                       text + "'");
    at = next + 1;
  }
  // The size becomes an exclusive right and bottom edge: "10,20,640,480" gives left 10, top 20,
  // right 650 and bottom 500.
  return {v[0], v[1], v[0] + v[2], v[1] + v[3]};
}

// A window id, in hexadecimal with 0x or in decimal.
HWND ParseWindow(const std::string& text) {
  // The prefix is cut off before the digits are read, so "0x1a00003" and "27262979" name the same
  // window.
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  const auto id = tooloptions::ReadNumber<unsigned long long>(
      std::string_view(text).substr(hex ? 2 : 0), hex ? 16 : 10);
  // The number is read at the widest type first; an id that changes when cast to HWND is too large
  // for a handle and is refused instead of being silently cut to another window's id.
  if (!id || *id == 0 || HWND(*id) != *id)
    throw UsageError("--window takes a window id such as 0x1a00003, not '" + text + "'");
  return HWND(*id);
}

using Option = tooloptions::Option<Options>;

tooloptions::OptionTable<Options> Table() {
  using tooloptions::NumberOption;
  return tooloptions::OptionTable<Options>({
      NumberOption("--fps", "N",
                   "frames per second (default 30): the file's rate is N/1, and frame k is\n"
                   "taken k/N seconds after the first",
                   &Options::fps, 1, 1000),
      NumberOption("--interval", "MS",
                   "time between frames in milliseconds, in place of --fps; the file plays\n"
                   "1000/MS frames per second. 0: frames as fast as the machine allows,\n"
                   "and the file's rate is the rate at which they were taken, so that it\n"
                   "plays at real speed",
                   &Options::interval, 0, 3600000),
      NumberOption("--frames", "N", "stop after N frames", &Options::frames, std::int64_t(1),
                   std::int64_t(1) << 31),
      NumberOption("--seconds", "S", "stop after S seconds", &Options::seconds, 0.001, 1e7),
      Option{"--overwrite", "", "replace OUT.avi if it exists, without asking",
             [](Options& o, const std::string&) { o.overwrite = true; }},
      Option{"-y", "", "the same as --overwrite",
             [](Options& o, const std::string&) { o.overwrite = true; }},
      Option{"--no-cursor", "", "leave the mouse cursor out",
             [](Options& o, const std::string&) { o.cursor = false; }},
      NumberOption("--keyframes", "N", "a key frame at least every N frames (default 200)",
                   &Options::keyFrames, 1, 1 << 30),
      Option{"--codec", "FOURCC",
             "codec while recording (e.g. \"DIB \", msvc, mrle, H264); the finished\n"
             "file has the default codec of the screen's colour depth, except with\n"
             "H264, which it keeps (the frames are copied, not coded again)",
             [](Options& o, const std::string& value) {
               if (value.empty() || value.size() > 4)
                 throw UsageError(
                     "--codec takes a four-character code such as msvc, mrle or \"DIB \"");
               o.codec = value;
             }},
      NumberOption("--quality", "Q", "quality while recording, 0..10000", &Options::quality,
                   DWORD(0), DWORD(10000)),
      Option{"--preset", "NAME",
             "x264's preset for H.264 (ultrafast .. veryslow); by default it adapts\n"
             "to the time the frames take",
             [](Options& o, const std::string& value) {
               const auto& presets = avifile::codecs::PresetController::kPresets;
               if (std::find(presets.begin(), presets.end(), value) == presets.end())
                 throw UsageError("--preset takes one of x264's presets, ultrafast to veryslow");
               o.codecParameters = "preset=" + value;
             }},
      Option{"--timer", "",
             "take frames on the capture component's timer thread, which counts whole\n"
             "milliseconds: 33 by default, --fps N where N divides 1000, or --interval",
             [](Options& o, const std::string&) { o.timer = true; }},
      Option{"--stop-key", "KEYS",
             "a hot key that ends the recording, as Ctrl-C does (not on Wayland,\n"
             "which lets no program hold keys: use a key binding of the compositor\n"
             "that sends SIGINT)",
             [](Options& o, const std::string& value) {
               o.stopKey = ParseHotKey(value, "--stop-key");
             }},
      Option{"--pause-key", "KEYS",
             "a hot key that pauses the recording and resumes it\n"
             "KEYS: modifiers and one key joined by '+', such as Ctrl+Alt+S,\n"
             "Super+F9, Pause or Shift+Space (Ctrl, Alt, Shift, Super; keys A-Z,\n"
             "0-9, F1-F24, Space, Pause, Escape, Home, Numpad0 ...)",
             [](Options& o, const std::string& value) {
               o.pauseKey = ParseHotKey(value, "--pause-key");
             }},
      Option{"--rect", "X,Y,W,H", "record only this rectangle of the screen",
             [](Options& o, const std::string& value) { o.rect = ParseRect(value); }},
      Option{"--select", "",
             "drag the rectangle to record with the mouse (Escape cancels: exit 1,\n"
             "no file); a click chooses the window under the pointer on X11",
             [](Options& o, const std::string&) { o.select = true; }},
      Option{"--monitor", "NAME|N",
             "record only this monitor, by name or by number (--list-monitors)",
             [](Options& o, const std::string& value) { o.monitor = value; }},
      Option{"--window", "ID",
             "record only this window with its frame (an X window id such as\n"
             "0x1a00003; a window handle on Windows), following it as it moves;\n"
             "the recording ends, file kept, when the window closes. Frames keep\n"
             "the size the recording started with; what lies off the screen is black",
             [](Options& o, const std::string& value) { o.window = ParseWindow(value); }},
      Option{"--list-monitors", "", "print each monitor's number, name, place and size, and exit",
             [](Options& o, const std::string&) { o.listMonitors = true; }},
      Option{"--audio", "", "record what the desktop plays (the default output's sound)",
             [](Options& o, const std::string&) { o.sound.desktop = true; }},
      Option{"--mic", "", "record the default microphone (with --audio: both, mixed)",
             [](Options& o, const std::string&) { o.sound.microphone = true; }},
      Option{"--audio-source", "NAME",
             "record this sound source too, by the name --list-audio prints\n"
             "(may be given more than once; all the sound is mixed into one track)",
             [](Options& o, const std::string& value) {
               if (value.empty())
                 throw UsageError("--audio-source takes a source's name (--list-audio)");
               o.sound.names.push_back(value);
             }},
      Option{"--audio-codec", "pcm|mp3|aac",
             "the finished file's sound: pcm (AVI's and MKV's default) or mp3 (192\n"
             "kb/s) in AVI; aac (MP4's default, 160 kb/s) or mp3 in MP4; any of the\n"
             "three in MKV (mp3 and aac need a build with FFmpeg's libraries); the\n"
             "recording itself is PCM until then",
             [](Options& o, const std::string& value) {
               if (value != "pcm" && value != "mp3" && value != "aac")
                 throw UsageError("--audio-codec takes pcm, mp3 or aac");
               o.audioCodec = value;
             }},
      NumberOption("--width", "W",
                   "the width of a GIF (OUT.gif), its height keeping the aspect; the\n"
                   "recorded width when left out",
                   &Options::width, 1, 16384),
      Option{"--list-audio", "",
             "print each sound source's name, whether it is an output's monitor or an\n"
             "input, the defaults marked, and its description, and exit",
             [](Options& o, const std::string&) { o.listAudio = true; }},
      Option{"--stats", "", "print the time and CPU time of each pass when done",
             [](Options& o, const std::string&) { o.stats = true; }},
      tooloptions::HelpOption<Options>(),
  });
}

std::string Usage() {
  return kIntro + Table().Help(2, 20);
}

Options ParseArguments(const std::vector<std::string>& args) {
  Options o;
  Table().Parse(args, o, [&o](const std::string& file) {
    if (!o.output.empty())
      throw UsageError("more than one output file given");
    o.output = file;
  });
  if (o.listMonitors || o.listAudio)
    return o;
  if (o.output.empty())
    throw UsageError("no output file given");
  if (int(o.rect.has_value()) + int(o.select) + int(o.monitor.has_value()) +
          int(o.window.has_value()) >
      1)
    throw UsageError("--rect, --select, --monitor and --window exclude each other");
  if (o.timer && (o.rect || o.select || o.monitor || o.window))
    throw UsageError("--timer records the whole screen, as the capture component does; "
                     "--rect, --select, --monitor and --window take frames on qvr-record's own "
                     "schedule");
  if (o.frames && o.seconds)
    throw UsageError("--frames and --seconds exclude each other");
  if (o.fps && o.interval)
    throw UsageError("--fps and --interval exclude each other");
  if (o.stopKey && o.pauseKey && o.stopKey->key == o.pauseKey->key &&
      o.stopKey->modifiers == o.pauseKey->modifiers)
    throw UsageError("--stop-key and --pause-key name the same keys");
  o.container = ContainerOf(o.output).value_or(Container::Avi);
  o.recording = o.container == Container::Avi ? o.output : o.output + ".avi";
  if (o.container == Container::Gif && (o.sound.Any() || o.audioCodec))
    throw UsageError("a GIF has no sound: leave out --audio, --mic, --audio-source and "
                     "--audio-codec");
  if (o.width && o.container != Container::Gif)
    throw UsageError("--width is for a GIF (OUT.gif)");
  if (o.audioCodec == "aac" && o.container == Container::Avi)
    throw UsageError("--audio-codec aac is for MP4 and MKV files; an AVI takes pcm or mp3");
  if (o.audioCodec == "pcm" && o.container == Container::Mp4)
    throw UsageError("--audio-codec pcm is for AVI and MKV files; an MP4 takes aac or mp3");
  if (o.codecParameters && (o.codec ? QVR_DIB::FourCC(*o.codec) != QVR_DIB::FourCC("H264") &&
                                          QVR_DIB::FourCC(*o.codec) != QVR_DIB::FourCC("h264")
                                    : o.container == Container::Avi))
    throw UsageError("--preset is for H.264: --codec H264, or an .mp4 or .mkv output");
  // The first pass is always PCM; an AVI's second pass codes MP3 itself, an export the rest.
  o.sound.mp3 = o.container == Container::Avi && o.audioCodec == "mp3";
  return o;
}

// Says in one line which formats a name may ask for, when it asks for none of them.
bool KnownFormat(const std::string& output) {
  if (ContainerOf(output))
    return true;
  std::fprintf(stderr,
               "qvr-record: cannot tell the format of '%s': name it .avi, .mp4, .mkv or .gif\n",
               output.c_str());
  return false;
}

// Raised from a signal handler or another thread, hence atomic and touched by nothing but
// fetch_add there. Session polls it; no code resets it, so a request that comes before the
// recording starts still counts.
std::atomic<int> stopSignals{0};
void OnStopRequest() {
  stopSignals.fetch_add(1);
}

// Set once in main before the recording starts, and read wherever progress is shown, so that
// redirected output gets no carriage returns.
bool terminal = false;

// The carriage return goes back to the start of the line, and padding to 70 columns covers what a
// longer earlier line left behind.
void Progress(const std::string& line) {
  if (terminal)
    std::fprintf(stderr, "\r%-70s", line.c_str());
}

// Answers FALSE at each step whatever stopSignals holds, so a stop request that ended the first
// pass is not passed on to the second as an abort.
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

// The close of a recording whose file is the finished one makes a second pass over it; one that
// is exported leaves our AVI as it stands.
QVR_AVI::WorkFile WorkOf(const Options& o) {
  return o.container == Container::Avi ? QVR_AVI::WorkFile::Beside : QVR_AVI::WorkFile::None;
}

// Makes the file that was asked for from the recording, when that is not our AVI itself, then
// removes the recording; a failure leaves the recording as it is.
void Export(const Options& o) {
  if (o.container == Container::Avi)
    return;
  if (o.container == Container::Gif) {
    avifile::ExportGif(o.recording, o.output, {.fps = 0, .width = o.width.value_or(0)});
  } else {
    avifile::ExportSettings settings;
    if (o.audioCodec == "aac")
      settings.sound = avifile::ExportSound::Aac;
    else if (o.audioCodec == "mp3")
      settings.sound = avifile::ExportSound::Mp3;
    else if (o.audioCodec == "pcm")
      settings.sound = avifile::ExportSound::AsRecorded;
    settings.keyFrameEvery = std::uint32_t(o.keyFrames);
    avifile::ExportVideo(o.recording, o.output, settings, [](int percent) {
      Progress("finishing: " + std::to_string(percent) + "%");
      return true;
    });
  }
  std::error_code ec;
  std::filesystem::remove(o.recording, ec);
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
    if (o.codecParameters) {
      options.lpParms = const_cast<char*>(o.codecParameters->data());
      options.cbParms = DWORD(o.codecParameters->size());
    }
    return true;
  });
}

// The finished file's codec: H.264 is kept, every other recording ends in the depth's default.
std::string FinishedCodec(const Options& o) {
  if (!o.codec)
    return "";
  // Case is ignored, so "h264" and "H264" both yield "H264".
  std::string lower = *o.codec;
  for (char& c : lower)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower == "h264" ? "H264" : "";
}

// The sound as the component's SoundSources names it.
std::string SoundSources(const QVR_AVI::Sound& sound) {
  std::vector<std::string> names;
  if (sound.desktop)
    names.push_back("desktop");
  if (sound.microphone)
    names.push_back("microphone");
  names.insert(names.end(), sound.names.begin(), sound.names.end());
  std::string text;
  for (const std::string& name : names)
    text += (text.empty() ? "" : ",") + name;
  return text;
}

using Clock = std::chrono::steady_clock;

// How frames are taken: on an absolute schedule of one a period, or as fast as they come (a period
// of 0); and the rate that OpenAVI gives the file, N/1 for --fps N, 1000/MS for --interval MS.
struct Pace {
  Clock::duration period{};
  std::int32_t frameRate = 0;     // OpenAVI's FrameRate
  std::int32_t frameInterval = 0; // and its FrameInterval, with a FrameRate of 0

  bool Fast() const { return period == Clock::duration::zero(); }
  // A frame's length in the file (before a fast recording's rate is measured: 0).
  double FrameSeconds() const { return frameRate > 0 ? 1.0 / frameRate : frameInterval / 1000.0; }
};

Pace PaceOf(const Options& o) {
  if (o.interval)
    return {std::chrono::milliseconds(*o.interval), 0, *o.interval};
  const std::int32_t fps = o.fps.value_or(kDefaultFps);
  // In the clock's own units, not whole milliseconds: 30 fps is 33.3 ms a frame.
  return {Clock::duration(std::chrono::seconds(1)) / fps, fps, 0};
}

// Wall and CPU seconds since construction, for --stats.
class Stopwatch {
public:
  Stopwatch() : wall_(Clock::now()), cpu_(host::CpuSeconds()) {}
  std::string Report() const {
    char text[64];
    std::snprintf(text, sizeof text, "%.4f s, %.4f s CPU",
                  std::chrono::duration<double>(Clock::now() - wall_).count(),
                  host::CpuSeconds() - cpu_);
    return text;
  }

private:
  Clock::time_point wall_;
  double cpu_;
};

// Counts frames and tells when the recording is to stop; shows progress on a terminal.
class Session {
public:
  Session(const Options& o, double frameSeconds)
      : o_(o), start_(Clock::now()), lastReport_(start_), frameSeconds_(frameSeconds) {}

  bool Done() const {
    return stopSignals.load() > 0 || stopped_ || (o_.frames && frames_ >= *o_.frames) ||
           (o_.seconds && Clock::now() - start_ >= std::chrono::duration<double>(*o_.seconds));
  }
  // How many of `wanted` frames the recording still takes before its --frames limit.
  std::int64_t Room(std::int64_t wanted) const {
    return o_.frames ? std::min(wanted, *o_.frames - frames_) : wanted;
  }
  void FramesAdded(std::int64_t count) {
    frames_ += count;
    auto now = Clock::now();
    if (terminal && now - lastReport_ >= std::chrono::milliseconds(500)) {
      double elapsed = std::chrono::duration<double>(now - start_).count();
      char line[96];
      // The rate at which pictures are really taken: slots missed by a late recorder, or given up
      // by a codec that fell behind, are not.
      const double taken = double(frames_ - QVR_AVI::LateRepeats() - QVR_AVI::OverflowRepeats());
      std::snprintf(line, sizeof line, "recording: %.1f s, %lld frames, %.1f fps taken, %s",
                    elapsed, static_cast<long long>(frames_), elapsed > 0 ? taken / elapsed : 0.0,
                    Megabytes(o_.recording).c_str());
      Progress(line);
      lastReport_ = now;
    }
  }
  // The stop key was pressed.
  void Stop() { stopped_ = true; }
  void Paused(bool paused) {
    if (paused)
      Progress("paused: " + std::to_string(frames_) + " frames so far");
  }
  std::int64_t Frames() const { return frames_; }
  // A recording taken as fast as possible learns its frames' length as it goes.
  void SetFrameSeconds(double seconds) { frameSeconds_ = seconds; }
  void Stopping() const {
    if (terminal && (stopSignals.load() > 0 || stopped_))
      std::fprintf(stderr, "\rstopping; finishing the recording (the file stays whole if "
                           "interrupted)\n");
  }
  // Reports how the recording ended, `closeFailure` being why the close failed; the exit status.
  int Finish(const std::string& failure, const std::string& closeFailure) const {
    if (terminal)
      std::fprintf(stderr, "\r%-70s\r", "");
    if (!closeFailure.empty())
      std::cerr << "qvr-record: the recording could not be finished: " << closeFailure
                << "; the recording is kept in " << o_.recording << KeptHint() << "\n";
    if (!failure.empty())
      std::cerr << "qvr-record: " << failure << " (after " << frames_ << " frames; " << o_.recording
                << Holds() << KeptHint() << ")\n";
    if (!failure.empty() || !closeFailure.empty())
      return 1;
    std::fprintf(stderr, "qvr-record: wrote %s: %.1f s, %lld frames, %s\n", o_.output.c_str(),
                 double(frames_) * frameSeconds_, static_cast<long long>(frames_),
                 Megabytes(o_.output).c_str());
    return 0;
  }

private:
  // What the recording's file holds of the frames taken: fewer where frames waiting for a codec
  // on a thread of its own were lost with the failure.
  std::string Holds() const {
    try {
      const std::size_t held = avifile::Reader(o_.recording).Frames().size();
      if (std::int64_t(held) < frames_)
        return " holds " + std::to_string(held) + " of them";
    } catch (const std::exception&) {
      // Unreadable now: qvr-avi repair tells what it holds.
    }
    return " holds them";
  }
  // How a recording kept in our AVI becomes the file that was asked for.
  std::string KeptHint() const {
    if (o_.container == Container::Avi)
      return "";
    return " (qvr-avi export " + o_.recording + " " + o_.output + " finishes it)";
  }

  const Options& o_;
  Clock::time_point start_;
  Clock::time_point lastReport_;
  std::int64_t frames_ = 0;
  bool stopped_ = false;
  double frameSeconds_;
};

// The stop and pause keys, held by a capture component for as long as the object lives. Presses
// arrive as messages of the main thread's queue, so they count only while that queue is run.
class KeyControls {
public:
  // Throws when a key cannot be had (another program holds it, or this keyboard lacks it).
  KeyControls(QVR_SC::TQVR_SCRCAP& capture, const Options& o, Session& session) {
    // The keys are held before the handler is set, so the indexes it compares against are already
    // in place when a press arrives.
    if (o.stopKey)
      stopIndex_ = Hold(capture, *o.stopKey, "stop");
    if (o.pauseKey)
      pauseIndex_ = Hold(capture, *o.pauseKey, "pause");
    // The handler keeps `this` and the session by reference; neither may move or be destroyed
    // while messages are still being run.
    capture.SetOnHotKey([this, &session](vcl::TObject*, std::int32_t index) {
      if (index == stopIndex_) {
        session.Stop();
      } else if (index == pauseIndex_) {
        paused_ = !paused_;
        session.Paused(paused_);
      }
    });
  }
  bool Paused() const { return paused_; }

  // Runs the main thread's messages until `deadline`, or until a stop.
  void WaitUntil(Clock::time_point deadline, const Session& session) {
    for (;;) {
      // Messages run before the deadline is tested, so the hot keys work even when the deadline
      // has already passed, as with an interval of 0.
      vcl::Application().ProcessMessages();
      const auto now = Clock::now();
      if (session.Done() || now >= deadline)
        return;
      // Short waits, so that a stop signal that came just before the wait is not kept waiting.
      const auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
      const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(wait).count();
      // Rounded up to whole milliseconds: 300 microseconds become 1 ms. Rounding down would give a
      // wait of 0 and make the loop spin until the deadline.
      vcl::Application().WaitForMessage(static_cast<int>((microseconds + 999) / 1000));
    }
  }

private:
  static std::int32_t Hold(QVR_SC::TQVR_SCRCAP& capture, const HotKey& key, const char* role) {
    if (const std::string why = display::Current().Capabilities().hotKeysRefused; !why.empty())
      throw std::runtime_error("cannot use " + key.text + " as the " + role + " key: " + why +
                               "; end the recording with Ctrl-C or SIGTERM instead, e.g. from "
                               "a key binding of the compositor (sway: bindsym Ctrl+Alt+s exec "
                               "pkill -INT qvr-record)");
    if (!capture.AddHotKey(key.key, key.modifiers).Registered)
      throw std::runtime_error("cannot use " + key.text + " as the " + role +
                               " key: another program holds it, or this keyboard has no such "
                               "key");
    return capture.GetCount() - 1;
  }

  // -1 marks a key that was not asked for, an index that Hold does not return for a key it added.
  std::int32_t stopIndex_ = -1;
  std::int32_t pauseIndex_ = -1;
  bool paused_ = false;
};

// Gives a recording taken as fast as possible the rate at which its `frames` frames were taken,
// from the start of the first to the end of the one just taken (each frame lasts until the next
// one starts), so that it plays at real speed; and tells the session.
void MeasureRate(Clock::time_point firstFrame, std::int64_t frames, Session& session) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - firstFrame).count();
  if (frames < 1 || micros <= 0)
    return;
  constexpr DWORD kMicrosecondsPerSecond = 1000000;
  const DWORD perFrame =
      DWORD(std::clamp(std::llround(double(micros) / double(frames)), 1LL, 0xFFFFFFFFLL));
  QVR_AVI::SetFrameRate(kMicrosecondsPerSecond, perFrame);
  session.SetFrameSeconds(double(perFrame) / kMicrosecondsPerSecond);
}

// What the options record: the whole screen, a rectangle, a monitor or a window.
QVR_AVI::Source SourceOf(const Options& o) {
  QVR_AVI::Source source;
  if (o.rect)
    source.rect = *o.rect;
  else if (o.monitor)
    source = QVR_AVI::MonitorSource(*o.monitor);
  else if (o.window)
    source.window = *o.window;
  return source;
}

// Frames on our own schedule, straight through the recorder.
int Record(const Options& o) {
  AnswerOptionsDialog(o);
  const Pace pace = PaceOf(o);
  Session session(o, pace.FrameSeconds());
  QVR_SC::TQVR_SCRCAP keyHolder(nullptr);
  KeyControls keys(keyHolder, o, session);
  const QVR_AVI::Source source = SourceOf(o);
  // H.264 on a schedule codes each frame while the next is grabbed (two wait at most, a third is
  // coded). The other codecs take less time than the frame's copy into the queue and a cold
  // cache on the coder's side add (4K in Video 1: 7.5 ms of CPU a frame, 10.5 queued); frames
  // taken as fast as they come have no schedule to keep, and a full queue would only turn their
  // pictures into repeats.
  const bool h264 = o.codec && (QVR_DIB::FourCC(*o.codec) == QVR_DIB::FourCC("H264") ||
                                QVR_DIB::FourCC(*o.codec) == QVR_DIB::FourCC("h264"));
  QVR_AVI::PipelineDepth = h264 && !pace.Fast() ? 3 : 0;
  // A rate of 0 with the interval gives the file 1000/interval frames per second exactly.
  QVR_AVI::OpenAVI(o.recording, o.codec || o.quality, pace.frameRate, pace.frameInterval,
                   o.keyFrames, FinishedCodec(o), source, o.sound);

  Stopwatch firstPass;
  // Frames keep to an absolute schedule: a frame that ran late does not delay the ones after it,
  // and the slots it overran are repeats of its picture, so that the file lasts as long as the
  // recording did.
  QVR_AVI::Schedule schedule(pace.period, Clock::now());
  QVR_AVI::Schedule::Slot slot = schedule.Next(Clock::now());
  Clock::duration worstLateness{};
  std::string failure;
  bool sourceGone = false;
  std::optional<Clock::time_point> firstFrame;
  while (!session.Done()) {
    if (keys.Paused()) {
      const auto pausedAt = Clock::now();
      keys.WaitUntil(pausedAt + std::chrono::milliseconds(50), session);
      if (firstFrame) // time spent paused is no time between frames
        *firstFrame += Clock::now() - pausedAt;
      schedule.Restart(Clock::now());
      slot = schedule.Next(Clock::now());
      continue;
    }
    worstLateness = std::max(worstLateness, Clock::now() - slot.due);
    try {
      if (!pace.Fast() && slot.skipped > 0) {
        const std::int64_t repeats = session.Room(slot.skipped + 1) - 1;
        QVR_AVI::AddRepeats(repeats);
        session.FramesAdded(repeats);
      }
      if (pace.Fast() && !firstFrame)
        firstFrame = Clock::now();
      QVR_AVI::CapScreen(o.cursor);
      if (pace.Fast())
        MeasureRate(*firstFrame, session.Frames() + 1, session);
    } catch (const QVR_AVI::SourceGone& e) {
      if (terminal)
        std::fputc('\n', stderr);
      std::cerr << "qvr-record: " << e.what() << "; the recording ends\n";
      sourceGone = true;
      break;
    } catch (const std::exception& e) {
      failure = e.what();
      break;
    }
    session.FramesAdded(1);
    slot = schedule.Next(Clock::now());
    keys.WaitUntil(pace.Fast() ? Clock::now() : slot.due, session);
  }
  // The slots that began before the stop, overrun by the last frame, end the file as repeats.
  if (failure.empty() && !sourceGone && !pace.Fast() && !keys.Paused()) {
    try {
      const std::int64_t repeats = session.Room(slot.skipped + (slot.due <= Clock::now() ? 1 : 0));
      QVR_AVI::AddRepeats(repeats);
      session.FramesAdded(repeats);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  session.Stopping();
  std::string firstPassStats = firstPass.Report();
  const std::int64_t lateRepeats = QVR_AVI::LateRepeats();
  const std::string codecNotes = QVR_AVI::CodecNotes();
  Stopwatch secondPass;
  std::string closeFailure;
  try {
    QVR_AVI::CloseAVI(terminal ? SaveProgress : nullptr, WorkOf(o));
    Export(o);
  } catch (const std::exception& e) {
    closeFailure = e.what();
  }
  if (o.stats) {
    std::fprintf(stderr, "first pass: %lld frames, %s\nsecond pass: %s\n",
                 static_cast<long long>(session.Frames()), firstPassStats.c_str(),
                 secondPass.Report().c_str());
    if (!pace.Fast())
      std::fprintf(stderr,
                   "lateness: worst %.1f ms, %lld frames repeated because the recorder was late\n",
                   std::chrono::duration<double, std::milli>(worstLateness).count(),
                   static_cast<long long>(lateRepeats));
    std::fprintf(stderr, "codec queue: %lld frames repeated because the codec was behind\n",
                 static_cast<long long>(QVR_AVI::OverflowRepeats()));
    if (!codecNotes.empty())
      std::fprintf(stderr, "%s\n", codecNotes.c_str());
  }
  return session.Finish(failure, closeFailure);
}

// Frames on the capture component's own timer, driven by the main thread's message loop.
int RecordOnTimer(const Options& o) {
  // The timer counts whole milliseconds: the default rate is as near 30 fps as they come.
  constexpr std::int32_t kDefaultTimerInterval = 33;
  if (o.fps && 1000 % *o.fps != 0)
    throw UsageError("--timer takes whole milliseconds between frames: --fps N where N divides "
                     "1000, or --interval MS");
  const std::int32_t interval = o.fps ? 1000 / *o.fps : o.interval.value_or(kDefaultTimerInterval);
  if (interval < 1 || interval > std::numeric_limits<std::uint16_t>::max())
    throw UsageError("--timer takes an --interval from 1 to 65535 ms");
  // The component's sound property names sources only.
  if (o.sound.mp3)
    throw UsageError("--timer records PCM sound only (leave out --audio-codec mp3)");
  AnswerOptionsDialog(o);
  QVR_SC::TQVR_SCRCAP capture(nullptr);
  capture.SetInterval(std::uint16_t(interval));
  capture.SetCaptureCursor(o.cursor);
  capture.SetDwKeyFrameEvery(o.keyFrames);
  capture.SetCompressionOptions(o.codec || o.quality);
  capture.SetFinishedCodec(FinishedCodec(o));
  capture.SetSoundSources(SoundSources(o.sound));
  Session session(o, interval / 1000.0);
  KeyControls keys(capture, o, session);
  // The component's reason as it stands, as a recording without the timer gives it.
  if (capture.OpenAVI(o.recording) != 0)
    throw std::runtime_error(capture.LastErrorMessage());

  // From the first tick: the time the file's frames span.
  std::optional<Stopwatch> firstPass;
  std::string firstPassStats;
  std::string failure;
  capture.SetOnTimer([&](vcl::TObject*) {
    if (!firstPass)
      firstPass.emplace();
    // The recording's time runs to the start of its last tick, whose frame ends the file. The
    // tick that sees a stop (of time, a signal or the key) still takes its frame, after the ticks
    // it skipped, so that the file runs to the stop however late the ticks were.
    const std::string timeSoFar = firstPass->Report();
    const bool stop = session.Done();
    if (session.Room(1) > 0 && !keys.Paused()) {
      const std::int64_t repeatsBefore = QVR_AVI::LateRepeats();
      if (capture.CaptureScreen() == 0)
        session.FramesAdded(1 + QVR_AVI::LateRepeats() - repeatsBefore);
      else
        failure = capture.LastErrorMessage();
    }
    if (stop || session.Done() || !failure.empty()) {
      firstPassStats = timeSoFar;
      capture.SetEnabled(false);
      vcl::Application().Terminate();
    }
  });
  capture.SetEnabled(true);
  vcl::Application().Run();
  session.Stopping();
  if (firstPassStats.empty()) // stopped other than by a tick
    firstPassStats = firstPass ? firstPass->Report() : "no tick";
  const std::int64_t lateRepeats = QVR_AVI::LateRepeats();
  const std::string codecNotes = QVR_AVI::CodecNotes();
  Stopwatch secondPass;
  std::string closeFailure = capture.CloseAVI(WorkOf(o)) == 0 ? "" : capture.LastErrorMessage();
  if (closeFailure.empty()) {
    try {
      Export(o);
    } catch (const std::exception& e) {
      closeFailure = e.what();
    }
  }
  if (o.stats) {
    std::fprintf(stderr,
                 "first pass: %lld frames, %s\nsecond pass: %s\n"
                 "lateness: %lld frames repeated because the recorder was late\n",
                 static_cast<long long>(session.Frames()), firstPassStats.c_str(),
                 secondPass.Report().c_str(), static_cast<long long>(lateRepeats));
    if (!codecNotes.empty())
      std::fprintf(stderr, "%s\n", codecNotes.c_str());
  }
  return session.Finish(failure, closeFailure);
}

// Whether the output may be written: it does not exist, -y was given, or on a terminal the user
// answers y; otherwise says why not in one line. So too the recording's own AVI beside an output
// in another format, which may be a recording that was not finished.
bool MayWrite(const Options& o) {
  std::vector<std::string> existing;
  for (const std::string& path : {o.output, o.recording}) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)) &&
        std::find(existing.begin(), existing.end(), path) == existing.end())
      existing.push_back(path);
  }
  if (o.overwrite || existing.empty())
    return true;
  std::string names, quoted;
  for (const std::string& path : existing) {
    names += (names.empty() ? "" : " and ") + path;
    quoted += (quoted.empty() ? "'" : " and '") + path + "'";
  }
  const bool unfinished = existing.back() != o.output;
  const std::string why = unfinished ? " (a recording that was not finished? qvr-avi export " +
                                           o.recording + " " + o.output + " finishes it)"
                                     : "";
  if (host::StdinIsTerminal() && host::StderrIsTerminal()) {
    std::fprintf(stderr, "File %s exists%s. Overwrite? [y/N] ", quoted.c_str(), why.c_str());
    std::string answer;
    std::getline(std::cin, answer);
    answer = Lower(answer);
    if (answer == "y" || answer == "yes")
      return true;
    std::fprintf(stderr, "qvr-record: not overwriting %s\n", names.c_str());
    return false;
  }
  std::fprintf(stderr, "qvr-record: %s exists%s; -y overwrites it\n", names.c_str(), why.c_str());
  return false;
}

} // namespace

// Prints the monitors: number, name, place and size, the primary one marked.
int ListMonitors() {
  const auto monitors = display::Current().Monitors();
  for (std::size_t k = 0; k < monitors.size(); ++k) {
    const display::Monitor& m = monitors[k];
    // Numbers start at 1. The signs are printed with the position, so a monitor left of the origin
    // reads "1920x1080-1920+0".
    std::printf("%zu %s %dx%d%+d%+d%s\n", k + 1, m.name.c_str(), m.rect.Right - m.rect.Left,
                m.rect.Bottom - m.rect.Top, m.rect.Left, m.rect.Top, m.primary ? " primary" : "");
  }
  return 0;
}

// Prints the sound sources: name, kind, whether it is a default, and description.
int ListAudio() {
  const std::vector<audio::SourceInfo> sources = audio::Connect()->Sources();
  for (const audio::SourceInfo& s : sources)
    std::printf("%s\t%s%s\t%s\n", s.name.c_str(), s.monitor ? "monitor" : "input",
                s.isDefault ? " (default)" : "", s.description.c_str());
  return 0;
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (tooloptions::AsksForHelp(args)) {
    std::cout << Usage();
    return tooloptions::kExitOk;
  }
  display::SetWarningSink(
      [](const std::string& warning) { std::cerr << "qvr-record: " << warning << '\n'; });
  terminal = host::StderrIsTerminal();
  host::OnStopRequest(OnStopRequest);
  const tooloptions::Tool tool{"qvr-record", [] {
                                 if (terminal)
                                   std::fputc('\n', stderr);
                               }};
  return tooloptions::Run(tool, [&args] {
    Options options = ParseArguments(args);
    if (options.listMonitors)
      return ListMonitors();
    if (options.listAudio)
      return ListAudio();
    if (options.sound.mp3 && !avifile::codecs::Mp3Available()) {
      std::cerr << "qvr-record: --audio-codec mp3 needs a build with FFmpeg's libraries "
                   "(libavcodec with libmp3lame)\n";
      return tooloptions::kExitUsage;
    }
    if (!KnownFormat(options.output))
      return tooloptions::kExitUsage;
    if (options.container == Container::Mp4 || options.container == Container::Matroska) {
      if (!avifile::ExportAvailable()) {
        std::cerr << "qvr-record: " << options.output
                  << " needs a build with FFmpeg's libraries (libavformat, and libavcodec with "
                     "libx264); record into an AVI file\n";
        return tooloptions::kExitUsage;
      }
      // The pictures are coded once, in H.264 from the first frame, and copied at the finish.
      if (!options.codec)
        options.codec = "H264";
    }
    // A GIF is made from pictures that lose little on the way: H.264 where the build has it.
    if (options.container == Container::Gif && !options.codec && avifile::ExportAvailable())
      options.codec = "H264";
    if (!MayWrite(options))
      return tooloptions::kExitUsage;
    if (options.select) {
      // The user chooses the rectangle before anything is made; it is then recorded as --rect.
      display::Display& screen = display::Current();
      if (const std::string why = screen.Capabilities().selectionRefused; !why.empty()) {
        std::cerr << "qvr-record: --select: " << why << "\n";
        return tooloptions::kExitUsage;
      }
      const std::optional<TRect> chosen = screen.SelectArea();
      if (!chosen) {
        std::cerr << "qvr-record: no area chosen; nothing recorded\n";
        return tooloptions::kExitFailure;
      }
      options.rect = *chosen;
    }
    try {
      // Sound that cannot be had, or a source that the codec cannot take, is a mistake of the
      // command line, told before any file is made.
      if (options.sound.Any())
        QVR_AVI::CheckSound(options.sound);
      if (options.codec)
        QVR_AVI::CheckCodec(*options.codec, SourceOf(options));
      return options.timer ? RecordOnTimer(options) : Record(options);
    } catch (const QVR_AVI::UnknownSound& e) {
      std::cerr << "qvr-record: " << e.what() << " (qvr-record --list-audio lists them)\n";
      return tooloptions::kExitUsage;
    } catch (const QVR_AVI::BadSource& e) {
      // A source that is not there is a mistake of the command line, told without the usage.
      std::cerr << "qvr-record: " << e.what() << "\n";
      return tooloptions::kExitUsage;
    }
  });
}
