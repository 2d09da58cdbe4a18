#include "QVR_AVI.h"

#include "FramePlan.h"
#include "QVR_DIB.h"
#include "QVR_sCap.h"
#include "SoundSync.h"
#include "audio/Audio.h"
#include "avifile/KeyFrames.h"
#include "avifile/codecs/Codec.h"
#include "display/Display.h"
#include "display/Warnings.h"
#include "vcl/Gdi.h"
#include "vcl/Kernel.h"
#include "vcl/SysUtils.h"
#include "vcl/Units.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace QVR_AVI {

namespace {

constexpr std::int32_t kFourBitColors = 16;
constexpr std::int32_t kEightBitColors = 256;
constexpr DWORD kQuality = ICQUALITY_HIGH;
constexpr DWORD kBytesPerSecond = 150 * 1024;
constexpr DWORD kFirstPassFlags =
    AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_INTERLEAVE;
constexpr DWORD kSecondPassFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES;
constexpr UINT kDialogFlags = ICMF_CHOOSE_KEYFRAME | ICMF_CHOOSE_DATARATE;
constexpr DWORD kMillisecondsPerSecond = 1000;

// The key-frame interval of the recording, for both passes.
DWORD keyFrameEvery = kDefaultKeyFrameEvery;
// The finished file's codec; empty for the colour mode's default.
std::string finishedCodec;
// Why the recording has no compressing stream (the codec's own reason, such as a library it
// cannot load), for the error of every frame.
std::string codecRefusal;
// What the recording records.
Source source;

// What the last frame showed.
std::optional<Shown> lastShown;
// The last frame repeats the one before and is not written yet: it is written as a repeat (an
// empty chunk) when another frame follows, and by the close as the picture itself
// (avifile::RepeatAsPicture: a recording never ends in repeats).
bool repeatPending = false;
// Frames on a schedule (a rate or an interval) repeat what did not change; frames taken as fast
// as they come are all grabbed, or a still screen would give them without end.
bool repeats = false;
// The frames AddRepeats wrote, and those the codec's queue made repeats by the last close.
std::int64_t lateRepeats = 0;
std::int64_t overflowRepeats = 0;

// The recording's sound: the capture, the sync that pairs it with the frames, and its stream.
struct SoundTrack {
  std::unique_ptr<audio::System> system;
  std::unique_ptr<audio::Capture> capture;
  SoundSync sync;
  std::vector<std::vector<audio::Packet>> packets;
  std::int64_t written = 0; // sample frames
  bool warned = false;
  bool mp3 = false; // the finished file's sound
};
std::unique_ptr<SoundTrack> sound;
PAVISTREAM psSound = nullptr;
// The sound is written this far behind the pictures: a sample reaches us a little after it was
// heard, and what is written must have arrived.
constexpr std::int64_t kSoundSettle = SoundSync::kRate / 5;
constexpr DWORD kSoundBlock = SoundSync::kChannels * sizeof(std::int16_t);

std::string WindowText(HWND window) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(window));
  return text;
}

std::string RectText(const TRect& r) {
  return std::to_string(r.Right - r.Left) + "x" + std::to_string(r.Bottom - r.Top) + " at " +
         std::to_string(r.Left) + "," + std::to_string(r.Top);
}

// The rectangle the source covers at the start of a recording. Throws BadSource when there is
// nothing to record.
TRect OpeningRect(const Source& s) {
  display::Display& display = display::Current();
  const display::Size screen = display.ScreenSize();
  if (s.window) {
    try {
      return display.WindowRect(s.window);
    } catch (const display::Error& e) {
      throw BadSource("no window " + WindowText(s.window) + " to record");
    }
  }
  if (!s.rect)
    return {0, 0, screen.width, screen.height};
  const TRect r = *s.rect;
  if (r.Right <= r.Left || r.Bottom <= r.Top)
    throw BadSource("the rectangle " + RectText(r) + " has no area");
  // Where the desktop is more than the screen (the monitors besides Windows' primary one), a
  // rectangle may lie anywhere on it.
  const TRect desktop = display.Desktop();
  if (r.Left < desktop.Left || r.Top < desktop.Top || r.Right > desktop.Right ||
      r.Bottom > desktop.Bottom) {
    const std::string where =
        desktop == TRect{0, 0, screen.width, screen.height}
            ? std::to_string(screen.width) + "x" + std::to_string(screen.height) + " screen"
            : "desktop (" + RectText(desktop) + ")";
    throw BadSource("the rectangle " + RectText(r) + " is not wholly on the " + where);
  }
  return r;
}

