#include "display/wayland/WaylandDisplay.h"

#include "display/wayland/FramePixels.h"
#include "display/wayland/WaylandSelect.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <wayland-client.h>

namespace display {

namespace {

// How long a request may wait for the compositor before the grab fails instead of hanging.
constexpr auto kAnswerDeadline = std::chrono::seconds(10);

std::string SystemError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// An open file descriptor.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

private:
  int fd_;
};

// Zero-filled memory in an anonymous file, mapped into the process and shared with the
// compositor through a wl_shm pool. Buffers over it are made once for each layout and kept.
class ShmMemory {
public:
  ShmMemory(wl_shm* shm, std::size_t size) : size_(std::max<std::size_t>(size, 1)) {
    if (size_ > std::size_t(std::numeric_limits<std::int32_t>::max()))
      throw Error("a Wayland shared-memory pool of " + std::to_string(size) +
                  " bytes is too large");
    if (fd_.Get() < 0)
      throw Error(SystemError("memfd_create for a Wayland frame buffer failed", errno));
    if (ftruncate(fd_.Get(), off_t(size_)) != 0)
      throw Error(SystemError(
          "cannot size a Wayland frame buffer of " + std::to_string(size_) + " bytes", errno));
    void* data = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.Get(), 0);
    if (data == MAP_FAILED)
      throw Error(SystemError("mmap of a Wayland frame buffer failed", errno));
    data_ = static_cast<std::uint8_t*>(data);
    pool_ = wl_shm_create_pool(shm, fd_.Get(), std::int32_t(size_));
  }
  ~ShmMemory() {
    for (auto& b : buffers_)
      wl_buffer_destroy(b.buffer);
    if (pool_)
      wl_shm_pool_destroy(pool_);
    munmap(data_, size_);
  }
  ShmMemory(const ShmMemory&) = delete;
  ShmMemory& operator=(const ShmMemory&) = delete;

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }

  // A buffer of this layout over the memory, which must hold it.
  wl_buffer* Buffer(const FrameLayout& layout) {
    for (auto& b : buffers_)
      if (b.layout == layout)
        return b.buffer;
    // A bitmap is grabbed in the same few layouts again and again; more than a few means the
    // caller moves on, and the oldest can go.
    if (buffers_.size() == 4) {
      wl_buffer_destroy(buffers_.front().buffer);
      buffers_.erase(buffers_.begin());
    }
    buffers_.push_back(
        {layout, wl_shm_pool_create_buffer(pool_, std::int32_t(layout.offset), layout.width,
                                           layout.height, layout.stride, layout.format)});
    return buffers_.back().buffer;
  }

private:
  std::size_t size_;
  Fd fd_{memfd_create("qvr-frame", MFD_CLOEXEC)};
  std::uint8_t* data_ = nullptr;
  wl_shm_pool* pool_ = nullptr;
  struct Made {
    FrameLayout layout;
    wl_buffer* buffer;
  };
  std::vector<Made> buffers_;
};

// One frame asked of an output: what the compositor announced for it, then how its copy went.
struct Frame {
  zwlr_screencopy_frame_v1* proxy = nullptr;
  std::uint32_t version = 1;
  TRect region; // in the output's logical coordinates
  bool cursor = false;
  std::optional<FrameLayout> shm; // the shared-memory layout offered
  bool announced = false;         // every layout has been offered
  bool ready = false;
  bool failed = false;
  std::uint32_t flags = 0;

  ~Frame() {
    if (proxy)
      zwlr_screencopy_frame_v1_destroy(proxy);
  }
  bool Answered() const { return ready || failed; }
};

void OnFrameBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride) {
  auto* frame = static_cast<Frame*>(data);
  if (!frame->shm)
    frame->shm =
        FrameLayout{0, std::int32_t(width), std::int32_t(height), std::int32_t(stride), format};
  if (frame->version < 3)
    frame->announced = true;
}
void OnFrameFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<Frame*>(data)->flags = flags;
}
void OnFrameReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                  std::uint32_t) {
  static_cast<Frame*>(data)->ready = true;
}
void OnFrameFailed(void* data, zwlr_screencopy_frame_v1*) {
  auto* frame = static_cast<Frame*>(data);
  frame->failed = true;
  frame->announced = true;
}
void OnFrameDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
                   std::uint32_t) {}
void OnFrameDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void OnFrameBufferDone(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<Frame*>(data)->announced = true;
}
const zwlr_screencopy_frame_v1_listener kFrameListener = {
    OnFrameBuffer, OnFrameFlags,  OnFrameReady,     OnFrameFailed,
    OnFrameDamage, OnFrameDmabuf, OnFrameBufferDone};

