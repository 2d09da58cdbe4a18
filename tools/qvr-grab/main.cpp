// qvr-grab: grabs the screen, a rectangle of it or a window into a BMP file.
#include "QVR_DIB.h"
#include "QVR_sCap.h"
#include "display/Display.h"
#include "display/PixelFormat.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: qvr-grab [--cursor] [--colors 0|2|16|256] [--rect X,Y,W,H | --window ID] OUT.bmp\n"
    "\n"
    "Grabs the screen of the X display named by DISPLAY into a BMP file.\n"
    "  --cursor          paint the mouse cursor in\n"
    "  --colors N        0 keeps the screen's depth (24 bits above 8), 2, 16 or 256 colours\n"
    "  --rect X,Y,W,H    grab only this rectangle of the screen\n"
    "  --window ID       grab this X window with its frame (decimal or 0x hex id)\n"
    "  --help            show this help\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  bool cursor = false;
  std::int32_t colors = 0;
  std::optional<TRect> rect;
  std::optional<HWND> window;
  std::string output;
};

template <class T> T ParseNumber(std::string_view text, const std::string& what) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    throw UsageError("bad " + what + ": '" + std::string(text) + "'");
  return value;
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

Options ParseArguments(int argc, char** argv) {
  Options options;
  for (int k = 1; k < argc; ++k) {
    std::string arg = argv[k];
    auto Value = [&]() -> std::string {
      if (k + 1 >= argc)
        throw UsageError(arg + " needs a value");
      return argv[++k];
    };
    if (arg == "--cursor") {
      options.cursor = true;
    } else if (arg == "--colors") {
      options.colors = ParseNumber<std::int32_t>(Value(), "--colors value");
      if (options.colors != 0 && options.colors != 2 && options.colors != 16 &&
          options.colors != 256)
        throw UsageError("--colors takes 0, 2, 16 or 256");
    } else if (arg == "--rect") {
      options.rect = ParseRect(Value());
    } else if (arg == "--window") {
      options.window = ParseNumber<HWND>(Value(), "window id");
    } else if (arg.starts_with("-") && arg.size() > 1) {
      throw UsageError("unknown option " + arg);
    } else if (options.output.empty()) {
      options.output = arg;
    } else {
      throw UsageError("more than one output file given");
    }
  }
  if (options.output.empty())
    throw UsageError("no output file given");
  if (options.rect && options.window)
    throw UsageError("--rect and --window exclude each other");
  return options;
}

std::unique_ptr<vcl::TBitmap> Grab(const Options& options) {
  TRect rect;
  if (options.rect) {
    rect = *options.rect;
  } else if (options.window) {
    rect = display::Current().WindowRect(*options.window);
  } else {
    display::Size screen = display::Current().ScreenSize(); // one request for both sides
    rect = {0, 0, screen.width, screen.height};
  }
  auto grab = QVR_sCap::CaptureScreenRect(rect);
  if (options.cursor && grab->Width() > 0 && grab->Height() > 0)
    QVR_sCap::PaintMouseCursor(*grab, {rect.Left, rect.Top});
  return grab;
}

void WriteBmp(vcl::TBitmap& bitmap, std::int32_t colors, const std::string& path) {
  if (bitmap.Width() == 0 || bitmap.Height() == 0)
    throw std::runtime_error("nothing to write: the grab is empty (" +
                             std::to_string(bitmap.Width()) + " x " +
                             std::to_string(bitmap.Height()) + ")");
  std::int32_t infoSize = 0;
  DWORD imageSize = 0;
  QVR_DIB::InternalGetDIBSizes(bitmap.Handle(), infoSize, imageSize, colors);
  std::vector<std::uint8_t> info(static_cast<std::size_t>(infoSize));
  display::HeapStore bits(imageSize); // zeroed without a pass over it: rows may have padding
  if (!QVR_DIB::InternalGetDIB(bitmap.Handle(), nullptr, info.data(), bits.Data(), colors))
    throw std::runtime_error("the grab could not be converted");
  // The file holds the rows as packed as their bit count allows, with the header saying so.
  BITMAPINFOHEADER header;
  std::memcpy(&header, info.data(), sizeof header);
  header.biSizeImage =
      DWORD(display::Stride(header.biWidth, header.biBitCount) * std::size_t(header.biHeight));
  std::memcpy(info.data(), &header, sizeof header);
  BITMAPFILEHEADER file{BFT_BITMAP,
                        DWORD(sizeof(BITMAPFILEHEADER) + info.size() + header.biSizeImage), 0, 0,
                        DWORD(sizeof(BITMAPFILEHEADER) + info.size())};

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out)
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(info.data()), std::streamsize(info.size()));
  out.write(reinterpret_cast<const char*>(bits.Data()), std::streamsize(header.biSizeImage));
  out.close();
  if (!out)
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

} // namespace

int main(int argc, char** argv) {
  for (int k = 1; k < argc; ++k)
    if (std::string(argv[k]) == "--help" || std::string(argv[k]) == "-h") {
      std::cout << kUsage;
      return 0;
    }
  try {
    Options options = ParseArguments(argc, argv);
    auto bitmap = Grab(options);
    WriteBmp(*bitmap, options.colors, options.output);
    return 0;
  } catch (const UsageError& e) {
    std::cerr << "qvr-grab: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "qvr-grab: " << e.what() << "\n";
    return 1;
  }
}
