// A private sound server for one test, spoken to through the PulseAudio protocol: PipeWire with
// WirePlumber and its pulse server, or a real PulseAudio daemon. Either has two outputs, null
// sinks that play to nowhere at 48 kHz stereo: kSpeakers, the default output (its monitor is what
// "the desktop plays"), and kMicFeed, whose monitor is remapped as kMic, the default input (a
// fake microphone: what is played into kMicFeed is what it hears). Stopped with the object;
// nothing of the test's own sound server or session bus is seen or touched.
#pragma once

#include "Process.h"
#include "ScopedEnv.h"

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvrtest {

enum class SoundServerKind { PipeWire, PulseAudio };

// "PipeWire" or "PulseAudio", for test names.
std::string Name(SoundServerKind kind);

class SoundServer {
public:
  static constexpr const char* kSpeakers = "qvr_speakers";
  static constexpr const char* kMicFeed = "qvr_mic_feed";
  static constexpr const char* kMic = "qvr_mic";

  // Starts the server (PulseAudio as the user nobody when we are root: it refuses root) and
  // returns once it answers with its sinks, sources and defaults in place; throws, with the end
  // of the log of what did not come up, when that takes more than 20 seconds. Until the object
  // goes, this process's environment names the server (the variables of Env()); the previous
  // values come back with the destructor.
  explicit SoundServer(SoundServerKind kind);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  SoundServerKind Kind() const { return kind_; }
  // For the environment of a program that plays or records through this server (Run, Child):
  // PULSE_SERVER (its socket), PULSE_COOKIE and PULSE_CLIENTCONFIG (files of ours, so that no
  // client reads or writes the user's); for PipeWire also XDG_RUNTIME_DIR and
  // DBUS_SESSION_BUS_ADDRESS.
  std::vector<std::string> Env() const;
  // Runs pactl with the arguments against this server and returns what it printed; throws when it
  // fails.
  std::string Pactl(const std::vector<std::string>& args) const;
  // Starts playing a sine tone of `hz` into the sink: both channels, `seconds` long, its peak
  // `dB` below full scale. The tone plays while the returned program runs.
  std::unique_ptr<Child> StartTone(const std::string& sink, double hz, double seconds,
                                   double dB) const;
  // Plays the tone and returns when it has been played; throws when paplay fails.
  void PlayTone(const std::string& sink, double hz, double seconds, double dB) const;
  // Kills the process that speaks the protocol (pipewire-pulse or pulseaudio) at once, as if it
  // had crashed, and waits until it has ended: its clients see the connection drop.
  void Kill();
  // Stops the process that speaks the protocol (SIGSTOP), as if it hung: connections stay open
  // and nothing is answered. Thaw() lets it go on.
  void Freeze();
  void Thaw();
  // The log of the process that speaks the protocol so far.
  std::string Log() const;

private:
  struct Started {
    std::string name;
    std::string log;
    pid_t pid = -1;
    bool reaped = false;
  };

  void StartPipeWire();
  void StartPulseAudio();
  // Starts a program of the server (its output in NAME.log) as the given user, or as ours.
  std::size_t Start(const std::string& name, const std::vector<std::string>& argv,
                    std::optional<uid_t> uid = std::nullopt, gid_t gid = 0);
  // Polls `ready` until it holds; throws, with the end of the program's log, when the program
  // ends first or 20 seconds pass. `ready` may say in `waitingFor` what it still misses.
  template <class Ready> void WaitFor(std::size_t process, const Ready& ready);
  [[noreturn]] void Fail(std::size_t process, const std::string& what);
  bool Ended(Started& process);
  void Stop() noexcept;

  SoundServerKind kind_;
  TempDir dir_;
  std::string runtimeDir_;
  std::string socket_;
  std::vector<std::string> serverEnv_; // every started program's whole environment
  std::vector<Started> started_;
  std::size_t pulse_ = 0; // the one that speaks the protocol
  // This process's variables pointed at the server, put back when it goes.
  ScopedEnv env_;
};

} // namespace qvrtest