// Where the next frame's top-left corner lies on the screen: a window's as it is now.
TPoint FrameOrigin() {
  if (!source.window)
    return source.rect ? TPoint{source.rect->Left, source.rect->Top} : TPoint{0, 0};
  try {
    const TRect r = display::Current().WindowRect(source.window);
    return {r.Left, r.Top};
  } catch (const display::Error&) {
    throw SourceGone("the window " + WindowText(source.window) + " closed");
  }
}

const char* CodecText() {
  switch (ScreenColors) {
  case 0:
    return "msvc";
  case kEightBitColors:
    return "mrle";
  default:
    return "dib";
  }
}

void FillCompressOptions(DWORD flags) {
  aco = AVICOMPRESSOPTIONS{};
  aco.dwInterleaveEvery = 1;
  aco.fccType = streamtypeVIDEO;
  const bool finished = flags == kSecondPassFlags && !finishedCodec.empty();
  aco.fccHandler = QVR_DIB::FourCC(finished ? finishedCodec.c_str() : CodecText());
  aco.dwKeyFrameEvery = keyFrameEvery;
  // A finished codec takes the recording's frames at whatever quality they were coded.
  aco.dwQuality = finished ? ICQUALITY_DEFAULT : kQuality;
  aco.dwBytesPerSecond = kBytesPerSecond;
  aco.dwFlags = flags;
  aco.lpFormat = BitmapInfo.get();
  aco.cbFormat = DWORD(BitmapInfoSize);
}

void ReleaseStream(PAVISTREAM& stream) {
  if (stream)
    AVIStreamRelease(stream);
  stream = nullptr;
}

void ReleaseFile() {
  if (pfile)
    AVIFileRelease(pfile);
  pfile = nullptr;
}

// Frees what a recording holds besides its file and streams.
void FreeFrame() {
  BitmapInfo.reset();
  BitmapBits.reset();
  BitmapInfoSize = 0;
  BitmapSize = 0;
  bmHolder.reset();
}

std::string Failure(const std::string& what) {
  std::string detail = AVIFileLastError();
  return detail.empty() ? what : what + ": " + detail;
}

void Grab(TPoint origin, const TRect& desktop, bool WithCursor,
          const std::optional<QVR_sCap::MouseCursor>& cursor);
bool GrabsInPlace(TPoint origin, const TRect& desktop);

void GrabBands(const std::vector<Rows>& bands, TPoint origin, bool WithCursor);
void FinishBands(const std::vector<Rows>& bands, TPoint origin,
                 const std::optional<QVR_sCap::MouseCursor>& cursor);

void WriteRepeat(LONG position) {
  if (AVIStreamWrite(psCompressed, position, 1, nullptr, 0, 0, &nul, &nul) != 0)
    throw vcl::Exception(Failure("Could not add frame"));
}

// Copies a grab into the holder. A grab of another size (the screen changed) is cut or padded
// with black to the holder's size, so the frame buffers keep theirs.
void CopyIntoHolder(const vcl::TBitmap& grab) {
  vcl::TBitmap& holder = *bmHolder;
  if (!(grab.Format() == holder.Format()))
    throw vcl::Exception("the screen's pixel format changed during the recording");
  const int bpp = holder.Format().bitsPerPixel;
  const std::int32_t width = std::min(grab.Width(), holder.Width());
  const std::int32_t height = std::min(grab.Height(), holder.Height());
  for (std::int32_t y = 0; y < holder.Height(); ++y) {
    std::uint8_t* to = holder.ScanLine(y);
    std::memset(to, 0, holder.Stride());
    if (y >= height)
      continue;
    const std::uint8_t* from = grab.ScanLine(y);
    if (bpp >= 8)
      std::memcpy(to, from, std::size_t(width) * std::size_t(bpp / 8));
    else
      for (std::int32_t x = 0; x < width; ++x)
        display::WritePixel(to, x, bpp, display::ReadPixel(from, x, bpp));
  }
  holder.Palette() = grab.Palette();
}

