#include "Sway.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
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

// What sway shows where no client has drawn yet: its clear colour, a 25 % grey.
constexpr std::uint32_t kBlank = 0x3f3f3f;

std::string Hex(std::uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", rgb & 0xffffffu);
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words)
    text += (text.empty() ? "" : " ") + w;
  return text;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// The last lines of a log whose lines each end with a line feed.
std::string Tail(const std::string& text, int lines) {
  std::size_t start = text.size();
  for (int k = 0; k <= lines; ++k) {
    if (start == 0 || (start = text.rfind('\n', start - 1)) == std::string::npos)
      return text;
  }
  return text.substr(start + 1);
}

} // namespace

Sway::Sway(const SwayOptions& options) {
  if (options.outputs < 1 || options.width < 1 || options.height < 1 ||
      options.scale.value_or(1.0) <= 0)
    throw std::invalid_argument("Sway: outputs, size and scale must be positive");

  // Sway will not run as root: a root test runs it as nobody, for whom the folders are made.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  const bool dropToNobody = uid == 0;
  if (dropToNobody) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
      throw std::runtime_error("Sway: no user nobody to run sway as (sway refuses root)");
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  // The temporary folder must be reachable by sway's user; the runtime folder must be its own
  // with mode 0700, or sway and its clients complain.
  runtimeDir_ = dir_ / "run";
  const std::string home = dir_ / "home";
  if (chmod(dir_.Path().c_str(), 0755) != 0 || mkdir(runtimeDir_.c_str(), 0700) != 0 ||
      mkdir(home.c_str(), 0700) != 0 || chown(runtimeDir_.c_str(), uid, gid) != 0 ||
      chown(home.c_str(), uid, gid) != 0)
    throw std::runtime_error("Sway: cannot prepare " + dir_.Path() + ": " + std::strerror(errno));

  // Each output gets its mode and an explicit place: sway would otherwise lay them out in the
  // order they appear, which is not promised. Positions are in logical pixels (mode / scale).
  const double scale = options.scale.value_or(1.0);
  const int logicalWidth = static_cast<int>(options.width / scale);
  std::ostringstream config;
  if (options.xwayland) {
    // XWayland lets in only sway's user; once it has let in ours, the display's name is written
    // where the tests find it.
    const passwd* us = getpwuid(geteuid());
    config << "xwayland enable\n"
           << "exec sh -c \"xhost +si:localuser:" << (us ? us->pw_name : "root")
           << " && echo \\$DISPLAY > " << home << "/display.tmp && mv " << home << "/display.tmp "
           << home << "/display\"\n";
  } else {
    config << "xwayland disable\n";
  }
  for (int k = 0; k < options.outputs; ++k) {
    config << "output HEADLESS-" << k + 1 << " mode " << options.width << "x" << options.height
           << " pos " << k * logicalWidth << " 0";
    if (options.scale)
      config << " scale " << *options.scale;
    config << " bg " << Hex(options.background) << " solid_color\n";
  }
  for (const auto& line : options.config)
    config << line << "\n";
  const std::string configPath = dir_ / "config";
  {
    std::ofstream out(configPath);
    out << config.str();
    if (!out.flush())
      throw std::runtime_error("Sway: cannot write " + configPath);
  }
  chmod(configPath.c_str(), 0644);

  // A clean environment: nothing of the test's display, compositor or sanitizer settings.
  const char* path = std::getenv("PATH");
  std::vector<std::string> envStrings = {
      "XDG_RUNTIME_DIR=" + runtimeDir_,
      "HOME=" + home,
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "WLR_BACKENDS=headless",
      "WLR_RENDERER=pixman",
      "WLR_LIBINPUT_NO_DEVICES=1",
      "WLR_HEADLESS_OUTPUTS=" + std::to_string(options.outputs),
  };
  const std::string logPath = dir_ / "sway.log";
  std::optional<Credentials> user;
  if (dropToNobody)
    user = Credentials{uid, gid};
  pid_ = StartServer("Sway", {"sway", "-c", configPath}, envStrings, logPath, user);
  ipcSocket_ =
      runtimeDir_ + "/sway-ipc." + std::to_string(uid) + "." + std::to_string(pid_) + ".sock";
  WaitUntilReady(options);
}