// The shared-memory layout that `compositor` offers for a frame of output `label`; throws when it
// refused the frame or offers no layout we can read.
FrameLayout OfferedLayout(const Frame& frame, const std::string& compositor,
                          const std::string& label) {
  if (frame.failed)
    throw Error(compositor + " refused a frame of output " + label);
  if (!frame.shm)
    throw Error(compositor + " offers frames of output " + label +
                " only as dmabuf, not in shared memory");
  const FrameLayout& layout = *frame.shm;
  if (!FormatOfShm(layout.format))
    throw Error(compositor + " offers frames of output " + label + " in wl_shm format " +
                ShmFormatName(layout.format) + ", which we cannot read");
  if (layout.width <= 0 || layout.height <= 0 || layout.stride < std::int64_t(layout.width) * 4)
    throw Error(compositor + " offers a frame of output " + label + " with an impossible layout");
  return layout;
}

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

  ~OutputState() {
    next.reset();
    staging.reset();
    if (logical)
      zxdg_output_v1_destroy(logical);
    if (version >= WL_OUTPUT_RELEASE_SINCE_VERSION)
      wl_output_release(proxy);
    else
      wl_output_destroy(proxy);
  }
  TRect Rect() const {
    return {position.X, position.Y, position.X + size.width, position.Y + size.height};
  }
  std::string Label() const { return name.empty() ? "#" + std::to_string(global) : name; }
};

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
  output->placed = width > 0 && height > 0;
}
void OnLogicalDone(void*, zxdg_output_v1*) {}
void OnLogicalName(void* data, zxdg_output_v1*, const char* name) {
  auto* output = static_cast<OutputState*>(data);
  if (output->name.empty())
    output->name = name;
}
void OnLogicalDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kLogicalListener = {OnLogicalPosition, OnLogicalSize, OnLogicalDone,
                                                  OnLogicalName, OnLogicalDescription};

bool Empty(const TRect& r) {
  return r.Right <= r.Left || r.Bottom <= r.Top;
}

} // namespace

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
  std::vector<std::shared_ptr<OutputState>> outputs;
  PixelFormat format;
  std::uint32_t shmFormat = 0;
  std::string lostOutput; // an output that went away since the last grab

  explicit Connection(const std::string& displayName) : name(displayName) {
    display = wl_display_connect(name.c_str());
    if (!display)
      throw Error(SystemError("cannot connect to the Wayland compositor \"" + name + "\"", errno));
  }
  ~Connection() {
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
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  [[noreturn]] void Lost() const;
  void Flush() const;
  void DispatchUntil(const std::function<bool()>& done, const std::string& waitingFor);
  void Refresh();
  void AddOutput(std::uint32_t global, std::uint32_t version);
  void Place(OutputState& output);
  TPoint Corner() const;
  std::unique_ptr<Frame> Capture(OutputState& output, const TRect& region, bool cursor);
  bool CopyInto(const TRect& wanted, const Surface& target, bool useAhead);
};

namespace {

void OnGlobal(void* data, wl_registry* registry, std::uint32_t global, const char* interface,
              std::uint32_t version) {
  auto* cn = static_cast<WaylandDisplay::Connection*>(data);
  const std::string name = interface;
  if (name == wl_shm_interface.name && !cn->shm) {
    cn->shm = static_cast<wl_shm*>(wl_registry_bind(registry, global, &wl_shm_interface, 1));
  } else if (name == wl_output_interface.name) {
    cn->AddOutput(global, version);
  } else if (name == zxdg_output_manager_v1_interface.name && !cn->outputManager) {
    cn->outputManager = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
        registry, global, &zxdg_output_manager_v1_interface, std::min(version, 3u)));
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
  cn->lostOutput = (*gone)->Label();
  cn->outputs.erase(gone);
}

const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

} // namespace

void WaylandDisplay::Connection::Start() {
  registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, this);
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
  auto frame = Capture(output, {0, 0, output.size.width, output.size.height}, false);
  DispatchUntil([&] { return frame->announced; }, "the first frame's format");
  shmFormat = OfferedLayout(*frame, compositor, output.Label()).format;
  format = *FormatOfShm(shmFormat);
  output.next = std::move(frame);
}

void WaylandDisplay::Connection::Lost() const {
  const int err = wl_display_get_error(display);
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
    if (errno != EAGAIN)
      Lost();
    pollfd p{wl_display_get_fd(display), POLLOUT, 0};
    poll(&p, 1, 100);
  }
}