audio::Request RequestOf(const Sound& wanted) {
  return audio::Request{wanted.desktop, wanted.microphone, wanted.names};
}

// Connects to the sound server and opens the sources. Throws BadSound.
std::unique_ptr<SoundTrack> OpenSound(const Sound& wanted) {
  try {
    auto system = audio::Connect();
    auto capture = system->Open(RequestOf(wanted));
    const std::size_t sources = capture->Sources();
    return std::unique_ptr<SoundTrack>(
        new SoundTrack{std::move(system), std::move(capture), SoundSync(sources), {}, 0, false});
  } catch (const audio::UnknownSource& e) {
    throw UnknownSound(e.what());
  } catch (const audio::Error& e) {
    throw BadSound(e.what());
  }
}

// The sample frames of sound that `frames` pictures last.
std::int64_t SoundFor(std::int64_t frames) {
  return std::llround(double(frames) * double(SoundSync::kRate) * double(asi.dwScale) /
                      double(std::max<DWORD>(asi.dwRate, 1)));
}

// Moves what the capture has heard into the sync; warns once if the sound server went away.
void GatherSound() {
  sound->capture->Take(sound->packets);
  for (std::size_t k = 0; k < sound->packets.size(); ++k) {
    for (const audio::Packet& packet : sound->packets[k])
      sound->sync.Add(k, packet.heardAt, packet.samples);
    sound->packets[k].clear();
  }
  if (!sound->warned && !sound->capture->Lost().empty()) {
    sound->warned = true;
    display::Warn(sound->capture->Lost() + "; the recording goes on with silence");
  }
}

// Writes the next `count` sample frames of sound; they go out with the next frame's chunk.
void WriteSound(std::int64_t count) {
  if (count <= 0)
    return;
  const std::vector<std::int16_t> samples = sound->sync.Take(std::size_t(count));
  if (AVIStreamWrite(psSound, -1, LONG(count), samples.data(), LONG(count * kSoundBlock), 0, &nul,
                     &nul) != 0)
    throw vcl::Exception(Failure("Could not add frame"));
  sound->written += count;
}

std::int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The sound that has settled, up to shortly before the frame at position i, taken at `moment`
// (nanoseconds on the monotonic clock; none for a slot that got no picture).
void SoundBeforeFrame(std::optional<std::int64_t> moment) {
  if (!sound)
    return;
  GatherSound();
  const std::int64_t due = SoundFor(i);
  if (moment)
    sound->sync.Mark(*moment, due - sound->written);
  WriteSound(due - kSoundSettle - sound->written);
}

void ReleaseSound() {
  ReleaseStream(psSound);
  sound.reset();
}

// Balances one AVIFileInit with its AVIFileExit.
class AviLibrary {
public:
  AviLibrary() { AVIFileInit(); }
  ~AviLibrary() { AVIFileExit(); }
  AviLibrary(const AviLibrary&) = delete;
  AviLibrary& operator=(const AviLibrary&) = delete;
};

} // namespace

Sound SoundOf(const std::string& Text) {
  Sound result;
  std::size_t start = 0;
  while (start <= Text.size()) {
    std::size_t comma = Text.find(',', start);
    if (comma == std::string::npos)
      comma = Text.size();
    const std::string name = Text.substr(start, comma - start);
    if (name == "desktop")
      result.desktop = true;
    else if (name == "microphone")
      result.microphone = true;
    else if (!name.empty())
      result.names.push_back(name);
    start = comma + 1;
  }
  return result;
}

void CheckSound(const Sound& Sound) {
  OpenSound(Sound);
}

Source MonitorSource(const std::string& NameOrNumber) {
  const std::vector<display::Monitor> monitors = display::Current().Monitors();
  std::size_t number = 0;
  const char* end = NameOrNumber.data() + NameOrNumber.size();
  if (auto [at, ec] = std::from_chars(NameOrNumber.data(), end, number);
      ec == std::errc() && at == end && number >= 1 && number <= monitors.size())
    return Source{monitors[number - 1].rect, 0};
  for (const display::Monitor& m : monitors)
    if (m.name == NameOrNumber)
      return Source{m.rect, 0};
  std::string known;
  for (std::size_t k = 0; k < monitors.size(); ++k)
    known += (k ? ", " : "") + std::to_string(k + 1) + " " + monitors[k].name;
  throw BadSource("no monitor \"" + NameOrNumber + "\" (the monitors: " + known + ")");
}

