// The recorder: one AVI recording per process, written in two passes. While recording, each
// grab of the screen goes through a compressing stream into the recording's file; at close, the
// file is saved again with the colour mode's default codec (or the one the recording names) into
// a work file, by default "temp.avi" in the current directory, which then replaces the
// recording's file.
#pragma once

#include "QVR_AVI2.h"
#include "vcl/Graphics.h"
#include "vcl/SysUtils.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QVR_AVI {

using namespace QVR_AVI2;

// The colour mode (0, 16 or 256) of every DIB and the bits per pixel of the display, as probed.
inline std::int32_t ScreenColors = 0;
inline std::int32_t nColorBits = 0;
inline HDC hic = nullptr;

// The recording.
inline std::string fName;
inline PAVIFILE pfile = nullptr;
inline PAVISTREAM ps = nullptr;
inline PAVISTREAM psCompressed = nullptr;
inline AVISTREAMINFO asi{};
inline AVICOMPRESSOPTIONS aco{};
inline AVICOMPRESSOPTIONS* paco = nullptr;
inline CLSID* clsidHandler = nullptr;
// The current frame at the size the recording opened with; the cursor grab paints into it.
inline std::unique_ptr<vcl::TBitmap> bmHolder;
// The frame's DIB: header and colour table, and pixel rows. Made once per recording.
inline std::unique_ptr<std::uint8_t[]> BitmapInfo;
inline std::int32_t BitmapInfoSize = 0;
inline std::unique_ptr<std::uint8_t[]> BitmapBits;
inline DWORD BitmapSize = 0;
// The position of the next frame.
inline std::int32_t i = 0;
inline LONG nul = 0;
inline HRESULT Result = 0;

inline constexpr std::int32_t kDefaultKeyFrameEvery = 200;
// The frames that the first pass's codec holds, coded on a thread of their own while CapScreen
// grabs the next (see AVIStreamPipeline), for the recordings OpenAVI starts from now on; 0 (the
// default) codes each frame before CapScreen returns.
inline std::int32_t PipelineDepth = 0;

// What a recording records: the whole screen (the default), a rectangle of it (a monitor's, say),
// or a window with its frame, followed as it moves. Frames keep the size the recording opened
// with; what lies outside the desktop is black.
struct Source {
  std::optional<TRect> rect;
  HWND window = 0;
};

// A source that cannot be recorded: a rectangle of no area or beyond the screen, an unknown
// monitor, a window that does not exist. The message says which.
class BadSource : public vcl::Exception {
public:
  using vcl::Exception::Exception;
};

// The recorded window closed: the recording is whole up to the frame before.
class SourceGone : public vcl::Exception {
public:
  using vcl::Exception::Exception;
};

// The sound a recording records beside its pictures, mixed into one track: what the desktop
// plays (the default output's monitor), the default microphone, and any sources by the names the
// sound server gives them. None by default.
struct Sound {
  bool desktop = false;
  bool microphone = false;
  std::vector<std::string> names;
  // The finished file's sound in MP3 (192 kb/s) rather than PCM; the first pass is PCM always.
  // Needs a build with FFmpeg's libraries: CloseAVI fails in one without them.
  bool mp3 = false;
  bool Any() const { return desktop || microphone || !names.empty(); }
};

// The sources as the component's SoundSources names them: "desktop", "microphone" and source
// names, separated by commas.
Sound SoundOf(const std::string& Text);

// Sound that cannot be recorded: no sound server, or a source it does not have. The message says
// which.
class BadSound : public BadSource {
public:
  using BadSource::BadSource;
};
// Of those, a source name the sound server does not know.
class UnknownSound : public BadSound {
public:
  using BadSound::BadSound;
};

// Checks that the sound server is there and has the sources; throws BadSound.
void CheckSound(const Sound& Sound);

// The rectangle of the monitor named NameOrNumber: its name as the desktop gives it, or its
// number counted from 1 in the desktop's order. Throws BadSource for an unknown one.
Source MonitorSource(const std::string& NameOrNumber);

// Throws BadSource when the codec named Codec (a four-character code, as OpenAVI's options give
// it) cannot take the frames that Source gives on this screen: H.264 those of a rectangle
// narrower than 2 pixels, say. Makes no file. A codec that does not exist passes; a recording
// with it fails at every frame, as the component's does.
void CheckCodec(const std::string& Codec, const Source& Source);

