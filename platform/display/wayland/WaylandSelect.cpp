/*
 * Lets the user drag a rectangle over dimmed overlays, one for each output, and returns it in
 * screen coordinates, or nothing after Escape. A Chooser lives for one selection: Run collects the
 * compositor's globals, learns where the outputs lie, puts a layer surface on each and then
 * alternates between drawing and waiting for events. The listeners only record what happened in
 * the Chooser and its Overlays and mark pictures as dirty; Run reads those fields after each
 * dispatch and decides whether to finish, throw or redraw. Everything runs on the calling thread,
 * so nothing is locked.
 */
#include "display/wayland/WaylandSelect.h"

#include "display/Display.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>
#include <wayland-client.h>

namespace display {

namespace {

// Linux's input event codes (linux/input-event-codes.h), which Wayland's pointer and keyboard
// events carry.
constexpr std::uint32_t kLeftButton = 0x110; // BTN_LEFT
// Compared with the raw key code of the event, so no keymap has to be read.
constexpr std::uint32_t kEscapeKey = 1;      // KEY_ESC
// Premultiplied ARGB: the outputs dimmed, the rectangle clear, and just outside it the band as
// on X11: a white line between two black ones.
constexpr std::uint32_t kDim = 0x60000000;
constexpr std::uint32_t kClear = 0x00000000;
constexpr std::uint32_t kBlack = 0xFF000000;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;
constexpr std::int32_t kBandOutline = 1;
constexpr std::int32_t kBandCore = 2;
// 2 + 2 * 1 = 4 pixels, all outside the rectangle, so the band covers nothing of what is being
// chosen.
constexpr std::int32_t kBandWidth = kBandCore + 2 * kBandOutline;
constexpr const char* kNamespace = "qvr-select";

// The destroy function is part of the type, so the deleter holds no state, and unique_ptr does not
// call it for a null proxy.
template <class T, void (*Destroy)(T*)> struct ProxyDeleter {
  void operator()(T* proxy) const { Destroy(proxy); }
};
template <class T, void (*Destroy)(T*)> using Proxy = std::unique_ptr<T, ProxyDeleter<T, Destroy>>;

// Objects whose destructor request came in a later version than the compositor may have.
void ReleaseLayerShell(zwlr_layer_shell_v1* shell) {
  // The destroy call sends a request, which a compositor with an older version would answer with a
  // protocol error. Below that version only our own proxy is freed.
  if (zwlr_layer_shell_v1_get_version(shell) >= ZWLR_LAYER_SHELL_V1_DESTROY_SINCE_VERSION)
    zwlr_layer_shell_v1_destroy(shell);
  else
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(shell));
}
void ReleaseSeat(wl_seat* seat) {
  // For core objects such as this one, the release call sends the request, while the destroy call
  // just frees the proxy on our side. At kSeatVersion the seat itself is too old for release, but
  // pointers and keyboards have it.
  if (wl_seat_get_version(seat) >= WL_SEAT_RELEASE_SINCE_VERSION)
    wl_seat_release(seat);
  else
    wl_seat_destroy(seat);
}
void ReleasePointer(wl_pointer* pointer) {
  if (wl_pointer_get_version(pointer) >= WL_POINTER_RELEASE_SINCE_VERSION)
    wl_pointer_release(pointer);
  else
    wl_pointer_destroy(pointer);
}
void ReleaseKeyboard(wl_keyboard* keyboard) {
  if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION)
    wl_keyboard_release(keyboard);
  else
    wl_keyboard_destroy(keyboard);
}

