// qvr-grab: grabs the screen, a rectangle of it or a window into a BMP file.
#include "Options.h"
#include "QVR_DIB.h"
#include "QVR_sCap.h"
#include "display/Display.h"
#include "display/PixelFormat.h"
#include "display/Warnings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What the usage says before the options' lines.
constexpr const char* kIntro =
    "usage: qvr-grab [--cursor] [--colors 0|2|16|256] [--rect X,Y,W,H | --window ID] OUT.bmp\n"
    "\n"
    "Grabs the screen into a BMP file: the Wayland desktop of WAYLAND_DISPLAY when its\n"
    "compositor offers screencopy, else the monitors shared through the desktop's screen-cast\n"
    "portal (GNOME, KDE), else the X display of DISPLAY (QVR_BACKEND=wayland, portal or x11\n"
    "chooses).\n";

using tooloptions::UsageError;

struct Options {
  bool cursor = false;
  std::int32_t colors = 0;
  std::optional<TRect> rect;
  std::optional<HWND> window;
  std::string output;
};

// A number in decimal, or in hexadecimal after 0x.
template <class T> T ParseNumber(std::string_view text, const std::string& what) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  const std::optional<T> value = tooloptions::ReadNumber<T>(text, base);
  if (!value)
    throw UsageError("bad " + what + ": '" + std::string(text) + "'");
  return *value;
}

TRect ParseRect(const std::string& text) {
  std::vector<std::int32_t> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos)
      comma = text.size();
    parts.push_back(ParseNumber<std::int32_t>(std::string_view(text).substr(start, comma - start),
                                              "--rect value"));
    start = comma + 1;
  }
  if (parts.size() != 4 || parts[2] < 0 || parts[3] < 0)
    throw UsageError("--rect takes X,Y,W,H with W and H not negative");
  return {parts[0], parts[1], parts[0] + parts[2], parts[1] + parts[3]};
}

using Option = tooloptions::Option<Options>;

tooloptions::OptionTable<Options> Table() {
  return tooloptions::OptionTable<Options>({
      Option{"--cursor", "", "paint the mouse cursor in",
             [](Options& o, const std::string&) { o.cursor = true; }},
      Option{"--colors", "N", "0 keeps the screen's depth (24 bits above 8), 2, 16 or 256 colours",
             [](Options& o, const std::string& value) {
               o.colors = ParseNumber<std::int32_t>(value, "--colors value");
               if (o.colors != 0 && o.colors != 2 && o.colors != 16 && o.colors != 256)
                 throw UsageError("--colors takes 0, 2, 16 or 256");
             }},
      Option{"--rect", "X,Y,W,H", "grab only this rectangle of the screen",
             [](Options& o, const std::string& value) { o.rect = ParseRect(value); }},
      Option{"--window", "ID",
             "grab this X window with its frame (decimal or 0x hex id; not on\n"
             "Wayland, which tells no program where windows are)",
             [](Options& o, const std::string& value) {
               o.window = ParseNumber<HWND>(value, "window id");
             }},
      tooloptions::HelpOption<Options>(),
  });
}

std::string Usage() {
  return kIntro + Table().Help(2, 20);
}

Options ParseArguments(const std::vector<std::string>& args) {
  Options options;
  Table().Parse(args, options, [&options](const std::string& file) {
    if (!options.output.empty())
      throw UsageError("more than one output file given");
    options.output = file;
  });
  if (options.output.empty())
    throw UsageError("no output file given");
  if (options.rect && options.window)
    throw UsageError("--rect and --window exclude each other");
  return options;
}

// The screen goes to the file a band of rows at a time, bottom band first as the file stores
// rows: each band is grabbed, given the cursor, converted and written before the next, so a grab
// of any size needs about this much memory for its pixels.
constexpr std::size_t kBandBytes = std::size_t(1) << 20;

