// Which shared libraries our programs load, as the dynamic loader itself reports every object it
// maps over the whole run, those opened with dlopen included (LD_DEBUG=files): a library that only
// a codec, a format or a backend needs is loaded by the runs that use it and by no other.
#include "Process.h"
#include "Xvfb.h"
#ifdef QVR_WAYLAND
#include "Sway.h"
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace {

// Libraries by the start of their file names.
const std::vector<std::string> kFfmpeg = {"libavcodec.so", "libavutil.so", "libswscale.so",
                                          "libavformat.so", "libswresample.so"};
const std::vector<std::string> kPortal = {"libglib-2.0.so", "libgobject-2.0.so", "libgio-2.0.so",
                                          "libpipewire-0.3.so"};
const std::string kPulse = "libpulse.so";
const std::string kWayland = "libwayland-client.so";
const std::string kPng = "libpng16.so";
const std::string kJpeg = "libjpeg.so";

struct Row {
  std::string name;
  std::vector<std::string> argv;   // QVR_RECORD, QVR_AVI_TOOL or QVR_GRAB and its arguments
  std::vector<std::string> loaded; // libraries the run needs
  std::vector<std::string> absent; // libraries it must not load
};

std::vector<std::string> Plus(std::vector<std::string> list, const std::string& more) {
  list.push_back(more);
  return list;
}
std::vector<std::string> Plus(std::vector<std::string> list, const std::vector<std::string>& more) {
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

std::vector<Row> Rows() {
  const std::vector<std::string> others = Plus(Plus(Plus(kFfmpeg, kPortal), kPulse), kWayland);
  std::vector<Row> rows = {
      {"Video1 recording",
       {QVR_RECORD, "--codec", "msvc", "--frames", "3", "--interval", "20", "-y", "out.avi"},
       {},
       Plus(Plus(others, kPng), kJpeg)},
      {"qvr-grab's help", {QVR_GRAB, "--help"}, {}, Plus(Plus(others, kPng), kJpeg)},
      {"AVI file's description",
       {QVR_AVI_TOOL, "info", "small.avi"},
       {},
       Plus(Plus(others, kPng), kJpeg)},
      {"BMP screenshot", {QVR_GRAB, "shot.bmp"}, {}, Plus(Plus(others, kPng), kJpeg)},
      {"PNG screenshot", {QVR_GRAB, "shot.png"}, {kPng}, Plus(others, kJpeg)},
      {"JPEG screenshot", {QVR_GRAB, "shot.jpg"}, {kJpeg}, Plus(others, kPng)},
  };
  // FFmpeg's libraries bring libraries of their own (GLib, image libraries) with them.
#ifdef QVR_H264
  rows.push_back(
      {"H.264 recording",
       {QVR_RECORD, "--codec", "H264", "--frames", "3", "--interval", "20", "-y", "h264.avi"},
       {"libavcodec.so", "libavutil.so"},
       {"libavformat.so", "libpipewire-0.3.so", kPulse}});
#endif
#ifdef QVR_EXPORT
  rows.push_back({"export to MP4",
                  {QVR_AVI_TOOL, "export", "small.avi", "small.mp4"},
                  {"libavcodec.so", "libavutil.so", "libavformat.so", "libswresample.so"},
                  {kPulse}});
#endif
  return rows;
}

class LoadedLibraries : public testing::Test {
protected:
  LoadedLibraries() : server_(64, 48, 24) {
    const auto made = qvrtest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                    "testsrc=size=64x48:rate=10", "-frames:v", "3", "-c:v",
                                    "rawvideo", "-pix_fmt", "bgr24", dir_ / "small.avi"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
  }

  // The file names of the objects that `argv` maps from start to exit, run in the test's folder
  // on its X server (and on no Wayland desktop, sound server or session bus of the developer's),
  // or on the desktop whose environment is `desktop`.
  std::set<std::string> Mapped(const std::vector<std::string>& argv,
                               std::vector<std::string> desktop = {}) {
    const std::string log = dir_ / "ld";
    std::filesystem::create_directory(log);
    if (desktop.empty())
      desktop = {server_.Env(), "WAYLAND_DISPLAY"};
    desktop.insert(desktop.end(), {"DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "LD_DEBUG=files",
                                   "LD_DEBUG_OUTPUT=" + log + "/ld"});
    const auto run = qvrtest::Run(argv, desktop, dir_.Path());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::set<std::string> mapped;
    for (const auto& file : std::filesystem::directory_iterator(log)) {
      std::ifstream in(file.path());
      std::string line;
      while (std::getline(in, line)) {
        const auto at = line.find("file=");
        if (at != std::string::npos)
          mapped.insert(line.substr(at + 5, line.find(' ', at) - at - 5));
      }
      std::filesystem::remove(file.path());
    }
    return mapped;
  }

  qvrtest::Xvfb server_;
  qvrtest::TempDir dir_;
};

// Whether a library of the name's start is among the mapped files.
bool Holds(const std::set<std::string>& mapped, const std::string& library) {
  return std::any_of(mapped.begin(), mapped.end(),
                     [&](const std::string& file) { return file.starts_with(library); });
}

// AddressSanitizer's runtime wants to be the first library of a program; one preloaded comes
// before it.
std::string SanitizerOptions() {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":verify_asan_link_order=0";
}

TEST_F(LoadedLibraries, EachRunLoadsTheLibrariesItUsesAndNotThoseOfOtherFeatures) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    const std::set<std::string> mapped = Mapped(row.argv);
    ASSERT_FALSE(mapped.empty()) << "the dynamic loader reported nothing";
    for (const std::string& library : row.loaded)
      EXPECT_TRUE(Holds(mapped, library)) << library << " is not loaded";
    for (const std::string& library : row.absent)
      EXPECT_FALSE(Holds(mapped, library)) << library << " is loaded";
  }
}

