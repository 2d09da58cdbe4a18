#include "avifile/Gif.h"

#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/TempFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace avifile {

namespace {

// Block and field values of GIF89a.
constexpr std::uint8_t kExtension = 0x21;
constexpr std::uint8_t kImageSeparator = 0x2C;
constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::uint8_t kGraphicControlLabel = 0xF9;
constexpr std::uint8_t kApplicationLabel = 0xFF;
constexpr std::uint8_t kApplicationIdSize = 11;
constexpr char kLoopApplication[] = "NETSCAPE2.0";
static_assert(sizeof kLoopApplication - 1 == kApplicationIdSize);
constexpr std::uint8_t kLoopBlockSize = 3;
constexpr std::uint8_t kLoopBlockId = 1;
constexpr int kLoopForever = 0;
constexpr std::uint8_t kGlobalTableFlag = 0x80;
constexpr std::uint8_t kLocalTableFlag = 0x80;
constexpr std::uint8_t kColourResolution8 = 7 << 4; // 8 bits a primary, less one
constexpr std::uint8_t kDoNotDispose = 1 << 2;
constexpr std::uint8_t kTransparentFlag = 0x01;
constexpr std::size_t kMaxSubBlock = 255;
constexpr int kMaxSide = 0xFFFF;
constexpr int kMaxDelay = 0xFFFF;
// Players show a delay below 2/100 s as a slow default.
constexpr std::int64_t kMinDelay = 2;
constexpr std::int64_t kCentisPerSecond = 100;

constexpr int kMaxCodeBits = 12;
constexpr unsigned kMaxCodes = 1u << kMaxCodeBits;

constexpr std::size_t kMaxColours = 256;
// The quantised palette leaves an entry for transparency.
constexpr std::size_t kQuantisedColours = 255;
constexpr int kRefineRounds = 4;

using Colour = std::uint32_t; // 0xRRGGBB

int Red(Colour c) {
  return static_cast<int>(c >> 16 & 0xFF);
}
int Green(Colour c) {
  return static_cast<int>(c >> 8 & 0xFF);
}
int Blue(Colour c) {
  return static_cast<int>(c & 0xFF);
}

int Distance(Colour a, Colour b) {
  const int r = Red(a) - Red(b), g = Green(a) - Green(b), bl = Blue(a) - Blue(b);
  return r * r + g * g + bl * bl;
}

void PutLe16(std::vector<std::uint8_t>& out, int v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8 & 0xFF));
}

// Hundredths of a second from the start, to the nearest: frame delays are differences of these,
// so rounding never adds up over a clip.
std::int64_t Centis(ClipTime t) {
  return (t.num * kCentisPerSecond * 2 + t.den) / (2 * t.den);
}

double Seconds(ClipTime t) {
  return static_cast<double>(t.num) / static_cast<double>(t.den);
}

// Codes written LSB first into sub-blocks.
class CodeWriter {
public:
  explicit CodeWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  void Put(unsigned code, int bits) {
    acc_ |= static_cast<std::uint64_t>(code) << held_;
    held_ += bits;
    while (held_ >= 8) {
      Byte(static_cast<std::uint8_t>(acc_ & 0xFF));
      acc_ >>= 8;
      held_ -= 8;
    }
  }
  void Finish() {
    if (held_ > 0)
      Byte(static_cast<std::uint8_t>(acc_ & 0xFF));
    if (fill_ > 0)
      Flush();
    out_.push_back(0);
  }

private:
  void Byte(std::uint8_t b) {
    block_[fill_++] = b;
    if (fill_ == kMaxSubBlock)
      Flush();
  }
  void Flush() {
    out_.push_back(static_cast<std::uint8_t>(fill_));
    out_.insert(out_.end(), block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(fill_));
    fill_ = 0;
  }

  std::vector<std::uint8_t>& out_;
  std::uint64_t acc_ = 0;
  int held_ = 0;
  std::array<std::uint8_t, kMaxSubBlock> block_{};
  std::size_t fill_ = 0;
};

// The colours of a clip with how often each occurs, and later the palette index each maps to.
// Open addressing over a power-of-two table.
class ColourTable {
public:
  ColourTable() : slots_(1 << 12) {}

