// The sound backend over WASAPI in shared mode. Endpoints are named by their ids; a microphone (or
// any capture endpoint) is recorded as it is, an output (a render endpoint) by loopback: what it
// plays. Each capture runs one thread of its own, in COM's multithreaded apartment, that polls
// every stream and hands the packets over through a mutex, so that Take never waits for a device.
#include "audio/Audio.h"
#include "audio/Convert.h"

#include <algorithm>
#include <audioclient.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <future>
#include <mmdeviceapi.h>
#include <mutex>
#include <optional>
#include <propidl.h>
#include <string>
#include <thread>
#include <utility>
#include <windows.h>

namespace audio {

namespace {

// The endpoint's name as the control panel shows it (the property store's friendly name).
constexpr PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
// The shared-mode buffer we ask for (100-ns units): room for many polls.
constexpr REFERENCE_TIME kBufferDuration = 2'000'000; // 200 ms
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

void Check(HRESULT hr, const std::string& what) {
  if (FAILED(hr))
    throw Error(what + " failed (HRESULT " + Hex(hr) + ")");
}

std::string Narrow(const wchar_t* text) {
  if (!text || !*text)
    return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), n, nullptr, nullptr);
  narrow.resize(static_cast<std::size_t>(n - 1)); // less the terminating zero
  return narrow;
}

std::wstring Widen(const std::string& text) {
  if (text.empty())
    return {};
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), n);
  return wide;
}

std::int64_t MonotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A COM interface pointer, released with the object.
template <class T> class Com {
public:
  Com() = default;
  ~Com() { Reset(); }
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com& operator=(Com&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;

  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // For the functions that hand out a new reference.
  T** Out() {
    Reset();
    return &p_;
  }
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }

private:
  void Reset() {
    if (p_)
      p_->Release();
    p_ = nullptr;
  }
  T* p_ = nullptr;
};

// Memory that COM hands out (ids, formats), freed with CoTaskMemFree.
template <class T> class CoMem {
public:
  CoMem() = default;
  ~CoMem() { CoTaskMemFree(p_); }
  CoMem(const CoMem&) = delete;
  CoMem& operator=(const CoMem&) = delete;
  T* get() const { return p_; }
  T** Out() {
    CoTaskMemFree(p_);
    p_ = nullptr;
    return &p_;
  }

private:
  T* p_ = nullptr;
};

class PropVariant {
public:
  PropVariant() { PropVariantInit(&value_); }
  ~PropVariant() { PropVariantClear(&value_); }
  PropVariant(const PropVariant&) = delete;
  PropVariant& operator=(const PropVariant&) = delete;
  PROPVARIANT* get() { return &value_; }
  const wchar_t* Text() const { return value_.vt == VT_LPWSTR ? value_.pwszVal : nullptr; }

private:
  PROPVARIANT value_;
};

// COM on this thread for the object's life. A thread that already lives in a single-threaded
// apartment (a window's thread) keeps it; COM works there too.
class Apartment {
public:
  Apartment() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
    if (FAILED(hr_) && hr_ != RPC_E_CHANGED_MODE)
      throw NoServer("COM cannot start on this thread (HRESULT " + Hex(hr_) + ")");
  }
  ~Apartment() {
    if (SUCCEEDED(hr_))
      CoUninitialize();
  }
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

private:
  HRESULT hr_;
};

Com<IMMDeviceEnumerator> MakeEnumerator() {
  Com<IMMDeviceEnumerator> devices;
  const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      __uuidof(IMMDeviceEnumerator), devices.OutVoid());
  if (FAILED(hr))
    throw NoServer("the Windows sound service cannot list its devices (HRESULT " + Hex(hr) + ")");
  return devices;
}

std::string IdOf(IMMDevice* device) {
  CoMem<wchar_t> id;
  Check(device->GetId(id.Out()), "asking a sound device for its id");
  return Narrow(id.get());
}

