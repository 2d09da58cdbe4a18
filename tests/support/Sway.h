// A private Wayland desktop for one test: a headless sway (wlroots) with its own runtime folder,
// stopped with the object, and grim to read its screen independently of our own code.
#pragma once

#include "Process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvrtest {

struct SwayOptions {
  // HEADLESS-1, HEADLESS-2, ..., side by side from x = 0 in this order, top edges at y = 0.
  int outputs = 1;
  // The mode of every output, in pixels.
  int width = 1280;
  int height = 720;
  // Every output's scale; sway's own (1) when not given.
  std::optional<double> scale = std::nullopt;
  // 0xRRGGBB, painted by swaybg on every output.
  std::uint32_t background = 0x336699;
  // Lines added to the end of the generated configuration (they can override the above).
  std::vector<std::string> config = {};
  // An X server for X programs (XWayland), which lets this process's user connect.
  bool xwayland = false;
};

class Sway {
public:
  // Starts sway and waits until it answers on its IPC socket and something has been drawn on
  // every output (the background, or a window of `config`); throws, with the end of sway's log,
  // when it does not within 20 seconds. Run as root, sway runs as nobody:nogroup (it refuses
  // root), and root still connects to its sockets.
  explicit Sway(const SwayOptions& options = {});
  ~Sway();
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  // For the environment of a program run against this compositor (Run, Child):
  // WAYLAND_DISPLAY, XDG_RUNTIME_DIR and SWAYSOCK set, DISPLAY and WAYLAND_SOCKET removed, so the
  // program sees no X server and no other compositor.
  std::vector<std::string> Env() const;
  // The socket's name in the runtime folder, "wayland-1": the value of WAYLAND_DISPLAY.
  const std::string& SocketName() const { return socket_; }
  const std::string& RuntimeDir() const { return runtimeDir_; }
  // The full path of sway's IPC socket.
  const std::string& IpcSocket() const { return ipcSocket_; }
  // Runs swaymsg with the arguments against this compositor and returns what it printed; throws
  // when it fails.
  std::string Swaymsg(const std::vector<std::string>& args) const;
  // The compositor's process id (sway itself: no wrapper process in between).
  pid_t Pid() const { return pid_; }
  // Kills the compositor at once with SIGKILL, as if it had crashed; its clients see the
  // connection drop. Waits until it has ended.
  void Kill();
  // The log sway wrote so far (its standard output and error).
  std::string Log() const;
  // The X display of XWayland (":N"), once it lets us in; throws when the compositor was started
  // without it or it does not come within 20 seconds.
  std::string XDisplay() const;

private:
  void WaitUntilReady(const SwayOptions& options);
  [[noreturn]] void Fail(const std::string& what);
  void Stop() noexcept;

  TempDir dir_;
  std::string runtimeDir_;
  std::string socket_;
  std::string ipcSocket_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// A picture as grim took it: top-down rows of blue-green-red bytes (3 a pixel, no padding).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgr;

  // The pixel at (x, y) as 0xRRGGBB.
  std::uint32_t Pixel(int x, int y) const;
};

// The compositor's screen as grim sees it: the whole layout, or `region` of it (in layout
// coordinates), with the cursor painted in when `withCursor`. On scaled outputs the picture has
// grim's scale (the largest output scale), so it can be larger than the region. Throws when grim
// fails.
Picture Grim(const Sway& sway, std::optional<Rect> region = std::nullopt, bool withCursor = false);

// Reads a binary PPM picture (P6, maxval 255) into top-down BGR rows; throws on anything else.
Picture ParsePpm(const std::string& data);

} // namespace qvrtest
