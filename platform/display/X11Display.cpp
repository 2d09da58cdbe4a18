#include "display/X11Display.h"

#include "display/Warnings.h"
#include "display/X11HotKeys.h"
#include "display/X11Select.h"
#include "display/XcbConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <utility>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace display {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T> using Reply = std::unique_ptr<T, FreeDeleter>;

std::string Hex(std::uint32_t value) {
  std::ostringstream s;
  s << "0x" << std::hex << value;
  return s.str();
}

} // namespace

namespace {

// A shared memory segment attached to the X server, so that the server writes grabs into it.
class ShmSegment {
public:
  ShmSegment(xcb_connection_t* c, std::size_t size) : c_(c), size_(size) {
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0)
      throw Error("shmget of " + std::to_string(size) + " bytes failed: " + std::strerror(errno));
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      int err = errno;
      shmctl(id, IPC_RMID, nullptr);
      throw Error(std::string("shmat failed: ") + std::strerror(err));
    }
    data_ = static_cast<std::uint8_t*>(address);
    segment_ = xcb_generate_id(c_);
    xcb_generic_error_t* error = xcb_request_check(c_, xcb_shm_attach_checked(c_, segment_, id, 0));
    // Once both sides are attached (or the server refused), the id is no longer needed: marking
    // it removed now means a crash cannot leak the segment.
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      int code = error->error_code;
      std::free(error);
      shmdt(data_);
      throw Error("MIT-SHM attach refused (X error " + std::to_string(code) + ")");
    }
  }
  ~ShmSegment() {
    xcb_shm_detach(c_, segment_);
    xcb_flush(c_);
    shmdt(data_);
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  xcb_shm_seg_t Id() const { return segment_; }

private:
  xcb_connection_t* c_;
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
};

} // namespace

// One open connection with what was learnt about the server when it was opened.
struct X11Display::Connection {
  XcbConnection owned; // closed last, after the segments that need it
  xcb_connection_t* c = nullptr;
  std::string name;
  xcb_window_t root = 0;
  xcb_colormap_t colormap = 0;
  PixelFormat format;
  int scanlinePad = 32;
  bool sharedMemory = false;
  bool cursorImages = false;
  bool warnedGetImage = false;
  // The cursor as last fetched, kept until the server reports that the shown cursor changed.
  bool cursorWatched = false;
  std::uint8_t cursorNotify = 0; // the event code of XFixes' CursorNotify
  std::optional<std::uint32_t> cursorSerial;
  bool cursorChanged = false; // a CursorNotify came for another cursor than the one kept
  std::optional<CursorImage> cursor;
  // The root window's size, kept from its ConfigureNotify events once first asked for.
  std::optional<Size> screenSize;
  // The screen's changes, watched once first asked for: each DamageNotify carries a rectangle
  // that the damage grew by, and emptying the damage makes the next change report again. The
  // changes come with the events, so a frame asks the server nothing to learn them.
  bool damageTried = false;
  xcb_damage_damage_t damage = 0;
  std::uint8_t damageNotify = 0;
  std::vector<TRect> damaged;
  // The window last asked for, its top-level ancestor and its rectangle, kept until an event on
  // either says it moved, changed size, was reparented, unmapped or destroyed.
  struct WatchedWindow {
    xcb_window_t window = 0;
    xcb_window_t top = 0;
    TRect rect{};
    bool stale = false;
  };
  std::optional<WatchedWindow> watched;
  // The pointer's position, asked for together with the damage so that both answers come in
  // one round trip; taken by the next PointerPosition, dropped by the next Changes.
  std::optional<xcb_query_pointer_cookie_t> pointerAsked;
  std::unique_ptr<ShmSegment> spareSegment; // the last segment a bitmap gave back