// The id of the default endpoint of the flow, or empty when there is none.
std::string DefaultId(IMMDeviceEnumerator* devices, EDataFlow flow) {
  Com<IMMDevice> device;
  const HRESULT hr = devices->GetDefaultAudioEndpoint(flow, eConsole, device.Out());
  if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
    return {};
  Check(hr, flow == eRender ? "asking for the default sound output"
                            : "asking for the default sound input");
  return IdOf(device.get());
}

// Every active endpoint: capture endpoints as they are, outputs as what they play (monitor).
std::vector<SourceInfo> ListSources(IMMDeviceEnumerator* devices) {
  const std::string output = DefaultId(devices, eRender);
  const std::string input = DefaultId(devices, eCapture);
  Com<IMMDeviceCollection> all;
  Check(devices->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, all.Out()),
        "listing the sound devices");
  UINT count = 0;
  Check(all->GetCount(&count), "counting the sound devices");
  std::vector<SourceInfo> sources;
  for (UINT i = 0; i < count; ++i) {
    Com<IMMDevice> device;
    Check(all->Item(i, device.Out()), "reading the list of sound devices");
    SourceInfo s;
    s.name = IdOf(device.get());
    Com<IPropertyStore> properties;
    PropVariant friendly;
    if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, properties.Out())) &&
        SUCCEEDED(properties->GetValue(kFriendlyName, friendly.get())))
      s.description = Narrow(friendly.Text());
    Com<IMMEndpoint> endpoint;
    EDataFlow flow = eCapture;
    Check(device->QueryInterface(__uuidof(IMMEndpoint), endpoint.OutVoid()),
          "asking the sound device \"" + s.name + "\" for its endpoint");
    Check(endpoint->GetDataFlow(&flow), "asking the sound device \"" + s.name + "\" its direction");
    s.monitor = flow == eRender;
    s.isDefault = s.name == (s.monitor ? output : input);
    sources.push_back(std::move(s));
  }
  return sources;
}

// The mix format in the converter's terms; an extensible format's sub-format starts with the tag
// it stands for.
SampleFormat FormatOf(const WAVEFORMATEX& format) {
  WORD tag = format.wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22)
    tag = static_cast<WORD>(reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format).SubFormat.Data1);
  if (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_IEEE_FLOAT)
    throw Error("the sound device's format (tag " + std::to_string(tag) + ") is not one we read");
  return {format.nChannels, static_cast<int>(format.nSamplesPerSec), format.wBitsPerSample,
          tag == WAVE_FORMAT_IEEE_FLOAT};
}

// One endpoint to record: by loopback when it is an output.
struct Endpoint {
  std::string id;
  bool loopback = false;
};

// One endpoint's stream; lives on the capture's thread only.
class Stream {
public:
  Stream(IMMDeviceEnumerator* devices, const Endpoint& endpoint);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (started_)
      client_->Stop();
  }

  // Moves what the device has captured into `packets`; returns the failure's HRESULT, or S_OK.
  HRESULT Read(std::vector<Packet>& packets);
  const std::string& Id() const { return id_; }

private:
  Com<IAudioClient> Activate(IMMDevice* device) const;

  std::string id_;
  Com<IAudioClient> client_;
  Com<IAudioCaptureClient> capture_;
  std::optional<Converter> converter_; // when the system does not convert for us
  int rate_ = kRate;
  bool started_ = false;
};

Com<IAudioClient> Stream::Activate(IMMDevice* device) const {
  Com<IAudioClient> client;
  Check(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.OutVoid()),
        "opening the sound device \"" + id_ + "\"");
  return client;
}

