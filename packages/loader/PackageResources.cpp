/*
 * Packs the resources of a package into ELF notes and reads them back, either from a library file
 * on disk or from an image already loaded in the process. Both ways look for PT_NOTE segments and
 * pass them to DecodeNotes, which keeps the notes of one owner and copies their data out. The
 * remaining functions translate single payloads: package information, version information and
 * bitmaps. Writer and Reader fix the byte order to little-endian for them, and Reader throws
 * EPackageError when a field runs past its data. An encoder and its decoder share one layout and
 * have to change together.
 */
#include "PackageResources.h"

#include <algorithm>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <functional>
#include <link.h>

namespace vcl {

namespace {

constexpr std::size_t kNoteHeaderBytes = 12; // name size, description size, type
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::uint32_t kFixedFileInfoVersion = 0x00010000;
constexpr std::uint32_t kFileFlagsMask = 0x3F;
constexpr std::uint32_t kFileOsWindows32 = 0x4; // VOS__WINDOWS32
constexpr std::uint32_t kFileTypeDll = 0x2;     // VFT_DLL
constexpr std::uint16_t kBinaryValue = 0;       // wType of a block whose value is binary
constexpr std::uint16_t kTextValue = 1;         // wType of a block whose value is text
constexpr std::size_t kFixedFileInfoBytes = 52;
constexpr std::size_t kBitmapInfoHeaderBytes = 40;
constexpr std::size_t kBitmapFileHeaderBytes = 14;

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
std::size_t Align4(std::size_t n) {
  return (n + 3) & ~std::size_t(3);
}

// Collects little-endian fields whatever the host's byte order is. Pad4 adds zero bytes and counts
// from the start of this buffer, so a nested buffer keeps its alignment only when it is appended
// at a multiple of four.
class Writer {
public:
  void U8(std::uint8_t v) { bytes.push_back(v); }
  void U16(std::uint16_t v) {
    U8(std::uint8_t(v));
    U8(std::uint8_t(v >> 8));
  }
  void U32(std::uint32_t v) {
    U16(std::uint16_t(v));
    U16(std::uint16_t(v >> 16));
  }
  void Bytes(std::span<const std::uint8_t> data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  void Text(const std::string& text) { bytes.insert(bytes.end(), text.begin(), text.end()); }
  void Pad4() { bytes.resize(Align4(bytes.size())); }
  // Overwrites two bytes written earlier, for a length known only afterwards; both have to exist
  // already.
  void PutU16(std::size_t at, std::uint16_t v) {
    bytes[at] = std::uint8_t(v);
    bytes[at + 1] = std::uint8_t(v >> 8);
  }

  std::vector<std::uint8_t> bytes;
};

// Reads little-endian fields, and throws when the data ends before them.
class Reader {
public:
  Reader(std::span<const std::uint8_t> data, std::string what)
      : data_(data), what_(std::move(what)) {}