  explicit Connection(const std::string& displayName);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes a reply, turning an X error or a lost connection into an exception naming the request.
  // `error` is taken by reference: it is read only after the reply call has filled it in.
  template <class T> Reply<T> Check(T* reply, xcb_generic_error_t*& error, const char* request) {
    Reply<T> owned(reply);
    if (error) {
      std::string message = std::string("X request ") + request + " failed on display \"" + name +
                            "\" (X error " + std::to_string(error->error_code) + ")";
      std::free(error);
      throw Error(message);
    }
    if (!owned)
      throw Error(std::string("X request ") + request + " failed: connection to display \"" + name +
                  "\" lost");
    return owned;
  }

  // Takes the events that came with the replies so far: the root's new size, a change of the
  // shown cursor, a window moved, the screen damaged. Asks the server nothing; with
  // `readSocket`, also takes those that came since the last reply, at the cost of a read.
  void Poll(bool readSocket = false) {
    for (xcb_generic_event_t* event = readSocket ? xcb_poll_for_event(c)
                                                 : xcb_poll_for_queued_event(c);
         event; event = xcb_poll_for_queued_event(c)) {
      const auto type = std::uint8_t(event->response_type & 0x7F);
      if (type == XCB_CONFIGURE_NOTIFY) {
        const auto* configure = reinterpret_cast<xcb_configure_notify_event_t*>(event);
        if (configure->window == root)
          screenSize = Size{configure->width, configure->height};
        Touch(configure->window);
      } else if (type == XCB_DESTROY_NOTIFY || type == XCB_UNMAP_NOTIFY || type == XCB_MAP_NOTIFY ||
                 type == XCB_REPARENT_NOTIFY || type == XCB_GRAVITY_NOTIFY) {
        // Each of these has the window it is about where ConfigureNotify has it.
        Touch(reinterpret_cast<xcb_configure_notify_event_t*>(event)->window);
      } else if (damageNotify != 0 && type == damageNotify) {
        const xcb_rectangle_t& r = reinterpret_cast<xcb_damage_notify_event_t*>(event)->area;
        damaged.push_back({r.x, r.y, r.x + r.width, r.y + r.height});
      } else if (cursorNotify != 0 && type == cursorNotify &&
                 reinterpret_cast<xcb_xfixes_cursor_notify_event_t*>(event)->cursor_serial !=
                     cursorSerial) {
        cursorChanged = true;
      }
      std::free(event);
    }
  }

  void Touch(xcb_window_t window) {
    if (watched && (window == watched->window || window == watched->top))
      watched->stale = true;
  }

  // Asks the server for the root's size; true when it differs from the one kept.
  bool RefreshScreenSize() {
    xcb_generic_error_t* error = nullptr;
    auto geometry =
        Check(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), &error), error, "GetGeometry");
    const Size now{geometry->width, geometry->height};
    const bool changed = screenSize != now;
    screenSize = now;
    return changed;
  }

  std::size_t RowBytes(std::int32_t width) const {
    return std::size_t((std::int64_t(width) * format.bitsPerPixel + scanlinePad - 1) / scanlinePad *
                       (scanlinePad / 8));
  }
};

