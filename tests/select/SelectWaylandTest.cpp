// Choosing an area with the mouse on a headless sway with two outputs, as a person does it: the
// select-area program driven by a pointer device of our own and wtype's Escape; its answer against
// the drag, the band seen in grim's picture while dragging, and grim's picture afterwards exactly
// the one before.
#include "Process.h"
#include "Sway.h"
#include "Wait.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using qvrtest::Eventually;

constexpr std::uint32_t kBackground = 0x336699;
constexpr std::uint32_t kBlack = 0x000000;
constexpr std::uint32_t kWhite = 0xFFFFFF;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The virtual-pointer program, and the FIFO its commands go through.
class PointerDevice {
public:
  PointerDevice(const qvrtest::TempDir& dir, const qvrtest::Sway& sway, int width, int height)
      : path_(dir / "pointer.fifo") {
    if (mkfifo(path_.c_str(), 0600) != 0)
      throw std::runtime_error("mkfifo " + path_ + ": " + std::strerror(errno));
    // Read and write: the open does not wait for the program to open its end.
    fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0)
      throw std::runtime_error("open " + path_ + ": " + std::strerror(errno));
    program_ = std::make_unique<qvrtest::Child>(std::vector<std::string>{QVR_VIRTUAL_POINTER, path_,
                                                                         std::to_string(width),
                                                                         std::to_string(height)},
                                                sway.Env(), "", dir / "pointer.out");
  }
  ~PointerDevice() {
    program_.reset();
    close(fd_);
  }
  PointerDevice(const PointerDevice&) = delete;
  PointerDevice& operator=(const PointerDevice&) = delete;

  void Move(int x, int y) { Send("move " + std::to_string(x) + " " + std::to_string(y)); }
  void Press() { Send("press"); }
  void Release() { Send("release"); }

private:
  void Send(const std::string& command) {
    const std::string line = command + "\n";
    if (write(fd_, line.data(), line.size()) != ssize_t(line.size()))
      throw std::runtime_error("cannot write to " + path_);
  }

  std::string path_;
  int fd_ = -1;
  std::unique_ptr<qvrtest::Child> program_;
};

class SelectWayland : public testing::Test {
protected:
  SelectWayland() {
    EXPECT_TRUE(Eventually([&] {
      return sway_.Swaymsg({"-t", "get_inputs"}).find("\"pointer\"") != std::string::npos;
    })) << "the virtual pointer did not appear";
  }

  // A chooser. With `stay`, it stays once it has answered, its connection open: the screen then
  // shows what the choosing left, not what the program's end cleared.
  std::unique_ptr<qvrtest::Child> Start(bool stay = true) {
    std::vector<std::string> argv{QVR_SELECT_AREA};
    if (stay)
      argv.push_back("--stay");
    stay_ = stay;
    return std::make_unique<qvrtest::Child>(argv, sway_.Env(), "", dir_ / "select.out");
  }
  // Waits until the chooser's overlays dim both outputs.
  void WaitShown(qvrtest::Child& chooser) {
    EXPECT_TRUE(Eventually([&] {
      const qvrtest::Picture all = qvrtest::Grim(sway_);
      return !chooser.Running() || (Dimmed(all.Pixel(10, 10)) && Dimmed(all.Pixel(630, 10)));
    })) << "the overlays did not appear";
    EXPECT_TRUE(chooser.Running()) << Read(dir_ / "select.out");
  }
  static bool Dimmed(std::uint32_t rgb) { return rgb != kBackground && (rgb & 0xFF) < 0x99; }
  // The chooser's answer: once it has printed it when it stays, else once it has ended well
  // (under the sanitizers, with nothing leaked).
  std::string Answer(qvrtest::Child& chooser) {
    const std::string path = dir_ / "select.out";
    if (!stay_) {
      EXPECT_EQ(chooser.Wait(20s), 0) << Read(path);
      return Read(path);
    }
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string text = Read(path);
          return !chooser.Running() || (!text.empty() && text.back() == '\n');
        },
        20s));
    EXPECT_TRUE(chooser.Running()) << Read(path);
    return Read(path);
  }
  // The screen with the pointer parked in a corner, where it is for each picture compared.
  qvrtest::Picture Parked() {
    pointer_.Move(630, 230);
    return qvrtest::Grim(sway_);
  }
  bool Restored(const qvrtest::Picture& before) {
    return Eventually([&] { return Parked().bgr == before.bgr; }, 10s);
  }

  qvrtest::TempDir dir_;
  qvrtest::Sway sway_{{.outputs = 2, .width = 320, .height = 240, .background = kBackground}};
  PointerDevice pointer_{dir_, sway_, 640, 240};
  bool stay_ = true;
};