void WaylandDisplay::Connection::DispatchUntil(const std::function<bool()>& done,
                                               const std::string& waitingFor) {
  const auto deadline = std::chrono::steady_clock::now() + kAnswerDeadline;
  for (;;) {
    if (wl_display_dispatch_pending(display) < 0)
      Lost();
    if (done())
      return;
    Flush();
    if (wl_display_prepare_read(display) != 0)
      continue; // events came in meanwhile: dispatch them first
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    const int polled = poll(&p, 1, int(std::max<std::int64_t>(left.count(), 0)));
    if (polled <= 0) {
      const int err = errno;
      wl_display_cancel_read(display);
      if (polled < 0 && err == EINTR)
        continue;
      if (polled < 0)
        throw Error(SystemError("waiting for the Wayland compositor failed", err));
      throw Error("the Wayland compositor \"" + name + "\" sent no answer for " + waitingFor +
                  " within " + std::to_string(kAnswerDeadline.count()) + " s");
    }
    if (wl_display_read_events(display) < 0)
      Lost();
  }
}

// Takes the events that have come, without waiting: outputs added, moved or gone.
void WaylandDisplay::Connection::Refresh() {
  Flush();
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
  if (wl_display_dispatch_pending(display) < 0)
    Lost();
}

void WaylandDisplay::Connection::AddOutput(std::uint32_t global, std::uint32_t version) {
  auto output = std::make_shared<OutputState>();
  output->global = global;
  output->version = std::min(version, std::uint32_t(WL_OUTPUT_NAME_SINCE_VERSION));
  output->proxy = static_cast<wl_output*>(
      wl_registry_bind(registry, global, &wl_output_interface, output->version));
  wl_output_add_listener(output->proxy, &kOutputListener, output.get());
  outputs.push_back(output);
  if (outputManager)
    Place(*output);
}

// Asks where the output lies in the layout; the answer comes with the next events.
void WaylandDisplay::Connection::Place(OutputState& output) {
  if (output.logical)
    return;
  output.logical = zxdg_output_manager_v1_get_xdg_output(outputManager, output.proxy);
  zxdg_output_v1_add_listener(output.logical, &kLogicalListener, &output);
}

// The layout's top-left corner: the screen's (0, 0).
TPoint WaylandDisplay::Connection::Corner() const {
  TPoint corner{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()};
  bool any = false;
  for (const auto& output : outputs)
    if (output->placed) {
      corner = {std::min(corner.X, output->position.X), std::min(corner.Y, output->position.Y)};
      any = true;
    }
  return any ? corner : TPoint{0, 0};
}

std::unique_ptr<Frame> WaylandDisplay::Connection::Capture(OutputState& output, const TRect& region,
                                                           bool cursor) {
  auto frame = std::make_unique<Frame>();
  frame->version = screencopyVersion;
  frame->region = region;
  frame->cursor = cursor;
  frame->proxy = zwlr_screencopy_manager_v1_capture_output_region(
      screencopy, cursor ? 1 : 0, output.proxy, region.Left, region.Top, region.Right - region.Left,
      region.Bottom - region.Top);
  zwlr_screencopy_frame_v1_add_listener(frame->proxy, &kFrameListener, frame.get());
  return frame;
}

namespace {

// A bitmap's memory that the compositor copies frames into directly.
class SharedStore final : public PixelStore {
public:
  SharedStore(std::shared_ptr<WaylandDisplay::Connection> connection, std::size_t size)
      : connection_(std::move(connection)),
        memory_(std::make_unique<ShmMemory>(connection_->shm, size)) {}
  ~SharedStore() override {
    std::lock_guard lock(connection_->mutex);
    memory_.reset();
  }
  std::uint8_t* Data() override { return memory_->Data(); }
  std::size_t Size() const override { return memory_->Size(); }
  const WaylandDisplay::Connection* Owner() const { return connection_.get(); }
  ShmMemory& Memory() { return *memory_; }

private:
  std::shared_ptr<WaylandDisplay::Connection> connection_;
  std::unique_ptr<ShmMemory> memory_;
};

// One output's share of a grab: the part of the surface it covers and the frame asked for it.
struct Piece {
  std::shared_ptr<OutputState> output;
  TRect target; // in surface coordinates
  TRect part;   // the same, in the output's logical coordinates
  std::unique_ptr<Frame> frame;
  bool ahead = false;                   // the frame was asked for ahead of this grab
  const std::uint8_t* pixels = nullptr; // where the copy lands, when not in the surface itself
};

} // namespace