  void Add(Colour c, std::uint64_t count) {
    std::size_t i = SlotOf(c);
    if (slots_[i].key == kEmpty) {
      slots_[i].key = c;
      if (++used_ * 2 > slots_.size()) {
        Grow();
        i = SlotOf(c);
      }
    }
    slots_[i].count += count;
  }
  // The palette index of `c`, which must have been added.
  std::uint8_t IndexOf(Colour c) const { return slots_[SlotOf(c)].index; }
  bool Has(Colour c) const { return slots_[SlotOf(c)].key == c; }
  std::size_t Size() const { return used_; }

  template <class F> void ForEach(F f) {
    for (Slot& s : slots_)
      if (s.key != kEmpty)
        f(s.key, s.count, s.index);
  }

private:
  static constexpr Colour kEmpty = 0xFFFFFFFF;
  struct Slot {
    Colour key = kEmpty;
    std::uint8_t index = 0;
    std::uint64_t count = 0;
  };

  // Where `c` is, or the free slot where it would go.
  std::size_t SlotOf(Colour c) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = (c * 0x9E3779B1u >> 7) & mask;
    while (slots_[i].key != kEmpty && slots_[i].key != c)
      i = (i + 1) & mask;
    return i;
  }
  void Grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.key != kEmpty)
        slots_[SlotOf(s.key)] = s;
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

// A box of the median cut: a run of the colour list, with its weighted sums.
struct Box {
  std::size_t begin, end;
  double count = 0;
  std::array<double, 3> sum{}, sumSq{};
  double Error() const {
    double e = 0;
    for (int c = 0; c < 3; ++c)
      e += sumSq[c] - sum[c] * sum[c] / count;
    return e;
  }
};

struct Weighted {
  std::array<int, 3> rgb;
  double count;
};

Box MakeBox(const std::vector<Weighted>& colours, std::size_t begin, std::size_t end) {
  Box box{begin, end};
  for (std::size_t i = begin; i < end; ++i) {
    box.count += colours[i].count;
    for (int c = 0; c < 3; ++c) {
      box.sum[c] += colours[i].count * colours[i].rgb[c];
      box.sumSq[c] += colours[i].count * colours[i].rgb[c] * colours[i].rgb[c];
    }
  }
  return box;
}

// Splits the box along its widest-spread primary where the two halves' squared error is least.
std::pair<Box, Box> Split(std::vector<Weighted>& colours, const Box& box) {
  int axis = 0;
  double best = -1;
  for (int c = 0; c < 3; ++c) {
    const double variance = box.sumSq[c] - box.sum[c] * box.sum[c] / box.count;
    if (variance > best) {
      best = variance;
      axis = c;
    }
  }
  const auto first = colours.begin() + static_cast<std::ptrdiff_t>(box.begin);
  const auto last = colours.begin() + static_cast<std::ptrdiff_t>(box.end);
  std::sort(first, last,
            [axis](const Weighted& a, const Weighted& b) { return a.rgb[axis] < b.rgb[axis]; });
  double n = 0, s = 0, sq = 0;
  double bestError = std::numeric_limits<double>::max();
  std::size_t cut = box.begin + 1;
  for (std::size_t i = box.begin; i + 1 < box.end; ++i) {
    const Weighted& w = colours[i];
    n += w.count;
    s += w.count * w.rgb[axis];
    sq += w.count * w.rgb[axis] * w.rgb[axis];
    if (colours[i + 1].rgb[axis] == w.rgb[axis])
      continue;
    const double rn = box.count - n, rs = box.sum[axis] - s, rsq = box.sumSq[axis] - sq;
    const double error = (sq - s * s / n) + (rsq - rs * rs / rn);
    if (error < bestError) {
      bestError = error;
      cut = i + 1;
    }
  }
  return {MakeBox(colours, box.begin, cut), MakeBox(colours, cut, box.end)};
}

