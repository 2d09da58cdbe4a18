#include "display/X11Display.h"

#include "display/Warnings.h"
#include "display/X11Connection.h"
#include "display/X11HotKeys.h"
#include "display/X11Select.h"
#include "display/X11SharedMemory.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>
#include <utility>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace display {

namespace {

std::string Hex(std::uint32_t value) {
  std::ostringstream s;
  s << "0x" << std::hex << value;
  return s.str();
}

// The server grabbed for this connection alone; let go when destroyed. A process that dies holding
// it lets go with its connection.
class ServerGrab final : public ScreenHold {
public:
  explicit ServerGrab(std::shared_ptr<X11Display::Connection> connection)
      : connection_(std::move(connection)) {
    xcb_grab_server(connection_->c);
  }
  ~ServerGrab() override {
    xcb_ungrab_server(connection_->c);
    xcb_flush(connection_->c);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

private:
  std::shared_ptr<X11Display::Connection> connection_;
};

// ShmGetImage into a surface that is shared memory of the connection's, its answer not yet read.
class PendingShmGrab final : public PendingGrab {
public:
  PendingShmGrab(X11Display& display, std::shared_ptr<X11Display::Connection> connection,
                 TPoint origin, const Surface& target, const SharedPlace& place)
      : display_(display), connection_(std::move(connection)), origin_(origin), target_(target) {
    cookie_ = xcb_shm_get_image(connection_->c, connection_->root, std::int16_t(origin.X),
                                std::int16_t(origin.Y), std::uint16_t(target.width),
                                std::uint16_t(target.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                place.shm->Segment(), place.offset);
  }
  ~PendingShmGrab() override {
    if (!waited_)
      xcb_discard_reply(connection_->c, cookie_.sequence);
  }
  PendingShmGrab(const PendingShmGrab&) = delete;
  PendingShmGrab& operator=(const PendingShmGrab&) = delete;

  void Wait() override {
    waited_ = true;
    xcb_generic_error_t* error = nullptr;
    try {
      connection_->Check(xcb_shm_get_image_reply(connection_->c, cookie_, &error), error,
                         "ShmGetImage");
    } catch (const Error&) {
      // The screen shrank before its event came: again, within the size it has now.
      if (!connection_->RefreshScreenSize())
        throw;
      display_.Grab(origin_, target_);
    }
  }

private:
  X11Display& display_;
  std::shared_ptr<X11Display::Connection> connection_;
  TPoint origin_;
  Surface target_;
  xcb_shm_get_image_cookie_t cookie_{};
  bool waited_ = false;
};

} // namespace

X11Display::X11Display(std::string name) : name_(std::move(name)) {}
X11Display::~X11Display() = default;

X11Display::Connection& X11Display::Connect() {
  if (!connection_)
    connection_ = std::make_shared<Connection>(name_);
  return *connection_;
}

bool X11Display::HasSharedMemory() {
  return Connect().sharedMemory;
}

Capabilities X11Display::Capabilities() {
  auto& cn = Connect();
  display::Capabilities can;
  can.cursorImage = cn.cursorImages;
  can.changes = cn.HasDamage();
  return can;
}

Size X11Display::ScreenSize() {
  auto& cn = Connect();
  if (!cn.screenSize) {
    // From now on the server says when the root changes size; asked for after the selection,
    // the size cannot miss a change.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(cn.c, cn.root, XCB_CW_EVENT_MASK, &mask);
    cn.RefreshScreenSize();
  }
  cn.Poll();
  return *cn.screenSize;
}

PixelFormat X11Display::Format() {
  return Connect().format;
}

std::vector<RGBQUAD> X11Display::Palette() {
  auto& cn = Connect();
  if (!cn.format.Palettized())
    return {};
  std::vector<std::uint32_t> pixels(std::size_t(1) << cn.format.depth);
  for (std::size_t k = 0; k < pixels.size(); ++k)
    pixels[k] = std::uint32_t(k);
  xcb_generic_error_t* error = nullptr;
  auto reply = cn.Check(
      xcb_query_colors_reply(
          cn.c, xcb_query_colors(cn.c, cn.colormap, std::uint32_t(pixels.size()), pixels.data()),
          &error),
      error, "QueryColors");
  const xcb_rgb_t* colors = xcb_query_colors_colors(reply.get());
  std::vector<RGBQUAD> palette(pixels.size());
  int count = std::min<int>(xcb_query_colors_colors_length(reply.get()), int(palette.size()));
  for (int k = 0; k < count; ++k)
    palette[k] =
        RGBQUAD{BYTE(colors[k].blue >> 8), BYTE(colors[k].green >> 8), BYTE(colors[k].red >> 8), 0};
  return palette;
}

std::unique_ptr<PixelStore> X11Display::Allocate(std::size_t size) {
  auto& cn = Connect();
  if (cn.sharedMemory && size > 0) {
    try {
      return std::make_unique<ShmStore>(connection_, size);
    } catch (const Error& e) {
      cn.sharedMemory = false;
      Warn(std::string(e.what()) + "; grabbing through GetImage from now on (slower)");
      cn.warnedGetImage = true;
    }
  }
  return Display::Allocate(size);
}

void X11Display::Grab(TPoint origin, const Surface& target) {
  auto& cn = Connect();
  if (!(target.format == cn.format))
    throw Error("screen grab into a bitmap of another pixel format");
  if (target.palette && cn.format.Palettized())
    *target.palette = Palette();
  Size screen = ScreenSize();
  std::int32_t left = std::max(origin.X, 0);
  std::int32_t top = std::max(origin.Y, 0);
  std::int32_t right =
      std::int32_t(std::min<std::int64_t>(std::int64_t(origin.X) + target.width, screen.width));
  std::int32_t bottom =
      std::int32_t(std::min<std::int64_t>(std::int64_t(origin.Y) + target.height, screen.height));
  if (right <= left || bottom <= top)
    return;
  xcb_generic_error_t* error = nullptr;

  if (const auto shared = SharedTarget(cn, origin, target, screen))
    return PendingShmGrab(*this, connection_, origin, target, *shared).Wait();
  if (!cn.warnedGetImage && !cn.sharedMemory) {
    Warn("X display \"" + cn.name + "\" has no MIT-SHM; grabbing through GetImage (slower)");
    cn.warnedGetImage = true;
  }
  Reply<xcb_get_image_reply_t> reply;
  try {
    reply = cn.Check(xcb_get_image_reply(cn.c,
                                         xcb_get_image(cn.c, XCB_IMAGE_FORMAT_Z_PIXMAP, cn.root,
                                                       std::int16_t(left), std::int16_t(top),
                                                       std::uint16_t(right - left),
                                                       std::uint16_t(bottom - top), ~0u),
                                         &error),
                     error, "GetImage");
  } catch (const Error&) {
    // The screen shrank before its event came: again, within the size it has now.
    if (!cn.RefreshScreenSize())
      throw;
    return Grab(origin, target);
  }
  const std::uint8_t* data = xcb_get_image_data(reply.get());
  std::size_t rowBytes = cn.RowBytes(right - left);
  if (std::size_t(xcb_get_image_data_length(reply.get())) < rowBytes * std::size_t(bottom - top))
    throw Error("X request GetImage returned fewer bytes than asked for");
  std::size_t pixelBytes = std::size_t(cn.format.bitsPerPixel / 8);
  for (std::int32_t y = top; y < bottom; ++y)
    std::memcpy(target.bits + std::size_t(y - origin.Y) * target.stride +
                    std::size_t(left - origin.X) * pixelBytes,
                data + std::size_t(y - top) * rowBytes, std::size_t(right - left) * pixelBytes);
}

std::unique_ptr<PendingGrab> X11Display::StartGrab(TPoint origin, const Surface& target) {
  auto& cn = Connect();
  const Size screen = ScreenSize();
  const bool palette = target.palette && cn.format.Palettized();
  const auto shared = target.format == cn.format && !palette
                          ? SharedTarget(cn, origin, target, screen)
                          : std::nullopt;
  if (!shared)
    return Display::StartGrab(origin, target);
  auto pending = std::make_unique<PendingShmGrab>(*this, connection_, origin, target, *shared);
  // Sent now, so that the server copies while the caller works.
  xcb_flush(cn.c);
  return pending;
}

std::unique_ptr<ScreenHold> X11Display::HoldStill() {
  Connect();
  return std::make_unique<ServerGrab>(connection_);
}

TPoint X11Display::PointerPosition() {
  auto& cn = Connect();
  const xcb_query_pointer_cookie_t cookie = cn.pointerAsked
                                                ? *std::exchange(cn.pointerAsked, std::nullopt)
                                                : xcb_query_pointer(cn.c, cn.root);
  xcb_generic_error_t* error = nullptr;
  auto pointer = cn.Check(xcb_query_pointer_reply(cn.c, cookie, &error), error, "QueryPointer");
  return {pointer->root_x, pointer->root_y};
}

std::optional<CursorImage> X11Display::Cursor() {
  auto& cn = Connect();
  if (!cn.cursorImages)
    return std::nullopt;
  if (!cn.cursorWatched) {
    // From now on the server says when the shown cursor changes; the image is fetched only then.
    xcb_xfixes_select_cursor_input(cn.c, cn.root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    cn.cursorWatched = true;
  }
  // The events that came with the replies so far: any change before the last request answered.
  cn.Poll();
  if (cn.cursorSerial && !cn.cursorChanged)
    return cn.cursor;
  cn.cursorChanged = false;
  xcb_generic_error_t* error = nullptr;
  auto reply =
      cn.Check(xcb_xfixes_get_cursor_image_reply(cn.c, xcb_xfixes_get_cursor_image(cn.c), &error),
               error, "XFixesGetCursorImage");
  cn.cursorSerial = reply->cursor_serial;
  cn.cursor.reset();
  if (reply->width == 0 || reply->height == 0)
    return std::nullopt;
  CursorImage cursor;
  cursor.width = reply->width;
  cursor.height = reply->height;
  cursor.hotSpot = {reply->xhot, reply->yhot};
  const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  std::size_t count = std::min<std::size_t>(
      std::size_t(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get())),
      std::size_t(cursor.width) * std::size_t(cursor.height));
  cursor.argb.assign(pixels, pixels + count);
  cursor.argb.resize(std::size_t(cursor.width) * std::size_t(cursor.height));
  cn.cursor = std::move(cursor);
  return cn.cursor;
}

std::optional<std::vector<TRect>> X11Display::Changes() {
  auto& cn = Connect();
  if (!cn.damage) {
    if (!cn.HasDamage())
      return std::nullopt;
    cn.damageNotify =
        std::uint8_t(xcb_get_extension_data(cn.c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);
    cn.damage = xcb_generate_id(cn.c);
    xcb_damage_create(cn.c, cn.damage, cn.root, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
    return std::nullopt; // what changed before the watching began is not known
  }
  if (cn.pointerAsked)
    xcb_discard_reply(cn.c, std::exchange(cn.pointerAsked, std::nullopt)->sequence);
  cn.Poll(true);
  // A still screen asks the server nothing else: a server that went away shows only here.
  if (xcb_connection_has_error(cn.c))
    throw Error("connection to display \"" + cn.name + "\" lost");
  std::vector<TRect> changes = std::exchange(cn.damaged, {});
  // Neither request is waited for: both go out with the next one that is, a grab or the
  // pointer's question. Until then the parts given report no further change, which the caller's
  // grab of them sees (Display::Changes).
  if (!changes.empty())
    xcb_damage_subtract(cn.c, cn.damage, XCB_NONE, XCB_NONE);
  // A recorder that paints the cursor asks where the pointer is next: asked now, the answer
  // comes with the next grab's.
  if (cn.cursorWatched)
    cn.pointerAsked = xcb_query_pointer(cn.c, cn.root);
  return changes;
}

std::vector<Monitor> X11Display::Monitors() {
  auto& cn = Connect();
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(cn.c, &xcb_randr_id);
  if (!randr || !randr->present)
    return Display::Monitors();
  // Monitors came with RandR 1.5; an older server has outputs only.
  Reply<xcb_randr_query_version_reply_t> version(
      xcb_randr_query_version_reply(cn.c, xcb_randr_query_version(cn.c, 1, 5), nullptr));
  if (!version || (version->major_version == 1 && version->minor_version < 5))
    return Display::Monitors();
  xcb_generic_error_t* error = nullptr;
  auto reply =
      cn.Check(xcb_randr_get_monitors_reply(cn.c, xcb_randr_get_monitors(cn.c, cn.root, 1), &error),
               error, "RRGetMonitors");
  std::vector<Monitor> monitors;
  std::vector<xcb_get_atom_name_cookie_t> names;
  for (auto m = xcb_randr_get_monitors_monitors_iterator(reply.get()); m.rem;
       xcb_randr_monitor_info_next(&m)) {
    const xcb_randr_monitor_info_t& info = *m.data;
    monitors.push_back(
        {{}, {info.x, info.y, info.x + info.width, info.y + info.height}, info.primary != 0});
    names.push_back(xcb_get_atom_name(cn.c, info.name));
  }
  for (std::size_t k = 0; k < monitors.size(); ++k) {
    auto name = cn.Check(xcb_get_atom_name_reply(cn.c, names[k], &error), error, "GetAtomName");
    monitors[k].name.assign(xcb_get_atom_name_name(name.get()),
                            std::size_t(xcb_get_atom_name_name_length(name.get())));
  }
  if (monitors.empty())
    return Display::Monitors();
  return monitors;
}

TRect X11Display::WindowRect(HWND window) {
  auto& cn = Connect();
  xcb_window_t w = xcb_window_t(window);
  if (HWND(w) != window)
    throw Error("no X window " + std::to_string(window));
  cn.Poll();
  if (cn.watched && cn.watched->window == w && !cn.watched->stale)
    return cn.watched->rect;
  // Watched before it is asked about, so that no change after the answer goes unnoticed; a
  // window that does not exist makes an error event, which Poll drops, and QueryTree fails.
  const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(cn.c, w, XCB_CW_EVENT_MASK, &mask);
  // Climb to the top-level ancestor: the child of the root that a window manager frames.
  xcb_window_t top = w;
  while (top != cn.root) {
    xcb_generic_error_t* error = nullptr;
    auto tree = cn.Check(xcb_query_tree_reply(cn.c, xcb_query_tree(cn.c, top), &error), error,
                         ("QueryTree of window " + Hex(top)).c_str());
    if (tree->parent == cn.root || tree->parent == XCB_NONE)
      break;
    top = tree->parent;
  }
  if (top != w)
    xcb_change_window_attributes(cn.c, top, XCB_CW_EVENT_MASK, &mask);
  xcb_generic_error_t* error = nullptr;
  auto geometry = cn.Check(xcb_get_geometry_reply(cn.c, xcb_get_geometry(cn.c, top), &error), error,
                           ("GetGeometry of window " + Hex(top)).c_str());
  TRect rect{0, 0, geometry->width, geometry->height};
  if (top != cn.root) {
    const std::int32_t border = 2 * geometry->border_width;
    rect = {geometry->x, geometry->y, geometry->x + geometry->width + border,
            geometry->y + geometry->height + border};
  }
  // Events that came with the replies are about the window as it was before the answers.
  cn.Poll();
  cn.watched = Connection::WatchedWindow{w, top, rect, false};
  return rect;
}

std::unique_ptr<HotKeyGrab> X11Display::GrabHotKey(UINT modifiers, UINT virtualKey,
                                                   std::function<void()> onPress) {
  if (!hotKeys_)
    hotKeys_ = std::make_unique<X11HotKeys>(name_);
  return hotKeys_->Grab(modifiers, virtualKey, std::move(onPress));
}

std::optional<TRect> X11Display::SelectArea() {
  return SelectAreaOnX11(name_);
}

} // namespace display