void GrabToBmp(const Options& options) {
  display::Display& screen = display::Current();
  TRect rect;
  if (options.rect) {
    rect = *options.rect;
  } else if (options.window) {
    rect = screen.WindowRect(*options.window);
  } else {
    display::Size size = screen.ScreenSize();
    rect = {0, 0, size.width, size.height};
  }
  const std::int32_t width = rect.Right - rect.Left;
  const std::int32_t height = rect.Bottom - rect.Top;
  if (width <= 0 || height <= 0)
    throw std::runtime_error("nothing to write: the grab is empty (" +
                             std::to_string(std::max(width, 0)) + " x " +
                             std::to_string(std::max(height, 0)) + ")");
  // One cursor for every band, so that a cursor across two bands is painted whole.
  std::optional<QVR_sCap::MouseCursor> cursor;
  if (options.cursor)
    cursor = QVR_sCap::TakeMouseCursor();

  // A display that waits for a frame of its own for each grab is asked once, for the whole
  // rectangle; the bands are then cut from that picture.
  std::optional<vcl::TBitmap> whole;
  if (screen.GrabsWaitForFrames()) {
    whole.emplace();
    whole->SetSize(width, height);
    display::Surface surface = whole->Surface();
    surface.cursor = options.cursor;
    screen.Grab({rect.Left, rect.Top}, surface);
  }
  vcl::TBitmap band;
  band.SetWidth(width);
  band.SetHeight(std::int32_t(
      std::clamp<std::size_t>(kBandBytes / display::Stride(width, 32), 1, std::size_t(height))));
  std::int32_t infoSize = 0;
  DWORD imageSize = 0;
  QVR_DIB::InternalGetDIBSizes(band.Handle(), infoSize, imageSize, options.colors);
  std::vector<std::uint8_t> info(static_cast<std::size_t>(infoSize));
  std::vector<std::uint8_t> bits(imageSize);

  std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
  if (!out)
    throw std::runtime_error("cannot create " + options.output + ": " + std::strerror(errno));
  std::size_t rowBytes = 0;
  for (std::int32_t bottom = rect.Bottom; bottom > rect.Top; bottom -= band.Height()) {
    const TPoint origin{rect.Left, bottom - band.Height()};
    // Parts of the band outside the screen are black, not what the band below them held (the
    // first band's memory comes zero-filled).
    display::Surface surface = band.Surface();
    surface.cursor = options.cursor;
    if (whole) {
      for (std::int32_t y = std::max(origin.Y, rect.Top); y < bottom; ++y)
        std::memcpy(band.ScanLine(y - origin.Y), whole->ScanLine(y - rect.Top), surface.stride);
    } else {
      if (bottom != rect.Bottom)
        std::memset(surface.bits, 0, surface.stride * std::size_t(surface.height));
      screen.Grab(origin, surface);
    }
    if (cursor)
      QVR_sCap::PaintMouseCursor(band, origin, *cursor);
    if (!QVR_DIB::InternalGetDIB(band.Handle(), nullptr, info.data(), bits.data(), options.colors))
      throw std::runtime_error("the grab could not be converted");
    if (rowBytes == 0) {
      // The file holds the rows as packed as their bit count allows, with the header saying so.
      BITMAPINFOHEADER header;
      std::memcpy(&header, info.data(), sizeof header);
      rowBytes = display::Stride(header.biWidth, header.biBitCount);
      header.biHeight = height;
      header.biSizeImage = DWORD(rowBytes * std::size_t(height));
      std::memcpy(info.data(), &header, sizeof header);
      BITMAPFILEHEADER file{BFT_BITMAP,
                            DWORD(sizeof(BITMAPFILEHEADER) + info.size() + header.biSizeImage), 0,
                            0, DWORD(sizeof(BITMAPFILEHEADER) + info.size())};
      out.write(reinterpret_cast<const char*>(&file), sizeof file);
      out.write(reinterpret_cast<const char*>(info.data()), std::streamsize(info.size()));
    }
    // The band's bottom rows come first; those above the rectangle are not the picture's.
    const std::int32_t rows = bottom - std::max(origin.Y, rect.Top);
    out.write(reinterpret_cast<const char*>(bits.data()), std::streamsize(rowBytes * rows));
  }
  out.close();
  if (!out)
    throw std::runtime_error("cannot write " + options.output + ": " + std::strerror(errno));
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (tooloptions::AsksForHelp(args)) {
    std::cout << Usage();
    return tooloptions::kExitOk;
  }
  display::SetWarningSink(
      [](const std::string& warning) { std::cerr << "qvr-grab: " << warning << '\n'; });
  return tooloptions::Run({"qvr-grab", {}}, [&args] {
    GrabToBmp(ParseArguments(args));
    return tooloptions::kExitOk;
  });
}
