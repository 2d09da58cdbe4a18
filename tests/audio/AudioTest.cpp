// Sound capture against private sound servers (PipeWire's pulse server and PulseAudio), each with
// a default output whose monitor is "the desktop" and a fake microphone: tones played into them
// are found again in what we capture, at their frequency and level, in the right source only.
#include "audio/Audio.h"

#include "SoundServer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// libpulse is not built for ThreadSanitizer: the atomics with which it hands its own mutexes
// from thread to thread are invisible to it, so their first locking looks like a race. Our own
// state is guarded by the main loop's lock and our mutexes, which it does see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:pa_mutex_lock\n";
}

namespace qvrtest {

// For the names CTest gives the cases.
void PrintTo(SoundServerKind kind, std::ostream* out) {
  *out << Name(kind);
}

} // namespace qvrtest

namespace {

using namespace std::chrono_literals;
using qvrtest::SoundServer;
using qvrtest::SoundServerKind;

constexpr auto kDeadline = 20s;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t DurationNs(const audio::Packet& p) {
  return static_cast<std::int64_t>(p.samples.size() / audio::kChannels) * 1'000'000'000 /
         audio::kRate;
}

// Sets a variable of this process's environment for the object's life.
class EnvVar {
public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

private:
  const char* name_;
  std::optional<std::string> old_;
};

// Takes packets until, for every source, they reach past `until` (a time on the monotonic clock),
// or the deadline passes.
std::vector<std::vector<audio::Packet>> CollectUntil(audio::Capture& capture, std::int64_t until) {
  std::vector<std::vector<audio::Packet>> all(capture.Sources()), taken;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  auto Reached = [&](const std::vector<audio::Packet>& packets) {
    return !packets.empty() && packets.back().heardAt + DurationNs(packets.back()) > until;
  };
  while (!std::all_of(all.begin(), all.end(), Reached) &&
         std::chrono::steady_clock::now() < deadline && capture.Lost().empty()) {
    std::this_thread::sleep_for(20ms);
    capture.Take(taken);
    for (std::size_t k = 0; k < all.size(); ++k)
      std::move(taken[k].begin(), taken[k].end(), std::back_inserter(all[k]));
  }
  return all;
}

// What a tone in one channel of a capture measures.
struct Measured {
  double hz = 0;            // from the periods between upward zero crossings
  double peakDb = -999;     // the sine's peak below full scale, from its RMS
  double otherDb = -999;    // the strength of another frequency, from a Goertzel filter
  std::int64_t heardAt = 0; // when the tone began, from the packets' stamps
};

// Measures the loud part of channel `channel` (the first to the last sample above -40 dBFS, less
// 100 ms at each end for the tone's start and end); `other` is the frequency that must be absent.
std::optional<Measured> Measure(const std::vector<audio::Packet>& packets, int channel,
                                double other) {
  std::vector<double> x;
  std::vector<std::int64_t> stamps; // of each frame
  for (const auto& p : packets)
    for (std::size_t k = 0; k + 1 < p.samples.size(); k += audio::kChannels) {
      x.push_back(p.samples[k + static_cast<std::size_t>(channel)] / 32768.0);
      stamps.push_back(p.heardAt + static_cast<std::int64_t>(k / audio::kChannels) * 1'000'000'000 /
                                       audio::kRate);
    }
  const auto Loud = [](double v) { return std::abs(v) > 0.01; };
  const auto first = std::find_if(x.begin(), x.end(), Loud);
  if (first == x.end())
    return std::nullopt;
  const auto onset = static_cast<std::size_t>(first - x.begin());
  auto end = static_cast<std::size_t>(std::find_if(x.rbegin(), x.rend(), Loud).base() -
                                      x.begin()); // past the last loud sample
  const std::size_t margin = audio::kRate / 10;
  if (end < onset + 2 * margin + audio::kRate / 2)
    return std::nullopt; // under half a second of tone
  const std::size_t begin = onset + margin;
  end -= margin;

  Measured m;
  m.heardAt = stamps[onset];
  double sum = 0;
  std::vector<double> periods; // between upward zero crossings, placed between samples
  double crossed = -1;
  for (std::size_t k = begin; k < end; ++k) {
    sum += x[k] * x[k];
    if (x[k - 1] < 0 && x[k] >= 0) {
      const double at = static_cast<double>(k - 1) + -x[k - 1] / (x[k] - x[k - 1]);
      if (crossed >= 0)
        periods.push_back(at - crossed);
      crossed = at;
    }
  }
  const auto n = static_cast<double>(end - begin);
  m.peakDb = 20 * std::log10(std::sqrt(sum / n) * std::numbers::sqrt2);
  // The median period: a moment of silence that the player let slip under load does not count.
  if (!periods.empty()) {
    std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
    m.hz = audio::kRate / periods[periods.size() / 2];
  }
  const double w = 2 * std::numbers::pi * other / audio::kRate;
  double s1 = 0, s2 = 0;
  for (std::size_t k = begin; k < end; ++k) {
    const double s0 = x[k] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  m.otherDb = 20 * std::log10(std::sqrt(power) * 2 / n + 1e-12);
  return m;
}

class SoundTest : public ::testing::TestWithParam<SoundServerKind> {
protected:
  SoundServer server_{GetParam()};
};

std::string KindName(const ::testing::TestParamInfo<SoundServerKind>& info) {
  return qvrtest::Name(info.param);
}

TEST_P(SoundTest, ListsTheSourcesWithTheDefaultMonitorAndInputMarked) {
  const auto sources = audio::Connect()->Sources();
  auto Find = [&](const std::string& name) -> const audio::SourceInfo* {
    for (const auto& s : sources)
      if (s.name == name)
        return &s;
    ADD_FAILURE() << "no source " << name;
    return nullptr;
  };
  const std::string speakers = std::string(SoundServer::kSpeakers) + ".monitor";
  const std::string feed = std::string(SoundServer::kMicFeed) + ".monitor";
  struct Expected {
    std::string name;
    bool monitor, isDefault;
  };
  for (const Expected& e : {Expected{speakers, true, true}, Expected{feed, true, false},
                            Expected{SoundServer::kMic, false, true}}) {
    if (const auto* s = Find(e.name)) {
      EXPECT_EQ(s->monitor, e.monitor) << e.name;
      EXPECT_EQ(s->isDefault, e.isDefault) << e.name;
      EXPECT_FALSE(s->description.empty()) << e.name;
    }
  }
  EXPECT_EQ(std::count_if(sources.begin(), sources.end(),
                          [](const audio::SourceInfo& s) { return s.isDefault; }),
            2);
}

// The two tones that play in every capture: one on the desktop, one into the microphone.
struct Tone {
  const char* sink;
  double hz, dB;
};
constexpr Tone kDesktopTone{SoundServer::kSpeakers, 440, -12};
constexpr Tone kMicTone{SoundServer::kMicFeed, 1000, -6};
constexpr double kToneSeconds = 1.5;

struct CaptureCase {
  const char* name;
  audio::Request request;
  // Per source of the capture: its name and the tone it must hold.
  std::vector<std::pair<std::string, Tone>> expected;
};

void PrintTo(const CaptureCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<CaptureCase> CaptureCases() {
  const std::string desktop = std::string(SoundServer::kSpeakers) + ".monitor";
  const std::string mic = SoundServer::kMic;
  const std::string feed = std::string(SoundServer::kMicFeed) + ".monitor";
  return {
      {"Desktop", {.desktop = true}, {{desktop, kDesktopTone}}},
      {"Microphone", {.microphone = true}, {{mic, kMicTone}}},
      {"Both", {.desktop = true, .microphone = true}, {{desktop, kDesktopTone}, {mic, kMicTone}}},
      {"ByName", {.names = {feed, desktop}}, {{feed, kMicTone}, {desktop, kDesktopTone}}},
  };
}

class CaptureTest : public ::testing::TestWithParam<std::tuple<SoundServerKind, CaptureCase>> {
protected:
  SoundServer server_{std::get<0>(GetParam())};
};

// Each source holds its own tone, at its frequency (±1 %) and level (±0.5 dB) in both channels,
// and not the other; stamps advance as the samples do, and the tone is heard between the moment
// it was started and the moment it had played.
TEST_P(CaptureTest, EachSourceHoldsItsToneWithStampsThatFollowTheSamples) {
  const CaptureCase& c = std::get<1>(GetParam());
  // The capture goes on after the system that opened it is gone.
  const auto capture = audio::Connect()->Open(c.request);
  ASSERT_EQ(capture->Sources(), c.expected.size());
  for (std::size_t k = 0; k < c.expected.size(); ++k)
    EXPECT_EQ(capture->SourceName(k), c.expected[k].first);

  const std::int64_t started = Now();
  {
    const auto desktop =
        server_.StartTone(kDesktopTone.sink, kDesktopTone.hz, kToneSeconds, kDesktopTone.dB);
    const auto mic = server_.StartTone(kMicTone.sink, kMicTone.hz, kToneSeconds, kMicTone.dB);
    ASSERT_EQ(desktop->Wait(kDeadline), 0);
    ASSERT_EQ(mic->Wait(kDeadline), 0);
  }
  const std::int64_t played = Now();
  const auto packets = CollectUntil(*capture, played);
  ASSERT_EQ(capture->Lost(), "");

  for (std::size_t k = 0; k < c.expected.size(); ++k) {
    SCOPED_TRACE(c.expected[k].first);
    const Tone& tone = c.expected[k].second;
    const Tone& other = tone.hz == kDesktopTone.hz ? kMicTone : kDesktopTone;
    ASSERT_FALSE(packets[k].empty());
    // Each stamp is where the previous packet's samples end, within a few milliseconds; or, where
    // the server dropped or repeated sound (a loaded machine can make it), a jump of 50 ms or
    // more. Never the wobble in between that the raw measurements have.
    int breaks = 0;
    for (std::size_t p = 1; p < packets[k].size(); ++p) {
      const std::int64_t step = packets[k][p].heardAt - packets[k][p - 1].heardAt;
      const std::int64_t off = step - DurationNs(packets[k][p - 1]);
      if (std::abs(off) >= 49'000'000)
        ++breaks;
      else
        ASSERT_LE(std::abs(off), 2'000'000) << "packet " << p << " steps by " << step << " ns";
    }
    EXPECT_LE(breaks, 2) << "stamps that keep jumping";
    for (int channel = 0; channel < audio::kChannels; ++channel) {
      const auto m = Measure(packets[k], channel, other.hz);
      ASSERT_TRUE(m) << "no tone in channel " << channel;
      EXPECT_NEAR(m->hz, tone.hz, tone.hz / 100) << "channel " << channel;
      EXPECT_NEAR(m->peakDb, tone.dB, 0.5) << "channel " << channel;
      EXPECT_LT(m->otherDb, tone.dB - 40)
          << "channel " << channel << " holds " << other.hz << " Hz too";
      EXPECT_GE(m->heardAt, started);
      EXPECT_LE(m->heardAt, played);
    }
  }
}

std::string
CaptureCaseName(const ::testing::TestParamInfo<std::tuple<SoundServerKind, CaptureCase>>& info) {
  return qvrtest::Name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Servers, CaptureTest,
                         ::testing::Combine(::testing::Values(SoundServerKind::PipeWire,
                                                              SoundServerKind::PulseAudio),
                                            ::testing::ValuesIn(CaptureCases())),
                         CaptureCaseName);

TEST_P(SoundTest, RefusesSourcesItCannotRecord) {
  const auto system = audio::Connect();
  try {
    system->Open({.names = {"qvr_nowhere"}});
    ADD_FAILURE() << "an unknown source was opened";
  } catch (const audio::UnknownSource& e) {
    EXPECT_EQ(e.Name(), "qvr_nowhere");
    EXPECT_NE(std::string(e.what()).find("qvr_nowhere"), std::string::npos) << e.what();
  }
  EXPECT_THROW(system->Open({}), audio::Error);

  // A default input that is an output's monitor is not a microphone: recording it would give the
  // desktop's sound in its place.
  const std::string feed = std::string(SoundServer::kMicFeed) + ".monitor";
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (server_.Pactl({"get-default-source"}) != feed + "\n" &&
         std::chrono::steady_clock::now() < deadline) {
    server_.Pactl({"set-default-source", feed});
    std::this_thread::sleep_for(20ms);
  }
  try {
    system->Open({.microphone = true});
    ADD_FAILURE() << "a monitor was opened as the microphone";
  } catch (const audio::Error& e) {
    EXPECT_NE(std::string(e.what()).find("monitor"), std::string::npos) << e.what();
  }
}

// Takes packets until the first source has given some; false when none come within the deadline.
bool WaitForSound(audio::Capture& capture) {
  std::vector<std::vector<audio::Packet>> taken;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    capture.Take(taken);
    if (!taken[0].empty())
      return true;
  }
  return false;
}

// Takes packets until the capture says it is lost, or the deadline passes; returns what it says.
std::string WaitUntilLost(audio::Capture& capture) {
  std::vector<std::vector<audio::Packet>> taken;
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (capture.Lost().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    capture.Take(taken);
  }
  return capture.Lost();
}

TEST_P(SoundTest, AServerThatQuitsEndsTheCaptureWithAReason) {
  auto system = audio::Connect();
  auto capture = system->Open({.desktop = true, .microphone = true});
  ASSERT_TRUE(WaitForSound(*capture)) << "nothing captured";

  server_.Kill();
  const std::string lost = WaitUntilLost(*capture);
  EXPECT_NE(lost.find("sound server"), std::string::npos) << lost;
  std::vector<std::vector<audio::Packet>> taken;
  EXPECT_NO_THROW(capture->Take(taken));
  EXPECT_THROW(system->Open({.desktop = true}), audio::Error);
  EXPECT_THROW(system->Sources(), audio::Error);
  capture.reset(); // returns, with the server gone
  system.reset();
}

// A server that hangs: taking packets goes on without waiting for it, a request gives up with a
// reason, and the capture and the connection are closed without waiting for it either.
TEST(SoundFrozenServer, NeitherTakeNorTheDestructorsWaitForIt) {
  SoundServer server(SoundServerKind::PulseAudio);
  auto system = audio::Connect();
  auto capture = system->Open({.desktop = true});
  ASSERT_TRUE(WaitForSound(*capture)) << "nothing captured";

  server.Freeze();
  std::vector<std::vector<audio::Packet>> taken;
  capture->Take(taken);
  EXPECT_EQ(capture->Lost(), "");
  try {
    system->Sources();
    ADD_FAILURE() << "a stopped server listed its sources";
  } catch (const audio::Error& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer"), std::string::npos) << e.what();
  }
  capture.reset();
  system.reset();
}

// A source that goes away ends the whole capture: the recorder is told, and gets no more sound
// from the sources that still run, rather than a recording with one source silently missing.
TEST_P(SoundTest, ASourceThatGoesAwayEndsTheCaptureWithAReason) {
  const auto system = audio::Connect();
  const auto capture = system->Open({.desktop = true, .microphone = true});
  ASSERT_TRUE(WaitForSound(*capture)) << "nothing captured";

  server_.Pactl({"unload-module", "module-remap-source"});
  const std::string lost = WaitUntilLost(*capture);
  EXPECT_NE(lost.find(SoundServer::kMic), std::string::npos) << lost;
  std::vector<std::vector<audio::Packet>> taken;
  capture->Take(taken);
  server_.PlayTone(SoundServer::kSpeakers, 440, 0.2, -12);
  capture->Take(taken);
  EXPECT_TRUE(taken[0].empty() && taken[1].empty()) << "sound after the capture was lost";
  EXPECT_EQ(capture->Lost(), lost);
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundTest,
                         ::testing::Values(SoundServerKind::PipeWire, SoundServerKind::PulseAudio),
                         KindName);

TEST(SoundConnect, NoServerIsReportedAtOnce) {
  qvrtest::TempDir dir;
  const EnvVar server("PULSE_SERVER", "unix:" + dir / "nothing");
  const EnvVar cookie("PULSE_COOKIE", dir / "cookie"); // not in our home
  try {
    audio::Connect();
    ADD_FAILURE() << "connected to no server";
  } catch (const audio::NoServer& e) {
    EXPECT_NE(std::string(e.what()).find("no sound server"), std::string::npos) << e.what();
  }
}

// A server that takes the connection and never answers: Connect gives up rather than hang.
TEST(SoundConnect, AServerThatNeverAnswersIsNoServer) {
  qvrtest::TempDir dir;
  const std::string path = dir / "silent";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0); // the kernel completes the connection; nobody reads it
  const EnvVar server("PULSE_SERVER", "unix:" + path);
  const EnvVar cookie("PULSE_COOKIE", dir / "cookie"); // not in our home
  try {
    audio::Connect();
    ADD_FAILURE() << "connected to a server that says nothing";
  } catch (const audio::NoServer& e) {
    EXPECT_NE(std::string(e.what()).find("did not answer"), std::string::npos) << e.what();
  }
  close(listener);
}

bool PulseMapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
  return text.find("libpulse.so") != std::string::npos;
}

// The sound library is loaded by Connect and not before. Checked in a fresh process, as another
// test of this program may have loaded it already.
TEST(SoundConnect, LoadsTheSoundLibraryOnlyWhenAsked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // What the fresh process checks; its folder is removed before it exits.
  const auto Check = [] {
    if (PulseMapped())
      return "libpulse is mapped before Connect";
    qvrtest::TempDir dir;
    const EnvVar server("PULSE_SERVER", "unix:" + dir / "nothing");
    const EnvVar cookie("PULSE_COOKIE", dir / "cookie"); // not in our home
    try {
      audio::Connect();
    } catch (const audio::NoServer&) {
    }
    return PulseMapped() ? "" : "libpulse is not mapped after Connect";
  };
  EXPECT_EXIT(
      {
        const std::string fault = Check();
        std::fputs(fault.c_str(), stderr);
        std::exit(fault.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
