// qvr-mkres: writes the C++ source that carries a package's resources as ELF notes.
//
//   qvr-mkres OUT.cpp --name NAME --host N [--design-only] [--implicit-build] [--version-info]
//             [--icon]
//
// --host N: the VCL host version (3, 4 or 5); the package requires vclN0. --design-only: for
// design time only. --implicit-build: the host may rebuild the package when needed.
// --version-info, --icon: the version resource and MAINICON.
#include "PackageResources.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr int kSize = 32;        // the palette image is 32 x 32 pixels
constexpr int kBitsPerPixel = 4; // in 16 colours
constexpr int kRowBytes = kSize / 2;
constexpr int kMaskRowBytes = 4; // one bit per pixel, rows padded to 32 bits
constexpr std::uint32_t kInfoHeaderBytes = 40;

// The standard 16-colour palette, red-green-blue.
constexpr std::array<std::uint32_t, 16> kPalette = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};

// The component's picture, one palette index (hex digit) per pixel, top row first: a monitor on
// its stand, a window and a text window on its blue screen, and the red dot of a recording.
constexpr std::array<const char*, kSize> kPicture = {
    "77777777777777777777777777777777", "77777777777777777777777777777777",
    "77777777777777777777777777777777", "77000000000000000000000000000077",
    "77088888888888888888888888888077", "77084444444444444444444444448077",
    "77084444444444444444449994448077", "770844cccccccccccc44499999448077",
    "770844cccccccccccc44499999448077", "770844ffffffffffff44499999448077",
    "770844ff88888888ff44449994448077", "770844ffffffffffff44444444448077",
    "770844ff888888666666666664448077", "770844ffffffff666666666664448077",
    "770844ff888888eeeeeeeeeee4448077", "770844ffffffffeeeeeeeeeee4448077",
    "770844ffffffffeeeeeeeeeee4448077", "77084444444444eeeeeeeeeee4448077",
    "77084444444444eeeeeeeeeee4448077", "77084444444444444444444444448077",
    "77084444444444444444444444448077", "77088888888888888888888888888077",
    "77000000000000000000000000000077", "77777777777770888807777777777777",
    "77777777777770888807777777777777", "77777777777770888807777777777777",
    "77777777088888888888888077777777", "77777777000000000000000077777777",
    "77777777777777777777777777777777", "77777777777777777777777777777777",
    "77777777777777777777777777777777", "77777777777777777777777777777777",
};

class Bytes {
public:
  void U8(std::uint8_t v) { data.push_back(v); }
  void U16(std::uint16_t v) {
    U8(std::uint8_t(v));
    U8(std::uint8_t(v >> 8));
  }
  void U32(std::uint32_t v) {
    U16(std::uint16_t(v));
    U16(std::uint16_t(v >> 16));
  }
  void Append(const std::vector<std::uint8_t>& more) {
    data.insert(data.end(), more.begin(), more.end());
  }
  std::vector<std::uint8_t> data;
};

int Nibble(char c) {
  return c <= '9' ? c - '0' : c - 'a' + 10;
}

// BITMAPINFOHEADER, colour table and bottom-up rows of the picture; an icon's image also has its
// transparency mask (all opaque) and a header of twice the height.
std::vector<std::uint8_t> PictureDib(bool forIcon) {
  const std::uint32_t maskBytes = forIcon ? kSize * kMaskRowBytes : 0;
  Bytes b;
  b.U32(kInfoHeaderBytes);
  b.U32(kSize);
  b.U32(forIcon ? 2 * kSize : kSize);
  b.U16(1);
  b.U16(kBitsPerPixel);
  b.U32(0); // BI_RGB: uncompressed
  b.U32(kSize * kRowBytes + maskBytes);
  b.U32(0);
  b.U32(0);
  b.U32(0); // every colour of the table is used
  b.U32(0);
  for (std::uint32_t rgb : kPalette) {
    b.U8(std::uint8_t(rgb));
    b.U8(std::uint8_t(rgb >> 8));
    b.U8(std::uint8_t(rgb >> 16));
    b.U8(0);
  }
  for (int y = kSize - 1; y >= 0; --y) {
    for (int x = 0; x < kSize; x += 2)
      b.U8(std::uint8_t(Nibble(kPicture[y][x]) << 4 | Nibble(kPicture[y][x + 1])));
  }
  b.data.resize(b.data.size() + maskBytes);
  return b.data;
}