  std::uint8_t U8() { return Take(1)[0]; }
  std::uint16_t U16() {
    auto b = Take(2);
    return std::uint16_t(b[0] | b[1] << 8);
  }
  std::uint32_t U32() {
    auto b = Take(4);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
  }
  std::string Text(std::size_t n) {
    auto b = Take(n);
    return std::string(b.begin(), b.end());
  }
  std::span<const std::uint8_t> Take(std::size_t n) {
    // Comparing with what is left, instead of adding n to pos_, keeps a huge size read from the
    // data from overflowing the sum.
    if (n > data_.size() - pos_)
      throw EPackageError(what_ + " ends early");
    auto b = data_.subspan(pos_, n);
    pos_ += n;
    return b;
  }
  // Unlike Take, this stops quietly at the end, so the padding after a last field may be absent.
  // Align4 relies on it and counts from the start of this reader's span.
  void Skip(std::size_t n) { Take(std::min(n, data_.size() - pos_)); }
  void Align4() { Skip(vcl::Align4(pos_) - pos_); }
  std::size_t Pos() const { return pos_; }
  bool AtEnd() const { return pos_ == data_.size(); }

private:
  std::span<const std::uint8_t> data_;
  std::string what_;
  std::size_t pos_ = 0;
};

// Every note of the owner in a note segment: type and description.
TResources DecodeNotes(std::span<const std::uint8_t> notes, const std::string& where) {
  TResources resources;
  Reader r(notes, "a note in " + where);
  // Fewer bytes than a note header are taken as trailing padding and end the walk.
  while (notes.size() - r.Pos() >= kNoteHeaderBytes) {
    const std::uint32_t nameSize = r.U32();
    const std::uint32_t descSize = r.U32();
    const std::uint32_t type = r.U32();
    const std::string owner = r.Text(nameSize);
    r.Align4();
    auto desc = r.Take(descSize);
    // The description is consumed before the owner is compared, so that skipping a foreign note
    // leaves the reader at the next one.
    r.Align4();
    // The comparison covers the whole array, the same sizeof bytes that EncodeResourceNotes writes
    // as the owner's name.
    if (owner != std::string(kResourceNoteOwner, sizeof kResourceNoteOwner))
      continue;
    Reader d(desc, "a resource note in " + where);
    const std::uint32_t nameLength = d.U32();
    TResource resource{TResourceKind(type), d.Text(nameLength), {}};
    d.Align4();
    // The data has no length field of its own: it is whatever follows the padded name up to the
    // end of the description.
    auto data = d.Take(desc.size() - d.Pos());
    resource.Data.assign(data.begin(), data.end());
    resources.push_back(std::move(resource));
  }
  return resources;
}

// Writes a block with a placeholder length and patches it once value and children are in place, so
// that it covers them and their padding. The block has to start at a multiple of four; the padding
// before children ensures that for nested ones. A "Translation" block takes 6 header bytes, 22 for
// the key and 2 for its zero, padded from 30 to 32, and 4 for the value: length 36.
void AppendVersionBlock(Writer& w, const std::string& key, std::uint16_t type,
                        std::span<const std::uint8_t> value, std::uint16_t valueLength,
                        const std::function<void(Writer&)>& children) {
  const std::size_t start = w.bytes.size();
  w.U16(0); // wLength, patched below
  w.U16(valueLength);
  w.U16(type);
  w.Bytes(EncodeUtf16(key));
  w.U16(0);
  w.Pad4();
  w.Bytes(value);
  w.Pad4();
  if (children)
    children(w);
  w.PutU16(start, std::uint16_t(w.bytes.size() - start));
}

// One block of a version resource: its key, its value and its children.
struct VersionBlock {
  std::string key;
  std::span<const std::uint8_t> value;
  std::span<const std::uint8_t> children;
};

VersionBlock ReadVersionBlock(std::span<const std::uint8_t> data) {
  Reader r(data, "the version information");
  const std::uint16_t length = r.U16();
  const std::uint16_t valueLength = r.U16();
  const std::uint16_t type = r.U16();
  // A length below 6 would not even cover the three header fields, and in ReadVersionBlocks a
  // length of 0 would never advance.
  if (length > data.size() || length < 6)
    throw EPackageError("the version information has a block of a wrong length");
  // A second reader, limited to the block's own length, keeps a damaged key or value from running
  // into the next block. It starts over at the header, hence the skip.
  Reader block(data.first(length), "a block of the version information");
  block.Skip(6);
  std::string key;
  for (std::uint16_t c; (c = block.U16()) != 0;)
    key.push_back(char(c));
  block.Align4();
  // The value's length counts 16-bit characters for text and bytes for binary data: 5 means 10
  // bytes in the first case and 5 in the second.
  const std::size_t valueBytes = type == kTextValue ? std::size_t(valueLength) * 2 : valueLength;
  VersionBlock result{key, block.Take(valueBytes), {}};
  block.Align4();
  result.children = data.subspan(block.Pos(), length - block.Pos());
  return result;
}

// The blocks one after another in `data`.
std::vector<VersionBlock> ReadVersionBlocks(std::span<const std::uint8_t> data) {
  std::vector<VersionBlock> blocks;
  while (data.size() >= 6) {
    const std::size_t length = std::size_t(data[0] | data[1] << 8);
    blocks.push_back(ReadVersionBlock(data));
    // The next block starts at a multiple of four, so a length of 34 advances by 36. The last
    // block may lack that padding, which the minimum allows for.
    data = data.subspan(std::min(Align4(length), data.size()));
  }
  return blocks;
}

} // namespace

// Returns the first match, or null. The pointer leads into the caller's list and ends with it or
// with a change that moves its elements.
const TResource* FindResource(const TResources& resources, TResourceKind kind,
                              const std::string& name) {
  for (const TResource& r : resources) {
    if (r.Kind == kind && r.Name == name)
      return &r;
  }
  return nullptr;
}

std::vector<std::uint8_t> EncodeResourceNotes(const TResources& resources) {
  Writer w;
  for (const TResource& r : resources) {
    // The description is built in its own buffer because its size goes into the note header before
    // it. A name of 5 bytes ends at 9 and is padded to 12, where the data starts.
    Writer desc;
    desc.U32(std::uint32_t(r.Name.size()));
    desc.Text(r.Name);
    desc.Pad4();
    desc.Bytes(r.Data);
    w.U32(sizeof kResourceNoteOwner);
    // The size is taken before the final padding, so that the decoder gets back the exact length
    // of the data: 10 data bytes after a 12-byte start are stored as 22, though the note occupies
    // 24 there.
    w.U32(std::uint32_t(desc.bytes.size()));
    w.U32(std::uint32_t(r.Kind));
    w.Bytes({reinterpret_cast<const std::uint8_t*>(kResourceNoteOwner), sizeof kResourceNoteOwner});
    w.Pad4();
    w.Bytes(desc.bytes);
    w.Pad4();
  }
  return w.bytes;
}

TResources DecodeResourceNotes(std::span<const std::uint8_t> notes, const std::string& where) {
  return DecodeNotes(notes, where);
}

// Reads the library as plain bytes without loading it, so none of its code runs.
TResources ReadResourcesFromFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file)
    throw EPackageError("cannot open \"" + path + "\"");
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  if (bytes.size() < sizeof header)
    throw EPackageError("\"" + path + "\" is not a library");
  std::memcpy(&header, bytes.data(), sizeof header);
  // Elf64_Ehdr and Elf64_Phdr are copied straight from the bytes, which fits only this class, byte
  // order and header size.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr))
    throw EPackageError("\"" + path + "\" is not a 64-bit little-endian ELF library");
  TResources resources;
  for (std::size_t k = 0; k < header.e_phnum; ++k) {
    Elf64_Phdr segment;
    const std::uint64_t at = header.e_phoff + k * sizeof segment;
    // The offset is tested first, since the subtraction after it would wrap for an offset past the
    // end.
    if (at > bytes.size() || bytes.size() - at < sizeof segment)
      throw EPackageError("\"" + path + "\" has program headers past its end");
    std::memcpy(&segment, bytes.data() + at, sizeof segment);
    if (segment.p_type != PT_NOTE)
      continue;
    if (segment.p_offset > bytes.size() || bytes.size() - segment.p_offset < segment.p_filesz)
      throw EPackageError("\"" + path + "\" has a note segment past its end");
    auto found = DecodeNotes(std::span(bytes).subspan(segment.p_offset, segment.p_filesz), path);
    resources.insert(resources.end(), found.begin(), found.end());
  }
  return resources;
}

