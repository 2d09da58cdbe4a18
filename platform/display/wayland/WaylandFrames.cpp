#include "display/wayland/WaylandFrames.h"

#include "display/wayland/WaylandConnection.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace display {

namespace wayland {

namespace {

void OnFrameBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                   std::uint32_t height, std::uint32_t stride) {
  auto* frame = static_cast<Frame*>(data);
  if (!frame->shm)
    frame->shm = ShmOffer{std::int32_t(width), std::int32_t(height), std::int32_t(stride), format};
  if (frame->version < 3)
    frame->announced = true;
}
void OnFrameFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<Frame*>(data)->flags = flags;
}
void OnFrameReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                  std::uint32_t) {
  static_cast<Frame*>(data)->ready = true;
}
void OnFrameFailed(void* data, zwlr_screencopy_frame_v1*) {
  auto* frame = static_cast<Frame*>(data);
  frame->failed = true;
  frame->announced = true;
}
void OnFrameDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
                   std::uint32_t) {}
void OnFrameDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void OnFrameBufferDone(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<Frame*>(data)->announced = true;
}
const zwlr_screencopy_frame_v1_listener kFrameListener = {
    OnFrameBuffer, OnFrameFlags,  OnFrameReady,     OnFrameFailed,
    OnFrameDamage, OnFrameDmabuf, OnFrameBufferDone};

} // namespace

Frame::~Frame() {
  if (proxy)
    zwlr_screencopy_frame_v1_destroy(proxy);
}

FrameLayout OfferedLayout(const Frame& frame, const std::string& compositor,
                          const std::string& label) {
  if (frame.failed)
    throw Error(compositor + " refused a frame of output " + label);
  if (!frame.shm)
    throw Error(compositor + " offers frames of output " + label +
                " only as dmabuf, not in shared memory");
  const ShmOffer& offer = *frame.shm;
  const std::optional<FrameFormat> format = FormatOfShm(offer.format);
  if (!format)
    throw Error(compositor + " offers frames of output " + label + " in wl_shm format " +
                ShmFormatName(offer.format) + ", which we cannot read");
  if (offer.width <= 0 || offer.height <= 0 || offer.stride < std::int64_t(offer.width) * 4)
    throw Error(compositor + " offers a frame of output " + label + " with an impossible layout");
  return {0, offer.width, offer.height, offer.stride, *format};
}

SharedStore::SharedStore(std::shared_ptr<WaylandDisplay::Connection> connection, std::size_t size)
    : connection_(std::move(connection)),
      memory_(std::make_unique<ShmMemory>(connection_->shm, size)) {}

SharedStore::~SharedStore() {
  std::lock_guard lock(connection_->mutex);
  memory_.reset();
}

namespace {

// One output's share of a grab: the part of the surface it covers and the frame asked for it.
struct Piece {
  std::shared_ptr<OutputState> output;
  TRect target; // in surface coordinates
  TRect part;   // the same, in the output's logical coordinates
  std::unique_ptr<Frame> frame;
  bool ahead = false;                   // the frame was asked for ahead of this grab
  const std::uint8_t* pixels = nullptr; // where the copy lands, when not in the surface itself
  FrameLayout layout = {};              // the frame's, once offered
};

} // namespace

} // namespace wayland

using wayland::Empty;
using wayland::Frame;
using wayland::OfferedLayout;
using wayland::OutputState;
using wayland::Piece;
using wayland::SharedStore;
using wayland::ShmMemory;
using wayland::TransformOf;

std::unique_ptr<Frame> WaylandDisplay::Connection::Capture(OutputState& output, const TRect& region,
                                                           bool cursor) {
  auto frame = std::make_unique<Frame>();
  frame->version = screencopyVersion;
  frame->region = region;
  frame->cursor = cursor;
  frame->proxy = zwlr_screencopy_manager_v1_capture_output_region(
      screencopy, cursor ? 1 : 0, output.proxy, region.Left, region.Top, region.Right - region.Left,
      region.Bottom - region.Top);
  zwlr_screencopy_frame_v1_add_listener(frame->proxy, &wayland::kFrameListener, frame.get());
  return frame;
}