void CheckCodec(const std::string& Codec, const Source& Source) {
  const avifile::codecs::Codec* codec = avifile::codecs::FindCodec(QVR_DIB::FourCC(Codec));
  if (!codec)
    return;
  const TRect area = OpeningRect(Source);
  if (nColorBits == 0)
    ProbeColorMode();
  // The frames' format, as the recording's first grab would give it.
  const std::unique_ptr<vcl::TBitmap> grab = QVR_sCap::CaptureScreenRect(area);
  std::int32_t infoSize = 0;
  DWORD imageSize = 0;
  QVR_DIB::InternalGetDIBSizes(grab->Handle(), infoSize, imageSize, ScreenColors);
  std::vector<std::uint8_t> info(static_cast<std::size_t>(infoSize)), bits(imageSize);
  QVR_DIB::InternalGetDIB(grab->Handle(), nullptr, info.data(), bits.data(), ScreenColors);
  const avifile::codecs::VideoFormat format = avifile::codecs::VideoFormat::FromBytes(info);
  if (!codec->Accepts(format))
    throw BadSource("the codec " + Codec + " cannot take frames of " +
                    std::to_string(format.header.biWidth) + "x" +
                    std::to_string(std::abs(format.header.biHeight)) + " pixels at " +
                    std::to_string(format.header.biBitCount) + " bits per pixel");
}

void ProbeColorMode() {
  hic = vcl::CreateICA("DISPLAY", nullptr, nullptr, nullptr);
  if (!hic)
    throw vcl::EPlatformError("cannot open an information context for the display");
  nColorBits = vcl::GetDeviceCaps(hic, PLANES) * vcl::GetDeviceCaps(hic, BITSPIXEL);
  vcl::DeleteDC(hic);
  hic = nullptr;
  ScreenColors = nColorBits == 4 ? kFourBitColors : nColorBits == 8 ? kEightBitColors : 0;
}

