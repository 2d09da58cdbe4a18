/*
 * Starts the programs of a sound server as child processes in a temporary folder, each with its
 * own log, and polls until the server answers with its sinks, source and defaults in place.
 * Configuration and socket paths come first, because the servers read the files at start and Env()
 * builds the client variables from those paths. Start() records each process in a list; the
 * waiting, failing and stopping code works on that list, and one remembered index picks the
 * process that speaks the protocol. A process that has been waited for is marked reaped and not
 * signalled again, since its id may by then belong to another program.
 */
#include "SoundServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qvrtest {

namespace {

using namespace std::chrono_literals;

// Bounds each wait for a server program, and is the slack PlayTone() grants beyond the tone's own
// length.
constexpr auto kTimeout = 20s;

// A file that cannot be opened reads as empty, so Fail() can still report its own message when
// there is no log.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushed here because the stream's destructor would swallow a write error, such as a full disk.
  if (!out.flush())
    throw std::runtime_error("SoundServer: cannot write " + path);
}

// False while nothing exists at the path, so it can be polled as a server comes up.
bool IsSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The last lines of a log.
std::string Tail(const std::string& text, int lines) {
  std::size_t start = text.size();
  // One round more than `lines`, because the first line feed found is the one ending the text.
  // With "a\nb\nc\n" and 2 lines, the rounds find the feeds at 5, 3 and 1, and "b\nc\n" is
  // returned. The test for 0 keeps `start - 1` from wrapping around.
  for (int k = 0; k <= lines; ++k) {
    if (start == 0 || (start = text.rfind('\n', start - 1)) == std::string::npos)
      return text;
  }
  return text.substr(start + 1);
}

std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words)
    text += (text.empty() ? "" : " ") + w;
  return text;
}

} // namespace

std::string Name(SoundServerKind kind) {
  return kind == SoundServerKind::PipeWire ? "PipeWire" : "PulseAudio";
}

SoundServer::SoundServer(SoundServerKind kind) : kind_(kind) {
  try {
    runtimeDir_ = dir_ / "run";
    // The client files: no cookie is checked by our servers, and no client may start a server.
    WriteFile(dir_ / "cookie", std::string(256, '\0'));
    WriteFile(dir_ / "client.conf", "autospawn = no\n");
    if (kind_ == SoundServerKind::PipeWire)
      StartPipeWire();
    else
      StartPulseAudio();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the programs already
    // started are ended here, before the folder they use is removed.
    Stop();
    throw;
  }
  // Only once all is up. The pactl calls made during the start get Env() passed to them instead.
  env_.Set(Env());
}

SoundServer::~SoundServer() {
  // Runs before the members go: the variables are then put back, and the folder is removed after
  // the programs writing to it have ended.
  Stop();
}