void Sway::WaitUntilReady(const SwayOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const int logicalWidth = static_cast<int>(options.width / options.scale.value_or(1.0));
  std::string waitingFor;
  int drawn = 0; // outputs known to show something
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      if (!WIFEXITED(status))
        Fail("sway was killed by signal " + std::to_string(WTERMSIG(status)));
      const int code = WEXITSTATUS(status);
      Fail(code == 127   ? "cannot run sway (not in PATH?)"
           : code == 126 ? "cannot switch to the user nobody to run sway"
                         : "sway exited with status " + std::to_string(code));
    }
    std::this_thread::sleep_for(50ms);
    if (socket_.empty()) {
      waitingFor = "the Wayland socket in " + runtimeDir_;
      if (DIR* d = opendir(runtimeDir_.c_str())) {
        while (dirent* e = readdir(d)) {
          const std::string name = e->d_name;
          if (name.starts_with("wayland-") && !name.ends_with(".lock"))
            socket_ = name;
        }
        closedir(d);
      }
      continue;
    }
    if (access(ipcSocket_.c_str(), F_OK) != 0) {
      waitingFor = "the IPC socket " + ipcSocket_;
      continue;
    }
    // The outputs exist once sway lists them all as active.
    const ProcessResult outputs = Run({"swaymsg", "-s", ipcSocket_, "-r", "-t", "get_outputs"});
    const std::size_t active = Count(outputs.out, "\"active\": true");
    if (outputs.exitCode != 0 || active != std::size_t(options.outputs)) {
      waitingFor = "sway to list " + std::to_string(options.outputs) +
                   " active outputs (swaymsg: " +
                   (outputs.exitCode != 0 ? outputs.err : std::to_string(active) + " active") + ")";
      continue;
    }
    // swaybg paints a moment later: until then a test's grabs would see the clear colour.
    while (drawn < options.outputs) {
      const std::string corner = std::to_string(drawn * logicalWidth) + ",0 1x1";
      const ProcessResult grim = Run({"grim", "-t", "ppm", "-g", corner, "-"}, Env());
      if (grim.exitCode != 0) {
        waitingFor = "grim to succeed (" + grim.err + ")";
        break;
      }
      const std::uint32_t pixel = ParsePpm(grim.out).Pixel(0, 0);
      if (pixel == kBlank && options.background != kBlank) {
        waitingFor = "something drawn on HEADLESS-" + std::to_string(drawn + 1);
        break;
      }
      ++drawn;
    }
    if (drawn == options.outputs)
      return;
  }
  Fail("sway did not become ready within 20 s: waiting for " + waitingFor);
}

void Sway::Fail(const std::string& what) {
  const std::string log = Log();
  Stop();
  throw std::runtime_error("Sway: " + what + "; the end of its log:\n" + Tail(log, 15));
}

Sway::~Sway() {
  Stop();
}