// Finds the loaded object by comparing the load address in the handle's link map with that of each
// object dl_iterate_phdr visits. The library has to stay loaded during the call; the resources
// returned are copies and no longer depend on it.
TResources ReadResourcesFromImage(void* handle, const std::string& where) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map)
    throw EPackageError("cannot find the image of " + where);
  // The callback is a plain function pointer and cannot capture, so its input and results travel
  // through this struct.
  struct Search {
    ElfW(Addr) base;
    std::string where;
    TResources resources;
    bool found = false;
  } search{map->l_addr, where, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto& s = *static_cast<Search*>(data);
        // Returning 0 goes on to the next object, and the 1 below ends the iteration.
        if (info->dlpi_addr != s.base)
          return 0;
        s.found = true;
        for (std::size_t k = 0; k < info->dlpi_phnum; ++k) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[k];
          if (segment.p_type != PT_NOTE)
            continue;
          // In memory a segment lies at its virtual address plus the load address; its file
          // offset, which ReadResourcesFromFile uses, does not apply here.
          const auto* start =
              reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + segment.p_vaddr);
          auto found = DecodeNotes({start, segment.p_memsz}, s.where);
          s.resources.insert(s.resources.end(), found.begin(), found.end());
        }
        return 1;
      },
      &search);
  // An image without resource notes is a valid, empty result; only an image that was not met is an
  // error.
  if (!search.found)
    throw EPackageError("cannot find the image of " + where);
  return search.resources;
}

