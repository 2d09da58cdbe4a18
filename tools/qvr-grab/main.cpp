// qvr-grab: grabs the screen, a rectangle of it or a window into a PNG, JPEG or BMP file.
#include "ImageOutput.h"
#include "JpegWriter.h"
#include "Options.h"
#include "PictureMemory.h"
#include "PngWriter.h"
#include "QVR_DIB.h"
#include "QVR_sCap.h"
#include "display/Display.h"
#include "display/PixelFormat.h"
#include "display/Warnings.h"
#include "win32/DibStride.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kDefaultLevel = 1;
constexpr int kDefaultQuality = 90;

enum class Format { Png, Jpeg, Bmp };

// What this build writes, for its messages.
std::string Written() {
  if (kWritesPng && kWritesJpeg)
    return "PNG, JPEG and BMP";
  if (kWritesPng || kWritesJpeg)
    return std::string(kWritesPng ? "PNG" : "JPEG") + " and BMP";
  return "BMP only";
}

// What the usage says before the options' lines.
std::string Intro() {
  return "usage: qvr-grab [--cursor] [--colors 0|2|16|256] [--rect X,Y,W,H | --window ID]\n"
         "                [--level N | --quality Q] OUT.png|OUT.jpg|OUT.bmp|-\n"
         "\n"
         "Grabs the screen into an image file of the format that its name ends with, in any case:\n"
         ".png (lossless; fast and a little larger unless --level asks for smaller), .jpg or "
         ".jpeg\n"
         "(at --quality), .bmp (uncompressed); - writes PNG to standard output, for a pipe into a\n"
         "viewer or a clipboard tool. The file appears under its name only when whole. This build\n"
         "writes " +
         Written() +
         ".\n"
         "The screen is the Wayland desktop of WAYLAND_DISPLAY when its compositor offers\n"
         "screencopy, else the monitors shared through the desktop's screen-cast portal (GNOME,\n"
         "KDE), else the X display of DISPLAY (QVR_BACKEND=wayland, portal or x11 chooses).\n";
}

using tooloptions::UsageError;

// A usage error in the output's name or in an option its format does not take: one line, as
// the usage has nothing to add to it.
struct OutputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Options {
  bool cursor = false;
  std::int32_t colors = 0;
  std::optional<TRect> rect;
  std::optional<HWND> window;
  std::optional<int> level;
  std::optional<int> quality;
  std::string output;
  Format format = Format::Bmp;
};