TEST_F(SelectWayland, ADragChoosesTheRectangleAlsoAcrossOutputs) {
  const qvrtest::Picture before = Parked();
  struct Drag {
    const char* name;
    int fromX, fromY, toX, toY;
  };
  // HEADLESS-2 begins at x = 320: the rectangle (200,60)-(420,180) lies on both.
  for (const Drag& drag :
       {Drag{"down-right", 200, 60, 420, 180}, Drag{"up-left", 420, 180, 200, 60}}) {
    SCOPED_TRACE(drag.name);
    auto chooser = Start();
    WaitShown(*chooser);
    pointer_.Move(drag.fromX, drag.fromY);
    pointer_.Press();
    pointer_.Move(drag.toX, drag.toY);
    qvrtest::Picture during;
    ASSERT_TRUE(Eventually([&] {
      during = qvrtest::Grim(sway_);
      return during.Pixel(300, 58) == kWhite && during.Pixel(340, 58) == kWhite;
    })) << "no band";
    std::filesystem::create_directories(QVR_ARTEFACTS);
    qvrtest::Run({"grim", std::string(QVR_ARTEFACTS) + "/select-wayland-" + drag.name + ".png"},
                 sway_.Env());
    struct Seen {
      int x, y;
      std::uint32_t colour;
    };
    for (const Seen& seen :
         {Seen{300, 59, kBlack}, Seen{300, 57, kWhite}, Seen{300, 56, kBlack},
          Seen{340, 180, kBlack}, Seen{340, 181, kWhite}, Seen{340, 183, kBlack},
          Seen{199, 100, kBlack}, Seen{198, 100, kWhite}, Seen{420, 100, kBlack},
          Seen{421, 100, kWhite}, Seen{300, 60, kBackground}, Seen{340, 179, kBackground},
          Seen{200, 100, kBackground}, Seen{419, 100, kBackground}})
      EXPECT_EQ(during.Pixel(seen.x, seen.y), seen.colour) << "at " << seen.x << "," << seen.y;
    EXPECT_TRUE(Dimmed(during.Pixel(300, 40)) && Dimmed(during.Pixel(500, 200)));
    pointer_.Release();
    EXPECT_EQ(Answer(*chooser), "220x120+200+60\n");
    EXPECT_TRUE(Restored(before)) << "the chooser left something on the screen";
  }
}

TEST_F(SelectWayland, EscapeCancelsAlsoWhileDragging) {
  const qvrtest::Picture before = Parked();
  auto chooser = Start(false);
  WaitShown(*chooser);
  pointer_.Move(50, 50);
  pointer_.Press();
  pointer_.Move(150, 150);
  // wtype's keyboard is new to the seat each time: Escape is pressed until the chooser, given
  // the keyboard, has seen one.
  EXPECT_TRUE(Eventually(
      [&] {
        qvrtest::Run({"wtype", "-k", "Escape"}, sway_.Env());
        return !Read(dir_ / "select.out").empty() || !chooser->Running();
      },
      20s, 200ms));
  EXPECT_EQ(Answer(*chooser), "cancelled\n");
  pointer_.Release();
  EXPECT_TRUE(Restored(before)) << "the chooser left something on the screen";
}

} // namespace
