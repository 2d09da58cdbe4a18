// The outputs and the registry: one connection to the compositor, the globals it offers, its
// outputs with their places in the layout, and the dispatching of its events.
#pragma once

#include "display/wayland/ShmPool.h"
#include "display/wayland/WaylandDisplay.h"
#include "display/wayland/WaylandFrames.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <wayland-client.h>

struct zwlr_screencopy_manager_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace display::wayland {

// An output of the compositor, with its place in the layout and what we keep between frames.
struct OutputState {
  std::uint32_t global = 0;
  wl_output* proxy = nullptr;
  std::uint32_t version = 0;
  zxdg_output_v1* logical = nullptr;
  std::string name;
  TPoint position;
  Size size;
  bool placed = false;                                 // the logical position and size have come
  std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL; // how its frames are turned
  std::unique_ptr<ShmMemory> staging; // where frames land that cannot go to the caller's memory
  std::unique_ptr<Frame> next;        // asked for ahead of the next grab

  ~OutputState();
  TRect Rect() const {
    return {position.X, position.Y, position.X + size.width, position.Y + size.height};
  }
  std::string Label() const { return name.empty() ? "#" + std::to_string(global) : name; }
};

// The transform of frames of an output of the wl_output transform `transform`.
FrameTransform TransformOf(std::int32_t transform);

bool Empty(const TRect& r);

} // namespace display::wayland

namespace display {

// One connection to the compositor: its globals, its outputs and the frame format. Every use
// holds `mutex`; listeners run inside those uses, while events are dispatched.
struct WaylandDisplay::Connection {
  std::mutex mutex;
  std::string name;
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  zxdg_output_manager_v1* outputManager = nullptr;
  zwlr_screencopy_manager_v1* screencopy = nullptr;
  std::uint32_t screencopyVersion = 0;
  bool layerShell = false; // the area chooser can show itself over the desktop
  std::vector<std::shared_ptr<wayland::OutputState>> outputs;
  PixelFormat format;
  FrameFormat frameFormat = FrameFormat::Xrgb8888;
  std::string lostOutput; // an output that went away since the last grab

  explicit Connection(const std::string& displayName);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  [[noreturn]] void Lost() const;
  void Flush() const;
  void DispatchUntil(const std::function<bool()>& done, const std::string& waitingFor);
  void Refresh();
  void AddOutput(std::uint32_t global, std::uint32_t version);
  void Place(wayland::OutputState& output);
  TPoint Corner() const;
  std::unique_ptr<wayland::Frame> Capture(wayland::OutputState& output, const TRect& region,
                                          bool cursor);
  bool CopyInto(const TRect& wanted, const Surface& target, bool useAhead);
};

} // namespace display
