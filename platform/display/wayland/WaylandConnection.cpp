/*
 * Keeps one compositor connection and the state its events build up. Start() asks for the
 * registry, whose listener binds the globals and adds outputs; the outputs' own listeners then
 * fill in name, place and transform. Events reach these listeners only while the connection is
 * being dispatched, in a roundtrip, DispatchUntil() or Refresh(), so output state changes nowhere
 * else. Failures of the connection end in Lost(), which turns the library's error into an
 * exception.
 */
#include "display/wayland/WaylandConnection.h"

#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <poll.h>

namespace display {

namespace wayland {

namespace {

// How long a request may wait for the compositor before the grab fails instead of hanging.
constexpr auto kAnswerDeadline = std::chrono::seconds(10);

void OnOutputGeometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t,
                      std::int32_t, std::int32_t, const char*, const char*,
                      std::int32_t transform) {
  static_cast<OutputState*>(data)->transform = transform;
}
void OnOutputMode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
void OnOutputDone(void*, wl_output*) {}
void OnOutputScale(void*, wl_output*, std::int32_t) {}
void OnOutputName(void* data, wl_output*, const char* name) {
  static_cast<OutputState*>(data)->name = name;
}
void OnOutputDescription(void*, wl_output*, const char*) {}
const wl_output_listener kOutputListener = {OnOutputGeometry, OnOutputMode, OnOutputDone,
                                            OnOutputScale,    OnOutputName, OnOutputDescription};

void OnLogicalPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  static_cast<OutputState*>(data)->position = {x, y};
}
void OnLogicalSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* output = static_cast<OutputState*>(data);
  output->size = {width, height};
  // An output without a positive size stays unplaced, and Start() and Corner() pass over it.
  output->placed = width > 0 && height > 0;
}
void OnLogicalDone(void*, zxdg_output_v1*) {}
void OnLogicalName(void* data, zxdg_output_v1*, const char* name) {
  auto* output = static_cast<OutputState*>(data);
  // Only fills a gap: the name from wl_output itself wins, and a wl_output below version 4 sends
  // none.
  if (output->name.empty())
    output->name = name;
}
void OnLogicalDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kLogicalListener = {OnLogicalPosition, OnLogicalSize, OnLogicalDone,
                                                  OnLogicalName, OnLogicalDescription};

void OnGlobal(void* data, wl_registry* registry, std::uint32_t global, const char* interface,
              std::uint32_t version) {
  auto* cn = static_cast<WaylandDisplay::Connection*>(data);
  const std::string name = interface;
  if (name == wl_shm_interface.name && !cn->shm) {
    cn->shm = static_cast<wl_shm*>(wl_registry_bind(registry, global, &wl_shm_interface, 1));
  } else if (name == wl_output_interface.name) {
    cn->AddOutput(global, version);
  } else if (name == zxdg_output_manager_v1_interface.name && !cn->outputManager) {
    // Binding a higher version than the compositor advertises is a protocol error, so the version
    // is the smaller of its own and 3.
    cn->outputManager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
        registry, global, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
    // Globals come in no fixed order. Outputs announced before this manager get their place asked
    // for here, later ones in AddOutput().
    for (auto& output : cn->outputs)
      cn->Place(*output);
  } else if (name == zwlr_screencopy_manager_v1_interface.name && !cn->screencopy) {
    cn->screencopyVersion = std::min(version, 3u);
    cn->screencopy = static_cast<zwlr_screencopy_manager_v1*>(wl_registry_bind(
        registry, global, &zwlr_screencopy_manager_v1_interface, cn->screencopyVersion));
  } else if (name == zwlr_layer_shell_v1_interface.name) {
    cn->layerShell = true;
  }
}

void OnGlobalRemove(void* data, wl_registry*, std::uint32_t global) {
  auto* cn = static_cast<WaylandDisplay::Connection*>(data);
  auto gone = std::find_if(cn->outputs.begin(), cn->outputs.end(),
                           [&](const auto& output) { return output->global == global; });
  if (gone == cn->outputs.end())
    return;
  // The label is taken before the erase, which may free the output.
  cn->lostOutput = (*gone)->Label();
  cn->outputs.erase(gone);
}

const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

} // namespace

OutputState::~OutputState() {
  // Members are otherwise destroyed after this body has run, when both proxies are already gone,
  // so the frame and then the memory are dropped first by hand.
  next.reset();
  staging.reset();
  if (logical)
    zxdg_output_v1_destroy(logical);
  // The release request exists only from version 3 on; for an older output just the client's proxy
  // is destroyed.
  if (version >= WL_OUTPUT_RELEASE_SINCE_VERSION)
    wl_output_release(proxy);
  else
    wl_output_destroy(proxy);
}