std::string SystemError(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Puts the corners in order, so a drag may run in any direction: (50, 80) to (20, 90) gives left
// 20, top 80, right 50, bottom 90.
TRect Between(TPoint a, TPoint b) {
  return {std::min(a.X, b.X), std::min(a.Y, b.Y), std::max(a.X, b.X), std::max(a.Y, b.Y)};
}

TRect Grown(const TRect& r, std::int32_t by) {
  return {r.Left - by, r.Top - by, r.Right + by, r.Bottom + by};
}

bool Empty(const TRect& r) {
  return r.Right <= r.Left || r.Bottom <= r.Top;
}

// A picture for one output's overlay, in an anonymous file shared with the compositor. Busy from
// the commit that shows it until the compositor releases it.
class Buffer {
public:
  // Creates the file, maps it and wraps it in a wl_buffer. A failing step closes the descriptor
  // itself, because the destructor does not run for an object whose constructor throws.
  Buffer(wl_shm* shm, std::int32_t width, std::int32_t height)
      : width_(width), height_(height), bytes_(std::size_t(width) * std::size_t(height) * 4) {
    // wl_shm takes the pool's size as an int32. An overlay of 1920 x 1080 needs 8294400 bytes.
    if (bytes_ == 0 || bytes_ > std::size_t(std::numeric_limits<std::int32_t>::max()))
      throw Error("an overlay of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels cannot be shared with the Wayland compositor");
    fd_ = memfd_create("qvr-select", MFD_CLOEXEC);
    if (fd_ < 0)
      throw Error(SystemError("memfd_create for the chooser's overlay failed", errno));
    if (ftruncate(fd_, off_t(bytes_)) != 0) {
      // Kept before close, which may overwrite errno.
      const int err = errno;
      close(fd_);
      throw Error(SystemError("cannot size the chooser's overlay", err));
    }
    void* data = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (data == MAP_FAILED) {
      const int err = errno;
      close(fd_);
      throw Error(SystemError("mmap of the chooser's overlay failed", err));
    }
    pixels_ = static_cast<std::uint32_t*>(data);
    wl_shm_pool* pool = wl_shm_create_pool(shm, fd_, std::int32_t(bytes_));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_ARGB8888);
    // The buffer keeps the memory shared; the pool is needed no more.
    wl_shm_pool_destroy(pool);
    // The compositor's release event finds its way back through this pointer, so a Buffer must
    // stay at its address; hence no copies.
    wl_buffer_add_listener(buffer_, &kListener, this);
  }
  ~Buffer() {
    wl_buffer_destroy(buffer_);
    munmap(pixels_, bytes_);
    close(fd_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }
  wl_buffer* Get() const { return buffer_; }
  // Set by Show on commit and cleared by OnRelease. While it is set the compositor may still read
  // the pixels, so they must not be redrawn.
  bool busy = false;

  // Fills the part of `r` (in the buffer's pixels) that lies in the buffer.
  void Fill(const TRect& r, std::uint32_t argb) {
    // Clipped at both sides, since a rectangle may begin on one output and end on another. From
    // -30 to 50 on an overlay 1920 wide, columns 0 to 49 are filled.
    const std::int32_t left = std::max(r.Left, 0);
    const std::int32_t right = std::min(r.Right, width_);
    if (right <= left)
      return;
    // Right and bottom are exclusive, and a rectangle wholly above or below the buffer gives no
    // rows.
    for (std::int32_t y = std::max(r.Top, 0); y < std::min(r.Bottom, height_); ++y)
      std::fill_n(pixels_ + std::size_t(y) * std::size_t(width_) + std::size_t(left),
                  std::size_t(right - left), argb);
  }

private:
  static void OnRelease(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
  static constexpr wl_buffer_listener kListener = {OnRelease};

  std::int32_t width_;
  std::int32_t height_;
  std::size_t bytes_;
  int fd_ = -1;
  std::uint32_t* pixels_ = nullptr;
  wl_buffer* buffer_ = nullptr;
};

struct Chooser;

// An output, where it lies in the layout, and the overlay that covers it.
struct Overlay {
  Chooser* chooser = nullptr;
  // The registry's number for the output, used to name it when its overlay is closed.
  std::uint32_t global = 0;
  Proxy<wl_output, wl_output_destroy> output;
  Proxy<zxdg_output_v1, zxdg_output_v1_destroy> logical;
  // Position and size are in the layout's logical coordinates, as xdg-output reports them.
  TPoint position;
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Members are destroyed from the last to the first, so the layer surface goes before the
  // wl_surface it gives a role to, as the protocol wants.
  Proxy<wl_surface, wl_surface_destroy> surface;
  Proxy<zwlr_layer_surface_v1, zwlr_layer_surface_v1_destroy> layer;
  // No buffer may be attached before the first configure event; Show waits for this.
  bool configured = false;
  std::int32_t configuredWidth = 0;
  std::int32_t configuredHeight = 0;
  // The picture no longer matches the state. It stays set while both buffers are busy, so the
  // redraw is put off and not lost.
  bool dirty = true;
  // Two, so that one can be drawn while the compositor still holds the other. They are created by
  // Show when first needed.
  std::array<std::unique_ptr<Buffer>, 2> buffers;

  bool Placed() const { return width > 0 && height > 0; }
};

// One selection: the connection, the compositor's globals, the overlays and what the user did.
struct Chooser {
  std::string name;
  // Declared before the proxies and so destroyed after them: disconnecting frees the display that
  // they all belong to.
  Proxy<wl_display, wl_display_disconnect> display;
  Proxy<wl_registry, wl_registry_destroy> registry;
  Proxy<wl_compositor, wl_compositor_destroy> compositor;
  Proxy<wl_shm, wl_shm_destroy> shm;
  Proxy<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy> outputManager;
  Proxy<zwlr_layer_shell_v1, ReleaseLayerShell> layerShell;
  Proxy<wl_seat, ReleaseSeat> seat;
  Proxy<wl_pointer, ReleasePointer> pointer;
  Proxy<wl_keyboard, ReleaseKeyboard> keyboard;
  // Held by pointer because listeners and focus keep the address of an Overlay, which must not
  // move when the vector grows.
  std::vector<std::unique_ptr<Overlay>> overlays;

  Overlay* focus = nullptr;      // the overlay under the pointer
  // Outlives a leave event, so a button release can still use the last known place.
  std::optional<TPoint> pointed; // where the pointer is, in the layout
  std::optional<TPoint> pressed; // where the drag began
  bool cancelled = false;
  // Set when a drag ends with an area that is not empty; this ends Run.
  std::optional<TRect> chosen; // in the layout
  std::string closed;          // an output whose overlay the compositor took away

  explicit Chooser(const std::string& compositorName) : name(compositorName) {
    display.reset(wl_display_connect(name.c_str()));
    if (!display)
      throw Error(SystemError("cannot connect to the Wayland compositor \"" + name + "\"", errno));
  }
  // Everything shown is gone from the compositor once this has run.
  ~Chooser() {
    // The roundtrip returns once the compositor has handled the requests before it, the removal of
    // the overlays among them. The pointer and keyboard go first, so none of their events reaches
    // a listener that would look at overlays already gone.
    overlays.clear();
    keyboard.reset();
    pointer.reset();
    wl_display_roundtrip(display.get());
  }
  Chooser(const Chooser&) = delete;
  Chooser& operator=(const Chooser&) = delete;

  std::string Compositor() const { return "the Wayland compositor \"" + name + "\""; }
  [[noreturn]] void Lost() const;
  // Sends what is queued and handles events until the compositor has answered it all.
  void Roundtrip() {
    if (wl_display_roundtrip(display.get()) < 0)
      Lost();
  }
  void MarkAll() {
    for (auto& overlay : overlays)
      overlay->dirty = true;
  }
  void Show(Overlay& overlay);
  std::optional<TRect> Run();
};

// For a protocol error libwayland also knows the object and the code, which say more than the
// errno text. The interface may be null, so a general word stands in for it.
void Chooser::Lost() const {
  const int err = wl_display_get_error(display.get());
  if (err == EPROTO) {
    const wl_interface* interface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(display.get(), &interface, &id);
    throw Error(Compositor() + " ended the connection for protocol error " + std::to_string(code) +
                " on " + (interface ? interface->name : "an object") + " while choosing an area");
  }
  throw Error(
      SystemError("the connection to " + Compositor() + " was lost while choosing an area", err));
}

// Listeners. Each gets the chooser or the overlay the object belongs to.

void OnLogicalPosition(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  static_cast<Overlay*>(data)->position = {x, y};
}
void OnLogicalSize(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* overlay = static_cast<Overlay*>(data);
  overlay->width = width;
  overlay->height = height;
}
void OnLogicalDone(void*, zxdg_output_v1*) {}
void OnLogicalName(void*, zxdg_output_v1*, const char*) {}
void OnLogicalDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kLogicalListener = {OnLogicalPosition, OnLogicalSize, OnLogicalDone,
                                                  OnLogicalName, OnLogicalDescription};

void OnLayerConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                      std::uint32_t width, std::uint32_t height) {
  auto* overlay = static_cast<Overlay*>(data);
  // The compositor expects this before the commit that answers the configure event, and Show
  // commits later.
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  // Zero leaves the size to us, so the output's logical size is taken.
  overlay->configuredWidth = width ? std::int32_t(width) : overlay->width;
  overlay->configuredHeight = height ? std::int32_t(height) : overlay->height;
  overlay->configured = true;
  overlay->dirty = true;
}
void OnLayerClosed(void* data, zwlr_layer_surface_v1*) {
  auto* overlay = static_cast<Overlay*>(data);
  // Only noted here; Run throws once the dispatch has returned, so no exception passes through
  // libwayland's C code.
  overlay->chooser->closed = "#" + std::to_string(overlay->global);
}
const zwlr_layer_surface_v1_listener kLayerListener = {OnLayerConfigure, OnLayerClosed};

// The pointer's place in the layout, from a place on the overlay it is over.
void Point(Chooser& chooser, wl_fixed_t x, wl_fixed_t y) {
  if (!chooser.focus)
    return;
  // Event coordinates count from the overlay's corner. Rounding down keeps places left of or above
  // it right: on an overlay at 1920, -0.5 becomes 1919, where truncation would give 1920.
  chooser.pointed =
      TPoint{chooser.focus->position.X + std::int32_t(std::floor(wl_fixed_to_double(x))),
             chooser.focus->position.Y + std::int32_t(std::floor(wl_fixed_to_double(y)))};
  // The rectangle can span outputs, and one that it has just left must be cleaned too, so every
  // overlay is redrawn. Without a drag the picture does not depend on the pointer.
  if (chooser.pressed)
    chooser.MarkAll();
}
void OnPointerEnter(void* data, wl_pointer*, std::uint32_t, wl_surface* surface, wl_fixed_t x,
                    wl_fixed_t y) {
  auto& chooser = *static_cast<Chooser*>(data);
  // Stays null for a surface that is none of the overlays, and Point then ignores the coordinates.
  chooser.focus = nullptr;
  for (auto& overlay : chooser.overlays)
    if (overlay->surface.get() == surface)
      chooser.focus = overlay.get();
  Point(chooser, x, y);
}
void OnPointerLeave(void* data, wl_pointer*, std::uint32_t, wl_surface*) {
  static_cast<Chooser*>(data)->focus = nullptr;
}
void OnPointerMotion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
  Point(*static_cast<Chooser*>(data), x, y);
}
void OnPointerButton(void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
                     std::uint32_t state) {
  auto& chooser = *static_cast<Chooser*>(data);
  // A button event carries no coordinates, so it means nothing until an enter or motion event has
  // told the place.
  if (button != kLeftButton || !chooser.pointed)
    return;
  if (state == WL_POINTER_BUTTON_STATE_PRESSED) {
    if (!chooser.pressed)
      chooser.pressed = chooser.pointed;
  } else if (chooser.pressed) {
    const TRect r = Between(*chooser.pressed, *chooser.pointed);
    // A click without movement, or a drag along a straight line, has no area. The chooser then
    // stays open for another try.
    if (!Empty(r))
      chooser.chosen = r;
    chooser.pressed.reset();
    // Wipes the band of the drag that has just ended.
    chooser.MarkAll();
  }
}
void OnPointerAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
// The seat is bound at a version that sends these events and no later ones.
wl_pointer_listener PointerListener() {
  // Assigned by name, so members for later events stay null whatever the protocol header declares.
  wl_pointer_listener listener{};
  listener.enter = OnPointerEnter;
  listener.leave = OnPointerLeave;
  listener.motion = OnPointerMotion;
  listener.button = OnPointerButton;
  listener.axis = OnPointerAxis;
  return listener;
}
const wl_pointer_listener kPointerListener = PointerListener();
// libwayland aborts on an event whose handler is null, so a higher version needs handlers for the
// events it adds to the pointer, the keyboard and the seat.
constexpr std::uint32_t kSeatVersion = 3;