WaylandDisplay::WaylandDisplay(const std::string& name)
    : connection_(std::make_shared<Connection>(name)) {
  std::lock_guard lock(connection_->mutex);
  connection_->Start();
}

WaylandDisplay::~WaylandDisplay() = default;

std::vector<Monitor> WaylandDisplay::Monitors() {
  auto& cn = *connection_;
  std::lock_guard lock(cn.mutex);
  cn.Refresh();
  const TPoint corner = cn.Corner();
  std::vector<Monitor> monitors;
  for (const auto& output : cn.outputs)
    if (output->placed) {
      const TRect r = output->Rect();
      monitors.push_back(
          {output->Label(),
           {r.Left - corner.X, r.Top - corner.Y, r.Right - corner.X, r.Bottom - corner.Y},
           false});
    }
  return monitors;
}

Size WaylandDisplay::ScreenSize() {
  auto& cn = *connection_;
  std::lock_guard lock(cn.mutex);
  cn.Refresh();
  const TPoint corner = cn.Corner();
  Size size;
  for (const auto& output : cn.outputs)
    if (output->placed) {
      const TRect r = output->Rect();
      size.width = std::max(size.width, r.Right - corner.X);
      size.height = std::max(size.height, r.Bottom - corner.Y);
    }
  return size;
}

PixelFormat WaylandDisplay::Format() {
  return connection_->format;
}

std::vector<RGBQUAD> WaylandDisplay::Palette() {
  return {};
}

std::unique_ptr<PixelStore> WaylandDisplay::Allocate(std::size_t size) {
  std::lock_guard lock(connection_->mutex);
  if (size == 0 || size > std::size_t(std::numeric_limits<std::int32_t>::max()))
    return Display::Allocate(size);
  return std::make_unique<SharedStore>(connection_, size);
}

// Copies the screen rectangle `wanted` (in logical coordinates) into the surface, with frames
// asked for ahead of time where they fit when `useAhead`. Returns false when such a frame failed
// (the output changed since it was asked for): a new try asks again. Throws for other failures.
bool WaylandDisplay::Connection::CopyInto(const TRect& wanted, const Surface& target,
                                          bool useAhead) {
  std::vector<Piece> pieces;
  for (const auto& output : outputs) {
    if (!output->placed)
      continue;
    const TRect part = Intersect(wanted, output->Rect());
    if (Empty(part))
      continue;
    const TRect onOutput{part.Left - output->position.X, part.Top - output->position.Y,
                         part.Right - output->position.X, part.Bottom - output->position.Y};
    // A turned output is asked for all of its picture, which we cut: compositors place a
    // region of it wrongly (wlroots 0.15 mirrors it on an output turned by 90 degrees).
    const TRect region = output->transform == WL_OUTPUT_TRANSFORM_NORMAL
                             ? onOutput
                             : TRect{0, 0, output->size.width, output->size.height};
    Piece piece{output,
                {part.Left - wanted.Left, part.Top - wanted.Top, part.Right - wanted.Left,
                 part.Bottom - wanted.Top},
                onOutput,
                std::exchange(output->next, nullptr)};
    piece.ahead = piece.frame && useAhead && !piece.frame->failed &&
                  piece.frame->region == region && piece.frame->cursor == target.cursor;
    if (!piece.ahead)
      piece.frame = Capture(*output, region, target.cursor);
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty())
    return true;
  DispatchUntil(
      [&] {
        return std::all_of(pieces.begin(), pieces.end(),
                           [](const Piece& p) { return p.frame->announced; });
      },
      "the layout of a frame");

  auto* store = dynamic_cast<SharedStore*>(target.store);
  if (store && store->Owner() != this)
    store = nullptr;
  for (auto& piece : pieces) {
    Frame& frame = *piece.frame;
    if (frame.failed && piece.ahead)
      return false;
    FrameLayout layout =
        OfferedLayout(frame, "the Wayland compositor \"" + name + "\"", piece.output->Label());
    // The compositor copies into the surface itself when the frame is the surface's rows as
    // they stand: full rows of its size, format and stride, in memory the compositor shares.
    const bool inStore =
        store && target.bits >= store->Data() && target.bits < store->Data() + store->Size();
    const std::size_t offset = inStore ? std::size_t(target.bits - store->Data()) +
                                             std::size_t(piece.target.Top) * target.stride
                                       : 0;
    const bool direct =
        inStore && piece.target.Left == 0 && layout.width == target.width &&
        layout.height == piece.target.Bottom - piece.target.Top &&
        std::size_t(layout.stride) == target.stride && layout.format == shmFormat &&
        piece.output->transform == WL_OUTPUT_TRANSFORM_NORMAL &&
        offset + std::size_t(layout.stride) * std::size_t(layout.height) <= store->Size();
    wl_buffer* buffer = nullptr;
    if (direct) {
      layout.offset = offset;
      buffer = store->Memory().Buffer(layout);
    } else {
      const std::size_t bytes = std::size_t(layout.stride) * std::size_t(layout.height);
      auto& staging = piece.output->staging;
      if (!staging || staging->Size() < bytes)
        staging = std::make_unique<ShmMemory>(shm, bytes);
      buffer = staging->Buffer(layout);
      piece.pixels = staging->Data();
    }
    zwlr_screencopy_frame_v1_copy(frame.proxy, buffer);
  }
  DispatchUntil(
      [&] {
        return std::all_of(pieces.begin(), pieces.end(),
                           [](const Piece& p) { return p.frame->Answered(); });
      },
      "a frame");
  for (const auto& piece : pieces) {
    if (piece.frame->failed && piece.ahead)
      return false;
    if (piece.frame->failed)
      throw Error("the Wayland compositor could not copy a frame of output " +
                  piece.output->Label());
  }
  // The next grab's frames are asked for now, so that the compositor announces them while the
  // caller works on this one.
  for (const auto& piece : pieces)
    piece.output->next = Capture(*piece.output, piece.frame->region, target.cursor);
  Flush();

  for (const auto& piece : pieces) {
    const Frame& frame = *piece.frame;
    const bool upsideDown = frame.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    if (piece.pixels)
      PlaceFrame(piece.pixels, *frame.shm, piece.output->transform, upsideDown, frame.region,
                 piece.part, target, piece.target);
    else if (upsideDown)
      FlipRows(target.bits + std::size_t(piece.target.Top) * target.stride, target.stride,
               piece.target.Bottom - piece.target.Top);
  }
  return true;
}