void SoundServer::StartPipeWire() {
  // The runtime folder must be private (0700), or PipeWire complains.
  for (const char* name : {"run", "state", "config", "data"})
    if (mkdir((dir_ / name).c_str(), 0700) != 0)
      throw std::runtime_error("SoundServer: cannot create " + dir_ / name + ": " +
                               std::strerror(errno));
  socket_ = runtimeDir_ + "/pulse/native";
  // A bus of our own that starts nothing: WirePlumber and the pulse server look for one.
  WriteFile(dir_ / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:path=" +
                runtimeDir_ +
                "/bus</listen>\n"
                "  <auth>EXTERNAL</auth>\n"
                "  <policy context=\"default\">\n"
                "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                "    <allow eavesdrop=\"true\"/>\n"
                "    <allow own=\"*\"/>\n"
                "  </policy>\n"
                "</busconfig>\n");
  // Nothing of the test's own desktop, bus or settings: every folder that keeps state is ours.
  const char* path = std::getenv("PATH");
  serverEnv_ = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
                "HOME=" + dir_.Path(),
                "XDG_RUNTIME_DIR=" + runtimeDir_,
                "PIPEWIRE_RUNTIME_DIR=" + runtimeDir_,
                "XDG_STATE_HOME=" + dir_ / "state",
                "XDG_CONFIG_HOME=" + dir_ / "config",
                "XDG_DATA_HOME=" + dir_ / "data",
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir_ + "/bus"};

  // The order matters: the bus and then PipeWire must have their sockets before the programs that
  // connect to them are started.
  const std::size_t bus = Start(
      "dbus", {"dbus-daemon", "--config-file=" + dir_ / "bus.conf", "--nofork", "--nopidfile"});
  WaitFor(bus, [&](std::string& waitingFor) {
    waitingFor = "its socket " + runtimeDir_ + "/bus";
    return IsSocket(runtimeDir_ + "/bus");
  });
  const std::size_t pipewire = Start("pipewire", {"pipewire"});
  WaitFor(pipewire, [&](std::string& waitingFor) {
    waitingFor = "its socket " + runtimeDir_ + "/pipewire-0";
    return IsSocket(runtimeDir_ + "/pipewire-0");
  });
  // Without WirePlumber nothing links a recording to its source, and streams never start.
  Start("wireplumber", {"wireplumber"});
  pulse_ = Start("pipewire-pulse", {"pipewire-pulse"});
  WaitFor(pulse_, [&](std::string& waitingFor) {
    waitingFor = "pactl info to answer";
    // Asks for a real answer, as a socket file alone does not show that requests are served.
    return Run({"pactl", "info"}, Env()).exitCode == 0;
  });
  Pactl({"load-module", "module-null-sink", std::string("sink_name=") + kSpeakers, "rate=48000",
         "channels=2"});
  Pactl({"load-module", "module-null-sink", std::string("sink_name=") + kMicFeed, "rate=48000",
         "channels=2"});
  // Comes after the sinks, because its master is the monitor that the kMicFeed sink brings with
  // it.
  Pactl({"load-module", "module-remap-source", std::string("master=") + kMicFeed + ".monitor",
         std::string("source_name=") + kMic});
  // WirePlumber takes the defaults over a moment later, once it has seen the nodes: asked again
  // until they show.
  WaitFor(pulse_, [&](std::string& waitingFor) {
    waitingFor = "the default sink and source to be " + std::string(kSpeakers) + " and " + kMic;
    // The results are not looked at: an attempt that comes too early is simply repeated in the
    // next round, and only what pactl info reports counts.
    Run({"pactl", "set-default-sink", kSpeakers}, Env());
    Run({"pactl", "set-default-source", kMic}, Env());
    const ProcessResult info = Run({"pactl", "info"}, Env());
    // The line feed makes the whole name match. Without it "Default Source: qvr_mic" would also be
    // found in "Default Source: qvr_mic_feed.monitor".
    return info.out.find(std::string("Default Sink: ") + kSpeakers + "\n") != std::string::npos &&
           info.out.find(std::string("Default Source: ") + kMic + "\n") != std::string::npos;
  });
}