void OnKeymap(void*, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t) {
  // The descriptor belongs to whoever receives it and would leak with each keymap sent.
  close(fd);
}
void OnKeyboardEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void OnKeyboardLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void OnKey(void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key,
           std::uint32_t state) {
  if (key == kEscapeKey && state == WL_KEYBOARD_KEY_STATE_PRESSED)
    static_cast<Chooser*>(data)->cancelled = true;
}
void OnModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                 std::uint32_t) {}
wl_keyboard_listener KeyboardListener() {
  wl_keyboard_listener listener{};
  listener.keymap = OnKeymap;
  listener.enter = OnKeyboardEnter;
  listener.leave = OnKeyboardLeave;
  listener.key = OnKey;
  listener.modifiers = OnModifiers;
  return listener;
}
const wl_keyboard_listener kKeyboardListener = KeyboardListener();

// A pointer or a keyboard may come and go while the chooser waits (a device plugged in).
void OnCapabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
  auto& chooser = *static_cast<Chooser*>(data);
  const bool pointer = capabilities & WL_SEAT_CAPABILITY_POINTER;
  // This event comes again at each change, so the pointer is created only when there is none yet.
  if (pointer && !chooser.pointer) {
    chooser.pointer.reset(wl_seat_get_pointer(seat));
    wl_pointer_add_listener(chooser.pointer.get(), &kPointerListener, &chooser);
  } else if (!pointer && chooser.pointer) {
    chooser.pointer.reset();
    // With the pointer gone, no leave event will come to clear this.
    chooser.focus = nullptr;
  }
  const bool keyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
  if (keyboard && !chooser.keyboard) {
    chooser.keyboard.reset(wl_seat_get_keyboard(seat));
    wl_keyboard_add_listener(chooser.keyboard.get(), &kKeyboardListener, &chooser);
  } else if (!keyboard && chooser.keyboard) {
    chooser.keyboard.reset();
  }
}
void OnSeatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {OnCapabilities, OnSeatName};

