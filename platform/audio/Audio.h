// Sound capture: one interface over the system's sound server, which records one or more sources
// (what the desktop plays, the microphone, any source by name) into 16-bit stereo PCM at 48 kHz,
// each packet stamped on the monotonic clock at the moment its first sample was heard. It knows
// nothing of the screen or of files: the recorder pairs the sound with the pictures.
#pragma once

#include "win32/Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace audio {

inline constexpr int kRate = 48000; // samples per second per channel
inline constexpr int kChannels = 2; // interleaved, 16-bit signed

class Error : public vcl::Exception {
public:
  using vcl::Exception::Exception;
};

// No sound server to talk to (none running, the sound library missing, or a build without
// sound); the message gives the reason in one line.
class NoServer : public Error {
public:
  using Error::Error;
};

// A source name that no source of the server has; the message and Name() say which.
class UnknownSource : public Error {
public:
  explicit UnknownSource(const std::string& name)
      : Error("no sound source is named \"" + name + "\""), name_(name) {}
  const std::string& Name() const { return name_; }

private:
  std::string name_;
};

struct SourceInfo {
  std::string name;
  std::string description;
  bool monitor = false;   // a sink's monitor: what that output plays
  bool isDefault = false; // the default sink's monitor, or the default input
};

// What to record; each source asked for becomes one stream of the capture, in this order:
// desktop, microphone, then names.
struct Request {
  bool desktop = false;                // what the desktop plays: the default sink's monitor
  bool microphone = false;             // the default input
  std::vector<std::string> names = {}; // any sources by name
};

struct Packet {
  // Nanoseconds on std::chrono::steady_clock (CLOCK_MONOTONIC): when its first sample was heard
  // (the time it was read less the server's latency). Stamps follow the samples: a packet's is
  // where the previous one's samples end, eased toward the measured time; a break in the sound
  // (the server dropped or repeated some) shows as a jump.
  std::int64_t heardAt = 0;
  std::vector<std::int16_t> samples; // interleaved stereo, 48 kHz
};

// One stream per source, running on the backend's own thread. It may outlive the System that
// opened it.
class Capture {
public:
  virtual ~Capture() = default; // stops every stream; never hangs
  virtual std::size_t Sources() const = 0;
  virtual const std::string& SourceName(std::size_t k) const = 0;
  // Moves out, per source (index k), the packets captured since the last call, in order. Cheap;
  // never blocks on the server.
  virtual void Take(std::vector<std::vector<Packet>>& perSource) = 0;
  // Empty while all is well; once the server quits or a device goes away, one line saying so.
  // The capture then gives nothing more, and Take never throws.
  virtual std::string Lost() const = 0;
};

class System {
public:
  virtual ~System() = default;
  // Every source of the server; throws Error when the server does not answer or has gone.
  virtual std::vector<SourceInfo> Sources() = 0;
  // Starts recording the sources of the request; throws UnknownSource for a name no source has,
  // Error for anything else that prevents it.
  virtual std::unique_ptr<Capture> Open(const Request& request) = 0;
};

// Connects to the system's sound server. The sound library is loaded now, never at program
// start. Throws NoServer with the reason.
std::unique_ptr<System> Connect();

} // namespace audio