std::size_t Nearest(const std::vector<Colour>& palette, Colour c) {
  std::size_t best = 0;
  int bestDistance = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < palette.size() && bestDistance > 0; ++i) {
    const int d = Distance(palette[i], c);
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

Colour Pack(const std::array<double, 3>& rgb) {
  Colour c = 0;
  for (int k = 0; k < 3; ++k)
    c = c << 8 | static_cast<Colour>(std::clamp(std::lround(rgb[k]), 0L, 255L));
  return c;
}

// 255 colours for a clip with more: median cut, then k-means rounds over the weighted colours.
std::vector<Colour> Quantise(ColourTable& table) {
  std::vector<Weighted> colours;
  colours.reserve(table.Size());
  table.ForEach([&](Colour c, std::uint64_t count, std::uint8_t&) {
    colours.push_back({{Red(c), Green(c), Blue(c)}, static_cast<double>(count)});
  });
  std::vector<Box> boxes{MakeBox(colours, 0, colours.size())};
  while (boxes.size() < kQuantisedColours) {
    std::size_t worst = boxes.size();
    double worstError = 0;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      if (boxes[i].end - boxes[i].begin < 2)
        continue;
      const double e = boxes[i].Error();
      if (worst == boxes.size() || e > worstError) {
        worst = i;
        worstError = e;
      }
    }
    if (worst == boxes.size())
      break;
    auto [a, b] = Split(colours, boxes[worst]);
    boxes[worst] = a;
    boxes.push_back(b);
  }
  std::vector<Colour> palette;
  for (const Box& box : boxes)
    palette.push_back(
        Pack({box.sum[0] / box.count, box.sum[1] / box.count, box.sum[2] / box.count}));

  std::vector<Colour> packed;
  packed.reserve(colours.size());
  for (const Weighted& w : colours)
    packed.push_back(static_cast<Colour>(w.rgb[0] << 16 | w.rgb[1] << 8 | w.rgb[2]));
  for (int round = 0; round < kRefineRounds; ++round) {
    std::vector<std::array<double, 4>> sums(palette.size());
    for (std::size_t i = 0; i < colours.size(); ++i) {
      std::array<double, 4>& s = sums[Nearest(palette, packed[i])];
      for (int c = 0; c < 3; ++c)
        s[c] += colours[i].count * colours[i].rgb[c];
      s[3] += colours[i].count;
    }
    for (std::size_t p = 0; p < palette.size(); ++p)
      if (sums[p][3] > 0)
        palette[p] =
            Pack({sums[p][0] / sums[p][3], sums[p][1] / sums[p][3], sums[p][2] / sums[p][3]});
  }
  table.ForEach([&](Colour c, std::uint64_t, std::uint8_t& index) {
    index = static_cast<std::uint8_t>(Nearest(palette, c));
  });
  return palette;
}

// The clip's palette and how its colours map into it.
struct Palette {
  std::vector<Colour> colours;
  bool exact = false;
  std::optional<std::uint8_t> transparent;
  int bits = 1; // the table holds 2^bits entries

  static Palette Make(ColourTable& table) {
    Palette p;
    if (table.Size() <= kMaxColours) {
      p.exact = true;
      table.ForEach([&](Colour c, std::uint64_t, std::uint8_t& index) {
        index = static_cast<std::uint8_t>(p.colours.size());
        p.colours.push_back(c);
      });
    } else {
      p.colours = Quantise(table);
    }
    if (p.colours.size() < kMaxColours)
      p.transparent = static_cast<std::uint8_t>(p.colours.size());
    const std::size_t entries = p.colours.size() + (p.transparent ? 1 : 0);
    while ((std::size_t{1} << p.bits) < entries)
      ++p.bits;
    return p;
  }
};

// The pictures as the GIF shows them: the frame rate cap applied, scaled to the output size, as
// packed colours.
class Pictures {
public:
  Pictures(const GifSource& source, const GifOptions& options)
      : source_(source), options_(options) {}

  // Calls `take` with every kept picture's colours and its start.
  using Take = std::function<void(const std::vector<Colour>& picture, ClipTime start)>;
  void Play(const Take& take) {
    std::optional<ClipTime> kept;
    source_.Play([&](const GifPicture& picture, ClipTime start) {
      CheckPicture(picture);
      if (start.den <= 0)
        throw Error(AVIERR_BADPARAM, "a picture's time has no positive denominator");
      if (kept && !Keep(*kept, start))
        return;
      kept = start;
      Convert(picture);
      take(colours_, start);
    });
    if (!kept)
      throw Error(AVIERR_BADPARAM, "the clip has no pictures");
  }
  int Width() const { return outWidth_; }
  int Height() const { return outHeight_; }

private:
  bool Keep(ClipTime previous, ClipTime start) const {
    if (Centis(start) - Centis(previous) < kMinDelay)
      return false;
    // A small allowance, so that pictures exactly 1/fps apart are not dropped for rounding.
    return options_.fps <= 0 || (Seconds(start) - Seconds(previous)) * options_.fps >= 1 - 1e-9;
  }