void OpenAVI(const std::string& FileName, bool ShowOptions, std::int32_t FrameRate,
             std::int32_t FrameInterval, std::int32_t KeyFrameEvery,
             const std::string& FinishedCodec, const Source& Source, const Sound& Sound) {
  if (pfile)
    throw vcl::Exception("OpenAVI: a recording into \"" + fName + "\" is already open");
  const TRect area = OpeningRect(Source);
  // The sound starts before the file is made: a source that cannot be had makes none.
  std::unique_ptr<SoundTrack> track = Sound.Any() ? OpenSound(Sound) : nullptr;
  if (track)
    track->mp3 = Sound.mp3;
  if (nColorBits == 0)
    ProbeColorMode();
  fName = FileName;
  i = 0;
  keyFrameEvery = DWORD(std::max(KeyFrameEvery, 1));
  finishedCodec = FinishedCodec;
  source = Source;
  lastShown.reset();
  repeatPending = false;
  repeats = FrameRate > 0 || FrameInterval > 0;
  lateRepeats = 0;
  overflowRepeats = 0;
  AVIFileInit();
  // Until the last step, a failure undoes everything made so far.
  struct Undo {
    bool armed = true;
    ~Undo() {
      if (!armed)
        return;
      ReleaseStream(psCompressed);
      ReleaseSound();
      ReleaseStream(ps);
      ReleaseFile();
      FreeFrame();
      AVIFileExit();
    }
  } undo;

  if (AVIFileOpen(&pfile, FileName.c_str(), OF_CREATE | OF_WRITE, nullptr) != 0) {
    pfile = nullptr;
    throw vcl::Exception(Failure("OpenAVI: cannot create \"" + FileName + "\""));
  }

  asi = AVISTREAMINFO{};
  asi.fccType = streamtypeVIDEO;
  asi.fccHandler = QVR_DIB::FourCC(CodecText());
  asi.dwScale = 1;
  asi.dwRate = DWORD(FrameRate);
  if (FrameRate <= 0) {
    // A rate of 0 would leave players without a frame duration: give the real one instead.
    asi.dwRate = kMillisecondsPerSecond;
    asi.dwScale = FrameInterval > 0 ? DWORD(FrameInterval) : kMillisecondsPerSecond;
  }

  // The first grab becomes the holder itself: the frames grab into memory that the display has
  // already written once, and no second screen-sized bitmap lingers for the whole recording.
  bmHolder = QVR_sCap::CaptureScreenRect(area);

  QVR_DIB::InternalGetDIBSizes(bmHolder->Handle(), BitmapInfoSize, BitmapSize, ScreenColors);
  BitmapInfo = std::make_unique<std::uint8_t[]>(std::size_t(BitmapInfoSize));
  BitmapBits = std::make_unique<std::uint8_t[]>(BitmapSize);
  QVR_DIB::InternalGetDIB(bmHolder->Handle(), nullptr, BitmapInfo.get(), BitmapBits.get(),
                          ScreenColors);

  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(BitmapInfo.get());
  asi.dwSuggestedBufferSize = header->biSizeImage;
  asi.rcFrame = {0, 0, header->biWidth, header->biHeight};

  FillCompressOptions(kFirstPassFlags);

  if (AVIFileCreateStream(pfile, &ps, &asi) != 0) {
    ps = nullptr;
    throw vcl::Exception(
        Failure("OpenAVI: cannot create the video stream of \"" + FileName + "\""));
  }

  if (track) {
    AVISTREAMINFO info{};
    info.fccType = streamtypeAUDIO;
    info.dwScale = kSoundBlock;
    info.dwRate = SoundSync::kRate * kSoundBlock;
    info.dwSampleSize = kSoundBlock;
    const WAVEFORMATEX format{WAVE_FORMAT_PCM,
                              WORD(SoundSync::kChannels),
                              DWORD(SoundSync::kRate),
                              DWORD(SoundSync::kRate * kSoundBlock),
                              WORD(kSoundBlock),
                              16,
                              0};
    if (AVIFileCreateStream(pfile, &psSound, &info) != 0 ||
        AVIStreamSetFormat(psSound, 0, &format, sizeof format) != 0)
      throw vcl::Exception(
          Failure("OpenAVI: cannot create the sound stream of \"" + FileName + "\""));
    sound = std::move(track);
  }

  paco = &aco;
  if (ShowOptions)
    AVISaveOptions(0, kDialogFlags, 1, &ps, &paco);

  clsidHandler = nullptr;
  nul = 0;
  codecRefusal.clear();
  Result = AVIMakeCompressedStream(&psCompressed, ps, &aco, clsidHandler);
  if (Result != 0) {
    psCompressed = nullptr;
    codecRefusal = AVIFileLastError();
  }
  // A compressing stream that is missing, or that refuses the format, takes no frame: each
  // frame then fails with "Could not add frame" and the codec's reason.
  if (psCompressed && AVIStreamSetFormat(psCompressed, 0, BitmapInfo.get(), BitmapInfoSize) != 0) {
    codecRefusal = AVIFileLastError();
    ReleaseStream(psCompressed);
  }
  // The codec's first full picture is coded now rather than in the first frame, which then costs
  // no more than a later one and keeps to the recording's schedule. A failure here shows in the
  // first frame.
  if (psCompressed)
    AVIStreamPrime(psCompressed, BitmapBits.get(), LONG(BitmapSize));
  if (psCompressed && PipelineDepth > 0 && AVIStreamPipeline(psCompressed, PipelineDepth) != 0)
    throw vcl::Exception(Failure("OpenAVI: cannot code the frames of \"" + FileName + "\" apart"));
  undo.armed = false;
}

namespace {

// What the next frame, whose top-left corner is `origin`, is taken from: what the display says
// of it now, and the recording's state.
FrameScene SceneAt(TPoint origin, bool WithCursor) {
  display::Display& display = display::Current();
  FrameScene scene;
  scene.desktop = display.Desktop();
  if (display.Capabilities().changes)
    scene.changes = display.Changes();
  scene.origin = origin;
  scene.width = bmHolder->Width();
  scene.height = bmHolder->Height();
  scene.withCursor = WithCursor;
  scene.repeats = repeats;
  scene.palettized = display.Format().Palettized();
  scene.inPlace = GrabsInPlace(origin, scene.desktop);
  scene.position = i;
  // The stream's own last key frame, which its codec may have made unasked: a still frame due one
  // is written as the held picture again (coded, not grabbed), so that repeats keep the interval.
  scene.lastKey = AVIStreamLastKey(psCompressed);
  scene.keyFrameEvery = keyFrameEvery;
  return scene;
}

vcl::Exception NoFrameFormat() {
  return vcl::Exception("Could not add frame: the codec took no frame format" +
                        (codecRefusal.empty() ? std::string() : ": " + codecRefusal));
}

} // namespace

