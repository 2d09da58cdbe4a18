// The private desktop portal that the portal backend's tests record from, driven only by peers:
// portal-client.py asks the real xdg-desktop-portal for a screen cast as a recorder would, and
// GStreamer reads the streams from PipeWire.
#include "Portal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qvrtest::Portal;
using qvrtest::PortalSource;
using qvrtest::ProcessesOf;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the portal client against the portal with the given arguments; fails the test when the
// client itself fails.
std::string Client(const Portal& portal, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", QVR_PORTAL_CLIENT};
  argv.insert(argv.end(), args.begin(), args.end());
  const qvrtest::ProcessResult r = qvrtest::Run(argv, portal.Env());
  EXPECT_EQ(r.exitCode, 0) << r.err << "\nthe fake backend's log:\n" << portal.Log();
  return r.out;
}

// The value after "restore_token " in the client's output, or "".
std::string RestoreToken(const std::string& out) {
  const std::size_t at = out.find("restore_token ");
  if (at == std::string::npos)
    return "";
  return out.substr(at + 14, out.find('\n', at) - at - 14);
}

// How many pixels of the raw frames (one after another, `order` giving where blue, green and red
// lie in each 4-byte pixel) differ from the source's picture.
int Differences(const Portal& portal, std::size_t source, const PortalSource& s,
                const std::string& frames, int count, std::array<int, 3> order = {0, 1, 2}) {
  const std::vector<std::uint8_t> picture = portal.Picture(source);
  const std::size_t frameSize = picture.size();
  EXPECT_EQ(frames.size(), frameSize * count);
  if (frames.size() != frameSize * count)
    return -1;
  int differences = 0;
  for (int k = 0; k < count; ++k)
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        const std::size_t at = (std::size_t(y) * s.width + x) * 4;
        const auto* frame = reinterpret_cast<const std::uint8_t*>(frames.data()) + k * frameSize;
        for (int c = 0; c < 3; ++c)
          if (frame[at + order[c]] != picture[at + c]) {
            ++differences;
            break;
          }
      }
  return differences;
}

// True while the process exists and has not ended (a zombie has ended).
bool Alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// Through the real frontend: the fake backend's streams come back with their nodes and places, a
// persistent session earns a restore token that spares the next one the dialog, a refusal is
// passed on, and the frames that reach a consumer through the portal's PipeWire remote are the
// sources' pictures.
TEST(PortalFixture, TheFrontendHandsOutTheSources) {
  const PortalSource left{.x = 0, .y = 0, .width = 320, .height = 240};
  const PortalSource right{.x = 320, .y = 40, .width = 160, .height = 120, .format = "RGBx"};
  Portal portal({.sources = {left, right}});
  ASSERT_NE(portal.NodeId(0), portal.NodeId(1));

  const std::string frames = portal.StateHome() + "/frames.raw";
  const std::string first = Client(portal, {"--persist", "2", "--frames", frames});
  std::ostringstream streams;
  streams << "response 0\n"
          << "stream " << portal.NodeId(0) << " 0 0 320 240\n"
          << "stream " << portal.NodeId(1) << " 320 40 160 120\n";
  EXPECT_TRUE(first.starts_with(streams.str())) << first;
  const std::string token = RestoreToken(first);
  ASSERT_FALSE(token.empty()) << first;
  EXPECT_NE(portal.Log().find("SelectSources types=1 multiple=true cursor_mode=2 persist_mode=2 "
                              "restore_data=none"),
            std::string::npos)
      << portal.Log();
  EXPECT_EQ(Differences(portal, 0, left, ReadFile(frames), 3), 0);

  // The token brings the backend its restore data back.
  const std::string second = Client(portal, {"--persist", "2", "--restore-token", token});
  EXPECT_TRUE(second.starts_with(streams.str())) << second;
  EXPECT_FALSE(RestoreToken(second).empty()) << second;
  EXPECT_NE(portal.Log().find("persist_mode=2 restore_data=qvr-fake"), std::string::npos)
      << portal.Log();

  for (const auto& [answer, response] :
       {std::pair{"cancel", "response 1\n"}, std::pair{"fail", "response 2\n"},
        std::pair{"ok", "response 0\n"}}) {
    portal.Answer(answer);
    EXPECT_TRUE(Client(portal, {}).starts_with(response)) << answer;
  }

  // The second source offers RGBx, and any PipeWire client of the session can read it.
  const std::string direct = portal.StateHome() + "/direct.raw";
  const qvrtest::ProcessResult r = qvrtest::Run(
      {"gst-launch-1.0", "-q", "pipewiresrc", "path=" + std::to_string(portal.NodeId(1)),
       "num-buffers=3", "!", "video/x-raw,format=RGBx", "!", "filesink", "location=" + direct},
      portal.Env());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Differences(portal, 1, right, ReadFile(direct), 3, {2, 1, 0}), 0);
}

// The desktop ending the screen cast reaches the program as the portal's Session.Closed;
// KillPipeWire takes PipeWire away; and the destructor leaves no process and no folder behind,
// also the permission store that the bus started.
TEST(PortalFixture, EndingSessionsPipeWireAndEverything) {
  std::string runtimeDir;
  std::vector<pid_t> pids;
  {
    Portal portal;
    runtimeDir = portal.RuntimeDir();
    const std::string out = portal.StateHome() + "/client.out";
    qvrtest::Child client(
        {"/usr/bin/python3", QVR_PORTAL_CLIENT, "--persist", "2", "--wait-closed"}, portal.Env(),
        "", out);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ReadFile(out).find("response 0\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && client.Running())
      std::this_thread::sleep_for(50ms);
    ASSERT_NE(ReadFile(out).find("response 0\n"), std::string::npos) << ReadFile(out);
    portal.CloseSessions();
    EXPECT_EQ(client.Wait(20s), 0);
    EXPECT_TRUE(ReadFile(out).ends_with("closed\n")) << ReadFile(out);
    EXPECT_NE(portal.Log().find("Closed session="), std::string::npos) << portal.Log();

    const auto node = std::to_string(portal.NodeId(0));
    ASSERT_EQ(qvrtest::Run({"pw-cli", "info", node}, portal.Env()).exitCode, 0);
    portal.KillPipeWire();
    EXPECT_NE(qvrtest::Run({"pw-cli", "info", node}, portal.Env()).exitCode, 0);

    // Among them the permission store, which the bus started for the persistent session.
    pids = ProcessesOf(runtimeDir);
    EXPECT_TRUE(std::ranges::any_of(pids, [](pid_t pid) {
      return ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find("xdg-permission-store") !=
             std::string::npos;
    }));
  }
  for (const pid_t pid : pids)
    EXPECT_FALSE(Alive(pid)) << ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_FALSE(std::filesystem::exists(runtimeDir));
}

// Without the frontend nothing answers for the portal: the private bus starts no
// xdg-desktop-portal of the system on demand.
TEST(PortalFixture, WithoutTheFrontendNothingAnswers) {
  Portal portal({.frontend = false});
  const qvrtest::ProcessResult r = qvrtest::Run(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
       "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.DBus.Peer.Ping"},
      portal.Env());
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("ServiceUnknown"), std::string::npos) << r.err;
}

} // namespace