template <class T>
T* Bind(wl_registry* registry, std::uint32_t global, const wl_interface& interface,
        std::uint32_t version) {
  return static_cast<T*>(wl_registry_bind(registry, global, &interface, version));
}

// Called for each global the compositor announces. Of the single objects the first is taken and
// further ones are ignored, while each output gets an Overlay. Versions are capped at the lower of
// what the compositor offers and what this code handles, since binding above the offer is a
// protocol error.
void OnGlobal(void* data, wl_registry* registry, std::uint32_t global, const char* interface,
              std::uint32_t version) {
  auto& chooser = *static_cast<Chooser*>(data);
  const std::string name = interface;
  if (name == wl_compositor_interface.name && !chooser.compositor) {
    chooser.compositor.reset(
        Bind<wl_compositor>(registry, global, wl_compositor_interface, std::min(version, 4u)));
  } else if (name == wl_shm_interface.name && !chooser.shm) {
    chooser.shm.reset(Bind<wl_shm>(registry, global, wl_shm_interface, 1));
  } else if (name == wl_seat_interface.name && !chooser.seat) {
    chooser.seat.reset(
        Bind<wl_seat>(registry, global, wl_seat_interface, std::min(version, kSeatVersion)));
    wl_seat_add_listener(chooser.seat.get(), &kSeatListener, &chooser);
  } else if (name == wl_output_interface.name) {
    auto overlay = std::make_unique<Overlay>();
    overlay->chooser = &chooser;
    overlay->global = global;
    // Only a handle for xdg-output and the layer shell. It gets no listener, as the place and size
    // come from the xdg-output.
    overlay->output.reset(Bind<wl_output>(registry, global, wl_output_interface, 1));
    // An output announced after Run has set up the overlays gets no surface, is never configured
    // and so is passed over by Show.
    chooser.overlays.push_back(std::move(overlay));
  } else if (name == zxdg_output_manager_v1_interface.name && !chooser.outputManager) {
    chooser.outputManager.reset(Bind<zxdg_output_manager_v1>(
        registry, global, zxdg_output_manager_v1_interface, std::min(version, 2u)));
  } else if (name == zwlr_layer_shell_v1_interface.name && !chooser.layerShell) {
    chooser.layerShell.reset(Bind<zwlr_layer_shell_v1>(
        registry, global, zwlr_layer_shell_v1_interface, std::min(version, 4u)));
  }
}
// An output that goes away takes its overlay along: the compositor closes it (OnLayerClosed).
void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

