// Copying frames: one frame asked of an output with what the compositor announces for it, and a
// bitmap's memory that the compositor copies frames into directly.
#pragma once

#include "display/Display.h"
#include "display/FramePixels.h"
#include "display/wayland/ShmPool.h"
#include "display/wayland/WaylandDisplay.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct zwlr_screencopy_frame_v1;

namespace display::wayland {

// A shared-memory layout as the compositor offers it, in a wl_shm format that we may not read.
struct ShmOffer {
  std::int32_t width = 0, height = 0, stride = 0;
  std::uint32_t format = 0;
};

// One frame asked of an output: what the compositor announced for it, then how its copy went.
struct Frame {
  zwlr_screencopy_frame_v1* proxy = nullptr;
  std::uint32_t version = 1;
  TRect region; // in the output's logical coordinates
  bool cursor = false;
  std::optional<ShmOffer> shm; // the shared-memory layout offered
  bool announced = false;      // every layout has been offered
  bool ready = false;
  bool failed = false;
  std::uint32_t flags = 0;

  ~Frame();
  bool Answered() const { return ready || failed; }
};

// The shared-memory layout that `compositor` offers for a frame of output `label`; throws when it
// refused the frame or offers no layout we can read.
FrameLayout OfferedLayout(const Frame& frame, const std::string& compositor,
                          const std::string& label);

// A bitmap's memory that the compositor copies frames into directly.
class SharedStore final : public PixelStore {
public:
  SharedStore(std::shared_ptr<WaylandDisplay::Connection> connection, std::size_t size);
  ~SharedStore() override;
  std::uint8_t* Data() override { return memory_->Data(); }
  std::size_t Size() const override { return memory_->Size(); }
  const WaylandDisplay::Connection* Owner() const { return connection_.get(); }
  ShmMemory& Memory() { return *memory_; }

private:
  std::shared_ptr<WaylandDisplay::Connection> connection_;
  std::unique_ptr<ShmMemory> memory_;
};

} // namespace display::wayland