  void CheckPicture(const GifPicture& picture) {
    if (picture.bits != 24 && picture.bits != 32)
      throw Error(AVIERR_BADPARAM,
                  "GIF pictures have 24 or 32 bits per pixel, not " + std::to_string(picture.bits));
    if (width_ == 0) {
      if (picture.width <= 0 || picture.height <= 0 || picture.width > kMaxSide ||
          picture.height > kMaxSide)
        throw Error(AVIERR_BADPARAM, "a GIF picture is 1 to 65535 pixels a side, not " +
                                         std::to_string(picture.width) + " x " +
                                         std::to_string(picture.height));
      width_ = picture.width;
      height_ = picture.height;
      if (options_.width < 0 || options_.width > kMaxSide)
        throw Error(AVIERR_BADPARAM,
                    "the GIF's width is 1 to 65535, not " + std::to_string(options_.width));
      outWidth_ = options_.width > 0 ? options_.width : width_;
      const std::int64_t h = (static_cast<std::int64_t>(height_) * outWidth_ * 2 + width_) /
                             (2 * static_cast<std::int64_t>(width_));
      outHeight_ = static_cast<int>(std::clamp<std::int64_t>(h, 1, kMaxSide));
      if (outWidth_ != width_ || outHeight_ != height_) {
        columns_ = Spans(width_, outWidth_);
        rows_ = Spans(height_, outHeight_);
      }
    } else if (picture.width != width_ || picture.height != height_) {
      throw Error(AVIERR_BADPARAM, "the clip's pictures are not all " + std::to_string(width_) +
                                       " x " + std::to_string(height_));
    }
  }

  // Each output pixel of a side covers `in` source units of it, in units of 1/out source
  // pixel: the source pixels it overlaps, each with the length of the overlap.
  struct Piece {
    int source;
    std::uint32_t weight;
  };
  static std::vector<std::vector<Piece>> Spans(int in, int out) {
    std::vector<std::vector<Piece>> spans(static_cast<std::size_t>(out));
    for (int o = 0; o < out; ++o) {
      const std::int64_t from = static_cast<std::int64_t>(o) * in;
      const std::int64_t to = from + in;
      for (std::int64_t s = from / out; s * out < to; ++s) {
        const std::int64_t lo = std::max(from, s * out), hi = std::min(to, (s + 1) * out);
        if (hi > lo)
          spans[static_cast<std::size_t>(o)].push_back(
              {static_cast<int>(s), static_cast<std::uint32_t>(hi - lo)});
      }
    }
    return spans;
  }

  void Convert(const GifPicture& picture) {
    const std::size_t bytes = static_cast<std::size_t>(picture.bits / 8);
    colours_.resize(static_cast<std::size_t>(outWidth_) * static_cast<std::size_t>(outHeight_));
    if (columns_.empty()) {
      Colour* out = colours_.data();
      for (int y = 0; y < height_; ++y) {
        const std::uint8_t* p = picture.top + picture.stride * y;
        for (int x = 0; x < width_; ++x, p += bytes)
          *out++ = static_cast<Colour>(p[2]) << 16 | static_cast<Colour>(p[1]) << 8 | p[0];
      }
      return;
    }
    // Columns first into one row of sums per source row, then rows; the sums stay exact.
    const std::size_t w = static_cast<std::size_t>(outWidth_);
    std::vector<std::uint64_t>& acc = accumulator_;
    acc.resize(w * 3);
    const std::uint64_t area = static_cast<std::uint64_t>(width_) * height_;
    for (int oy = 0; oy < outHeight_; ++oy) {
      std::fill(acc.begin(), acc.end(), 0);
      for (const Piece& py : rows_[static_cast<std::size_t>(oy)]) {
        const std::uint8_t* src = picture.top + picture.stride * py.source;
        for (std::size_t ox = 0; ox < w; ++ox) {
          std::uint32_t b = 0, g = 0, r = 0;
          for (const Piece& px : columns_[ox]) {
            const std::uint8_t* p = src + static_cast<std::size_t>(px.source) * bytes;
            b += p[0] * px.weight;
            g += p[1] * px.weight;
            r += p[2] * px.weight;
          }
          acc[ox * 3] += static_cast<std::uint64_t>(b) * py.weight;
          acc[ox * 3 + 1] += static_cast<std::uint64_t>(g) * py.weight;
          acc[ox * 3 + 2] += static_cast<std::uint64_t>(r) * py.weight;
        }
      }
      Colour* out = colours_.data() + static_cast<std::size_t>(oy) * w;
      for (std::size_t ox = 0; ox < w; ++ox) {
        const auto channel = [&](std::size_t k) {
          return static_cast<Colour>((acc[ox * 3 + k] + area / 2) / area);
        };
        out[ox] = channel(2) << 16 | channel(1) << 8 | channel(0);
      }
    }
  }