Stream::Stream(IMMDeviceEnumerator* devices, const Endpoint& endpoint) : id_(endpoint.id) {
  Com<IMMDevice> device;
  const HRESULT found = devices->GetDevice(Widen(id_).c_str(), device.Out());
  if (found == HRESULT_FROM_WIN32(ERROR_NOT_FOUND))
    throw UnknownSource(id_);
  Check(found, "finding the sound device \"" + id_ + "\"");
  // Loopback records what an output plays, and gives no packets while it plays nothing: the
  // recorder takes time without packets as silence, so none are made up here. Wine has loopback
  // only from 9.12 on: under the Wine 8 we test with, this path (built to the documented API) is
  // untried.
  const DWORD loopback = endpoint.loopback ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0;
  WAVEFORMATEX wanted{};
  wanted.wFormatTag = WAVE_FORMAT_PCM;
  wanted.nChannels = kChannels;
  wanted.nSamplesPerSec = kRate;
  wanted.wBitsPerSample = 16;
  wanted.nBlockAlign = kChannels * 2;
  wanted.nAvgBytesPerSec = kRate * wanted.nBlockAlign;
  client_ = Activate(device.get());
  HRESULT hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                   loopback | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                       AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                   kBufferDuration, 0, &wanted, nullptr);
  if (FAILED(hr)) {
    // Systems that will not convert for us take their own mix format, which we convert. A
    // client whose Initialize failed is not tried again: a fresh one is.
    client_ = Activate(device.get());
    CoMem<WAVEFORMATEX> mix;
    Check(client_->GetMixFormat(mix.Out()), "asking \"" + id_ + "\" for its format");
    converter_.emplace(FormatOf(*mix.get()));
    rate_ = static_cast<int>(mix.get()->nSamplesPerSec);
    hr = client_->Initialize(AUDCLNT_SHAREMODE_SHARED, loopback, kBufferDuration, 0, mix.get(),
                             nullptr);
  }
  Check(hr, "setting up the recording of \"" + id_ + "\"");
  Check(client_->GetService(__uuidof(IAudioCaptureClient), capture_.OutVoid()),
        "starting the recording of \"" + id_ + "\"");
  Check(client_->Start(), "starting the recording of \"" + id_ + "\"");
  started_ = true;
}

HRESULT Stream::Read(std::vector<Packet>& packets) {
  for (;;) {
    UINT32 next = 0;
    if (const HRESULT hr = capture_->GetNextPacketSize(&next); FAILED(hr))
      return hr;
    if (next == 0)
      return S_OK;
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 qpcPosition = 0;
    const HRESULT got = capture_->GetBuffer(&data, &frames, &flags, nullptr, &qpcPosition);
    if (FAILED(got))
      return got;
    if (got == AUDCLNT_S_BUFFER_EMPTY)
      return S_OK;
    // The position is on the performance counter, in 100-ns units; so is the steady clock under
    // this runtime, but from its own origin, which reading both now gives. A DATA_DISCONTINUITY
    // (frames lost) needs nothing more: each packet carries its own stamp. Without a position,
    // the first frame was heard as long ago as the frames still waiting last.
    const std::int64_t now = MonotonicNow();
    std::int64_t heardAt = 0;
    if (qpcPosition != 0) {
      LARGE_INTEGER counter, frequency;
      QueryPerformanceCounter(&counter);
      QueryPerformanceFrequency(&frequency);
      const auto counterNs = static_cast<std::int64_t>(static_cast<long double>(counter.QuadPart) *
                                                       1e9L / frequency.QuadPart);
      heardAt = static_cast<std::int64_t>(qpcPosition) * 100 + (now - counterNs);
    } else {
      UINT32 waiting = frames;
      client_->GetCurrentPadding(&waiting);
      heardAt = now - static_cast<std::int64_t>(waiting) * 1'000'000'000 / rate_;
    }
    Packet packet;
    const bool silent = flags & AUDCLNT_BUFFERFLAGS_SILENT;
    if (converter_) {
      const double offset = converter_->Convert(data, frames, silent, packet.samples);
      heardAt += static_cast<std::int64_t>(offset * 1e9);
    } else {
      packet.samples.resize(std::size_t{frames} * kChannels); // zeros: silence
      if (!silent)
        std::memcpy(packet.samples.data(), data, packet.samples.size() * sizeof(std::int16_t));
    }
    packet.heardAt = heardAt;
    if (const HRESULT hr = capture_->ReleaseBuffer(frames); FAILED(hr))
      return hr;
    if (!packet.samples.empty())
      packets.push_back(std::move(packet));
  }
}

