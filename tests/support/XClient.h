// A second X client for tests: paints the root window and makes windows, independently of the
// library's own connection.
#pragma once

#include "win32/Windows.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace qvrtest {

class XClient {
public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  int Depth() const { return depth_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Writes raw pixel values (one per pixel, row by row) to the root window at (x, y).
  void PutPixels(int x, int y, int width, int height, const std::vector<std::uint32_t>& pixels);
  // Fills the whole root window with one raw pixel value, in one request; without waiting.
  void FillRoot(std::uint32_t pixel);
  // Makes raw pixel values (one per pixel, row by row, the screen's size) the root window's
  // background, as a wallpaper is: the server paints them again wherever the root is uncovered.
  void SetWallpaper(const std::vector<std::uint32_t>& pixels);
  // The colour map of a palettized root, as the server reports it.
  std::vector<RGBQUAD> QueryPalette();
  // Allocates a read-only colour cell; returns its pixel value.
  std::uint32_t AllocColor(BYTE r, BYTE g, BYTE b);
  // A mapped window (a child of `parent`, the root when 0) filled with one raw pixel value.
  std::uint32_t MakeWindow(int x, int y, int width, int height, int border,
                           std::uint32_t parent = 0);
  // Gives the root window the cursor-font glyph `glyph` (an even number, e.g. 34 the crosshair,
  // 152 the I-beam) as its cursor, black on white.
  void SetRootCursor(int glyph);
  // Raw pixel values of a rectangle of the root window (32-bit servers' layout: 0x00RRGGBB at
  // depth 24), row by row.
  std::vector<std::uint32_t> GetPixels(int x, int y, int width, int height);
  // The cursor the pointer shows now, as XFixes reports it: ARGB pixels, row by row.
  std::vector<std::uint32_t> CursorImage();
  // True when another client holds the pointer grabbed (asked by trying to grab it, and letting
  // go at once when that succeeds).
  bool PointerGrabbed();
  // Waits until the server has handled every request sent so far.
  void Sync();

private:
  void Put(std::uint32_t drawable, int x, int y, int width, int height,
           const std::vector<std::uint32_t>& pixels);

  xcb_connection_t* c_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t colormap_ = 0;
  int depth_ = 0;
  int width_ = 0;
  int height_ = 0;
  int bitsPerPixel_ = 0;
  bool xfixes_ = false;
};

// Another client that fills the whole root window black and white in turn, each fill one
// request, as fast as the server takes them, from its making until it goes.
class Flicker {
public:
  explicit Flicker(const std::string& display);
  ~Flicker();
  Flicker(const Flicker&) = delete;
  Flicker& operator=(const Flicker&) = delete;

private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace qvrtest