  const GifSource& source_;
  const GifOptions& options_;
  int width_ = 0, height_ = 0;
  int outWidth_ = 0, outHeight_ = 0;
  std::vector<std::vector<Piece>> columns_, rows_;
  std::vector<Colour> colours_;
  std::vector<std::uint64_t> accumulator_;
};

struct Rect {
  int left = 0, top = 0, width = 0, height = 0;
};

// The frames as they go out: each is held until the next different picture (or the clip's end)
// gives its delay.
//
// A player shows what the frames so far have painted, `shown_`. A new picture paints the pixels
// whose colour changed since the picture before it and shows differently, inside their bounding
// box; the other pixels of the box are transparent or, where that codes smaller, painted again
// with the colour they show. When the clip's palette is not exact, a frame whose new colours are
// few enough also gets a palette of its own with exactly those colours: it is kept when it codes
// smaller, and then shows them as they are.
class FrameWriter {
public:
  FrameWriter(ByteSink& out, const Palette& palette, const ColourTable& table, int width,
              int height)
      : out_(out), palette_(palette), table_(table), width_(width), height_(height) {
    std::vector<std::uint8_t> head{'G', 'I', 'F', '8', '9', 'a'};
    PutLe16(head, width);
    PutLe16(head, height);
    head.push_back(
        static_cast<std::uint8_t>(kGlobalTableFlag | kColourResolution8 | (palette.bits - 1)));
    head.push_back(0); // background colour index
    head.push_back(0); // no pixel aspect ratio given
    AppendTable(palette.colours, palette.bits, head);
    // The application extension that makes players loop forever.
    head.insert(head.end(), {kExtension, kApplicationLabel, kApplicationIdSize});
    head.insert(head.end(), std::begin(kLoopApplication), std::end(kLoopApplication) - 1);
    head.insert(head.end(), {kLoopBlockSize, kLoopBlockId});
    PutLe16(head, kLoopForever);
    head.push_back(0); // the end of its sub-blocks
    Emit(head);
  }

  void Add(const std::vector<Colour>& picture, ClipTime start) {
    if (source_.empty()) {
      First(picture);
    } else if (!Next(picture)) {
      return; // a repeat: the frame before shows on
    } else {
      Close(Centis(start));
    }
    std::swap(pending_, next_);
    pendingStart_ = Centis(start);
    source_ = picture;
  }

  void Finish(ClipTime end) {
    Close(std::max(Centis(end), pendingStart_ + kMinDelay));
    Emit({kTrailer});
  }

  std::size_t Frames() const { return frames_; }
  std::size_t LocalPalettes() const { return locals_; }
  std::uint64_t Bytes() const { return bytes_; }

private:
  // A frame ready to go out but for its delay.
  struct Coded {
    Rect rect;
    std::optional<std::uint8_t> transparent;
    std::vector<Colour> local; // its own palette, if any
    int localBits = 0;
    std::vector<std::uint8_t> data;
    std::size_t Size() const {
      return data.size() + (local.empty() ? 0 : 3 * (std::size_t{1} << localBits));
    }
  };

  std::size_t At(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }
  Colour Global(Colour c) const { return palette_.colours[table_.IndexOf(c)]; }
  int MinCodeSize(int bits) const { return std::max(2, bits); }

  void First(const std::vector<Colour>& picture) {
    next_ = Coded{};
    next_.rect = Rect{0, 0, width_, height_};
    indices_.resize(picture.size());
    shown_.resize(picture.size());
    for (std::size_t i = 0; i < picture.size(); ++i) {
      indices_[i] = table_.IndexOf(picture[i]);
      shown_[i] = palette_.colours[indices_[i]];
    }
    next_.data.clear();
    LzwEncode(indices_, MinCodeSize(palette_.bits), next_.data);
  }