#ifdef QVR_WAYLAND
// On a Wayland desktop the backend opens libwayland-client and grabs through it (its interfaces
// ours, the library's functions its own); where the library is missing, the run fails saying so.
TEST_F(LoadedLibraries, TheWaylandBackendOpensLibwaylandAndSaysWhenItIsMissing) {
  const qvrtest::Sway sway({.width = 320, .height = 240});
  const std::set<std::string> mapped = Mapped({QVR_GRAB, "shot.bmp"}, sway.Env());
  EXPECT_TRUE(Holds(mapped, kWayland)) << kWayland << " is not loaded";
  for (const std::string& library : Plus(kFfmpeg, kPortal))
    EXPECT_FALSE(Holds(mapped, library)) << library << " is loaded";
  const auto probed = qvrtest::Run({"ffprobe", "-v", "error", "-show_entries",
                                    "stream=width,height", "-of", "csv=p=0", dir_ / "shot.bmp"});
  EXPECT_EQ(probed.out, "320,240\n") << probed.err;

  std::vector<std::string> hidden = sway.Env();
  hidden.insert(hidden.end(), {"LD_PRELOAD=" HIDE_LIBRARY, "QVR_HIDE_LIBRARY=libwayland-client",
                               SanitizerOptions()});
  const auto run = qvrtest::Run({QVR_GRAB, "hidden.bmp"}, hidden, dir_.Path());
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_NE(run.err.find("cannot load libwayland-client.so.0 (the Wayland backend needs "
                         "libwayland-client)"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "hidden.bmp"));
}
#endif

#ifdef QVR_H264
// On a machine without FFmpeg's libraries everything else runs, and what needs them fails
// saying which library is missing and what needs it, leaving no file of the export behind.
TEST_F(LoadedLibraries, AFeatureWhoseLibraryIsMissingSaysWhichAndFails) {
  struct Case {
    std::vector<std::string> argv;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{QVR_RECORD, "--codec", "msvc", "--frames", "2", "-y", "video1.avi"}, ""},
      {{QVR_RECORD, "--codec", "H264", "--frames", "2", "-y", "h264.avi"},
       "Could not add frame: the codec took no frame format: the codec refuses the format: "
       "cannot load libavcodec.so."},
#ifdef QVR_EXPORT
      {{QVR_AVI_TOOL, "export", "small.avi", "small.mp4"},
       "the stream cannot be coded to H.264: cannot load libavcodec.so."},
#endif
  };
  const std::string sanitizerOptions = SanitizerOptions();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv[1] + " " + c.argv[2]);
    const auto run = qvrtest::Run(c.argv,
                                  {server_.Env(), "WAYLAND_DISPLAY", "LD_PRELOAD=" HIDE_LIBRARY,
                                   "QVR_HIDE_LIBRARY=libavcodec", sanitizerOptions},
                                  dir_.Path());
    if (c.said.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      continue;
    }
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("(H.264, MP3 and the export to MP4 and MKV need FFmpeg's libavcodec)"),
              std::string::npos)
        << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "small.mp4"));
}
#endif

} // namespace