void WaylandDisplay::Grab(TPoint origin, const Surface& target) {
  auto& cn = *connection_;
  std::lock_guard lock(cn.mutex);
  if (!(target.format == cn.format))
    throw Error("screen grab into a bitmap of another pixel format");
  cn.Refresh();
  if (!cn.lostOutput.empty())
    throw Error("output " + std::exchange(cn.lostOutput, {}) +
                " of the Wayland compositor went away");
  // The grab's rectangle in the compositor's logical coordinates, clipped to what int32 holds.
  const TPoint corner = cn.Corner();
  auto Clip = [](std::int64_t v) {
    return std::int32_t(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                 std::numeric_limits<std::int32_t>::max()));
  };
  const TRect wanted{Clip(std::int64_t(origin.X) + corner.X),
                     Clip(std::int64_t(origin.Y) + corner.Y),
                     Clip(std::int64_t(origin.X) + corner.X + target.width),
                     Clip(std::int64_t(origin.Y) + corner.Y + target.height)};
  if (!cn.CopyInto(wanted, target, true))
    cn.CopyInto(wanted, target, false);
}

TPoint WaylandDisplay::PointerPosition() {
  throw Error("Wayland tells no program where the pointer is; the compositor draws it into "
              "grabs that ask for the cursor");
}

std::optional<CursorImage> WaylandDisplay::Cursor() {
  return std::nullopt;
}

TRect WaylandDisplay::WindowRect(HWND) {
  throw Error("Wayland tells no program where other programs' windows are: grab the screen, an "
              "output or a rectangle instead");
}

Capabilities WaylandDisplay::Capabilities() {
  display::Capabilities can;
  can.pointerPosition = can.cursorImage = can.windowRects = false;
  can.frames = Frames::onArrival;
  can.cursorInGrab = true;
  can.hotKeysRefused = "a Wayland desktop lets no program hold keys for the whole desktop";
  std::lock_guard lock(connection_->mutex);
  if (!connection_->layerShell)
    can.selectionRefused = "the Wayland compositor \"" + connection_->name +
                           "\" offers no layer-shell protocol (zwlr_layer_shell_v1) to show a "
                           "chooser over the desktop";
  return can;
}

std::optional<TRect> WaylandDisplay::SelectArea() {
  if (const std::string why = Capabilities().selectionRefused; !why.empty())
    throw Error(why);
  return SelectAreaOnWayland(connection_->name);
}

} // namespace display