  // The bounding box of the pixels that `paint` says are to be painted, or nothing.
  template <class Paint> std::optional<Rect> Bounds(const Rect& within, Paint paint) const {
    int top = -1, bottom = -1, left = width_, right = -1;
    for (int y = within.top; y < within.top + within.height; ++y) {
      int x = within.left;
      const int end = within.left + within.width;
      while (x < end && !paint(At(x, y)))
        ++x;
      if (x == end)
        continue;
      if (top < 0)
        top = y;
      bottom = y;
      left = std::min(left, x);
      int last = end - 1;
      while (!paint(At(last, y)))
        --last;
      right = std::max(right, last);
    }
    if (top < 0)
      return std::nullopt;
    return Rect{left, top, right - left + 1, bottom - top + 1};
  }

  // Codes the next picture into next_ and updates shown_; false when it shows as the one before.
  bool Next(const std::vector<Colour>& picture) {
    const auto changed = [&](std::size_t i) { return picture[i] != source_[i]; };
    const std::optional<Rect> any = Bounds(Rect{0, 0, width_, height_}, changed);
    if (!any)
      return false;
    const auto paintGlobal = [&](std::size_t i) {
      return changed(i) && Global(picture[i]) != shown_[i];
    };
    const std::optional<Rect> global = Bounds(*any, paintGlobal);
    std::optional<Coded> local;
    if (!palette_.exact)
      local = Local(picture, *any);
    if (!global && !local)
      return false;
    std::optional<Coded> best;
    if (global) {
      best = GlobalFrame(picture, *global, paintGlobal);
      if (local && local->Size() <= best->Size())
        best = std::move(local);
    } else {
      best = std::move(local);
    }
    if (!best->local.empty())
      indices_.swap(localIndices_);
    next_ = std::move(*best);
    // What the frame paints now shows.
    const Rect& r = next_.rect;
    for (int y = r.top; y < r.top + r.height; ++y) {
      for (int x = r.left; x < r.left + r.width; ++x) {
        const std::size_t i = At(x, y);
        const std::uint8_t index = indices_[static_cast<std::size_t>(y - r.top) * r.width +
                                            static_cast<std::size_t>(x - r.left)];
        if (next_.transparent && index == *next_.transparent)
          continue;
        shown_[i] = next_.local.empty() ? palette_.colours[index] : next_.local[index];
      }
    }
    if (!next_.local.empty())
      ++locals_;
    return true;
  }

  // The rectangle in the clip's palette: the pixels not painted transparent, or painted again
  // with the colour they show where that is in the palette and codes smaller. Leaves the chosen
  // indices in indices_.
  template <class Paint>
  Coded GlobalFrame(const std::vector<Colour>& picture, const Rect& r, Paint paint) {
    Coded coded;
    coded.rect = r;
    plain_.clear();
    cut_.clear();
    bool plainPossible = true;
    for (int y = r.top; y < r.top + r.height; ++y) {
      for (int x = r.left; x < r.left + r.width; ++x) {
        const std::size_t i = At(x, y);
        if (paint(i)) {
          const std::uint8_t index = table_.IndexOf(picture[i]);
          plain_.push_back(index);
          cut_.push_back(index);
          continue;
        }
        // The pixels left show the palette's colour for what they are, unless a frame with a
        // palette of its own showed them exactly.
        const std::uint8_t index = table_.IndexOf(picture[i]);
        plainPossible = plainPossible && palette_.colours[index] == shown_[i];
        plain_.push_back(index);
        cut_.push_back(palette_.transparent.value_or(index));
      }
    }
    if (plainPossible)
      LzwEncode(plain_, MinCodeSize(palette_.bits), coded.data);
    if (palette_.transparent) {
      other_.clear();
      LzwEncode(cut_, MinCodeSize(palette_.bits), other_);
      if (!plainPossible || other_.size() < coded.data.size()) {
        coded.data.swap(other_);
        coded.transparent = palette_.transparent;
        indices_.swap(cut_);
        return coded;
      }
    }
    indices_.swap(plain_);
    return coded;
  }