X11Display::Connection::Connection(const std::string& displayName) : name(displayName) {
  XcbScreen opened = ConnectXcb(displayName);
  owned = std::move(opened.connection);
  c = owned.get();
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
    throw Error("X display \"" + displayName +
                "\" stores images most significant byte first, "
                "which is not supported");
  const xcb_screen_t* screen = opened.screen;
  root = screen->root;
  colormap = screen->default_colormap;

  format.depth = screen->root_depth;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == screen->root_depth) {
      format.bitsPerPixel = f.data->bits_per_pixel;
      scanlinePad = f.data->scanline_pad;
    }
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
      if (v.data->visual_id == screen->root_visual &&
          v.data->_class >= XCB_VISUAL_CLASS_TRUE_COLOR) {
        format.redMask = v.data->red_mask;
        format.greenMask = v.data->green_mask;
        format.blueMask = v.data->blue_mask;
      }
  bool supported = format.bitsPerPixel == 8 || format.bitsPerPixel == 16 ||
                   format.bitsPerPixel == 24 || format.bitsPerPixel == 32;
  if (!supported || (format.bitsPerPixel > 8 && format.redMask == 0) ||
      (format.bitsPerPixel == 8 && format.depth > 8))
    throw Error("X display \"" + displayName + "\" has an unsupported pixel format (depth " +
                std::to_string(format.depth) + ", " + std::to_string(format.bitsPerPixel) +
                " bits per pixel)");

  // Both questions go out before either answer is awaited: one round trip instead of two.
  xcb_prefetch_extension_data(c, &xcb_shm_id);
  xcb_prefetch_extension_data(c, &xcb_xfixes_id);
  auto shm = xcb_get_extension_data(c, &xcb_shm_id);
  sharedMemory = shm && shm->present;
  auto xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (xfixes && xfixes->present) {
    Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
        c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    cursorImages = version && version->major_version >= 1;
    cursorNotify = std::uint8_t(xfixes->first_event + XCB_XFIXES_CURSOR_NOTIFY);
  }
  if (!cursorImages)
    Warn("X display \"" + displayName +
         "\" has no XFixes cursor images; grabs will show no cursor");
}

namespace {

// A bitmap's memory in a shared segment. When the bitmap goes, the segment is kept for the next
// bitmap of the same size: a recorder that grabs into a new bitmap every frame then pays for
// creating and attaching a segment only once.
class ShmStore final : public PixelStore {
public:
  ShmStore(std::shared_ptr<X11Display::Connection> connection, std::size_t size);
  ~ShmStore() override;
  std::uint8_t* Data() override { return segment_->Data(); }
  std::size_t Size() const override { return segment_->Size(); }
  const X11Display::Connection* Owner() const { return connection_.get(); }
  xcb_shm_seg_t Segment() const { return segment_->Id(); }

private:
  std::shared_ptr<X11Display::Connection> connection_;
  std::unique_ptr<ShmSegment> segment_;
};

} // namespace

ShmStore::ShmStore(std::shared_ptr<X11Display::Connection> connection, std::size_t size)
    : connection_(std::move(connection)) {
  auto& spare = connection_->spareSegment;
  if (spare && spare->Size() == size) {
    segment_ = std::move(spare);
    std::memset(segment_->Data(), 0, size);
  } else {
    segment_ = std::make_unique<ShmSegment>(connection_->c, size);
  }
}

ShmStore::~ShmStore() {
  connection_->spareSegment = std::move(segment_);
}