void CapScreen(bool WithCursor) {
  if (!pfile)
    throw vcl::Exception("Could not add frame: no recording is open");
  if (!psCompressed)
    throw NoFrameFormat();
  const std::int64_t moment = NowNanoseconds();
  TPoint origin = FrameOrigin();
  SoundBeforeFrame(moment);
  const FrameScene scene = SceneAt(origin, WithCursor);
  // What the holder shows, taken from it: until this frame is written it shows no frame known.
  std::optional<Shown> last = std::exchange(lastShown, std::nullopt);
  // The rows that changed, grabbed before the cursor is asked for, so that the display answers
  // both at once.
  const std::optional<std::vector<Rows>> changed = ChangedRows(scene, last);
  if (changed)
    GrabBands(*changed, origin, WithCursor);
  std::optional<QVR_sCap::MouseCursor> cursor;
  if (WithCursor)
    cursor = QVR_sCap::TakeMouseCursor();
  const FramePlan plan = PlanFrame(scene, last, changed, cursor);
  if (plan.kind == FramePlan::Kind::Repeat) {
    // Nothing in the frame changed: the previous picture again, neither grabbed nor coded.
    if (repeatPending)
      WriteRepeat(i - 1);
    repeatPending = true;
    lastShown = std::move(last);
    ++i;
    return;
  }
  if (repeatPending) {
    WriteRepeat(i - 1);
    repeatPending = false;
  }
  // The rows of the DIB that differ from the frame written before, when only some were grabbed.
  std::optional<std::vector<Rows>> changedRows;
  if (plan.kind == FramePlan::Kind::Bands) {
    GrabBands(plan.cursorRows, origin, WithCursor);
    FinishBands(plan.bands, origin, cursor);
    changedRows = plan.bands;
  } else if (plan.kind == FramePlan::Kind::Whole) {
    Grab(origin, scene.desktop, WithCursor, cursor);
  }
  // A window that moved while it was being grabbed would show where it was: grabbed again where
  // it went, a few times at most for one that never stops.
  for (int tries = 0; plan.kind != FramePlan::Kind::Held && source.window && tries < 3; ++tries) {
    const TPoint now = FrameOrigin();
    if (now == origin)
      break;
    origin = now;
    Grab(origin, scene.desktop, WithCursor, cursor);
    changedRows.reset();
  }
  if (changedRows) {
    std::vector<std::pair<LONG, LONG>> spans;
    for (const Rows& r : *changedRows)
      spans.emplace_back(r.top, r.bottom);
    AVIStreamChangedRows(psCompressed, spans);
  }
  nul = 0;
  DWORD flag = i == 0 ? AVIIF_KEYFRAME : 0;
  if (AVIStreamWrite(psCompressed, i, 1, BitmapBits.get(), LONG(BitmapSize), flag, &nul, &nul) != 0)
    throw vcl::Exception(Failure("Could not add frame"));
  lastShown = plan.kind == FramePlan::Kind::Held
                  ? std::move(last)
                  : Shown{origin, scene.desktop, WithCursor, std::move(cursor)};
  ++i;
}