  // The rectangle with a palette of exactly its new colours (and a transparent entry for the
  // rest), when there are at most 255 of them. Leaves its indices in localIndices_.
  std::optional<Coded> Local(const std::vector<Colour>& picture, const Rect& within) {
    const auto paint = [&](std::size_t i) {
      return picture[i] != source_[i] && picture[i] != shown_[i];
    };
    const std::optional<Rect> r = Bounds(within, paint);
    if (!r)
      return std::nullopt;
    ColourTable colours;
    for (int y = r->top; y < r->top + r->height; ++y)
      for (int x = r->left; x < r->left + r->width; ++x)
        if (const std::size_t i = At(x, y); paint(i)) {
          colours.Add(picture[i], 1);
          if (colours.Size() >= kMaxColours)
            return std::nullopt;
        }
    Coded coded;
    coded.rect = *r;
    colours.ForEach([&](Colour c, std::uint64_t, std::uint8_t& index) {
      index = static_cast<std::uint8_t>(coded.local.size());
      coded.local.push_back(c);
    });
    const auto transparent = static_cast<std::uint8_t>(coded.local.size());
    coded.transparent = transparent;
    coded.localBits = 1;
    while ((std::size_t{1} << coded.localBits) < coded.local.size() + 1)
      ++coded.localBits;
    localIndices_.clear();
    for (int y = r->top; y < r->top + r->height; ++y)
      for (int x = r->left; x < r->left + r->width; ++x) {
        const std::size_t i = At(x, y);
        localIndices_.push_back(paint(i) ? colours.IndexOf(picture[i]) : transparent);
      }
    LzwEncode(localIndices_, MinCodeSize(coded.localBits), coded.data);
    return coded;
  }

  // Writes the held frame, shown until `endCentis`. A delay beyond GIF's 16 bits goes on in
  // frames of one pixel that paint nothing new.
  void Close(std::int64_t endCentis) {
    std::int64_t delay = endCentis - pendingStart_;
    Frame(pending_, static_cast<int>(std::min<std::int64_t>(delay, kMaxDelay)));
    for (delay -= kMaxDelay; delay > 0; delay -= kMaxDelay) {
      // Without a transparent entry the palette is exact, so it holds the colour shown.
      Coded pixel;
      pixel.rect = Rect{0, 0, 1, 1};
      pixel.transparent = palette_.transparent;
      const std::uint8_t index = palette_.transparent.value_or(table_.IndexOf(shown_[0]));
      LzwEncode(std::span(&index, 1), MinCodeSize(palette_.bits), pixel.data);
      Frame(pixel, static_cast<int>(std::min<std::int64_t>(delay, kMaxDelay)));
    }
  }

  void Frame(const Coded& frame, int delay) {
    block_.clear();
    block_.insert(block_.end(), {kExtension, kGraphicControlLabel, 4});
    block_.push_back(
        static_cast<std::uint8_t>(kDoNotDispose | (frame.transparent ? kTransparentFlag : 0)));
    PutLe16(block_, delay);
    block_.push_back(frame.transparent.value_or(0));
    block_.push_back(0);
    block_.push_back(kImageSeparator);
    PutLe16(block_, frame.rect.left);
    PutLe16(block_, frame.rect.top);
    PutLe16(block_, frame.rect.width);
    PutLe16(block_, frame.rect.height);
    if (frame.local.empty()) {
      block_.push_back(0); // no local colour table, not interlaced
    } else {
      block_.push_back(static_cast<std::uint8_t>(kLocalTableFlag | (frame.localBits - 1)));
      AppendTable(frame.local, frame.localBits, block_);
    }
    out_.Append({block_, frame.data});
    bytes_ += block_.size() + frame.data.size();
    ++frames_;
  }

  // A colour table of 2^bits entries, the unused ones black.
  static void AppendTable(const std::vector<Colour>& colours, int bits,
                          std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < (std::size_t{1} << bits); ++i) {
      const Colour c = i < colours.size() ? colours[i] : 0;
      out.push_back(static_cast<std::uint8_t>(Red(c)));
      out.push_back(static_cast<std::uint8_t>(Green(c)));
      out.push_back(static_cast<std::uint8_t>(Blue(c)));
    }
  }

  void Emit(const std::vector<std::uint8_t>& bytes) {
    out_.Append({bytes});
    bytes_ += bytes.size();
  }

  ByteSink& out_;
  const Palette& palette_;
  const ColourTable& table_;
  int width_, height_;
  std::vector<Colour> source_; // the picture before
  std::vector<Colour> shown_;  // what a player shows
  Coded pending_, next_;
  std::int64_t pendingStart_ = 0;
  std::vector<std::uint8_t> indices_, localIndices_, plain_, cut_, other_, block_;
  std::size_t frames_ = 0;
  std::size_t locals_ = 0;
  std::uint64_t bytes_ = 0;
};

void CountColours(const std::vector<Colour>& picture, ColourTable& table) {
  for (std::size_t i = 0; i < picture.size();) {
    std::size_t run = i + 1;
    while (run < picture.size() && picture[run] == picture[i])
      ++run;
    table.Add(picture[i], run - i);
    i = run;
  }
}

} // namespace

