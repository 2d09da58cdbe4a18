// A private desktop portal for one test: its own session bus, PipeWire with WirePlumber, one
// test card (testcard-source, TestCard.h) per monitor published as a PipeWire video source, the
// real xdg-desktop-portal frontend, and in place of the desktop's screen-cast dialog a fake backend
// (fake-screencast-portal.py) that hands those sources out at once, or refuses as told. Stopped
// with the object; nothing of the test's own desktop or session bus is seen or touched.
#pragma once

#include "Process.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvrtest {

// One monitor of the fake desktop: where it lies in the desktop and what it shows.
struct PortalSource {
  int x = 0, y = 0, width = 320, height = 240;
  // The PipeWire pixel format the source offers: BGRx, BGRA (its frames say stride 0, meaning
  // width x 4), RGBx, RGBA, or YUY2 (no RGB).
  std::string format = "BGRx";
  // How many frames each consumer gets before the picture stands still (none come after, as from
  // a desktop where nothing changes); -1 for 30 a second without end.
  long frames = -1;
};

struct PortalOptions {
  std::vector<PortalSource> sources = {PortalSource{}};
  // Whether to start xdg-desktop-portal; without it, nothing owns org.freedesktop.portal.Desktop
  // (the fake backend and PipeWire still run).
  bool frontend = true;
};

class Portal {
public:
  // Starts the bus, PipeWire, WirePlumber, the sources, the fake backend and the frontend, each
  // once the one before is ready, and returns when the frontend answers for ScreenCast; throws,
  // with the end of the log of what did not come up, when a step takes more than 20 seconds.
  explicit Portal(const PortalOptions& options = {});
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // For the environment of a program that records through the portal (Run, Child):
  // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, XDG_STATE_HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
  // XDG_CURRENT_DESKTOP and PIPEWIRE_RUNTIME_DIR set; DISPLAY, WAYLAND_DISPLAY, WAYLAND_SOCKET and
  // PIPEWIRE_REMOTE removed, so the program sees no X server, no compositor and no other PipeWire.
  // QVR_BACKEND is the test's to add.
  std::vector<std::string> Env() const;

  // What the fake backend answers to Start from now on: "ok" (the streams), "cancel" (response 1,
  // the user closed the dialog) or "fail" (response 2).
  void Answer(const std::string& answer);
  // The fake backend's log so far, a line per call, each ending with " session=PATH":
  //   CreateSession app_id=
  //   SelectSources types=1 multiple=true cursor_mode=2 persist_mode=2 restore_data=none
  //   Start response=0 streams=2 persist_mode=2
  //   Close       (the frontend closed the session: the program did, or went away)
  //   Closed      (CloseSessions ended it)
  // An option the frontend did not pass reads "none". restore_data=qvr-fake means the program's
  // restore token was accepted: a real desktop would not have asked the user again.
  std::string Log() const;
  // Ends every open screen-cast session as the desktop would (the backend's Session.Closed, which
  // the frontend passes on to the program as org.freedesktop.portal.Session.Closed); returns once
  // the signals are sent.
  void CloseSessions();
  // Kills PipeWire at once with SIGKILL, as if it had crashed, and waits until it has ended;
  // WirePlumber ends with it. The sources' GStreamer pipelines and the portal stay.
  void KillPipeWire();

  // The folders of the private session.
  std::string StateHome() const;
  const std::string& RuntimeDir() const { return runtimeDir_; }

  // The PipeWire node of a source, as the portal hands it out.
  std::uint32_t NodeId(std::size_t source) const;
  // The source's picture (TestCardPixel with the source's index as the seed): top-down rows of
  // blue, green, red and an unused byte (4 a pixel, width * 4 a row).
  std::vector<std::uint8_t> Picture(std::size_t source) const;

private:
  struct Started {
    std::string name;
    std::string log;
    pid_t pid = -1;
    int status = 0; // waitpid's, once reaped
    bool reaped = false;
  };

  // Starts a program of the session (its output in NAME.log) and returns its place in started_.
  std::size_t Start(const std::string& name, const std::vector<std::string>& argv);
  // Polls `ready` until it holds; throws, with the end of the program's log, when the program
  // ends first or 20 seconds pass. `ready` may say in `waitingFor` what it still misses.
  void WaitFor(std::size_t process, const std::function<bool(std::string& waitingFor)>& ready);
  [[noreturn]] void Fail(std::size_t process, const std::string& what);
  bool Ended(Started& process);
  void Stop() noexcept;

  TempDir dir_;
  std::string runtimeDir_;
  std::string fakeDir_;
  std::vector<PortalSource> sources_;
  std::vector<std::uint32_t> nodes_;
  std::vector<std::string> env_; // every started program's whole environment
  std::vector<Started> started_;
  std::size_t fake_ = 0;
  std::size_t pipewire_ = 0;
  std::size_t wireplumber_ = 0;
  int closeRequests_ = 0;
};

} // namespace qvrtest