namespace {

// Whether the display can grab the frame at `origin` straight into the holder: a device bitmap,
// and the frame wholly on the desktop.
bool GrabsInPlace(TPoint origin, const TRect& desktop) {
  return bmHolder->PixelFormat() == vcl::TPixelFormat::pfDevice && origin.X >= desktop.Left &&
         origin.Y >= desktop.Top && std::int64_t(origin.X) + bmHolder->Width() <= desktop.Right &&
         std::int64_t(origin.Y) + bmHolder->Height() <= desktop.Bottom;
}

// Grabs the frame whose top-left corner is `origin` into the holder and its DIB.
void Grab(TPoint origin, const TRect& desktop, bool WithCursor,
          const std::optional<QVR_sCap::MouseCursor>& cursor) {
  if (GrabsInPlace(origin, desktop)) {
    // What a grab copied into the holder would give, without the grab's bitmap and the copy, and
    // converted band by band while the display copies.
    if (WithCursor)
      QVR_sCap::CaptureScreenDIB(*bmHolder, cursor, BitmapInfo.get(), BitmapBits.get(),
                                 ScreenColors, origin);
    else
      QVR_sCap::CaptureScreenDIB(*bmHolder, false, BitmapInfo.get(), BitmapBits.get(), ScreenColors,
                                 origin);
  } else {
    // A source partly off the desktop (a window moved away, a screen that shrank): a grab of its
    // own, black beyond the desktop, copied into the holder.
    auto grab = std::make_unique<vcl::TBitmap>();
    grab->SetWidth(bmHolder->Width());
    grab->SetHeight(bmHolder->Height());
    display::Surface surface = grab->Surface();
    surface.cursor = WithCursor;
    display::Current().Grab(origin, surface);
    if (cursor)
      QVR_sCap::PaintMouseCursor(*grab, origin, *cursor);
    CopyIntoHolder(*grab);
    QVR_DIB::InternalGetDIB(bmHolder->Handle(), nullptr, BitmapInfo.get(), BitmapBits.get(),
                            ScreenColors);
  }
}

// Grabs the bands of the frame whose top-left corner is `origin`, wholly on the desktop, into the
// holder.
void GrabBands(const std::vector<Rows>& bands, TPoint origin, bool WithCursor) {
  const display::Surface whole = bmHolder->Surface();
  for (const Rows& r : bands) {
    display::Surface band = whole;
    band.bits += std::size_t(r.top) * band.stride;
    band.height = r.bottom - r.top;
    band.cursor = WithCursor;
    display::Current().Grab({origin.X, origin.Y + r.top}, band);
  }
}

// Paints the cursor into the holder's bands, grabbed anew, and converts them into its DIB, whose
// other rows keep the last frame's picture.
void FinishBands(const std::vector<Rows>& bands, TPoint origin,
                 const std::optional<QVR_sCap::MouseCursor>& cursor) {
  // Painted into the bands only, whose pixels are fresh; the other rows have it already.
  if (cursor)
    for (const Rows& r : bands)
      QVR_sCap::PaintMouseCursor(*bmHolder, origin, *cursor, r.top, r.bottom);
  for (const Rows& r : bands)
    QVR_DIB::InternalGetDIBRows(bmHolder->Handle(), nullptr, BitmapInfo.get(), BitmapBits.get(),
                                ScreenColors, r.top, r.bottom);
}

} // namespace

void AddRepeats(std::int64_t Count) {
  if (!pfile)
    throw vcl::Exception("Could not add frame: no recording is open");
  if (!psCompressed)
    throw NoFrameFormat();
  if (i == 0)
    return; // no picture yet to repeat
  for (; Count > 0; --Count) {
    SoundBeforeFrame(std::nullopt);
    // The last one waits, as a still frame's repeat does, so that the recording never ends in one.
    if (repeatPending)
      WriteRepeat(i - 1);
    repeatPending = true;
    ++i;
    ++lateRepeats;
  }
}

std::int64_t LateRepeats() {
  return lateRepeats;
}

std::int64_t OverflowRepeats() {
  return psCompressed ? AVIStreamDropped(psCompressed) : overflowRepeats;
}

std::string CodecNotes() {
  return AVIStreamCodecNotes(psCompressed);
}

void SetFrameRate(DWORD Rate, DWORD Scale) {
  if (!pfile)
    throw vcl::Exception("SetFrameRate: no recording is open");
  AVISTREAMINFO info = asi;
  info.dwRate = Rate;
  info.dwScale = Scale;
  if (EditStreamSetInfo(ps, &info, sizeof info) != 0)
    throw vcl::Exception(Failure("SetFrameRate"));
  asi.dwRate = Rate;
  asi.dwScale = Scale;
}