void SoundServer::StartPulseAudio() {
  // PulseAudio will not run as root: a root test runs it as nobody, for whom the folders are
  // made. Root still reaches its socket.
  std::optional<uid_t> uid;
  gid_t gid = 0;
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
      throw std::runtime_error("SoundServer: no user nobody to run PulseAudio as (it refuses "
                               "root)");
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  const std::string home = dir_ / "home";
  // 0755 lets the other user pass through the temporary folder to the two private ones inside. The
  // chain stops at the first failure, so errno belongs to that call.
  if (chmod(dir_.Path().c_str(), 0755) != 0 || mkdir(runtimeDir_.c_str(), 0700) != 0 ||
      mkdir(home.c_str(), 0700) != 0 ||
      (uid && (chown(runtimeDir_.c_str(), *uid, gid) != 0 || chown(home.c_str(), *uid, gid) != 0)))
    throw std::runtime_error("SoundServer: cannot prepare " + dir_.Path() + ": " +
                             std::strerror(errno));
  socket_ = runtimeDir_ + "/native";
  const std::string config = dir_ / "server.pa";
  // The daemon runs these lines in order, so the sinks stand before the source made from a
  // monitor, and the defaults after everything they name.
  WriteFile(config, "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ +
                        "\n"
                        "load-module module-null-sink sink_name=" +
                        kSpeakers +
                        " rate=48000 channels=2 norewinds=1\n"
                        "load-module module-null-sink sink_name=" +
                        kMicFeed +
                        " rate=48000 channels=2 norewinds=1\n"
                        "load-module module-remap-source master=" +
                        kMicFeed + ".monitor source_name=" + kMic +
                        "\n"
                        "set-default-sink " +
                        kSpeakers + "\nset-default-source " + kMic + "\n");
  // The daemon's user may not be the file's owner and must be able to read it whatever our umask
  // is.
  chmod(config.c_str(), 0644);
  const char* path = std::getenv("PATH");
  serverEnv_ = {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "HOME=" + home,
                "XDG_RUNTIME_DIR=" + runtimeDir_, "XDG_CONFIG_HOME=" + home + "/config",
                "XDG_STATE_HOME=" + home + "/state"};
  // Only what the configuration loads (-n), no idle exit, no shared memory with clients of
  // another user, no real-time scheduling to ask for.
  pulse_ = Start("pulseaudio",
                 {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", config,
                  "--use-pid-file=no", "--system=no", "--disable-shm=yes", "--realtime=no",
                  "--high-priority=no", "--log-target=stderr"},
                 uid, gid);
  WaitFor(pulse_, [&](std::string& waitingFor) {
    waitingFor = "pactl info to answer on " + socket_;
    // The socket is looked for first, which spares running pactl in each round before there is
    // anything to connect to.
    return IsSocket(socket_) && Run({"pactl", "info"}, Env()).exitCode == 0;
  });
}

// Returns an index, not a reference, since the list may move its elements when the next program is
// added. serverEnv_ must be filled before the first call.
std::size_t SoundServer::Start(const std::string& name, const std::vector<std::string>& argv,
                               std::optional<uid_t> uid, gid_t gid) {
  Started process{name, dir_ / (name + ".log")};
  std::optional<Credentials> user;
  if (uid)
    user = Credentials{*uid, gid};
  // If this throws, nothing has been added yet, so the list holds only processes with a valid id.
  process.pid = StartServer("SoundServer", argv, serverEnv_, process.log, user);
  started_.push_back(std::move(process));
  return started_.size() - 1;
}

bool SoundServer::Ended(Started& process) {
  if (process.reaped)
    return true;
  int status = 0;
  // WNOHANG gives 0 while the program runs. A frozen one counts as running too, because stops are
  // not asked for.
  if (waitpid(process.pid, &status, WNOHANG) != process.pid)
    return false;
  process.reaped = true;
  return true;
}

template <class Ready> void SoundServer::WaitFor(std::size_t process, const Ready& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  std::string waitingFor;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before `ready`, so that a program that died fails the start at once instead of after
    // the whole timeout.
    if (Ended(started_[process]))
      Fail(process, started_[process].name + " ended (not installed, or it failed)");
    if (ready(waitingFor))
      return;
    std::this_thread::sleep_for(20ms);
  }
  Fail(process, started_[process].name + " did not come up within 20 s: waiting for " + waitingFor);
}

void SoundServer::Fail(std::size_t process, const std::string& what) {
  // Read before Stop(), so that the tail shows what went wrong and not the messages of the
  // shutdown.
  const std::string log = ReadFile(started_[process].log);
  Stop();
  throw std::runtime_error("SoundServer: " + what + "; the end of " + started_[process].name +
                           ".log:\n" + Tail(log, 15));
}