void Sway::Stop() noexcept {
  if (pid_ <= 0)
    return;
  if (!reaped_) {
    kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (waitpid(pid_, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }
  // Whatever is left of the group (sway itself if it would not stop); sway is not reaped yet when
  // it is still running, so the group's id cannot have been reused.
  kill(-pid_, SIGKILL);
  if (!reaped_)
    waitpid(pid_, nullptr, 0);
  reaped_ = true;
  // Until they have ended: a killed process lingers for a moment, and a zombie has no
  // environment left to be found by.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (auto left = ProcessesOf(runtimeDir_);
       !left.empty() && std::chrono::steady_clock::now() < deadline;
       left = ProcessesOf(runtimeDir_)) {
    for (pid_t pid : left)
      kill(pid, SIGKILL);
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

std::vector<std::string> Sway::Env() const {
  return {"WAYLAND_DISPLAY=" + socket_, "XDG_RUNTIME_DIR=" + runtimeDir_, "SWAYSOCK=" + ipcSocket_,
          "DISPLAY", "WAYLAND_SOCKET"};
}

std::string Sway::Swaymsg(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"swaymsg", "-s", ipcSocket_};
  argv.insert(argv.end(), args.begin(), args.end());
  const ProcessResult r = Run(argv, Env());
  if (r.exitCode != 0)
    throw std::runtime_error("swaymsg " + Join(args) + " failed with status " +
                             std::to_string(r.exitCode) + ": " + r.err + r.out);
  return r.out;
}

void Sway::Kill() {
  if (pid_ <= 0 || reaped_)
    return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

std::string Sway::XDisplay() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string path = dir_ / "home/display";
  for (;;) {
    std::ifstream in(path);
    std::string name;
    if (in >> name)
      return name;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("Sway: no XWayland display (was the compositor started with it?)");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string Sway::Log() const {
  return ReadFile(dir_ / "sway.log");
}

std::uint32_t Picture::Pixel(int x, int y) const {
  const std::size_t at = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
  if (x < 0 || y < 0 || x >= width || y >= height)
    throw std::out_of_range("Picture::Pixel outside the picture");
  return std::uint32_t(bgr[at + 2]) << 16 | std::uint32_t(bgr[at + 1]) << 8 | bgr[at];
}

Picture ParsePpm(const std::string& data) {
  std::size_t at = 0;
  // The header's fields are separated by white space, with comments from '#' to the line's end.
  auto Field = [&]() {
    while (at < data.size() &&
           (std::isspace(static_cast<unsigned char>(data[at])) || data[at] == '#')) {
      if (data[at] == '#')
        while (at < data.size() && data[at] != '\n')
          ++at;
      else
        ++at;
    }
    const std::size_t start = at;
    while (at < data.size() && !std::isspace(static_cast<unsigned char>(data[at])))
      ++at;
    return data.substr(start, at - start);
  };
  auto Number = [&](const char* what) {
    const std::string field = Field();
    int value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec != std::errc() || end != field.data() + field.size() || value <= 0)
      throw std::runtime_error(std::string("PPM: bad ") + what + " '" + field + "'");
    return value;
  };
  if (Field() != "P6")
    throw std::runtime_error("PPM: not a binary PPM (P6) picture");
  Picture picture;
  picture.width = Number("width");
  picture.height = Number("height");
  if (const int maxval = Number("maximum value"); maxval != 255)
    throw std::runtime_error("PPM: maximum value " + std::to_string(maxval) + ", not 255");
  ++at; // the single white space character before the pixels
  const std::size_t pixels = std::size_t(picture.width) * std::size_t(picture.height);
  if (at > data.size() || data.size() - at < pixels * 3)
    throw std::runtime_error("PPM: " + std::to_string(picture.width) + "x" +
                             std::to_string(picture.height) + " picture cut short");
  picture.bgr.resize(pixels * 3);
  const auto* rgb = reinterpret_cast<const std::uint8_t*>(data.data() + at);
  for (std::size_t k = 0; k < pixels * 3; k += 3) {
    picture.bgr[k] = rgb[k + 2];
    picture.bgr[k + 1] = rgb[k + 1];
    picture.bgr[k + 2] = rgb[k];
  }
  return picture;
}

Picture Grim(const Sway& sway, std::optional<Rect> region, bool withCursor) {
  std::vector<std::string> argv = {"grim", "-t", "ppm"};
  if (withCursor)
    argv.push_back("-c");
  if (region) {
    argv.push_back("-g");
    argv.push_back(std::to_string(region->x) + "," + std::to_string(region->y) + " " +
                   std::to_string(region->width) + "x" + std::to_string(region->height));
  }
  argv.push_back("-");
  const ProcessResult r = Run(argv, sway.Env());
  if (r.exitCode != 0)
    throw std::runtime_error(Join(argv) + " failed with status " + std::to_string(r.exitCode) +
                             ": " + r.err);
  return ParsePpm(r.out);
}

} // namespace qvrtest