FrameTransform TransformOf(std::int32_t transform) {
  switch (transform) {
  case WL_OUTPUT_TRANSFORM_90:
    return FrameTransform::Turned90;
  case WL_OUTPUT_TRANSFORM_180:
    return FrameTransform::Turned180;
  case WL_OUTPUT_TRANSFORM_270:
    return FrameTransform::Turned270;
  case WL_OUTPUT_TRANSFORM_FLIPPED:
    return FrameTransform::Flipped;
  case WL_OUTPUT_TRANSFORM_FLIPPED_90:
    return FrameTransform::Flipped90;
  case WL_OUTPUT_TRANSFORM_FLIPPED_180:
    return FrameTransform::Flipped180;
  case WL_OUTPUT_TRANSFORM_FLIPPED_270:
    return FrameTransform::Flipped270;
  // The untransformed value and unknown ones both count as upright.
  default:
    return FrameTransform::Normal;
  }
}

bool Empty(const TRect& r) {
  return r.Right <= r.Left || r.Bottom <= r.Top;
}

} // namespace wayland

using wayland::OutputState;
using wayland::SystemError;

WaylandDisplay::Connection::Connection(const std::string& displayName) : name(displayName) {
  // When this fails the constructor throws and the destructor doesn't run, so
  // wl_display_disconnect never gets a null display.
  display = wl_display_connect(name.c_str());
  if (!display)
    throw Error(SystemError("cannot connect to the Wayland compositor \"" + name + "\"", errno));
}

WaylandDisplay::Connection::~Connection() {
  // Proxies must go while the display still exists, so the outputs come first and the disconnect
  // last.
  outputs.clear();
  if (screencopy)
    zwlr_screencopy_manager_v1_destroy(screencopy);
  if (outputManager)
    zxdg_output_manager_v1_destroy(outputManager);
  if (shm)
    wl_shm_destroy(shm);
  if (registry)
    wl_registry_destroy(registry);
  wl_display_disconnect(display);
}

void WaylandDisplay::Connection::Start() {
  registry = wl_display_get_registry(display);
  // The listener keeps `this`, so the connection must stay at one address. The first roundtrip
  // below delivers the globals and sends the binds; the second is needed for the events those
  // binds cause.
  wl_registry_add_listener(registry, &wayland::kRegistryListener, this);
  // The globals, then what the outputs say of themselves.
  if (wl_display_roundtrip(display) < 0 || wl_display_roundtrip(display) < 0)
    Lost();
  const std::string compositor = "the Wayland compositor \"" + name + "\"";
  if (!screencopy)
    throw Error(compositor +
                " offers no screencopy protocol (zwlr_screencopy_manager_v1); wlroots "
                "compositors such as sway, Hyprland, river, Wayfire and labwc have it");
  if (!outputManager)
    throw Error(compositor + " offers no xdg-output protocol (zxdg_output_manager_v1)");
  if (!shm)
    throw Error(compositor + " offers no shared memory (wl_shm)");
  auto first = std::find_if(outputs.begin(), outputs.end(),
                            [](const auto& output) { return output->placed; });
  if (first == outputs.end())
    throw Error(compositor + " has no output");

  // The format of the frames: the one the first output offers for a picture of all of it. The
  // frame is kept for the first grab.
  OutputState& output = **first;
  // The region counts from the output's own corner, not the layout's: a 1280x720 output at (1920,
  // 0) is asked for {0, 0, 1280, 720}.
  auto frame = Capture(output, {0, 0, output.size.width, output.size.height}, false);
  // Waits only for the announcement of the format, not for the picture.
  DispatchUntil([&] { return frame->announced; }, "the first frame's format");
  frameFormat = wayland::OfferedLayout(*frame, compositor, output.Label()).format;
  format = PixelFormatOf(frameFormat);
  output.next = std::move(frame);
}

void WaylandDisplay::Connection::Lost() const {
  const int err = wl_display_get_error(display);
  // After a protocol error the library also knows the object's interface and the error code,
  // though the interface may be null.
  if (err == EPROTO) {
    const wl_interface* interface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
    throw Error("the Wayland compositor \"" + name + "\" ended the connection for protocol error " +
                std::to_string(code) + " on " + (interface ? interface->name : "an object"));
  }
  if (err == 0 || err == EPIPE || err == ECONNRESET)
    throw Error("the Wayland compositor \"" + name +
                "\" closed the connection (it quit or crashed)");
  throw Error(
      SystemError("the connection to the Wayland compositor \"" + name + "\" was lost", err));
}