// Draws what the user chose so far into a free buffer of the overlay and shows it; an overlay
// whose buffers the compositor still holds is drawn once one comes back.
void Chooser::Show(Overlay& overlay) {
  if (!overlay.configured || !overlay.dirty)
    return;
  std::unique_ptr<Buffer>* free = nullptr;
  // Takes an unused slot or a buffer that the compositor has released.
  for (auto& buffer : overlay.buffers)
    if (!buffer || !buffer->busy) {
      free = &buffer;
      break;
    }
  if (!free)
    return;
  // A configure event may have changed the size. Only a free buffer is replaced, never one still
  // being shown.
  if (!*free || (*free)->Width() != overlay.configuredWidth ||
      (*free)->Height() != overlay.configuredHeight)
    *free = std::make_unique<Buffer>(shm.get(), overlay.configuredWidth, overlay.configuredHeight);
  Buffer& buffer = **free;
  // Starts from a full picture each time, because a reused buffer still holds an older rectangle.
  buffer.Fill({0, 0, buffer.Width(), buffer.Height()}, kDim);
  if (pressed && pointed) {
    const TRect chosenHere = Between(*pressed, *pointed);
    // The buffer has one pixel for each logical unit, so taking off the overlay's position gives
    // buffer pixels.
    const TRect r{chosenHere.Left - overlay.position.X, chosenHere.Top - overlay.position.Y,
                  chosenHere.Right - overlay.position.X, chosenHere.Bottom - overlay.position.Y};
    // Painted from the outside in, each fill covering the middle of the one before: grown by 4 in
    // black, by 3 in white, by 1 in black, then the rectangle itself clear. That leaves lines of
    // 1, 2 and 1 pixels.
    buffer.Fill(Grown(r, kBandWidth), kBlack);
    buffer.Fill(Grown(r, kBandWidth - kBandOutline), kWhite);
    buffer.Fill(Grown(r, kBandOutline), kBlack);
    buffer.Fill(r, kClear);
  }
  wl_surface_attach(overlay.surface.get(), buffer.Get(), 0, 0);
  // Larger than any surface; the compositor cuts it to the real size.
  wl_surface_damage(overlay.surface.get(), 0, 0, std::numeric_limits<std::int32_t>::max(),
                    std::numeric_limits<std::int32_t>::max());
  wl_surface_commit(overlay.surface.get());
  // Must be set on commit, for from here on the compositor may read the buffer.
  buffer.busy = true;
  overlay.dirty = false;
}