// Copies the screen rectangle `wanted` (in logical coordinates) into the surface, with frames
// asked for ahead of time where they fit when `useAhead`. Returns false when such a frame failed
// (the output changed since it was asked for): a new try asks again. Throws for other failures.
bool WaylandDisplay::Connection::CopyInto(const TRect& wanted, const Surface& target,
                                          bool useAhead) {
  std::vector<Piece> pieces;
  for (const auto& output : outputs) {
    if (!output->placed)
      continue;
    const TRect part = Intersect(wanted, output->Rect());
    if (Empty(part))
      continue;
    const TRect onOutput{part.Left - output->position.X, part.Top - output->position.Y,
                         part.Right - output->position.X, part.Bottom - output->position.Y};
    // A turned output is asked for all of its picture, which we cut: compositors place a
    // region of it wrongly (wlroots 0.15 mirrors it on an output turned by 90 degrees).
    const TRect region = output->transform == WL_OUTPUT_TRANSFORM_NORMAL
                             ? onOutput
                             : TRect{0, 0, output->size.width, output->size.height};
    Piece piece{output,
                {part.Left - wanted.Left, part.Top - wanted.Top, part.Right - wanted.Left,
                 part.Bottom - wanted.Top},
                onOutput,
                std::exchange(output->next, nullptr)};
    piece.ahead = piece.frame && useAhead && !piece.frame->failed &&
                  piece.frame->region == region && piece.frame->cursor == target.cursor;
    if (!piece.ahead)
      piece.frame = Capture(*output, region, target.cursor);
    pieces.push_back(std::move(piece));
  }
  if (pieces.empty())
    return true;
  DispatchUntil(
      [&] {
        return std::all_of(pieces.begin(), pieces.end(),
                           [](const Piece& p) { return p.frame->announced; });
      },
      "the layout of a frame");

  auto* store = dynamic_cast<SharedStore*>(target.store);
  if (store && store->Owner() != this)
    store = nullptr;
  for (auto& piece : pieces) {
    Frame& frame = *piece.frame;
    if (frame.failed && piece.ahead)
      return false;
    FrameLayout layout =
        OfferedLayout(frame, "the Wayland compositor \"" + name + "\"", piece.output->Label());
    piece.layout = layout;
    // The compositor copies into the surface itself when the frame is the surface's rows as
    // they stand: full rows of its size, format and stride, in memory the compositor shares.
    const bool inStore =
        store && target.bits >= store->Data() && target.bits < store->Data() + store->Size();
    const std::size_t offset = inStore ? std::size_t(target.bits - store->Data()) +
                                             std::size_t(piece.target.Top) * target.stride
                                       : 0;
    const bool direct =
        inStore && piece.target.Left == 0 && layout.width == target.width &&
        layout.height == piece.target.Bottom - piece.target.Top &&
        std::size_t(layout.stride) == target.stride && layout.format == frameFormat &&
        piece.output->transform == WL_OUTPUT_TRANSFORM_NORMAL &&
        offset + std::size_t(layout.stride) * std::size_t(layout.height) <= store->Size();
    wl_buffer* buffer = nullptr;
    if (direct) {
      layout.offset = offset;
      buffer = store->Memory().Buffer(layout);
    } else {
      const std::size_t bytes = std::size_t(layout.stride) * std::size_t(layout.height);
      auto& staging = piece.output->staging;
      if (!staging || staging->Size() < bytes)
        staging = std::make_unique<ShmMemory>(shm, bytes);
      buffer = staging->Buffer(layout);
      piece.pixels = staging->Data();
    }
    zwlr_screencopy_frame_v1_copy(frame.proxy, buffer);
  }
  DispatchUntil(
      [&] {
        return std::all_of(pieces.begin(), pieces.end(),
                           [](const Piece& p) { return p.frame->Answered(); });
      },
      "a frame");
  for (const auto& piece : pieces) {
    if (piece.frame->failed && piece.ahead)
      return false;
    if (piece.frame->failed)
      throw Error("the Wayland compositor could not copy a frame of output " +
                  piece.output->Label());
  }
  // The next grab's frames are asked for now, so that the compositor announces them while the
  // caller works on this one.
  for (const auto& piece : pieces)
    piece.output->next = Capture(*piece.output, piece.frame->region, target.cursor);
  Flush();

  for (const auto& piece : pieces) {
    const Frame& frame = *piece.frame;
    const bool upsideDown = frame.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
    if (piece.pixels)
      PlaceFrame(piece.pixels, piece.layout, TransformOf(piece.output->transform), upsideDown,
                 frame.region, piece.part, target, piece.target);
    else if (upsideDown)
      FlipRows(target.bits + std::size_t(piece.target.Top) * target.stride, target.stride,
               piece.target.Bottom - piece.target.Top);
  }
  return true;
}

} // namespace display