bool EndsWith(std::string_view name, std::string_view ending) {
  return name.size() >= ending.size() &&
         std::equal(
             ending.begin(), ending.end(), name.end() - std::ptrdiff_t(ending.size()),
             [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// The format that the output's name asks for, if this build writes it.
Format FormatOf(const std::string& output) {
  Format format;
  if (output == "-" || EndsWith(output, ".png"))
    format = Format::Png;
  else if (EndsWith(output, ".jpg") || EndsWith(output, ".jpeg"))
    format = Format::Jpeg;
  else if (EndsWith(output, ".bmp"))
    return Format::Bmp;
  else
    throw OutputError("cannot tell the format of '" + output +
                      "': name it .png, .jpg or .bmp, or - for PNG on standard output");
  if (format == Format::Png && !kWritesPng)
    throw OutputError("this build writes " + Written() + " (it was made without libpng): '" +
                      output + "' cannot be written");
  if (format == Format::Jpeg && !kWritesJpeg)
    throw OutputError("this build writes " + Written() + " (it was made without libjpeg): '" +
                      output + "' cannot be written");
  return format;
}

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
      Option{"--level", "N",
             "a PNG's zlib level, 0 (largest, fastest) to 9 (smallest); " +
                 std::to_string(kDefaultLevel) + " unless given",
             [](Options& o, const std::string& value) {
               o.level = tooloptions::Number("--level", value, 0, 9);
             }},
      Option{"--quality", "Q",
             "a JPEG's quality, 1 to 100; " + std::to_string(kDefaultQuality) + " unless given",
             [](Options& o, const std::string& value) {
               o.quality = tooloptions::Number("--quality", value, 1, 100);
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
  return Intro() + Table().Help(2, 20);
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
  options.format = FormatOf(options.output);
  if (options.level && options.format != Format::Png)
    throw OutputError("--level is for PNG output, not for '" + options.output + "'");
  if (options.quality && options.format != Format::Jpeg)
    throw OutputError("--quality is for JPEG output, not for '" + options.output + "'");
  return options;
}

// The picture is the screen at one moment: a desktop that can hold the screen still is held
// while the rectangle is grabbed a band of rows at a time into two small bitmaps in turn, each
// band given the cursor and converted while the next is copied; any other is grabbed whole in
// one request. Grabs and conversion alone happen while the screen is held: the file is written
// once it is let go, so that neither a slow encoder nor a pipe that a reader empties slowly keeps
// the desktop still.
// A band is small, so that the few pages of its shared memory are soon made on both sides, and
// large enough that a request for each costs little beside its pixels.
constexpr std::size_t kBandBytes = std::size_t(256) << 10;

// The grab's rectangle converted into one DIB of the colour mode: a header and colour table, and
// the rows from the bottom up.
class Picture {
public:
  explicit Picture(const Options& options) : screen_(display::Current()), colors_(options.colors) {
    if (options.rect) {
      rect_ = *options.rect;
    } else if (options.window) {
      rect_ = screen_.WindowRect(*options.window);
    } else {
      display::Size size = screen_.ScreenSize();
      rect_ = {0, 0, size.width, size.height};
    }
    const std::int32_t width = rect_.Right - rect_.Left;
    const std::int32_t height = rect_.Bottom - rect_.Top;
    if (width <= 0 || height <= 0)
      throw std::runtime_error("nothing to write: the grab is empty (" +
                               std::to_string(std::max(width, 0)) + " x " +
                               std::to_string(std::max(height, 0)) + ")");
    // One cursor for every band, so that a cursor across two bands is painted whole.
    if (options.cursor)
      cursor_ = QVR_sCap::TakeMouseCursor();
    if (const auto hold = screen_.HoldStill())
      TakeBands(options.cursor);
    else
      TakeWhole(options.cursor);
    header_.biHeight = height;
    header_.biSizeImage = DWORD(rowBytes_ * std::size_t(height));
    std::memcpy(info_.data(), &header_, sizeof header_);
  }

  const TRect& Rect() const { return rect_; }
  // The header, with the picture's height, and the colour table.
  const std::vector<std::uint8_t>& Info() const { return info_; }
  const BITMAPINFOHEADER& Header() const { return header_; }
  // The rows from the bottom up, each RowBytes long.
  const std::uint8_t* Bits() const { return bits_->Data(); }
  std::size_t RowBytes() const { return rowBytes_; }
  // Screen row `y`.
  const std::uint8_t* Row(std::int32_t y) const {
    return Bits() + std::size_t(rect_.Bottom - 1 - y) * rowBytes_;
  }

private:
  // Sizes the converted picture for bitmaps of its width, such as `bitmap`.
  void Prepare(vcl::TBitmap& bitmap) {
    std::int32_t infoSize = 0;
    DWORD imageSize = 0;
    QVR_DIB::InternalGetDIBSizes(bitmap.Handle(), infoSize, imageSize, colors_);
    info_.resize(static_cast<std::size_t>(infoSize));
    QVR_DIB::InitializeBitmapInfoHeader(bitmap.Handle(), header_, colors_);
    rowBytes_ = win32::DibStride(header_.biWidth, header_.biBitCount);
    bits_ = std::make_unique<PictureMemory>(rowBytes_ * std::size_t(rect_.Bottom - rect_.Top));
  }

  // Converts `bitmap`, grabbed at screen row `top`, into the picture's rows from there down.
  void Convert(vcl::TBitmap& bitmap, std::int32_t top) {
    if (cursor_)
      QVR_sCap::PaintMouseCursor(bitmap, {rect_.Left, top}, *cursor_);
    // The bitmap's DIB ends where the picture's row `top` is: the rows below it come first.
    std::uint8_t* place =
        bits_->Data() + std::size_t(rect_.Bottom - top - bitmap.Height()) * rowBytes_;
    if (!QVR_DIB::InternalGetDIB(bitmap.Handle(), nullptr, info_.data(), place, colors_))
      throw std::runtime_error("the grab could not be converted");
    std::memcpy(&header_, info_.data(), sizeof header_);
  }

  void TakeWhole(bool cursor) {
    vcl::TBitmap whole;
    whole.SetSize(rect_.Right - rect_.Left, rect_.Bottom - rect_.Top);
    Prepare(whole);
    display::Surface surface = whole.Surface();
    surface.cursor = cursor;
    screen_.Grab({rect_.Left, rect_.Top}, surface);
    Convert(whole, rect_.Top);
  }

  // Bands of one height from the top; the last ends at the rectangle's bottom, over rows of the
  // band before it, which the held screen shows alike. Two bands take turns: the display copies
  // the next while the one before is converted.
  void TakeBands(bool cursor) {
    const std::int32_t width = rect_.Right - rect_.Left;
    const std::int32_t height = std::int32_t(std::clamp<std::size_t>(
        kBandBytes / win32::DibStride(width, 32), 1, std::size_t(rect_.Bottom - rect_.Top)));
    std::array<vcl::TBitmap, 2> bands;
    for (vcl::TBitmap& band : bands) {
      band.SetWidth(width);
      band.SetHeight(height);
    }
    Prepare(bands[0]);
    std::vector<std::int32_t> tops;
    for (std::int32_t top = rect_.Top; top < rect_.Bottom; top += height)
      tops.push_back(std::min(top, rect_.Bottom - height));
    const TRect desktop = screen_.Desktop();
    std::array<std::unique_ptr<display::PendingGrab>, 2> pending;
    auto start = [&](std::size_t k) {
      display::Surface surface = bands[k % 2].Surface();
      surface.cursor = cursor;
      // Parts of a band outside the desktop are black, not what the band before held (a band's
      // memory comes zero-filled).
      const bool inside = rect_.Left >= desktop.Left && rect_.Right <= desktop.Right &&
                          tops[k] >= desktop.Top && tops[k] + height <= desktop.Bottom;
      if (k >= bands.size() && !inside)
        std::memset(surface.bits, 0, surface.stride * std::size_t(height));
      pending[k % 2] = screen_.StartGrab({rect_.Left, tops[k]}, surface);
    };
    start(0);
    for (std::size_t k = 0; k < tops.size(); ++k) {
      if (k + 1 < tops.size())
        start(k + 1);
      pending[k % 2]->Wait();
      Convert(bands[k % 2], tops[k]);
    }
  }

  display::Display& screen_;
  std::int32_t colors_;
  TRect rect_;
  std::optional<QVR_sCap::MouseCursor> cursor_;
  std::vector<std::uint8_t> info_;
  BITMAPINFOHEADER header_{};
  std::size_t rowBytes_ = 0;
  std::unique_ptr<PictureMemory> bits_;
};

void WriteBmp(const Picture& picture, ImageOutput& out) {
  // The file holds the rows as packed as their bit count allows, with the header saying so.
  const std::vector<std::uint8_t>& info = picture.Info();
  const BITMAPINFOHEADER& header = picture.Header();
  BITMAPFILEHEADER file{BFT_BITMAP,
                        DWORD(sizeof(BITMAPFILEHEADER) + info.size() + header.biSizeImage), 0, 0,
                        DWORD(sizeof(BITMAPFILEHEADER) + info.size())};
  out.Put(&file, sizeof file);
  out.Put(info.data(), info.size());
  out.Put(picture.Bits(), header.biSizeImage);
}

// The rows from the top for the PNG and JPEG writers.
ImageRows TopDown(const Picture& picture) {
  const TRect& rect = picture.Rect();
  const BITMAPINFOHEADER& header = picture.Header();
  ImageRows rows;
  rows.width = rect.Right - rect.Left;
  rows.height = rect.Bottom - rect.Top;
  rows.bitCount = header.biBitCount;
  if (header.biBitCount <= 8) {
    const auto* table = reinterpret_cast<const RGBQUAD*>(picture.Info().data() + sizeof header);
    for (std::size_t k = 0; k < std::size_t(1) << header.biBitCount; ++k)
      rows.palette.push_back({table[k].rgbRed, table[k].rgbGreen, table[k].rgbBlue});
  }
  rows.row = [&picture, top = rect.Top](std::int32_t y) { return picture.Row(top + y); };
  return rows;
}

void Grab(const Options& options) {
  const Picture picture(options);
  ImageOutput out(options.output);
  switch (options.format) {
  case Format::Bmp:
    WriteBmp(picture, out);
    break;
  case Format::Png:
    WritePng(out, TopDown(picture), options.level.value_or(kDefaultLevel));
    break;
  case Format::Jpeg:
    WriteJpeg(out, TopDown(picture), options.quality.value_or(kDefaultQuality));
    break;
  }
  out.Commit();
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
    Options options;
    try {
      options = ParseArguments(args);
    } catch (const OutputError& e) {
      std::cerr << "qvr-grab: " << e.what() << '\n';
      return tooloptions::kExitUsage;
    }
    Grab(options);
    return tooloptions::kExitOk;
  });
}
