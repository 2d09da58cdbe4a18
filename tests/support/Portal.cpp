#include "Portal.h"

#include "TestCard.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef QVR_FAKE_PORTAL
#error "QVR_FAKE_PORTAL must name fake-screencast-portal.py"
#endif

namespace qvrtest {

namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 20s;
constexpr const char* kBackendName = "org.freedesktop.impl.portal.desktop.qvrtest";
constexpr const char* kDesktop = "qvrtest";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kFrontend = "/usr/libexec/xdg-desktop-portal";
constexpr const char* kPermissionStore = "/usr/libexec/xdg-permission-store";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& text) {
  // Through a new name and a rename, so that a reader polling the file never sees half of it.
  const std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush())
      throw std::runtime_error("Portal: cannot write " + part);
  }
  if (std::rename(part.c_str(), path.c_str()) != 0)
    throw std::runtime_error("Portal: cannot write " + path + ": " + std::strerror(errno));
}

bool IsSocket(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The last lines of a log.
std::string Tail(const std::string& text, int lines) {
  std::size_t start = text.size();
  for (int k = 0; k <= lines; ++k) {
    if (start == 0 || (start = text.rfind('\n', start - 1)) == std::string::npos)
      return text;
  }
  return text.substr(start + 1);
}

std::string Describe(int status) {
  if (WIFEXITED(status))
    return WEXITSTATUS(status) == 127 ? "could not be started (not installed?)"
                                      : "exited with status " + std::to_string(WEXITSTATUS(status));
  return "was killed by signal " + std::to_string(WTERMSIG(status));
}

// The ids of the nodes that `pw-cli ls Node` lists, by node.name. Its listing is a line
// "\tid N, type PipeWire:Interface:Node/3" for each node followed by its properties, one a line
// ("node.name = \"...\"").
std::map<std::string, std::uint32_t> NodesByName(const std::string& listing) {
  std::map<std::string, std::uint32_t> nodes;
  std::istringstream lines(listing);
  std::string line;
  long id = -1;
  while (std::getline(lines, line)) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
      continue;
    if (line.compare(start, 3, "id ") == 0) {
      id = std::strtol(line.c_str() + start + 3, nullptr, 10);
      continue;
    }
    const std::string key = "node.name = \"";
    if (id >= 0 && line.compare(start, key.size(), key) == 0) {
      const std::size_t from = start + key.size();
      const std::size_t to = line.find('"', from);
      if (to != std::string::npos)
        nodes[line.substr(from, to - from)] = static_cast<std::uint32_t>(id);
    }
  }
  return nodes;
}

std::string SourceName(std::size_t k) {
  return "qvrtest-source-" + std::to_string(k);
}

} // namespace