void CloseAVI(AVISAVECALLBACK progress, WorkFile Work) {
  if (!pfile)
    throw vcl::Exception("CloseAVI: no recording is open");
  // The repeats that end the recording come before its last picture, written again. Should that
  // write fail, the file ends at the picture before them and the close goes on.
  if (repeatPending && psCompressed && avifile::RepeatAsPicture(false, true))
    AVIStreamWrite(psCompressed, i - 1, 1, BitmapBits.get(), LONG(BitmapSize), 0, &nul, &nul);
  repeatPending = false;
  // The frames still queued for the codec go out first; one that failed fails the close.
  std::string queueFailure;
  if (psCompressed && AVIStreamPipeline(psCompressed, 0) != 0)
    queueFailure = Failure("Could not add frame");
  overflowRepeats = AVIStreamDropped(psCompressed);
  // The sound of the last frames, once it has arrived, makes the sound as long as the pictures.
  // Should that fail, the file keeps the sound written so far.
  const bool withSound = sound != nullptr;
  const bool soundMp3 = sound && sound->mp3;
  if (sound && i > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * kSoundSettle / SoundSync::kRate));
    try {
      GatherSound();
      WriteSound(SoundFor(i) - sound->written);
    } catch (const vcl::Exception&) {
    }
  }
  ReleaseSound();
  // This order finishes the first-pass file.
  ReleaseStream(ps);
  ReleaseStream(psCompressed);
  ReleaseFile();
  AVIFileExit();
  FreeFrame();
  if (!queueFailure.empty())
    throw vcl::Exception(queueFailure);
  if (Work == WorkFile::None)
    return;

  AviLibrary library;
  // Held shared until the close is done, so that no other writer starts on the file meanwhile.
  if (AVIFileOpen(&pfile, fName.c_str(), OF_READ | OF_SHARE_DENY_WRITE, nullptr) != 0) {
    pfile = nullptr;
    throw vcl::Exception(Failure("CloseAVI: cannot reopen \"" + fName + "\" for the second pass"));
  }
  struct Release {
    ~Release() {
      ReleaseStream(psSound);
      ReleaseStream(ps);
      ReleaseFile();
    }
  } release;
  if (AVIFileGetStream(pfile, &ps, streamtypeVIDEO, 0) != 0) {
    ps = nullptr;
    throw vcl::Exception(Failure("CloseAVI: \"" + fName + "\" has no video stream"));
  }
  if (withSound && AVIFileGetStream(pfile, &psSound, streamtypeAUDIO, 0) != 0)
    psSound = nullptr;
  FillCompressOptions(kSecondPassFlags);
  clsidHandler = nullptr;
  // The work file is held open from the save to the copy: another recording that closes in the
  // same directory at the same time may put its own work file under the name meanwhile. The
  // sound, if any, is copied beside the pictures or coded to MP3.
  PAVISTREAM streams[] = {ps, psSound};
  AVICOMPRESSOPTIONS soundOptions{};
  soundOptions.fccType = streamtypeAUDIO;
  soundOptions.fccHandler = soundMp3 ? AVISOUND_MP3 : WAVE_FORMAT_PCM;
  AVICOMPRESSOPTIONS* options[] = {&aco, &soundOptions};
  if (Work == WorkFile::Beside) {
    // The save's own file beside the recording, renamed over it when complete.
    if (AVISaveV(fName.c_str(), clsidHandler, progress, psSound ? 2 : 1, streams, options) != 0)
      throw vcl::Exception(Failure("CloseAVI: cannot save the second pass of \"" + fName + "\""));
    return;
  }
  int saved = -1;
  HRESULT saveResult =
      AVISaveHeldV(kWorkFile, clsidHandler, progress, psSound ? 2 : 1, streams, options, &saved);
  vcl::FileHandle workFile(saved);
  if (saveResult != 0)
    throw vcl::Exception(Failure(std::string("CloseAVI: cannot save the work file ") + kWorkFile));
  ReleaseStream(psSound);
  ReleaseStream(ps);
  ReleaseFile();
  if (!vcl::CopyFileFromHandle(workFile.Get(), fName.c_str()))
    throw vcl::Exception("CloseAVI: cannot copy " + std::string(kWorkFile) + " over \"" + fName +
                         "\": " + std::strerror(errno));
}

namespace {
// Start-up leaves the recorder idle with its frame counter at 0; shut-down forgets the file name
// and leaves a recording that is still open as it is. The colour mode is probed by the first
// OpenAVI, so that a program can start without a display.
void Initialization() {
  i = 0;
}
void Finalization() noexcept {
  fName.clear();
}
const vcl::TUnit unit("QVR_AVI", Initialization, Finalization);
} // namespace

} // namespace QVR_AVI