std::vector<std::uint8_t> EncodePackageInfo(const TPackageInfo& info) {
  Writer w;
  w.U32(info.Flags);
  w.U32(std::uint32_t(info.Requires.size()));
  for (const std::string& name : info.Requires) {
    // The length takes one byte, so a name may have at most 255 bytes. Nothing in this layout is
    // padded.
    w.U8(std::uint8_t(name.size()));
    w.Text(name);
  }
  w.U32(std::uint32_t(info.Contains.size()));
  for (const TPackageUnit& unit : info.Contains) {
    w.U8(unit.Flags);
    w.U8(std::uint8_t(unit.Name.size()));
    w.Text(unit.Name);
  }
  return w.bytes;
}

TPackageInfo DecodePackageInfo(std::span<const std::uint8_t> data) {
  Reader r(data, "the package information");
  TPackageInfo info;
  info.Flags = r.U32();
  // A count larger than the data can hold ends in the reader's exception as soon as the bytes run
  // out.
  for (std::uint32_t n = r.U32(); n > 0; --n)
    info.Requires.push_back(r.Text(r.U8()));
  for (std::uint32_t n = r.U32(); n > 0; --n) {
    TPackageUnit unit;
    unit.Flags = r.U8();
    unit.Name = r.Text(r.U8());
    info.Contains.push_back(std::move(unit));
  }
  return info;
}

std::vector<std::uint8_t> EncodeUtf16(const std::string& ascii) {
  Writer w;
  for (char c : ascii)
    w.U16(std::uint8_t(c));
  return w.bytes;
}