void WaylandDisplay::Connection::Flush() const {
  while (wl_display_flush(display) < 0) {
    // EAGAIN means the socket is full. The poll waits up to 100 ms for room, and its result needs
    // no check because the next flush shows whether there was any.
    if (errno != EAGAIN)
      Lost();
    pollfd p{wl_display_get_fd(display), POLLOUT, 0};
    poll(&p, 1, 100);
  }
}

void WaylandDisplay::Connection::DispatchUntil(const std::function<bool()>& done,
                                               const std::string& waitingFor) {
  const auto deadline = std::chrono::steady_clock::now() + wayland::kAnswerDeadline;
  for (;;) {
    // Queued events are handled before `done` is asked, since the awaited answer may already be
    // among them.
    if (wl_display_dispatch_pending(display) < 0)
      Lost();
    if (done())
      return;
    // Without this the request could still sit in the client's buffer while we wait for its
    // answer.
    Flush();
    if (wl_display_prepare_read(display) != 0)
      continue; // events came in meanwhile: dispatch them first
    // Worked out anew on each pass, so unrelated events don't extend the deadline: after 4 of the
    // 10 seconds, the next poll waits at most 6. It is held at 0 or above because a negative
    // timeout makes poll wait forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    const int polled = poll(&p, 1, int(std::max<std::int64_t>(left.count(), 0)));
    if (polled <= 0) {
      // Saved first, as cancelling the read may change errno. The cancel itself is required: each
      // successful prepare_read must be followed by a read or a cancel.
      const int err = errno;
      wl_display_cancel_read(display);
      if (polled < 0 && err == EINTR)
        continue;
      if (polled < 0)
        throw Error(SystemError("waiting for the Wayland compositor failed", err));
      throw Error("the Wayland compositor \"" + name + "\" sent no answer for " + waitingFor +
                  " within " + std::to_string(wayland::kAnswerDeadline.count()) + " s");
    }
    // Reading only queues the events; the dispatch at the top of the loop runs their listeners.
    if (wl_display_read_events(display) < 0)
      Lost();
  }
}

// Takes the events that have come, without waiting: outputs added, moved or gone.
void WaylandDisplay::Connection::Refresh() {
  Flush();
  // prepare_read refuses while events are queued, so they are dispatched until the queue is empty.
  while (wl_display_prepare_read(display) != 0)
    if (wl_display_dispatch_pending(display) < 0)
      Lost();
  pollfd p{wl_display_get_fd(display), POLLIN, 0};
  if (poll(&p, 1, 0) > 0) {
    if (wl_display_read_events(display) < 0)
      Lost();
  } else {
    wl_display_cancel_read(display);
  }
  // Runs the listeners for what was just read, so that the outputs are current on return.
  if (wl_display_dispatch_pending(display) < 0)
    Lost();
}

void WaylandDisplay::Connection::AddOutput(std::uint32_t global, std::uint32_t version) {
  auto output = std::make_shared<OutputState>();
  output->global = global;
  // Capped at the version that brought the name event, the newest that kOutputListener is bound
  // for.
  output->version = std::min(version, std::uint32_t(WL_OUTPUT_NAME_SINCE_VERSION));
  output->proxy = static_cast<wl_output*>(
      wl_registry_bind(registry, global, &wl_output_interface, output->version));
  // The listener holds a bare pointer to the state. It stays good when the vector grows, because
  // only the shared pointers move.
  wl_output_add_listener(output->proxy, &wayland::kOutputListener, output.get());
  outputs.push_back(output);
  if (outputManager)
    Place(*output);
}

// Asks where the output lies in the layout; the answer comes with the next events.
void WaylandDisplay::Connection::Place(OutputState& output) {
  // Asked once for each output; later moves arrive through the same object.
  if (output.logical)
    return;
  output.logical = zxdg_output_manager_v1_get_xdg_output(outputManager, output.proxy);
  zxdg_output_v1_add_listener(output.logical, &wayland::kLogicalListener, &output);
}

// The layout's top-left corner: the screen's (0, 0).
TPoint WaylandDisplay::Connection::Corner() const {
  TPoint corner{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()};
  bool any = false;
  for (const auto& output : outputs)
    if (output->placed) {
      // Each coordinate is taken on its own, so the corner may belong to no output: outputs at
      // (-1920, 0) and (0, -200) give (-1920, -200).
      corner = {std::min(corner.X, output->position.X), std::min(corner.Y, output->position.Y)};
      any = true;
    }
  // With nothing placed, the starting maximum must not escape as a position.
  return any ? corner : TPoint{0, 0};
}

} // namespace display