std::optional<TRect> Chooser::Run() {
  registry.reset(wl_display_get_registry(display.get()));
  wl_registry_add_listener(registry.get(), &kRegistryListener, this);
  // Brings in the globals. The seat is bound during this roundtrip, so its capabilities arrive
  // later, with the pointer and the keyboard.
  Roundtrip();
  if (!layerShell)
    throw Error(Compositor() +
                " offers no layer-shell protocol (zwlr_layer_shell_v1) to show the chooser "
                "over the desktop; wlroots compositors such as sway, Hyprland, river, Wayfire "
                "and labwc have it");
  if (!outputManager)
    throw Error(Compositor() + " offers no xdg-output protocol (zxdg_output_manager_v1)");
  if (!compositor || !shm)
    throw Error(Compositor() + " offers no surfaces (wl_compositor) or no shared memory (wl_shm)");
  if (!seat)
    throw Error(Compositor() + " has no seat: no pointer to choose an area with");
  for (auto& overlay : overlays) {
    overlay->logical.reset(
        zxdg_output_manager_v1_get_xdg_output(outputManager.get(), overlay->output.get()));
    zxdg_output_v1_add_listener(overlay->logical.get(), &kLogicalListener, overlay.get());
  }
  // Fills in position and size of each overlay, which the next steps need.
  Roundtrip();
  // An output without a logical size shows nothing and must not take part in the corner either.
  std::erase_if(overlays, [](const auto& overlay) { return !overlay->Placed(); });
  if (overlays.empty())
    throw Error(Compositor() + " has no output");
  // The screen's (0, 0), as WaylandDisplay places it: the layout's top-left corner.
  TPoint corner = overlays.front()->position;
  for (const auto& overlay : overlays)
    corner = {std::min(corner.X, overlay->position.X), std::min(corner.Y, overlay->position.Y)};

  for (auto& overlay : overlays) {
    overlay->surface.reset(wl_compositor_create_surface(compositor.get()));
    // The overlay layer lies above ordinary windows and panels.
    overlay->layer.reset(zwlr_layer_shell_v1_get_layer_surface(
        layerShell.get(), overlay->surface.get(), overlay->output.get(),
        ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, kNamespace));
    zwlr_layer_surface_v1_add_listener(overlay->layer.get(), &kLayerListener, overlay.get());
    zwlr_layer_surface_v1_set_anchor(overlay->layer.get(), ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP |
                                                               ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                                                               ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT |
                                                               ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    // Zero leaves the size to the compositor, which is allowed only with opposite edges anchored,
    // as all four are here.
    zwlr_layer_surface_v1_set_size(overlay->layer.get(), 0, 0);
    // -1 ignores the space that panels reserve. The overlay then starts at the output's own
    // corner, which Point and Show rely on when they add or subtract its position.
    zwlr_layer_surface_v1_set_exclusive_zone(overlay->layer.get(), -1);
    // Without the keyboard's focus, Escape would go to some other window.
    zwlr_layer_surface_v1_set_keyboard_interactivity(
        overlay->layer.get(), ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE);
    // The first commit, without a buffer, asks for the size (OnLayerConfigure).
    wl_surface_commit(overlay->surface.get());
  }
  for (;;) {
    // An answer from the user is looked at before a closed overlay, so it still counts when both
    // came in one dispatch.
    if (cancelled)
      return std::nullopt;
    // With outputs at -1920 and 0 the corner's X is -1920, so a choice from -100 to 50 is returned
    // as 1820 to 1970.
    if (chosen)
      return TRect{chosen->Left - corner.X, chosen->Top - corner.Y, chosen->Right - corner.X,
                   chosen->Bottom - corner.Y};
    if (!closed.empty())
      throw Error(Compositor() + " took the chooser's overlay away from output " + closed);
    // Runs after every dispatch, so an overlay that found no free buffer is tried again once a
    // release event has woken the loop.
    for (auto& overlay : overlays)
      Show(*overlay);
    // Sends what was asked, then waits as long as the user takes.
    if (wl_display_dispatch(display.get()) < 0)
      Lost();
  }
}

} // namespace

// The chooser's destructor runs on return and on a throw from Run alike, so a grab made after this
// call does not show the overlays.
std::optional<TRect> SelectAreaOnWayland(const std::string& name) {
  Chooser chooser(name);
  return chooser.Run();
}

} // namespace display
