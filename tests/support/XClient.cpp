/*
 * Drives an X server over XCB for tests: paints known pixels on the root window, reads pixels
 * back, and sets or queries cursor, colours, windows and pointer grabs. The constructor reads the
 * first screen's root, colormap, size and pixel layout, which the other methods use for their
 * requests. XCB queues requests, so painting and changing methods end in a round trip through
 * Sync, while FillRoot only flushes. Flicker repaints the root from its own thread, over a
 * connection of its own.
 */
#include "XClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace qvrtest {

XClient::XClient(const std::string& display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns an object even on failure, and that object must be disconnected too; the
  // destructor does not run when the constructor throws.
  if (xcb_connection_has_error(c_)) {
    xcb_disconnect(c_);
    throw std::runtime_error("test client cannot connect to " + display);
  }
  const xcb_setup_t* setup = xcb_get_setup(c_);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
  root_ = screen->root;
  colormap_ = screen->default_colormap;
  depth_ = screen->root_depth;
  width_ = screen->width_in_pixels;
  height_ = screen->height_in_pixels;
  // Depth and storage size differ: pixels of depth 24 commonly take 32 bits in an image, and Put
  // must pack them at the stored size.
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
    if (f.data->depth == depth_)
      bitsPerPixel_ = f.data->bits_per_pixel;
}

// Closing the connection also makes the server destroy windows from MakeWindow and release colours
// from AllocColor.
XClient::~XClient() {
  xcb_disconnect(c_);
}

void XClient::PutPixels(int x, int y, int width, int height,
                        const std::vector<std::uint32_t>& pixels) {
  Put(root_, x, y, width, height, pixels);
}

// Returns without waiting for the server, so the fill may not be visible yet; a later Sync on this
// connection settles it.
void XClient::FillRoot(std::uint32_t pixel) {
  xcb_gcontext_t gc = xcb_generate_id(c_);
  xcb_create_gc(c_, gc, root_, XCB_GC_FOREGROUND, &pixel);
  const xcb_rectangle_t all{0, 0, std::uint16_t(width_), std::uint16_t(height_)};
  xcb_poly_fill_rectangle(c_, root_, gc, 1, &all);
  xcb_free_gc(c_, gc);
  xcb_flush(c_);
}

// `pixels` must cover the whole root, row by row.
void XClient::SetWallpaper(const std::vector<std::uint32_t>& pixels) {
  const xcb_pixmap_t pixmap = xcb_generate_id(c_);
  xcb_create_pixmap(c_, std::uint8_t(depth_), pixmap, root_, std::uint16_t(width_),
                    std::uint16_t(height_));
  Put(pixmap, 0, 0, width_, height_, pixels);
  xcb_change_window_attributes(c_, root_, XCB_CW_BACK_PIXMAP, &pixmap);
  // The server keeps the pixmap alive as the window's background; only our name for it goes.
  xcb_free_pixmap(c_, pixmap);
  // A new background is not painted by itself. Width and height 0 reach to the window's far edges,
  // so this repaints all of it.
  xcb_clear_area(c_, 0, root_, 0, 0, 0, 0);
  Sync();
}

void XClient::Put(std::uint32_t drawable, int x, int y, int width, int height,
                  const std::vector<std::uint32_t>& pixels) {
  xcb_gcontext_t gc = xcb_generate_id(c_);
  xcb_create_gc(c_, gc, drawable, 0, nullptr);
  const int bytes = bitsPerPixel_ / 8;
  // Rows are padded to 4 bytes: 5 pixels of 1 byte take 8 bytes.
  const std::size_t stride = (std::size_t(width) * bytes + 3) / 4 * 4;
  // Strips small enough for any server's request size.
  const int rowsPerStrip = std::max(1, int(200000 / stride));
  // At 1920 pixels of 4 bytes the stride is 7680, giving strips of 26 rows; a height of 1080 takes
  // 42 strips, the last of 14 rows.
  for (int top = 0; top < height; top += rowsPerStrip) {
    int rows = std::min(rowsPerStrip, height - top);
    std::vector<std::uint8_t> data(stride * std::size_t(rows));
    for (int r = 0; r < rows; ++r)
      for (int k = 0; k < width; ++k) {
        std::uint32_t v = pixels[std::size_t(top + r) * width + k];
        for (int b = 0; b < bytes; ++b)
          data[std::size_t(r) * stride + std::size_t(k) * bytes + b] = std::uint8_t(v >> (8 * b));
      }
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, gc, std::uint16_t(width),
                  std::uint16_t(rows), std::int16_t(x), std::int16_t(y + top), 0,
                  std::uint8_t(depth_), std::uint32_t(data.size()), data.data());
  }
  xcb_free_gc(c_, gc);
  Sync();
}

// The rectangle must lie within the screen, or the server answers with an error and this throws.
std::vector<std::uint32_t> XClient::GetPixels(int x, int y, int width, int height) {
  if (bitsPerPixel_ != 32)
    throw std::runtime_error("GetPixels reads 32-bit pixels only");
  auto cookie = xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(x),
                              std::int16_t(y), std::uint16_t(width), std::uint16_t(height), ~0u);
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
      xcb_get_image_reply(c_, cookie, nullptr), &std::free);
  if (!reply)
    throw std::runtime_error("GetImage failed");
  std::vector<std::uint32_t> pixels(std::size_t(width) * height);
  // The copy is bounded by both sizes; pixels a short reply lacks stay 0.
  const int length = xcb_get_image_data_length(reply.get());
  std::memcpy(pixels.data(), xcb_get_image_data(reply.get()),
              std::min<std::size_t>(pixels.size() * 4, std::size_t(length)));
  return pixels;
}