// May be called again, as after Fail() inside the constructor: reaped entries are passed over.
void SoundServer::Stop() noexcept {
  // Everything at once, the last started first; then what would not stop, by force.
  for (auto p = started_.rbegin(); p != started_.rend(); ++p)
    if (!Ended(*p)) {
      // The negative id addresses the whole process group that StartServer() made. A stopped
      // process acts on SIGTERM only once it continues, hence the second signal.
      kill(-p->pid, SIGTERM);
      kill(-p->pid, SIGCONT); // one that was frozen
    }
  // One deadline shared by all: four stubborn programs cost 5 seconds together, not 20.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (auto& p : started_)
    while (!Ended(p) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  for (auto& p : started_) {
    // A group whose leader is not reaped yet cannot have had its id reused.
    if (!p.reaped) {
      kill(-p.pid, SIGKILL);
      waitpid(p.pid, nullptr, 0);
      p.reaped = true;
    }
  }
}

std::vector<std::string> SoundServer::Env() const {
  std::vector<std::string> env = {"PULSE_SERVER=unix:" + socket_, "PULSE_COOKIE=" + dir_ / "cookie",
                                  "PULSE_CLIENTCONFIG=" + dir_ / "client.conf"};
  if (kind_ == SoundServerKind::PipeWire) {
    env.push_back("XDG_RUNTIME_DIR=" + runtimeDir_);
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir_ + "/bus");
  }
  return env;
}

std::string SoundServer::Pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = Run(argv, Env());
  if (r.exitCode != 0)
    throw std::runtime_error("pactl " + Join(args) + " failed with status " +
                             std::to_string(r.exitCode) + ": " + r.err + r.out);
  return r.out;
}

std::unique_ptr<Child> SoundServer::StartTone(const std::string& sink, double hz, double seconds,
                                              double dB) const {
  // A WAV file at the sinks' own rate, so that nothing is resampled on the way; no dither, so
  // that silence stays silent.
  std::ostringstream name;
  // The parameters are in the name, so tones that differ can play at once without overwriting each
  // other's file: 440 Hz for 1.5 s at -6 gives tone-440-1.5--6.wav.
  name << "tone-" << hz << "-" << seconds << "-" << dB << ".wav";
  const std::string wav = dir_ / name.str();
  std::ostringstream s, f, g;
  s << seconds;
  f << hz;
  g << dB;
  // Run() waits for sox, so the file is complete before paplay opens it. `dB` goes to gain with
  // its sign: -6 about halves the amplitude.
  const ProcessResult sox =
      Run({"sox", "-D", "-n", "-r", "48000", "-c", "2", "-b", "16", "-e", "signed-integer", wav,
           "synth", s.str(), "sine", f.str(), "gain", g.str()});
  if (sox.exitCode != 0)
    throw std::runtime_error("sox cannot make the tone " + wav + ": " + sox.err);
  return std::make_unique<Child>(std::vector<std::string>{"paplay", "--device=" + sink, wav},
                                 Env());
}

void SoundServer::PlayTone(const std::string& sink, double hz, double seconds, double dB) const {
  const std::unique_ptr<Child> paplay = StartTone(sink, hz, seconds, dB);
  // A tone of 1.5 s gets 21.5 s. Wait() gives -1 when that passes, which is reported like a
  // failure, and the Child then kills paplay as it goes.
  const int status =
      paplay->Wait(std::chrono::milliseconds(static_cast<long>(seconds * 1000)) + kTimeout);
  if (status != 0)
    throw std::runtime_error("paplay into " + sink + " ended with status " +
                             std::to_string(status));
}

// Signals the one process and not its group, so the other programs of the server keep running.
// Marked reaped, it is left alone by Freeze(), Thaw() and Stop().
void SoundServer::Kill() {
  Started& server = started_.at(pulse_);
  if (!server.reaped) {
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    server.reaped = true;
  }
}

// May be left without a Thaw(): Stop() continues a frozen process so that it can end.
void SoundServer::Freeze() {
  if (!Ended(started_.at(pulse_)))
    kill(started_[pulse_].pid, SIGSTOP);
}

void SoundServer::Thaw() {
  if (!Ended(started_.at(pulse_)))
    kill(started_[pulse_].pid, SIGCONT);
}

// Also works after Kill(), since the entry and its log file stay until the object goes.
std::string SoundServer::Log() const {
  return ReadFile(started_.at(pulse_).log);
}

} // namespace qvrtest
