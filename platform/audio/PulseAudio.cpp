// The sound backend over the PulseAudio client API, which PulseAudio and PipeWire's pulse server
// both speak. libpulse runs its own thread (a threaded main loop); every call from ours is made
// with that loop's lock held, and the loop's callbacks hand packets over through a mutex of the
// capture's, so that Take never waits for the server.
#include "PulseLibrary.h"
#include "audio/Audio.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace audio {

namespace {

using pulse::Library;

// How long any one exchange with the server may take before we give up on it.
constexpr pa_usec_t kAnswerDeadline = 10'000'000; // µs
// Stamps follow the samples: each packet's is where the previous one's samples end, moved by a
// 32nd of the way to the measured stamp, which wobbles by some milliseconds from packet to packet
// while the sound runs on without a gap. That follows a server whose clock runs a little fast or
// slow; a measurement further off than kResyncNs is a break in the sound (the server dropped or
// repeated some), and is taken as it is.
constexpr std::int64_t kPull = 32;
constexpr std::int64_t kResyncNs = 50'000'000;
// The server hands over what a source recorded in pieces of about this length.
constexpr std::uint32_t kFragmentBytes = kRate / 50 * kChannels * sizeof(std::int16_t); // 20 ms

std::int64_t MonotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t SamplesToNs(std::size_t samples) {
  return static_cast<std::int64_t>(samples / kChannels) * 1'000'000'000 / kRate;
}

// The main loop and its thread; stopped (the thread joined) and freed with the object.
class MainLoop {
public:
  explicit MainLoop(const Library& pa) : pa_(pa), loop_(pa.pa_threaded_mainloop_new()) {
    if (!loop_)
      throw NoServer("the sound library cannot make its main loop");
  }
  ~MainLoop() {
    if (started_)
      pa_.pa_threaded_mainloop_stop(loop_);
    pa_.pa_threaded_mainloop_free(loop_);
  }
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  void Start() {
    if (pa_.pa_threaded_mainloop_start(loop_) < 0)
      throw NoServer("the sound library cannot start its thread");
    started_ = true;
  }
  pa_threaded_mainloop* get() const { return loop_; }

private:
  const Library& pa_;
  pa_threaded_mainloop* loop_;
  bool started_ = false;
};

// Holds the loop's lock, as every call into libpulse from outside its thread must.
class Lock {
public:
  Lock(const Library& pa, const MainLoop& loop) : pa_(pa), loop_(loop.get()) {
    pa_.pa_threaded_mainloop_lock(loop_);
  }
  ~Lock() { pa_.pa_threaded_mainloop_unlock(loop_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

private:
  const Library& pa_;
  pa_threaded_mainloop* loop_;
};

// Our connection to the server: ended and released with the object, under the loop's lock since
// the loop's thread may be running.
class ContextHandle {
public:
  ContextHandle(const Library& pa, const MainLoop& loop)
      : pa_(pa), loop_(loop),
        context_(pa.pa_context_new(pa.pa_threaded_mainloop_get_api(loop.get()), "QVR")) {
    if (!context_)
      throw NoServer("the sound library cannot make a connection");
  }
  ~ContextHandle() {
    const Lock lock(pa_, loop_);
    pa_.pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_.pa_context_disconnect(context_);
    pa_.pa_context_unref(context_);
  }
  ContextHandle(const ContextHandle&) = delete;
  ContextHandle& operator=(const ContextHandle&) = delete;

  pa_context* get() const { return context_; }

private:
  const Library& pa_;
  const MainLoop& loop_;
  pa_context* context_;
};

// The library, the loop and the connection, shared by the system and its captures so that either
// may be dropped first.
class Connection {
public:
  Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Lock Locked() const { return Lock(pa, loop_); }
  pa_context* Context() const { return context_.get(); }
  // Wakes the thread waiting in Wait; for the loop's callbacks.
  void Signal() const { pa.pa_threaded_mainloop_signal(loop_.get(), 0); }
  // With the lock held: waits until done() holds; throws Error saying that the server did not
  // answer `what` in time.
  void Wait(const std::function<bool()>& done, const std::string& what) const;
  // With the lock held: waits until the server has answered an operation through its callbacks;
  // throws Error naming `what` when it could not be sent or the connection ended first.
  void Run(pa_operation* op, const std::string& what) const;
  // Why the last request failed, from the library's error code.
  std::string Why() const { return pa.pa_strerror(pa.pa_context_errno(Context())); }
  // With the lock held: one line on a connection that has ended.
  std::string Ended() const;

  const Library pa;

private:
  MainLoop loop_{pa};
  ContextHandle context_{pa, loop_};
};

Connection::Connection() {
  pa.pa_context_set_state_callback(
      Context(), [](pa_context*, void* self) { static_cast<Connection*>(self)->Signal(); }, this);
  // Never a server of our own: we record from the one the desktop runs, or from none.
  if (pa.pa_context_connect(Context(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    throw NoServer("no sound server to connect to: " + Why());
  loop_.Start();
  const Lock lock = Locked();
  try {
    Wait(
        [this] {
          const pa_context_state_t state = pa.pa_context_get_state(Context());
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        "the connection");
  } catch (const Error& e) {
    throw NoServer(e.what());
  }
  if (pa.pa_context_get_state(Context()) != PA_CONTEXT_READY)
    throw NoServer("no sound server to connect to: " + Why());
}

void Connection::Wait(const std::function<bool()>& done, const std::string& what) const {
  // A timer of the loop's own wakes us once the deadline has passed; freed when we stop waiting.
  class Deadline {
  public:
    explicit Deadline(const Connection& c)
        : c_(c),
          timer_(c.pa.pa_context_rttime_new(c.Context(), c.pa.pa_rtclock_now() + kAnswerDeadline,
                                            &Deadline::Passed, this)) {}
    ~Deadline() {
      if (timer_)
        c_.pa.pa_threaded_mainloop_get_api(c_.loop_.get())->time_free(timer_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool Over() const { return passed_ || !timer_; }

  private:
    static void Passed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
      auto* d = static_cast<Deadline*>(self);
      d->passed_ = true;
      d->c_.Signal();
    }
    const Connection& c_;
    pa_time_event* timer_;
    bool passed_ = false;
  };
  const Deadline deadline(*this);
  while (!done()) {
    if (deadline.Over())
      throw Error("the sound server did not answer " + what + " within " +
                  std::to_string(kAnswerDeadline / 1'000'000) + " s");
    pa.pa_threaded_mainloop_wait(loop_.get());
  }
}

void Connection::Run(pa_operation* op, const std::string& what) const {
  if (!op)
    throw Error("cannot ask the sound server for " + what + ": " + Why());
  // Cancelled if still running when we give up, so that no callback reaches a caller's data
  // that is gone.
  struct Owned {
    const Library& pa;
    pa_operation* op;
    ~Owned() {
      if (pa.pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa.pa_operation_cancel(op);
      pa.pa_operation_unref(op);
    }
  } owned{pa, op};
  Wait([&] { return pa.pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, what);
  if (pa.pa_operation_get_state(op) != PA_OPERATION_DONE)
    throw Error("the sound server gave no " + what + ": " + Ended());
}

std::string Connection::Ended() const {
  const int error = pa.pa_context_errno(Context());
  if (error == PA_ERR_CONNECTIONTERMINATED)
    return "the sound server closed the connection";
  return std::string("the connection to the sound server failed: ") + pa.pa_strerror(error);
}

// What a request's callbacks fill in, with the connection to wake the waiting thread by.
template <class T> struct Reply {
  const Connection* connection;
  T value{};
};

// The server's default output and input, and the output's monitor: what the desktop plays.
struct Defaults {
  std::string sink;
  std::string source;
  std::string monitor;
};

Defaults AskDefaults(const Connection& c) {
  Reply<Defaults> reply{&c};
  c.Run(c.pa.pa_context_get_server_info(
            c.Context(),
            [](pa_context*, const pa_server_info* info, void* data) {
              auto* r = static_cast<Reply<Defaults>*>(data);
              if (info && info->default_sink_name)
                r->value.sink = info->default_sink_name;
              if (info && info->default_source_name)
                r->value.source = info->default_source_name;
              r->connection->Signal();
            },
            &reply),
        "its default devices");
  // The monitor is found by the sink's name: the server's shorthand for it (@DEFAULT_MONITOR@)
  // records the microphone on some PipeWire versions.
  if (!reply.value.sink.empty()) {
    Reply<std::string> monitor{&c};
    c.Run(c.pa.pa_context_get_sink_info_by_name(
              c.Context(), reply.value.sink.c_str(),
              [](pa_context*, const pa_sink_info* info, int, void* data) {
                auto* r = static_cast<Reply<std::string>*>(data);
                if (info && info->monitor_source_name)
                  r->value = info->monitor_source_name;
                r->connection->Signal();
              },
              &monitor),
          "the default output \"" + reply.value.sink + "\"");
    reply.value.monitor = monitor.value;
  }
  return reply.value;
}

std::vector<SourceInfo> AskSources(const Connection& c, const Defaults& defaults) {
  struct Found {
    const Defaults* defaults;
    std::vector<SourceInfo> sources;
  };
  Reply<Found> reply{&c, {&defaults, {}}};
  c.Run(c.pa.pa_context_get_source_info_list(
            c.Context(),
            [](pa_context*, const pa_source_info* info, int, void* data) {
              auto* r = static_cast<Reply<Found>*>(data);
              if (info) {
                SourceInfo s;
                s.name = info->name ? info->name : "";
                s.description = info->description ? info->description : "";
                s.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
                s.isDefault = !s.name.empty() && (s.name == r->value.defaults->monitor ||
                                                  s.name == r->value.defaults->source);
                r->value.sources.push_back(std::move(s));
              }
              r->connection->Signal();
            },
            &reply),
        "its list of sources");
  return std::move(reply.value.sources);
}

class PulseCapture;

// One source's stream. Its callbacks run on the loop's thread; everything else touches it with
// the loop's lock held.
class Stream {
public:
  Stream(const Connection& connection, PulseCapture& capture, std::size_t index,
         const std::string& source);
  // With the lock held.
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string& Source() const { return source_; }
  // With the lock held.
  pa_stream_state_t State() const { return connection_.pa.pa_stream_get_state(stream_); }

private:
  void OnState();
  void OnRead();
  // The stamp of a packet whose first sample was measured to be heard at `measured` (see kPull).
  std::int64_t Smooth(std::int64_t measured, std::size_t samples);
  // The packets read before the server's first timing report, stamped once it comes.
  void Stamp(std::int64_t firstHeardAt);

  const Connection& connection_;
  PulseCapture& capture_;
  const std::size_t index_;
  const std::string source_;
  pa_stream* stream_ = nullptr;
  std::vector<Packet> unstamped_;
  std::optional<std::int64_t> next_; // where the samples read so far lead
};

class PulseCapture : public Capture {
public:
  explicit PulseCapture(std::shared_ptr<const Connection> connection)
      : connection_(std::move(connection)) {}
  ~PulseCapture() override {
    const Lock lock = connection_->Locked();
    streams_.clear();
  }

  // With the lock held: starts recording `source` as the next stream.
  void Add(const std::string& source) {
    names_.push_back(source);
    {
      const std::lock_guard guard(mutex_); // the streams already added may be delivering
      packets_.emplace_back();
    }
    streams_.push_back(std::make_unique<Stream>(*connection_, *this, streams_.size(), source));
  }
  // With the lock held: waits until every stream records; throws Error naming the source of one
  // that cannot.
  void WaitUntilRecording() {
    for (const auto& s : streams_) {
      connection_->Wait([&] { return s->State() != PA_STREAM_CREATING; },
                        "the recording of \"" + s->Source() + "\"");
      if (s->State() != PA_STREAM_READY)
        throw Error("cannot record from \"" + s->Source() + "\": " + connection_->Why());
    }
  }

  std::size_t Sources() const override { return names_.size(); }
  const std::string& SourceName(std::size_t k) const override { return names_.at(k); }

  void Take(std::vector<std::vector<Packet>>& perSource) override {
    perSource.resize(names_.size());
    const std::lock_guard guard(mutex_);
    for (std::size_t k = 0; k < packets_.size(); ++k) {
      perSource[k].clear();
      std::swap(perSource[k], packets_[k]);
    }
  }

  std::string Lost() const override {
    const std::lock_guard guard(mutex_);
    return lost_;
  }

  // From the loop's thread.
  void Deliver(std::size_t k, std::vector<Packet>& packets) {
    const std::lock_guard guard(mutex_);
    if (lost_.empty())
      for (auto& p : packets)
        packets_[k].push_back(std::move(p));
    packets.clear();
  }
  void Lose(const std::string& why) {
    const std::lock_guard guard(mutex_);
    if (lost_.empty())
      lost_ = why;
  }

private:
  const std::shared_ptr<const Connection> connection_;
  std::vector<std::string> names_; // set before the capture is handed out
  std::vector<std::unique_ptr<Stream>> streams_;
  mutable std::mutex mutex_; // guards what follows
  std::vector<std::vector<Packet>> packets_;
  std::string lost_;
};

Stream::Stream(const Connection& connection, PulseCapture& capture, std::size_t index,
               const std::string& source)
    : connection_(connection), capture_(capture), index_(index), source_(source) {
  const Library& pa = connection_.pa;
  const pa_sample_spec spec{PA_SAMPLE_S16NE, kRate, kChannels};
  stream_ = pa.pa_stream_new(connection_.Context(), "QVR recording", &spec, nullptr);
  if (!stream_)
    throw Error("cannot make a stream to record \"" + source + "\": " + connection_.Why());
  // Small pieces keep the latency low; the timing flags keep pa_stream_get_latency current
  // without asking the server each time. A source that goes away ends the recording rather than
  // having the server move it to another.
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr); // the server's choice for all but the fragment
  attr.fragsize = kFragmentBytes;
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                     PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
  if (pa.pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
    const std::string why = connection_.Why();
    pa.pa_stream_unref(stream_);
    throw Error("cannot record from \"" + source + "\": " + why);
  }
  // Set only now, so that a stream that could not connect never calls back into an object that
  // was not made; with the lock held the loop cannot have run in between.
  pa.pa_stream_set_state_callback(
      stream_, [](pa_stream*, void* self) { static_cast<Stream*>(self)->OnState(); }, this);
  pa.pa_stream_set_read_callback(
      stream_, [](pa_stream*, std::size_t, void* self) { static_cast<Stream*>(self)->OnRead(); },
      this);
}

Stream::~Stream() {
  const Library& pa = connection_.pa;
  pa.pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa.pa_stream_set_read_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa.pa_stream_get_state(stream_)))
    pa.pa_stream_disconnect(stream_);
  pa.pa_stream_unref(stream_);
}

void Stream::OnState() {
  const Library& pa = connection_.pa;
  const pa_stream_state_t state = pa.pa_stream_get_state(stream_);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    if (!PA_CONTEXT_IS_GOOD(pa.pa_context_get_state(connection_.Context())))
      capture_.Lose(connection_.Ended());
    else if (pa.pa_context_errno(connection_.Context()) == PA_ERR_KILLED)
      capture_.Lose("the sound source \"" + source_ + "\" went away");
    else
      capture_.Lose("the recording of \"" + source_ + "\" ended: " + connection_.Why());
  }
  connection_.Signal();
}

void Stream::OnRead() {
  const Library& pa = connection_.pa;
  std::vector<Packet> packets;
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa.pa_stream_peek(stream_, &data, &bytes) < 0) {
      capture_.Lose("reading the recording of \"" + source_ + "\" failed: " + connection_.Why());
      return;
    }
    if (bytes == 0)
      break;
    // The latency is how long the first sample of what is read now has waited: what the source
    // holds, what is on its way and what is buffered here.
    const std::int64_t now = MonotonicNow();
    pa_usec_t latency = 0;
    int negative = 0;
    const bool timed = pa.pa_stream_get_latency(stream_, &latency, &negative) == 0;
    Packet packet;
    packet.samples.resize(bytes / sizeof(std::int16_t)); // zeros: a hole is silence
    if (data)
      std::memcpy(packet.samples.data(), data, packet.samples.size() * sizeof(std::int16_t));
    pa.pa_stream_drop(stream_);
    if (!timed) {
      unstamped_.push_back(std::move(packet));
      continue;
    }
    const auto waited = static_cast<std::int64_t>(latency) * 1000;
    packet.heardAt = Smooth(negative ? now + waited : now - waited, packet.samples.size());
    Stamp(packet.heardAt);
    for (auto& p : unstamped_)
      packets.push_back(std::move(p));
    unstamped_.clear();
    packets.push_back(std::move(packet));
  }
  if (!packets.empty())
    capture_.Deliver(index_, packets);
}

std::int64_t Stream::Smooth(std::int64_t measured, std::size_t samples) {
  std::int64_t stamp = measured;
  if (next_ && std::abs(measured - *next_) < kResyncNs)
    stamp = *next_ + (measured - *next_) / kPull;
  next_ = stamp + SamplesToNs(samples);
  return stamp;
}

void Stream::Stamp(std::int64_t firstHeardAt) {
  // Each came just before the next, as many nanoseconds earlier as it holds samples.
  std::int64_t at = firstHeardAt;
  for (auto p = unstamped_.rbegin(); p != unstamped_.rend(); ++p) {
    at -= SamplesToNs(p->samples.size());
    p->heardAt = at;
  }
}

class PulseSystem : public System {
public:
  PulseSystem() : connection_(std::make_shared<const Connection>()) {}

  std::vector<SourceInfo> Sources() override {
    const Lock lock = connection_->Locked();
    return AskSources(*connection_, AskDefaults(*connection_));
  }

  std::unique_ptr<Capture> Open(const Request& request) override {
    if (!request.desktop && !request.microphone && request.names.empty())
      throw Error("no sound source asked for");
    auto capture = std::make_unique<PulseCapture>(connection_);
    {
      const Lock lock = connection_->Locked();
      const Defaults defaults = AskDefaults(*connection_);
      const std::vector<SourceInfo> sources = AskSources(*connection_, defaults);
      const auto Find = [&](const std::string& name) {
        for (const auto& s : sources)
          if (s.name == name)
            return &s;
        return static_cast<const SourceInfo*>(nullptr);
      };
      std::vector<std::string> names;
      if (request.desktop) {
        if (defaults.monitor.empty())
          throw Error("the sound server has no default output, so nothing the desktop plays "
                      "can be recorded");
        names.push_back(defaults.monitor);
      }
      if (request.microphone) {
        const SourceInfo* input = Find(defaults.source);
        if (!input)
          throw Error("the sound server has no default input to record the microphone from");
        if (input->monitor)
          throw Error("the default input \"" + defaults.source +
                      "\" is an output's monitor, not a microphone");
        names.push_back(defaults.source);
      }
      for (const auto& name : request.names) {
        if (!Find(name))
          throw UnknownSource(name);
        names.push_back(name);
      }
      for (const auto& name : names)
        capture->Add(name);
      capture->WaitUntilRecording();
    }
    return capture;
  }

private:
  const std::shared_ptr<const Connection> connection_;
};

} // namespace

std::unique_ptr<System> Connect() {
  return std::make_unique<PulseSystem>();
}

} // namespace audio