std::string DecodeUtf16(std::span<const std::uint8_t> data) {
  std::string text;
  // A single odd byte at the end is ignored.
  for (std::size_t k = 0; k + 1 < data.size(); k += 2) {
    const unsigned c = data[k] | data[k + 1] << 8;
    // A zero is dropped only as the last unit, where it is a terminator; zeros further in stay in
    // the text.
    if (c == 0 && k + 2 >= data.size())
      break;
    // The unit's size decides how many UTF-8 bytes it needs: 0x41 stays one byte, 0xE9 becomes C3
    // A9, and 0x20AC becomes E2 82 AC.
    if (c < 0x80) {
      text.push_back(char(c));
    } else if (c < 0x800) {
      text.push_back(char(0xC0 | c >> 6));
      text.push_back(char(0x80 | (c & 0x3F)));
    } else {
      text.push_back(char(0xE0 | c >> 12));
      text.push_back(char(0x80 | (c >> 6 & 0x3F)));
      text.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

std::vector<std::uint8_t> EncodeVersionInfo(const TVersionInfo& info) {
  Writer fixed;
  fixed.U32(kFixedFileInfoSignature);
  fixed.U32(kFixedFileInfoVersion);
  // Two 16-bit parts share a word with the first in the high half: 1 and 2 give 0x00010002. The 13
  // words written here make up the 52 bytes that DecodeVersionInfo insists on.
  fixed.U32(std::uint32_t(info.FileVersion[0]) << 16 | info.FileVersion[1]);
  fixed.U32(std::uint32_t(info.FileVersion[2]) << 16 | info.FileVersion[3]);
  fixed.U32(std::uint32_t(info.ProductVersion[0]) << 16 | info.ProductVersion[1]);
  fixed.U32(std::uint32_t(info.ProductVersion[2]) << 16 | info.ProductVersion[3]);
  fixed.U32(kFileFlagsMask);
  fixed.U32(0); // no flags: not a debug, pre-release or patched build
  fixed.U32(kFileOsWindows32);
  fixed.U32(kFileTypeDll);
  fixed.U32(0); // subtype
  fixed.U32(0); // date, high
  fixed.U32(0); // date, low
  Writer translation;
  translation.U16(info.Language);
  translation.U16(info.CodePage);

  Writer w;
  // The tree holds the fixed information and one language and code page pair, but no
  // StringFileInfo block. It comes to 160 bytes: 92 for the root with its value, 32 for the start
  // of VarFileInfo and 36 for the translation.
  AppendVersionBlock(
      w, "VS_VERSION_INFO", kBinaryValue, fixed.bytes, std::uint16_t(fixed.bytes.size()),
      [&](Writer& children) {
        AppendVersionBlock(children, "VarFileInfo", kTextValue, {}, 0, [&](Writer& vars) {
          AppendVersionBlock(vars, "Translation", kBinaryValue, translation.bytes,
                             std::uint16_t(translation.bytes.size()), nullptr);
        });
      });
  return w.bytes;
}

TVersionInfo DecodeVersionInfo(std::span<const std::uint8_t> data) {
  const VersionBlock root = ReadVersionBlock(data);
  // The exact size guarantees that the fixed fields read below are present.
  if (root.key != "VS_VERSION_INFO" || root.value.size() != kFixedFileInfoBytes)
    throw EPackageError("the version information does not start with VS_VERSION_INFO");
  Reader fixed(root.value, "the fixed file information");
  if (fixed.U32() != kFixedFileInfoSignature)
    throw EPackageError("the fixed file information has a wrong signature");
  // The structure's version is read past without being checked.
  fixed.U32();
  TVersionInfo info;
  for (std::uint16_t* version : {info.FileVersion, info.ProductVersion}) {
    const std::uint32_t high = fixed.U32();
    const std::uint32_t low = fixed.U32();
    version[0] = std::uint16_t(high >> 16);
    version[1] = std::uint16_t(high);
    version[2] = std::uint16_t(low >> 16);
    version[3] = std::uint16_t(low);
  }
  for (const VersionBlock& child : ReadVersionBlocks(root.children)) {
    // Strings are only noted as present; their contents are not read.
    if (child.key == "StringFileInfo") {
      info.HasStrings = true;
    } else if (child.key == "VarFileInfo") {
      for (const VersionBlock& var : ReadVersionBlocks(child.children)) {
        if (var.key != "Translation")
          continue;
        // Just the first pair of a translation is used, and a value shorter than 4 bytes throws.
        // Without such a block Language and CodePage keep their initial values.
        Reader t(var.value, "the translation");
        info.Language = t.U16();
        info.CodePage = t.U16();
      }
    }
  }
  return info;
}

TBitmapHeader DecodeBitmapHeader(std::span<const std::uint8_t> dib) {
  Reader r(dib, "the bitmap");
  if (r.U32() != kBitmapInfoHeaderBytes)
    throw EPackageError("the bitmap does not start with a BITMAPINFOHEADER");
  TBitmapHeader h;
  h.Width = std::int32_t(r.U32());
  h.Height = std::int32_t(r.U32());
  r.U16(); // planes
  h.BitCount = r.U16();
  h.Compression = r.U32();
  r.Skip(12); // image size, resolution
  h.Colors = r.U32();
  // Zero stands for a full palette at these depths, so 4 bits give 16 colours. Above 8 bits zero
  // stays zero, meaning no palette.
  if (h.Colors == 0 && h.BitCount <= 8)
    h.Colors = 1u << h.BitCount;
  return h;
}

std::vector<std::uint8_t> BitmapFile(std::span<const std::uint8_t> dib) {
  // Decoding first rejects a DIB whose header is not the 40-byte one that the offset below counts
  // on.
  const TBitmapHeader h = DecodeBitmapHeader(dib);
  Writer w;
  w.Text("BM");
  w.U32(std::uint32_t(kBitmapFileHeaderBytes + dib.size()));
  w.U32(0); // reserved
  // The pixels start after both headers and the palette of 4 bytes per colour: 14 + 40 + 4 * 16 =
  // 118 for 16 colours.
  w.U32(std::uint32_t(kBitmapFileHeaderBytes + kBitmapInfoHeaderBytes + 4 * h.Colors));
  w.Bytes(dib);
  return w.bytes;
}

} // namespace vcl
