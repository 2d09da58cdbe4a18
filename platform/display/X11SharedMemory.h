// Grabs through MIT-SHM: shared memory segments attached to the X server, bitmaps' memory in
// them, and where in a bitmap's segment one request can copy a grab.
#pragma once

#include "display/X11Display.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace display {

// A shared memory segment attached to the X server, so that the server writes grabs into it.
class ShmSegment {
public:
  ShmSegment(xcb_connection_t* c, std::size_t size);
  ~ShmSegment();
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  xcb_shm_seg_t Id() const { return segment_; }

private:
  xcb_connection_t* c_;
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
  xcb_shm_seg_t segment_ = 0;
};

// A bitmap's memory in a shared segment. When the bitmap goes, the segment is kept for the next
// bitmap of the same size: a recorder that grabs into a new bitmap every frame then pays for
// creating and attaching a segment only once.
class ShmStore final : public PixelStore {
public:
  ShmStore(std::shared_ptr<X11Display::Connection> connection, std::size_t size);
  ~ShmStore() override;
  std::uint8_t* Data() override { return segment_->Data(); }
  std::size_t Size() const override { return segment_->Size(); }
  const X11Display::Connection* Owner() const { return connection_.get(); }
  xcb_shm_seg_t Segment() const { return segment_->Id(); }

private:
  std::shared_ptr<X11Display::Connection> connection_;
  std::unique_ptr<ShmSegment> segment_;
};

// Where in a shared segment one request can copy the surface: the surface lies wholly on the
// screen and is rows of the segment's memory of this connection, in the server's row layout.
struct SharedPlace {
  ShmStore* shm;
  std::uint32_t offset; // of the surface's first row in the segment
};

// That place for `target`, grabbed at `origin` of a screen of size `screen`; nothing where a grab
// cannot go straight into the bitmap's segment.
std::optional<SharedPlace> SharedTarget(const X11Display::Connection& cn, TPoint origin,
                                        const Surface& target, Size screen);

} // namespace display