class WasapiCapture : public Capture {
public:
  explicit WasapiCapture(std::vector<Endpoint> endpoints)
      : endpoints_(std::move(endpoints)), packets_(endpoints_.size()) {
    for (const auto& e : endpoints_)
      names_.push_back(e.id);
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    thread_ = std::thread([this, started = std::move(started)]() mutable { Run(started); });
    try {
      ready.get();
    } catch (...) {
      thread_.join();
      throw;
    }
  }
  ~WasapiCapture() override {
    {
      const std::lock_guard guard(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  WasapiCapture(const WasapiCapture&) = delete;
  WasapiCapture& operator=(const WasapiCapture&) = delete;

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

private:
  // The thread: opens every stream (the outcome goes to `started`), then polls them until the
  // capture goes or one of them fails. Nothing is thrown out of it.
  void Run(std::promise<void>& started) {
    try {
      // The streams go before COM does on this thread, even when one fails to open.
      const Apartment apartment;
      const Com<IMMDeviceEnumerator> devices = MakeEnumerator();
      std::vector<std::unique_ptr<Stream>> streams;
      for (const auto& e : endpoints_)
        streams.push_back(std::make_unique<Stream>(devices.get(), e));
      started.set_value();
      Poll(streams);
    } catch (...) {
      try {
        started.set_exception(std::current_exception());
      } catch (const std::future_error&) { // already started: the capture ends here
        Lose("the sound recording failed");
      }
    }
  }

  void Poll(const std::vector<std::unique_ptr<Stream>>& streams) {
    std::vector<Packet> read;
    for (;;) {
      for (std::size_t k = 0; k < streams.size(); ++k) {
        const HRESULT hr = streams[k]->Read(read);
        Deliver(k, read);
        if (hr == AUDCLNT_E_DEVICE_INVALIDATED) {
          Lose("the sound device \"" + streams[k]->Id() + "\" went away");
          return;
        }
        if (FAILED(hr)) {
          Lose("reading the recording of \"" + streams[k]->Id() + "\" failed (HRESULT " + Hex(hr) +
               ")");
          return;
        }
      }
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, kPollInterval, [this] { return stop_; }))
        return;
    }
  }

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

  const std::vector<Endpoint> endpoints_;
  std::vector<std::string> names_;
  std::thread thread_;
  mutable std::mutex mutex_; // guards what follows
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<std::vector<Packet>> packets_;
  std::string lost_;
};

class WasapiSystem : public System {
public:
  std::vector<SourceInfo> Sources() override {
    const Apartment apartment;
    return ListSources(MakeEnumerator().get());
  }

  std::unique_ptr<Capture> Open(const Request& request) override {
    if (!request.desktop && !request.microphone && request.names.empty())
      throw Error("no sound source asked for");
    std::vector<Endpoint> endpoints;
    {
      const Apartment apartment;
      const Com<IMMDeviceEnumerator> devices = MakeEnumerator();
      if (request.desktop) {
        const std::string output = DefaultId(devices.get(), eRender);
        if (output.empty())
          throw Error("Windows has no default sound output, so nothing the desktop plays can be "
                      "recorded");
        endpoints.push_back({output, true});
      }
      if (request.microphone) {
        const std::string input = DefaultId(devices.get(), eCapture);
        if (input.empty())
          throw Error("Windows has no default sound input to record the microphone from");
        endpoints.push_back({input, false});
      }
      if (!request.names.empty()) {
        const std::vector<SourceInfo> sources = ListSources(devices.get());
        for (const auto& name : request.names) {
          const auto s = std::find_if(sources.begin(), sources.end(),
                                      [&](const SourceInfo& s) { return s.name == name; });
          if (s == sources.end())
            throw UnknownSource(name);
          endpoints.push_back({name, s->monitor});
        }
      }
    }
    return std::make_unique<WasapiCapture>(std::move(endpoints));
  }
};

} // namespace

std::unique_ptr<System> Connect() {
  // Only whether the sound service answers: every call makes its own enumerator, on its own
  // thread's COM.
  const Apartment apartment;
  MakeEnumerator();
  return std::make_unique<WasapiSystem>();
}

} // namespace audio