Portal::Portal(const PortalOptions& options) : sources_(options.sources) {
  for (const auto& s : sources_)
    if (s.width < 1 || s.height < 1 || s.format.empty())
      throw std::invalid_argument("Portal: a source needs a size and a format");
  try {
    // The folders of the session; the runtime folder must be private (0700) or PipeWire and the
    // portal complain.
    runtimeDir_ = dir_ / "run";
    fakeDir_ = dir_ / "fake";
    for (const char* name : {"run", "state", "data", "config", "services", "portals", "fake"})
      if (mkdir((dir_ / name).c_str(), 0700) != 0)
        throw std::runtime_error("Portal: cannot create " + dir_ / name + ": " +
                                 std::strerror(errno));

    // A bus of our own that starts nothing but the permission store: not the real frontend, nor
    // any desktop's portal backend, whatever is installed.
    WriteFile(dir_ / "services/org.freedesktop.impl.portal.PermissionStore.service",
              std::string("[D-BUS Service]\nName=org.freedesktop.impl.portal.PermissionStore\n"
                          "Exec=") +
                  kPermissionStore + "\n");
    WriteFile(dir_ / "bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:path=" +
                  runtimeDir_ +
                  "/bus</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <servicedir>" +
                  dir_ / "services" +
                  "</servicedir>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
    // The frontend picks the backend whose UseIn names one of the desktops of
    // XDG_CURRENT_DESKTOP (ignoring case), and falls back on any installed backend of the
    // interface; XDG_DESKTOP_PORTAL_DIR makes ours the only one it knows.
    WriteFile(dir_ / "portals/qvrtest.portal",
              std::string("[portal]\nDBusName=") + kBackendName +
                  "\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=" + kDesktop + "\n");

    // Every program gets the same clean environment: nothing of the test's desktop, bus or
    // sanitizer settings. HOME stays the test's, which shares GStreamer's plug-in registry (in
    // ~/.cache) between runs; everything that keeps state has its XDG folder here.
    const char* path = std::getenv("PATH");
    const char* home = std::getenv("HOME");
    for (const auto& e : Env())
      if (e.find('=') != std::string::npos)
        env_.push_back(e);
    env_.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    env_.push_back(std::string("HOME=") + (home ? home : dir_.Path()));
    env_.push_back("XDG_DESKTOP_PORTAL_DIR=" + dir_ / "portals");

    const std::size_t bus = Start(
        "dbus", {"dbus-daemon", "--config-file=" + dir_ / "bus.conf", "--nofork", "--nopidfile"});
    WaitFor(bus, [&](std::string& waitingFor) {
      waitingFor = "its socket " + runtimeDir_ + "/bus";
      return IsSocket(runtimeDir_ + "/bus");
    });

    pipewire_ = Start("pipewire", {"pipewire"});
    WaitFor(pipewire_, [&](std::string& waitingFor) {
      waitingFor = "its socket " + runtimeDir_ + "/pipewire-0";
      return IsSocket(runtimeDir_ + "/pipewire-0");
    });
    // WirePlumber links streams to sources; it is ready once it has made the "default"
    // metadata, its own.
    wireplumber_ = Start("wireplumber", {"wireplumber"});
    WaitFor(wireplumber_, [&](std::string& waitingFor) {
      waitingFor = "the metadata \"default\" in pw-cli ls Metadata";
      const ProcessResult r = Run({"pw-cli", "ls", "Metadata"}, Env());
      return r.exitCode == 0 && r.out.find("metadata.name = \"default\"") != std::string::npos;
    });

    std::vector<std::size_t> sourceProcesses;
    for (std::size_t k = 0; k < sources_.size(); ++k) {
      const PortalSource& s = sources_[k];
      sourceProcesses.push_back(
          Start(SourceName(k),
                {QVR_TESTCARD_SOURCE, SourceName(k), std::to_string(s.width),
                 std::to_string(s.height), s.format, std::to_string(k), std::to_string(s.frames)}));
    }
    nodes_.assign(sources_.size(), 0);
    for (std::size_t k = 0; k < sources_.size(); ++k) {
      WaitFor(sourceProcesses[k], [&](std::string& waitingFor) {
        waitingFor = "the node " + SourceName(k) + " in pw-cli ls Node";
        const ProcessResult r = Run({"pw-cli", "ls", "Node"}, Env());
        const auto nodes = NodesByName(r.out);
        const auto found = nodes.find(SourceName(k));
        if (r.exitCode != 0 || found == nodes.end())
          return false;
        nodes_[k] = found->second;
        return true;
      });
    }

    // The backend hands out the sources in their order; it must own its name before the
    // frontend starts, which reads its properties once.
    std::string streams;
    for (std::size_t k = 0; k < sources_.size(); ++k) {
      const PortalSource& s = sources_[k];
      streams += std::to_string(nodes_[k]) + " " + std::to_string(s.x) + " " + std::to_string(s.y) +
                 " " + std::to_string(s.width) + " " + std::to_string(s.height) + "\n";
    }
    WriteFile(fakeDir_ + "/streams", streams);
    Answer("ok");
    fake_ =
        Start("fake-portal", {kPython, QVR_FAKE_PORTAL, "--dir", fakeDir_, "--name", kBackendName});
    WaitFor(fake_, [&](std::string& waitingFor) {
      waitingFor = "it to own " + std::string(kBackendName);
      return access((fakeDir_ + "/ready").c_str(), F_OK) == 0;
    });

    if (options.frontend) {
      const std::size_t frontend = Start("xdg-desktop-portal", {kFrontend, "-r", "-v"});
      WaitFor(frontend, [&](std::string& waitingFor) {
        waitingFor = "org.freedesktop.portal.Desktop to answer for ScreenCast";
        const ProcessResult r = Run(
            {"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
             "--object-path", "/org/freedesktop/portal/desktop", "--method",
             "org.freedesktop.DBus.Properties.Get", "org.freedesktop.portal.ScreenCast", "version"},
            Env());
        if (r.exitCode != 0)
          waitingFor += " (" + Tail(r.err, 1) + ")";
        return r.exitCode == 0 && r.out.find("uint32") != std::string::npos;
      });
    }
  } catch (...) {
    Stop();
    throw;
  }
}

Portal::~Portal() {
  Stop();
}

std::size_t Portal::Start(const std::string& name, const std::vector<std::string>& argv) {
  Started process{name, dir_ / (name + ".log")};
  process.pid = StartServer("Portal", argv, env_, process.log);
  started_.push_back(std::move(process));
  return started_.size() - 1;
}

bool Portal::Ended(Started& process) {
  if (process.reaped)
    return true;
  if (waitpid(process.pid, &process.status, WNOHANG) != process.pid)
    return false;
  process.reaped = true;
  return true;
}

void Portal::WaitFor(std::size_t process,
                     const std::function<bool(std::string& waitingFor)>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  std::string waitingFor;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Ended(started_[process]))
      Fail(process, started_[process].name + " " + Describe(started_[process].status));
    if (ready(waitingFor))
      return;
    std::this_thread::sleep_for(50ms);
  }
  Fail(process, started_[process].name + " did not come up within 20 s: waiting for " + waitingFor);
}

