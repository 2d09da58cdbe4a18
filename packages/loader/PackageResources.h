// The resources of a package: named blocks of data of a few kinds (text, package information,
// bitmap, icon, version information), as a Windows module carries them. A package keeps them in
// ELF notes of owner "QVR", one note per resource, in a segment that is loaded with the library,
// so that a loader reads them from the file without running the library's code, and from the
// library's image once it is loaded.
//
// A note's type is the resource's kind; its description is the name's length (32 bits), the
// name, zeros up to a multiple of 4 bytes, and the data.
#pragma once

#include "vcl/SysUtils.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vcl {

// A package that cannot be read, loaded, installed or unloaded.
class EPackageError : public Exception {
public:
  using Exception::Exception;
};

inline constexpr char kResourceNoteOwner[] = "QVR";

// The numbers of the Windows resource types.
enum class TResourceKind : std::uint32_t { Bitmap = 2, RCData = 10, GroupIcon = 14, Version = 16 };

struct TResource {
  TResourceKind Kind;
  std::string Name;
  std::vector<std::uint8_t> Data;
};
using TResources = std::vector<TResource>;

// The resource of that kind and name, or nullptr.
const TResource* FindResource(const TResources& resources, TResourceKind kind,
                              const std::string& name);

// The notes that carry the resources, as the bytes of a note section.
std::vector<std::uint8_t> EncodeResourceNotes(const TResources& resources);
// The resources among a note segment's notes; other owners' notes are passed over. Throws
// EPackageError, naming `where`, for notes that run past the segment.
TResources DecodeResourceNotes(std::span<const std::uint8_t> notes, const std::string& where);

// Reads the resources from a 64-bit little-endian ELF file's note segments, running nothing.
// Throws EPackageError when the file cannot be read or is not such a file.
TResources ReadResourcesFromFile(const std::string& path);
// The resources of a loaded library, from its image; `handle` is what dlopen returned.
TResources ReadResourcesFromImage(void* handle, const std::string& where);

// ---- PACKAGEINFO ----

// Package flags.
enum : std::uint32_t {
  pfNeverBuild = 0x1, // the host rebuilds the package only on explicit request
  pfDesignOnly = 0x2, // for design time only: never a run-time package
  pfRunOnly = 0x4,    // for run time only: never installed in a design host
};
// Unit flags.
enum : std::uint8_t {
  ufPackageUnit = 0x2, // the package's own unit
  ufWeakUnit = 0x4,    // every module has its own copy (SysInit)
};

struct TPackageUnit {
  std::string Name;
  std::uint8_t Flags = 0;
};

struct TPackageInfo {
  std::uint32_t Flags = 0;
  std::vector<std::string> Requires;
  // In the order the units start.
  std::vector<TPackageUnit> Contains;
};

// Flags (32 bits); the number of required packages (32 bits), each a length byte and the name;
// the number of contained units (32 bits), each a flags byte, a length byte and the name.
std::vector<std::uint8_t> EncodePackageInfo(const TPackageInfo& info);
TPackageInfo DecodePackageInfo(std::span<const std::uint8_t> data);

// ---- Text ----

std::vector<std::uint8_t> EncodeUtf16(const std::string& ascii);
// Little-endian UTF-16 without a terminator, as UTF-8; a trailing NUL is dropped.
std::string DecodeUtf16(std::span<const std::uint8_t> data);

// ---- Version information (VS_VERSIONINFO) ----

struct TVersionInfo {
  std::uint16_t FileVersion[4] = {};
  std::uint16_t ProductVersion[4] = {};
  std::uint16_t Language = 0; // 0x0409: U.S. English
  std::uint16_t CodePage = 0; // 1252: Windows Latin 1
  bool HasStrings = false;    // a StringFileInfo block with texts
};

// The fixed file information and one translation, with no string table.
std::vector<std::uint8_t> EncodeVersionInfo(const TVersionInfo& info);
TVersionInfo DecodeVersionInfo(std::span<const std::uint8_t> data);

// ---- Bitmaps ----

// What the header of a bitmap resource (a DIB: BITMAPINFOHEADER, colour table, rows) says.
struct TBitmapHeader {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::uint16_t BitCount = 0;
  std::uint32_t Compression = 0;
  std::uint32_t Colors = 0; // entries in the colour table
};
TBitmapHeader DecodeBitmapHeader(std::span<const std::uint8_t> dib);
// A .bmp file: the file header and the DIB.
std::vector<std::uint8_t> BitmapFile(std::span<const std::uint8_t> dib);

} // namespace vcl