void LzwEncode(std::span<const std::uint8_t> indices, int minCodeSize,
               std::vector<std::uint8_t>& out) {
  if (minCodeSize < 2 || minCodeSize > 8)
    throw Error(AVIERR_BADPARAM,
                "LZW's minimum code size is 2 to 8, not " + std::to_string(minCodeSize));
  out.push_back(static_cast<std::uint8_t>(minCodeSize));
  CodeWriter writer(out);
  const unsigned clear = 1u << minCodeSize;
  const unsigned endOfInformation = clear + 1;
  // The strings in the table, as (prefix code, next index) pairs hashed to their code.
  constexpr std::size_t kSlots = 2 * kMaxCodes * 2;
  constexpr std::uint32_t kFree = 0xFFFFFFFF;
  std::vector<std::uint32_t> keys(kSlots, kFree);
  std::vector<std::uint16_t> codes(kSlots);
  unsigned next = endOfInformation + 1;
  int bits = minCodeSize + 1;
  writer.Put(clear, bits);
  if (indices.empty()) {
    writer.Put(endOfInformation, bits);
    writer.Finish();
    return;
  }
  const std::uint8_t limit = static_cast<std::uint8_t>((1u << minCodeSize) - 1);
  const auto check = [&](std::uint8_t index) {
    if (index > limit)
      throw Error(AVIERR_BADPARAM, "palette index " + std::to_string(index) +
                                       " is beyond a minimum code size of " +
                                       std::to_string(minCodeSize));
    return index;
  };
  unsigned prefix = check(indices[0]);
  for (std::size_t i = 1; i < indices.size(); ++i) {
    const std::uint8_t index = check(indices[i]);
    const std::uint32_t key = prefix << 8 | index;
    std::size_t slot = (key * 0x9E3779B1u >> 18) & (kSlots - 1);
    while (keys[slot] != kFree && keys[slot] != key)
      slot = (slot + 1) & (kSlots - 1);
    if (keys[slot] == key) {
      prefix = codes[slot];
      continue;
    }
    writer.Put(prefix, bits);
    // A decoder learns each code one step later than this side, so the width grows once the
    // code just added needs the next width.
    if (next == kMaxCodes) {
      writer.Put(clear, bits);
      std::fill(keys.begin(), keys.end(), kFree);
      next = endOfInformation + 1;
      bits = minCodeSize + 1;
    } else {
      keys[slot] = key;
      codes[slot] = static_cast<std::uint16_t>(next);
      if (next == (1u << bits) && bits < kMaxCodeBits)
        ++bits;
      ++next;
    }
    prefix = index;
  }
  writer.Put(prefix, bits);
  writer.Put(endOfInformation, bits);
  writer.Finish();
}

GifResult WriteGif(const GifSource& source, ByteSink& out, const GifOptions& options) {
  if (!(options.fps >= 0) || !std::isfinite(options.fps))
    throw Error(AVIERR_BADPARAM, "the frame rate cap must be 0 or positive");
  Pictures pictures(source, options);
  ColourTable table;
  std::size_t kept = 0;
  pictures.Play([&](const std::vector<Colour>& picture, ClipTime) {
    CountColours(picture, table);
    ++kept;
  });
  const Palette palette = Palette::Make(table);

  FrameWriter writer(out, palette, table, pictures.Width(), pictures.Height());
  pictures.Play([&](const std::vector<Colour>& picture, ClipTime start) {
    for (std::size_t i = 0; i < picture.size(); ++i)
      if ((i == 0 || picture[i] != picture[i - 1]) && !table.Has(picture[i]))
        throw Error(AVIERR_BADPARAM, "the clip gave other pictures when played again");
    writer.Add(picture, start);
  });
  writer.Finish(source.End());
  GifResult result;
  result.width = pictures.Width();
  result.height = pictures.Height();
  result.pictures = kept;
  result.frames = writer.Frames();
  result.localPalettes = writer.LocalPalettes();
  result.colours = palette.colours.size();
  result.exact = palette.exact;
  result.bytes = writer.Bytes();
  return result;
}

GifResult SaveGif(const GifSource& source, const std::string& path, const GifOptions& options) {
  TempFile temp(path);
  std::unique_ptr<OutputFile> file = temp.TakeFile();
  GifResult result = WriteGif(source, *file, options);
  file->Close();
  temp.RenameTo(path, false);
  return result;
}

} // namespace avifile