inline constexpr const char* kWorkFile = "temp.avi";

// Reads the display's bits per pixel and fixes the colour mode: 16 at 4 bits, 256 at 8 bits,
// 0 otherwise. OpenAVI runs it before the first recording of the process.
void ProbeColorMode();

// Starts a recording into FileName at FrameRate frames per second. A FrameRate of 0 stands for
// one frame every FrameInterval milliseconds (1000 when not given). KeyFrameEvery is the longest
// distance between key frames, in both passes. Throws when a recording is already open (which
// stays as it was), or when the file or its stream cannot be made.
// FinishedCodec, a four-character code, is the codec of the finished file; empty (the default)
// keeps the colour mode's default codec. A finished codec that is the recording's own (H264 for
// an H.264 recording) copies the frames in the second pass rather than coding them again.
// What is recorded is Source, the whole screen by default; a bad source throws BadSource before
// any file is made. Sound, when it names any, is recorded beside the pictures into a sound
// stream, in step with them: each frame's sound goes out in the same write as the frame; sound
// that cannot be recorded throws BadSound before any file is made. A sound server that goes away
// during the recording leaves silence, with one warning.
void OpenAVI(const std::string& FileName, bool ShowOptions, std::int32_t FrameRate,
             std::int32_t FrameInterval = 0, std::int32_t KeyFrameEvery = kDefaultKeyFrameEvery,
             const std::string& FinishedCodec = "", const Source& Source = {},
             const Sound& Sound = {});

// Appends a grab of the recording's source as the next frame, with the cursor when WithCursor.
// Throws "Could not add frame: " and the reason (the system's, for a failed write) when the
// frame cannot be written, and when no recording is open; throws SourceGone, adding no frame,
// once a recorded window has closed.
void CapScreen(bool WithCursor);

// Writes Count repeats of the last picture: the frames of a schedule's slots that got no picture
// because the recorder was late, so that the file keeps the recording's length. Nothing before the
// first frame. Throws as CapScreen does.
void AddRepeats(std::int64_t Count);
// How many frames of the current (or last) recording AddRepeats wrote.
std::int64_t LateRepeats();
// How many frames of the current (or last) recording became repeats because the codec's queue
// was full (with PipelineDepth): the codec fell behind.
std::int64_t OverflowRepeats();
// What the codec of the open recording says of the frames coded so far (H.264: the presets it
// used); empty when no recording is open or the codec has nothing to say.
std::string CodecNotes();

// Changes the recording's frame rate to Rate / Scale frames per second, also after frames were
// added: for a recording whose real rate is known only as it goes (frames taken as fast as they
// come). The file's header carries the rate from its next update on (at least once a second),
// and both passes keep it. Throws when no recording is open or the rate has a 0.
void SetFrameRate(DWORD Rate, DWORD Scale);

// Where the second pass of a close is written before it replaces the recording's file.
enum class WorkFile {
  // The work file kWorkFile in the current directory, which stays there; what this close wrote
  // into it is copied over the recording's file.
  Current,
  // A file of this close's own beside the recording's file (in the same directory, made anew
  // under a name that no other file has), renamed over it once complete and removed on any
  // failure: nothing is left behind, and nothing of another's is touched.
  Beside,
  // No second pass: the first-pass file is finished as it stands (its index written, its sound
  // as long as its pictures), for a caller that makes the finished file from it itself.
  None,
};

// Finishes the recording: the first-pass file, then the second pass into the work file, which
// replaces the recording's file. The copy reads the work file that this close saved, held open,
// even when another close in the same directory has put its own under the name meanwhile. On any
// failure of the second pass the recording's file keeps the first pass whole, and the error is
// thrown; the recorder is idle afterwards either way. `progress`, when given, hears the second
// pass's percentage. A frame that the codec's queue held and could not write fails the close
// with "Could not add frame" and the reason once the first-pass file is finished, before the
// second pass. The recording's file stays locked (see AVIFileOpen) until the close is done.
void CloseAVI(AVISAVECALLBACK progress = nullptr, WorkFile Work = WorkFile::Current);

} // namespace QVR_AVI