void Portal::Fail(std::size_t process, const std::string& what) {
  const std::string log = ReadFile(started_[process].log);
  Stop();
  throw std::runtime_error("Portal: " + what + "; the end of " + started_[process].name +
                           ".log:\n" + Tail(log, 15));
}

void Portal::Stop() noexcept {
  // Everything at once, the last started first; then what would not stop, by force.
  for (auto p = started_.rbegin(); p != started_.rend(); ++p)
    if (!Ended(*p))
      kill(-p->pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (auto& p : started_)
    while (!Ended(p) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  for (auto& p : started_) {
    // A group whose leader is not reaped yet cannot have had its id reused.
    if (!p.reaped) {
      kill(-p.pid, SIGKILL);
      waitpid(p.pid, &p.status, 0);
      p.reaped = true;
    }
  }
  // What is left outside the groups: programs the test ran with Env(), and anything the bus
  // started (the permission store, in the bus's group) that outlived it. A killed process lingers
  // for a moment, and a zombie has no environment left to be found by.
  if (!runtimeDir_.empty()) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    for (auto left = ProcessesOf(runtimeDir_);
         !left.empty() && std::chrono::steady_clock::now() < end; left = ProcessesOf(runtimeDir_)) {
      for (pid_t pid : left)
        kill(pid, SIGKILL);
      std::this_thread::sleep_for(10ms);
    }
  }
}

std::vector<std::string> Portal::Env() const {
  return {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir_ + "/bus",
          "XDG_RUNTIME_DIR=" + runtimeDir_,
          "XDG_STATE_HOME=" + StateHome(),
          "XDG_DATA_HOME=" + dir_ / "data",
          "XDG_CONFIG_HOME=" + dir_ / "config",
          std::string("XDG_CURRENT_DESKTOP=") + kDesktop,
          "PIPEWIRE_RUNTIME_DIR=" + runtimeDir_,
          "PIPEWIRE_REMOTE",
          "DISPLAY",
          "WAYLAND_DISPLAY",
          "WAYLAND_SOCKET"};
}

std::string Portal::StateHome() const {
  return dir_ / "state";
}

void Portal::Answer(const std::string& answer) {
  if (answer != "ok" && answer != "cancel" && answer != "fail")
    throw std::invalid_argument("Portal::Answer: \"" + answer + "\" is not ok, cancel or fail");
  WriteFile(fakeDir_ + "/answer", answer + "\n");
}

std::string Portal::Log() const {
  return ReadFile(fakeDir_ + "/log");
}

void Portal::CloseSessions() {
  Started& fake = started_.at(fake_);
  if (Ended(fake) || kill(fake.pid, SIGUSR1) != 0)
    throw std::runtime_error("Portal::CloseSessions: the fake backend is not running");
  ++closeRequests_;
  // The backend counts the signals it has handled once their Closed signals are on the bus.
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (std::atoi(ReadFile(fakeDir_ + "/closes").c_str()) < closeRequests_) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("Portal::CloseSessions: the fake backend did not close its "
                               "sessions; the end of its log:\n" +
                               Tail(ReadFile(fake.log), 15));
    std::this_thread::sleep_for(10ms);
  }
}

void Portal::KillPipeWire() {
  Started& pipewire = started_.at(pipewire_);
  if (!pipewire.reaped) {
    kill(pipewire.pid, SIGKILL);
    waitpid(pipewire.pid, &pipewire.status, 0);
    pipewire.reaped = true;
  }
  // WirePlumber quits when it loses PipeWire; it is not left behind if it would not.
  Started& wireplumber = started_.at(wireplumber_);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!Ended(wireplumber) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (!wireplumber.reaped) {
    kill(-wireplumber.pid, SIGKILL);
    waitpid(wireplumber.pid, &wireplumber.status, 0);
    wireplumber.reaped = true;
  }
}

std::uint32_t Portal::NodeId(std::size_t source) const {
  return nodes_.at(source);
}

std::vector<std::uint8_t> Portal::Picture(std::size_t source) const {
  const PortalSource& s = sources_.at(source);
  std::vector<std::uint8_t> picture(std::size_t(s.width) * std::size_t(s.height) * 4);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const std::uint32_t c = TestCardPixel(std::uint32_t(source), x, y);
      std::uint8_t* p = &picture[(std::size_t(y) * std::size_t(s.width) + std::size_t(x)) * 4];
      p[0] = std::uint8_t(c);
      p[1] = std::uint8_t(c >> 8);
      p[2] = std::uint8_t(c >> 16);
    }
  return picture;
}

} // namespace qvrtest
