// Video streams of PipeWire nodes, received on a thread of PipeWire's own. Frames come when the
// picture changes, not when asked for: each stream keeps the newest one in the buffer it came in
// (the one before goes back to the producer), and a reader looks at it there.
#pragma once

#include "display/FramePixels.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace display {

class PipeWireStreams {
public:
  // Connects through `fd` (a connection to the PipeWire daemon, which this object owns from now
  // on, even when it throws) to the nodes, asking for 32-bit RGB frames in memory we can map.
  // Throws Error when PipeWire cannot be reached.
  PipeWireStreams(int fd, const std::vector<std::uint32_t>& nodes);
  ~PipeWireStreams();
  PipeWireStreams(const PipeWireStreams&) = delete;
  PipeWireStreams& operator=(const PipeWireStreams&) = delete;

  // A frame in the memory of the buffer it came in.
  struct Frame {
    const std::uint8_t* pixels = nullptr;
    FrameLayout layout;
  };
  // Calls `use(i, frame)` with the newest frame of every stream i, the streams held still
  // meanwhile; waits until `deadline` for a stream that has had none yet. Throws Error, naming
  // the stream, when it sent no frame in time, when it failed (a pixel format we cannot read, the
  // producer ended it) or when PipeWire went away.
  void WithFrames(std::chrono::milliseconds deadline,
                  const std::function<void(std::size_t, const Frame&)>& use);

  struct Loop;

private:
  std::unique_ptr<Loop> loop_;
};

} // namespace display
