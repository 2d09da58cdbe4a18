// A screen cast granted by the desktop's portal (org.freedesktop.portal.ScreenCast on the session
// bus): the desktop asks its user which monitors to share, then hands out PipeWire streams of
// them. The user's choice is kept as the portal's restore token in
// $XDG_STATE_HOME/qvr/portal-restore-token, so the next screen cast starts without asking.
#pragma once

#include "display/Display.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace display {

// There is no screen-cast portal to ask: no session bus, no portal on it, or a portal without
// the screen cast (no backend for this desktop).
class NoPortal : public Error {
public:
  using Error::Error;
};

// One shared monitor: its PipeWire node and its place in the desktop's layout, in logical pixels
// (an empty rectangle when the desktop did not say).
struct PortalStream {
  std::uint32_t node = 0;
  TRect place{0, 0, 0, 0};
};

class PortalSession {
public:
  // Opens a screen cast of the monitors the user picks (every one of them when several), the
  // pointer drawn into the pictures when `cursor` and the desktop can. Throws NoPortal when there
  // is no portal to ask, and Error naming what else failed (the user's refusal).
  explicit PortalSession(bool cursor);
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  const std::vector<PortalStream>& Streams() const { return streams_; }
  // A new connection to the PipeWire daemon that sees only the shared streams.
  int OpenPipeWireRemote();
  // True once the desktop has ended the screen cast (its user stopped sharing, or the desktop
  // went away); handles what the bus has delivered, without waiting.
  bool Closed();

  // Where the restore token is kept.
  static std::filesystem::path TokenFile();

  struct Bus;

private:
  std::unique_ptr<Bus> bus_;
  std::vector<PortalStream> streams_;
};

} // namespace display
