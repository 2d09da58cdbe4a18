// The headless sway that the Wayland tests grab from: its outputs lie where the tests expect
// them, programs run against it see it and no X server, and it takes along what it started.
#include "Sway.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvrtest::Grim;
using qvrtest::Rect;
using qvrtest::Sway;

constexpr std::uint32_t kLeft = 0x336699;
constexpr std::uint32_t kRight = 0xaa2211;

// Counts the pixels of `picture` in columns [x0, x1) that are not `rgb`.
int Others(const qvrtest::Picture& picture, int x0, int x1, std::uint32_t rgb) {
  int n = 0;
  for (int y = 0; y < picture.height; ++y)
    for (int x = x0; x < x1; ++x)
      n += picture.Pixel(x, y) != rgb;
  return n;
}

// True while the process exists and has not ended (a zombie has ended).
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

struct Layout {
  int outputs, width, height;
  std::optional<double> scale;
  int pictureWidth, pictureHeight; // grim's whole picture, at the largest scale
  int seam;                        // HEADLESS-2's left edge in the picture (0 when one output)
};

class SwayLayout : public testing::TestWithParam<Layout> {};

// HEADLESS-2 lies right of HEADLESS-1 at the top, each has the configured mode and scale, and
// the extra configuration lines apply (HEADLESS-2 gets a background of its own).
TEST_P(SwayLayout, OutputsSideBySideWithTheirBackgrounds) {
  const Layout& l = GetParam();
  Sway sway({.outputs = l.outputs,
             .width = l.width,
             .height = l.height,
             .scale = l.scale,
             .background = kLeft,
             .config = {"output HEADLESS-2 bg #aa2211 solid_color"}});
  const qvrtest::Picture all = Grim(sway);
  ASSERT_EQ(all.width, l.pictureWidth);
  ASSERT_EQ(all.height, l.pictureHeight);
  ASSERT_EQ(all.bgr.size(), std::size_t(all.width) * all.height * 3);
  const int seam = l.outputs == 1 ? all.width : l.seam;
  EXPECT_EQ(Others(all, 0, seam, kLeft), 0);
  EXPECT_EQ(Others(all, seam, all.width, kRight), 0);

  // A region across the seam, in logical pixels: five columns of each output.
  const double scale = l.scale.value_or(1.0);
  const int logicalSeam = static_cast<int>(l.width / scale);
  if (l.outputs == 2) {
    EXPECT_NE(sway.Swaymsg({"-p", "-t", "get_outputs"})
                  .find("Position: " + std::to_string(logicalSeam) + ",0"),
              std::string::npos);
    const qvrtest::Picture across = Grim(sway, Rect{logicalSeam - 5, 10, 10, 4});
    ASSERT_EQ(across.width, static_cast<int>(10 * scale));
    ASSERT_EQ(across.height, static_cast<int>(4 * scale));
    EXPECT_EQ(Others(across, 0, across.width / 2, kLeft), 0);
    EXPECT_EQ(Others(across, across.width / 2, across.width, kRight), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SwayLayout,
                         testing::Values(Layout{1, 640, 480, std::nullopt, 640, 480, 0},
                                         Layout{2, 640, 480, std::nullopt, 1280, 480, 640},
                                         Layout{2, 800, 600, 2.0, 1600, 600, 800}),
                         [](const testing::TestParamInfo<Layout>& info) {
                           const Layout& l = info.param;
                           return std::to_string(l.outputs) + "x" + std::to_string(l.width) + "x" +
                                  std::to_string(l.height) + "Scale" +
                                  std::to_string(int(l.scale.value_or(1)));
                         });

// What a program run with Env() sees: this compositor, and no X server even when the test has
// one.
TEST(Sway, EnvironmentNamesThisCompositorAndNoXServer) {
  Sway sway({.width = 320, .height = 240});
  setenv("DISPLAY", ":42", 1);
  const qvrtest::ProcessResult r = qvrtest::Run(
      {"sh", "-c", "echo ${DISPLAY-none} $WAYLAND_DISPLAY $XDG_RUNTIME_DIR"}, sway.Env());
  unsetenv("DISPLAY");
  EXPECT_EQ(r.out, "none " + sway.SocketName() + " " + sway.RuntimeDir() + "\n");
  // swaymsg without --socket finds the compositor through the environment alone.
  EXPECT_EQ(qvrtest::Run({"swaymsg", "-t", "get_version"}, sway.Env()).exitCode, 0);
}

// Kill() is a crash: the compositor is gone at once and grabs fail; the destructor copes.
TEST(Sway, KillEndsTheCompositor) {
  Sway sway({.width = 320, .height = 240});
  const pid_t pid = sway.Pid();
  ASSERT_TRUE(Alive(pid));
  sway.Kill();
  EXPECT_FALSE(Alive(pid));
  EXPECT_THROW(Grim(sway), std::runtime_error);
  EXPECT_THROW(sway.Swaymsg({"-p", "-t", "get_outputs"}), std::runtime_error);
}

// The destructor ends what sway started, also what `exec` put in a session of its own and what
// would never notice the compositor is gone, and removes the runtime folder.
TEST(Sway, DestructorEndsEverythingItStarted) {
  std::string runtimeDir;
  pid_t sleeper = -1;
  {
    Sway sway({.width = 320,
               .height = 240,
               // sway's configuration reads "$$" as "$"
               .config = {"exec sh -c 'echo $$$$ >\"$XDG_RUNTIME_DIR/sleeper\"; exec sleep 600'"}});
    runtimeDir = sway.RuntimeDir();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (sleeper <= 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(runtimeDir + "/sleeper");
      if (!(in >> sleeper))
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(sleeper, 0) << sway.Log();
    ASSERT_TRUE(Alive(sleeper));
  }
  EXPECT_FALSE(Alive(sleeper));
  EXPECT_FALSE(std::filesystem::exists(runtimeDir));
}

} // namespace