namespace {

// A grab reported band by band is asked for in this many bands, each of at least so many rows:
// the server copies one while the caller works on the one before.
constexpr std::int32_t kGrabBands = 4;
constexpr std::int32_t kMinBandRows = 16;

// Where in a shared segment one request can copy the surface: the surface lies wholly on the
// screen and is rows of the segment's memory of this connection, in the server's row layout.
struct SharedPlace {
  ShmStore* shm;
  std::uint32_t offset; // of the surface's first row in the segment
};

std::optional<SharedPlace> SharedTarget(const X11Display::Connection& cn, TPoint origin,
                                        const Surface& target, Size screen) {
  auto* shm = dynamic_cast<ShmStore*>(target.store);
  bool whole = origin.X >= 0 && origin.Y >= 0 &&
               std::int64_t(origin.X) + target.width <= screen.width &&
               std::int64_t(origin.Y) + target.height <= screen.height;
  if (!whole || !shm || shm->Owner() != &cn || target.stride != cn.RowBytes(target.width) ||
      target.bits < shm->Data())
    return std::nullopt;
  const std::size_t offset = std::size_t(target.bits - shm->Data());
  if (offset + target.stride * std::size_t(target.height) > shm->Size() || offset > UINT32_MAX)
    return std::nullopt;
  return SharedPlace{shm, std::uint32_t(offset)};
}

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
bool X11Display::HasCursorImages() {
  return Connect().cursorImages;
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

  if (const auto shared = SharedTarget(cn, origin, target, screen)) {
    try {
      cn.Check(
          xcb_shm_get_image_reply(
              cn.c,
              xcb_shm_get_image(cn.c, cn.root, std::int16_t(left), std::int16_t(top),
                                std::uint16_t(target.width), std::uint16_t(target.height), ~0u,
                                XCB_IMAGE_FORMAT_Z_PIXMAP, shared->shm->Segment(), shared->offset),
              &error),
          error, "ShmGetImage");
    } catch (const Error&) {
      // The screen shrank before its event came: again, within the size it has now.
      if (!cn.RefreshScreenSize())
        throw;
      Grab(origin, target);
    }
    return;
  }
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

void X11Display::GrabRows(TPoint origin, const Surface& target,
                          const std::function<void(std::int32_t)>& rowsDone) {
  auto& cn = Connect();
  const auto shared =
      target.format == cn.format && !cn.format.Palettized() && target.height >= 2 * kMinBandRows
          ? SharedTarget(cn, origin, target, ScreenSize())
          : std::nullopt;
  if (!shared) {
    Grab(origin, target);
    rowsDone(target.height);
    return;
  }
  const std::int32_t bandRows =
      std::max(kMinBandRows, (target.height + kGrabBands - 1) / kGrabBands);
  const std::int32_t bands = (target.height + bandRows - 1) / bandRows;
  // The server answers the requests it finds waiting together, so each band is asked for only
  // once the one before has come: it copies that band while the caller works on the last one.
  auto Ask = [&](std::int32_t band) {
    const std::int32_t top = band * bandRows;
    auto cookie = xcb_shm_get_image(cn.c, cn.root, std::int16_t(origin.X),
                                    std::int16_t(origin.Y + top), std::uint16_t(target.width),
                                    std::uint16_t(std::min(bandRows, target.height - top)), ~0u,
                                    XCB_IMAGE_FORMAT_Z_PIXMAP, shared->shm->Segment(),
                                    shared->offset + std::uint32_t(top * target.stride));
    xcb_flush(cn.c);
    return cookie;
  };
  // The band asked for and not yet taken, after an error or a callback that threw, is dropped as
  // it comes.
  struct Pending {
    xcb_connection_t* c;
    std::optional<xcb_shm_get_image_cookie_t> cookie;
    ~Pending() {
      if (cookie)
        xcb_discard_reply(c, cookie->sequence);
    }
  } pending{cn.c, Ask(0)};
  for (std::int32_t band = 0; band < bands; ++band) {
    xcb_generic_error_t* error = nullptr;
    const xcb_shm_get_image_cookie_t cookie = *std::exchange(pending.cookie, std::nullopt);
    try {
      cn.Check(xcb_shm_get_image_reply(cn.c, cookie, &error), error, "ShmGetImage");
    } catch (const Error&) {
      // The screen shrank before its event came: the rest in one grab within its new size.
      if (!cn.RefreshScreenSize())
        throw;
      Grab(origin, target);
      rowsDone(target.height);
      return;
    }
    if (band + 1 < bands)
      pending.cookie = Ask(band + 1);
    rowsDone(std::min((band + 1) * bandRows, target.height));
  }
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
    if (cn.damageTried)
      return std::nullopt;
    cn.damageTried = true;
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(cn.c, &xcb_damage_id);
    if (!extension || !extension->present)
      return std::nullopt;
    Reply<xcb_damage_query_version_reply_t> version(xcb_damage_query_version_reply(
        cn.c, xcb_damage_query_version(cn.c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
        nullptr));
    if (!version)
      return std::nullopt;
    cn.damageNotify = std::uint8_t(extension->first_event + XCB_DAMAGE_NOTIFY);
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