// An icon file holding the picture.
std::vector<std::uint8_t> IconFile() {
  constexpr std::uint32_t kDirectoryBytes = 6 + 16;
  const std::vector<std::uint8_t> image = PictureDib(true);
  Bytes b;
  b.U16(0); // reserved
  b.U16(1); // an icon
  b.U16(1); // one image
  b.U8(kSize);
  b.U8(kSize);
  b.U8(16); // colours
  b.U8(0);
  b.U16(1); // planes
  b.U16(kBitsPerPixel);
  b.U32(std::uint32_t(image.size()));
  b.U32(kDirectoryBytes);
  b.Append(image);
  return b.data;
}

struct Options {
  std::string out, name;
  int host = 0;
  bool designOnly = false, implicitBuild = false, versionInfo = false, icon = false;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--name" && k + 1 < argc)
      o.name = argv[++k];
    else if (a == "--host" && k + 1 < argc)
      o.host = std::stoi(argv[++k]);
    else if (a == "--design-only")
      o.designOnly = true;
    else if (a == "--implicit-build")
      o.implicitBuild = true;
    else if (a == "--version-info")
      o.versionInfo = true;
    else if (a == "--icon")
      o.icon = true;
    else if (o.out.empty() && !a.starts_with("--"))
      o.out = a;
    else
      throw std::invalid_argument("unknown argument " + a);
  }
  if (o.out.empty() || o.name.empty() || o.host < 3 || o.host > 5)
    throw std::invalid_argument("usage: qvr-mkres OUT.cpp --name NAME --host 3|4|5 [...]");
  return o;
}

vcl::TResources Resources(const Options& o) {
  using vcl::TResourceKind;
  const std::string host = std::to_string(o.host);
  const std::string description = "QVR Screen Capture for VCL " + host + " (1.00)";
  std::vector<std::uint8_t> descriptionText = vcl::EncodeUtf16(description);
  descriptionText.resize(descriptionText.size() + 2); // the terminating NUL

  vcl::TPackageInfo info;
  info.Flags = (o.designOnly ? vcl::pfDesignOnly : 0u) | (o.implicitBuild ? 0u : vcl::pfNeverBuild);
  info.Requires = {"vcl" + host + "0"};
  info.Contains = {{"SysInit", vcl::ufWeakUnit},
                   {"QVR_DIB"},
                   {"QVR_sCap"},
                   {"QVR_AVI2"},
                   {"QVR_AVI"},
                   {"QVR_SC"},
                   {o.name, vcl::ufPackageUnit}};

  const std::string options = "Description=" + description + "\n" + "Requires=vcl" + host + "0\n" +
                              "DesignOnly=" + (o.designOnly ? "True" : "False") + "\n" +
                              "ImplicitBuild=" + (o.implicitBuild ? "True" : "False") + "\n";

  vcl::TResources r = {
      {TResourceKind::RCData, "DESCRIPTION", descriptionText},
      {TResourceKind::RCData, "PACKAGEINFO", vcl::EncodePackageInfo(info)},
      {TResourceKind::RCData, "PACKAGEOPTIONS", {options.begin(), options.end()}},
      {TResourceKind::Bitmap, "TQVR_SCRCAP", PictureDib(false)},
  };
  if (o.versionInfo) {
    vcl::TVersionInfo version{{1, 0, 0, 0}, {1, 0, 0, 0}, 0x0409, 1252, false};
    r.push_back({TResourceKind::Version, "1", vcl::EncodeVersionInfo(version)});
  }
  if (o.icon)
    r.push_back({TResourceKind::GroupIcon, "MAINICON", IconFile()});
  return r;
}

void Write(const Options& o, const std::vector<std::uint8_t>& notes) {
  std::ofstream out(o.out);
  out << "// Made by qvr-mkres: the resources of package " << o.name << " as ELF notes.\n"
      << "#include <cstdint>\n\nnamespace {\n"
      << "[[gnu::section(\".note.qvr.resources\"), gnu::used, gnu::aligned(4)]]\n"
      << "const std::uint8_t resources[" << notes.size() << "] = {";
  for (std::size_t k = 0; k < notes.size(); ++k)
    out << (k % 16 == 0 ? "\n   " : "") << ' ' << unsigned(notes[k]) << ',';
  out << "\n};\n} // namespace\n";
  if (!out.flush())
    throw std::runtime_error("cannot write " + o.out);
}

} // namespace

int main(int argc, char** argv) {
  try {
    const Options o = Parse(argc, argv);
    Write(o, vcl::EncodeResourceNotes(Resources(o)));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "qvr-mkres: " << e.what() << '\n';
    return 1;
  }
}