std::vector<std::uint32_t> XClient::CursorImage() {
  // XFixes requires a client to negotiate the version before its other requests; once per
  // connection is enough.
  if (!xfixes_) {
    std::free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
    xfixes_ = true;
  }
  std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, decltype(&std::free)> reply(
      xcb_xfixes_get_cursor_image_reply(c_, xcb_xfixes_get_cursor_image(c_), nullptr), &std::free);
  if (!reply)
    throw std::runtime_error("XFixes GetCursorImage failed");
  const std::uint32_t* data = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  return {data, data + std::size_t(reply->width) * reply->height};
}

// `glyph` is the shape's index in the cursor font, where the mask follows each shape: glyph 68
// uses mask 69. The cursor is black on white.
void XClient::SetRootCursor(int glyph) {
  xcb_font_t font = xcb_generate_id(c_);
  static constexpr char kCursorFont[] = "cursor";
  xcb_open_font(c_, font, sizeof kCursorFont - 1, kCursorFont);
  xcb_cursor_t cursor = xcb_generate_id(c_);
  xcb_create_glyph_cursor(c_, cursor, font, font, std::uint16_t(glyph), std::uint16_t(glyph + 1), 0,
                          0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
  xcb_change_window_attributes(c_, root_, XCB_CW_CURSOR, &cursor);
  xcb_free_cursor(c_, cursor);
  xcb_close_font(c_, font);
  Sync();
}

// Entry k is the colour of pixel k; depth 8 yields 256 entries. The server's 16-bit channels keep
// their high byte.
std::vector<RGBQUAD> XClient::QueryPalette() {
  std::vector<std::uint32_t> pixels(std::size_t(1) << depth_);
  for (std::size_t k = 0; k < pixels.size(); ++k)
    pixels[k] = std::uint32_t(k);
  auto* reply = xcb_query_colors_reply(
      c_, xcb_query_colors(c_, colormap_, std::uint32_t(pixels.size()), pixels.data()), nullptr);
  if (!reply)
    throw std::runtime_error("QueryColors failed");
  std::vector<RGBQUAD> palette(pixels.size());
  const xcb_rgb_t* colors = xcb_query_colors_colors(reply);
  for (std::size_t k = 0; k < palette.size(); ++k)
    palette[k] =
        RGBQUAD{BYTE(colors[k].blue >> 8), BYTE(colors[k].green >> 8), BYTE(colors[k].red >> 8), 0};
  std::free(reply);
  return palette;
}

// Multiplying by 257 spreads 8 bits over 16, so 0xFF becomes 0xFFFF and 0x80 becomes 0x8080.
std::uint32_t XClient::AllocColor(BYTE r, BYTE g, BYTE b) {
  auto* reply =
      xcb_alloc_color_reply(c_,
                            xcb_alloc_color(c_, colormap_, std::uint16_t(r * 257),
                                            std::uint16_t(g * 257), std::uint16_t(b * 257)),
                            nullptr);
  if (!reply)
    throw std::runtime_error("AllocColor failed");
  std::uint32_t pixel = reply->pixel;
  std::free(reply);
  return pixel;
}

// A `parent` of 0 means the root. No background is set, so the server paints only the border, in
// pixel 0.
std::uint32_t XClient::MakeWindow(int x, int y, int width, int height, int border,
                                  std::uint32_t parent) {
  xcb_window_t window = xcb_generate_id(c_);
  std::uint32_t values[] = {0};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, parent ? parent : root_, std::int16_t(x),
                    std::int16_t(y), std::uint16_t(width), std::uint16_t(height),
                    std::uint16_t(border), XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BORDER_PIXEL, values);
  xcb_map_window(c_, window);
  Sync();
  return window;
}

// Finds out by trying to grab the pointer itself. Only a grab by another client counts; one held
// by this connection would be replaced and then released.
bool XClient::PointerGrabbed() {
  std::unique_ptr<xcb_grab_pointer_reply_t, decltype(&std::free)> reply(
      xcb_grab_pointer_reply(c_,
                             xcb_grab_pointer(c_, 0, root_, 0, XCB_GRAB_MODE_ASYNC,
                                              XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                              XCB_CURRENT_TIME),
                             nullptr),
      &std::free);
  if (!reply)
    throw std::runtime_error("GrabPointer failed");
  if (reply->status == XCB_GRAB_STATUS_SUCCESS) {
    xcb_ungrab_pointer(c_, XCB_CURRENT_TIME);
    Sync();
  }
  return reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

// The server handles a connection's requests in order, so the reply to this cheap query shows that
// all earlier ones were processed.
void XClient::Sync() {
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

// The thread takes its own copy of `display`, since the argument may be gone before it connects.
// Fills alternate from black, pixel 0, to white.
Flicker::Flicker(const std::string& display)
    : thread_([this, display] {
        XClient painting(display);
        for (std::uint32_t k = 0; !stop_; ++k)
          painting.FillRoot(k % 2 ? 0xFFFFFF : 0);
        painting.Sync();
      }) {}

// The flag must be set before joining, or the loop would never end. After the join no further fill
// is sent.
Flicker::~Flicker() {
  stop_ = true;
  thread_.join();
}

} // namespace qvrtest
