// The AVIFile services: AVI files and their streams as reference-counted handles, compressing
// streams over the codec registry, saving a stream with other options, and a hook for the
// compression-options dialog. Names, records and calling conventions follow Video for Windows.
//
// Results: 0 (AVIERR_OK) is success; every failure has its own negative AVIERR_* code, and
// AVIFileLastError() describes the last failure of the calling thread in words.
//
// Files written here are RIFF AVI 1.0 with an 'idx1' index while they stay under 1 GiB, and go on
// as OpenDML beyond that, so a recording has no length limit. The headers are on disk before the
// first frame and the sizes are brought up to date at least once a second, so a process that dies
// leaves a file that readers (ours, FFmpeg's) recover. Releasing the last reference to a file
// (its own and its streams') finishes it.
//
// Sound: a written file takes a sound stream beside its video stream (AVIFileCreateStream with
// streamtypeAUDIO and AVIStreamSetFormat with a WAVEFORMATEX, both before the first frame). The
// sound written to it waits and goes out in the same write as the next video chunk, also one a
// compressing stream over the video writes; so a recording writes each frame's sound first, then
// the frame, and a file cut short keeps its sound as far as its pictures. A file being read
// offers its first sound stream (AVIFileGetStream with streamtypeAUDIO), read by blocks; AVISaveV
// and AVISaveHeldV save the video together with it.
#pragma once

#include "win32/Windows.h"

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using ULONG = std::uint32_t;
using LPCSTR = const char*;
using LPVOID = void*;

// A class identifier. The AVIFile functions take one to name a handler; none is ever needed here.
struct CLSID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};

// Interfaces. A handle holds one reference; AVIFileRelease/AVIStreamRelease drop it.
struct IAVIFile;
struct IAVIStream;
using PAVIFILE = IAVIFile*;
using PAVISTREAM = IAVIStream*;

// The description of a stream (the ANSI form).
struct AVISTREAMINFOA {
  DWORD fccType;
  DWORD fccHandler;
  DWORD dwFlags;
  DWORD dwCaps;
  WORD wPriority;
  WORD wLanguage;
  DWORD dwScale;
  DWORD dwRate; // dwRate / dwScale = samples (frames) per second
  DWORD dwStart;
  DWORD dwLength;
  DWORD dwInitialFrames;
  DWORD dwSuggestedBufferSize;
  DWORD dwQuality;
  DWORD dwSampleSize;
  TRect rcFrame;
  DWORD dwEditCount;
  DWORD dwFormatChangeCount;
  char szName[64];
};
using AVISTREAMINFO = AVISTREAMINFOA;

// How a stream is to be compressed.
struct AVICOMPRESSOPTIONS {
  DWORD fccType;
  DWORD fccHandler;
  DWORD dwKeyFrameEvery; // the longest distance between key frames, with AVICOMPRESSF_KEYFRAMES
  DWORD dwQuality;       // 0..10000, or ICQUALITY_DEFAULT
  DWORD dwBytesPerSecond;
  DWORD dwFlags;
  LPVOID lpFormat; // the uncompressed input format (BITMAPINFOHEADER + colours), if known
  DWORD cbFormat;
  LPVOID lpParms; // the codec's own parameters (H.264: the text "preset=NAME"), cbParms bytes
  DWORD cbParms;
  DWORD dwInterleaveEvery;
};
using LPAVICOMPRESSOPTIONS = AVICOMPRESSOPTIONS*;

// Called by AVISave with the percentage done; a non-zero answer cancels the save.
using AVISAVECALLBACK = BOOL (*)(int nPercent);

// Stream types.
inline constexpr DWORD streamtypeVIDEO = 0x73646976; // "vids"
inline constexpr DWORD streamtypeAUDIO = 0x73647561; // "auds"

// The format of a sound stream, as AVIStreamSetFormat takes it and AVIStreamReadFormat gives it
// (18 bytes, packed; cbSize counts the bytes of a longer format that follow it).
#pragma pack(push, 1)
struct WAVEFORMATEX {
  WORD wFormatTag;
  WORD nChannels;
  DWORD nSamplesPerSec;
  DWORD nAvgBytesPerSec;
  WORD nBlockAlign; // the bytes of one sample of all channels
  WORD wBitsPerSample;
  WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
inline constexpr WORD WAVE_FORMAT_PCM = 0x0001;
inline constexpr WORD WAVE_FORMAT_MPEGLAYER3 = 0x0055;

// The format of MP3 sound: a WAVEFORMATEX (wFormatTag WAVE_FORMAT_MPEGLAYER3, cbSize 12) and
// these fields after it.
#pragma pack(push, 1)
struct MPEGLAYER3WAVEFORMAT {
  WAVEFORMATEX wfx;
  WORD wID;       // 1: MPEG audio
  DWORD fdwFlags; // 2: padding off
  WORD nBlockSize;
  WORD nFramesPerBlock;
  WORD nCodecDelay;
};
#pragma pack(pop)
static_assert(sizeof(MPEGLAYER3WAVEFORMAT) == 30);

// The fccHandler of a sound stream's AVICOMPRESSOPTIONS (fccType streamtypeAUDIO) is the format
// tag to code the sound to: WAVE_FORMAT_MPEGLAYER3 for MP3 (192 kb/s, in builds with FFmpeg's
// libraries); 0 or WAVE_FORMAT_PCM keeps the sound as it is.
inline constexpr DWORD AVISOUND_MP3 = WAVE_FORMAT_MPEGLAYER3;

// AVIFileOpen modes.
inline constexpr UINT OF_READ = 0x0000;
inline constexpr UINT OF_WRITE = 0x0001;
inline constexpr UINT OF_READWRITE = 0x0002;
inline constexpr UINT OF_SHARE_EXCLUSIVE = 0x0010;
inline constexpr UINT OF_SHARE_DENY_WRITE = 0x0020;
inline constexpr UINT OF_SHARE_DENY_READ = 0x0030;
inline constexpr UINT OF_SHARE_DENY_NONE = 0x0040;
inline constexpr UINT OF_CREATE = 0x1000;

// AVICOMPRESSOPTIONS.dwFlags.
inline constexpr DWORD AVICOMPRESSF_INTERLEAVE = 0x01;
inline constexpr DWORD AVICOMPRESSF_DATARATE = 0x02;
inline constexpr DWORD AVICOMPRESSF_KEYFRAMES = 0x04;
inline constexpr DWORD AVICOMPRESSF_VALID = 0x08;

// AVISaveOptions flags: which settings the dialog offers.
inline constexpr UINT ICMF_CHOOSE_KEYFRAME = 0x0001;
inline constexpr UINT ICMF_CHOOSE_DATARATE = 0x0002;
inline constexpr UINT ICMF_CHOOSE_PREVIEW = 0x0004;
inline constexpr UINT ICMF_CHOOSE_ALLCOMPRESSORS = 0x0008;

// AVIStreamWrite flags.
inline constexpr DWORD AVIIF_KEYFRAME = 0x00000010;

// Quality.
inline constexpr DWORD ICQUALITY_LOW = 0;
inline constexpr DWORD ICQUALITY_HIGH = 10000;
inline constexpr DWORD ICQUALITY_DEFAULT = 0xFFFFFFFF;

// Result codes: 0 for success, and one negative code for each kind of failure.
constexpr HRESULT MakeAviErr(unsigned n) {
  return static_cast<HRESULT>(0x80044000u + n);
}
inline constexpr HRESULT AVIERR_OK = 0;
// Not possible with this file or stream (a second stream, editing an existing file, ...).
inline constexpr HRESULT AVIERR_UNSUPPORTED = MakeAviErr(101);
// A malformed or unusable format, or a file that is not AVI.
inline constexpr HRESULT AVIERR_BADFORMAT = MakeAviErr(102);
inline constexpr HRESULT AVIERR_MEMORY = MakeAviErr(103);
// A fault of this library.
inline constexpr HRESULT AVIERR_INTERNAL = MakeAviErr(104);
// An unknown open mode.
inline constexpr HRESULT AVIERR_BADFLAGS = MakeAviErr(105);
inline constexpr HRESULT AVIERR_BADPARAM = MakeAviErr(106);
// A buffer or record size that does not fit.
inline constexpr HRESULT AVIERR_BADSIZE = MakeAviErr(107);
// A null handle.
inline constexpr HRESULT AVIERR_BADHANDLE = MakeAviErr(108);
inline constexpr HRESULT AVIERR_FILEREAD = MakeAviErr(109);
inline constexpr HRESULT AVIERR_FILEWRITE = MakeAviErr(110);
inline constexpr HRESULT AVIERR_FILEOPEN = MakeAviErr(111);
// The codec failed on a frame.
inline constexpr HRESULT AVIERR_COMPRESSOR = MakeAviErr(112);
// No codec has the handler code.
inline constexpr HRESULT AVIERR_NOCOMPRESSOR = MakeAviErr(113);
// Writing to a stream that is being read.
inline constexpr HRESULT AVIERR_READONLY = MakeAviErr(114);
// No such stream or frame.
inline constexpr HRESULT AVIERR_NODATA = MakeAviErr(115);
inline constexpr HRESULT AVIERR_BUFFERTOOSMALL = MakeAviErr(116);
// The codec cannot take frames of this format.
inline constexpr HRESULT AVIERR_CANTCOMPRESS = MakeAviErr(117);
// A frame written before any format was set.
inline constexpr HRESULT AVIERR_NOTFORMATTED = MakeAviErr(118);
// Cancelled: by the options dialog, by a save's progress callback.
inline constexpr HRESULT AVIERR_USERABORT = MakeAviErr(198);
inline constexpr HRESULT AVIERR_ERROR = MakeAviErr(199);

// The library's use count; neither is needed for the other functions to work.
void AVIFileInit();
void AVIFileExit();

// Opens `szFile`. OF_CREATE|OF_WRITE creates (or replaces) a file to write, which stays locked
// until it is finished (a file that another writer holds is refused, and left as it is); OF_READ
// opens an AVI or OpenDML file, with or without an index, also one cut short, and with
// OF_SHARE_DENY_WRITE (or OF_SHARE_EXCLUSIVE) holds the file's lock shared (or alone) while it is
// open, refusing a file being written. lpHandler is ignored. See avifile::FileLock.
HRESULT AVIFileOpen(PAVIFILE* ppfile, LPCSTR szFile, UINT uMode, CLSID* lpHandler);
ULONG AVIFileAddRef(PAVIFILE pfile);
// Drops a reference and returns the number left. When none is left (the streams hold one each),
// a written file is finished: index, sizes and counts.
ULONG AVIFileRelease(PAVIFILE pfile);
// Adds the file's stream, described by `psi`. A written file holds one video stream and, created
// before its first frame, one sound stream (fccType streamtypeAUDIO; dwScale, dwRate and
// dwSampleSize as in the file's header: for PCM the block align, the bytes per second and the
// block align).
HRESULT AVIFileCreateStream(PAVIFILE pfile, PAVISTREAM* ppavi, AVISTREAMINFO* psi);
// The lParam-th stream of type fccType (0 for any type: 0 is the video stream, 1 the sound
// stream). Of a file being read, the first video stream and the first sound stream are offered.
HRESULT AVIFileGetStream(PAVIFILE pfile, PAVISTREAM* ppavi, DWORD fccType, LONG lParam);

ULONG AVIStreamAddRef(PAVISTREAM pavi);
ULONG AVIStreamRelease(PAVISTREAM pavi);
// Sets the stream's format (BITMAPINFOHEADER and colour table; WAVEFORMATEX for sound) before its
// first frame. On a compressing stream this is the uncompressed input format; the coded format
// goes to the stream below it.
HRESULT AVIStreamSetFormat(PAVISTREAM pavi, LONG lPos, const void* lpFormat, LONG cbFormat);
// Writes one frame (lSamples 1) at position lStart (-1 or the current length: append; beyond it:
// the missing frames are written as empty, repeat-the-last-frame chunks). A compressing stream
// encodes the frame, and the codec decides the key flag; AVIIF_KEYFRAME asks it for a key frame.
// A frame of 0 bytes repeats the previous picture: an empty chunk, not a key frame, that a
// compressing stream passes on without coding it (the first frame cannot be one).
// On a sound stream, lSamples blocks (cbBuffer = lSamples x dwSampleSize; one unit per write
// without a sample size) are appended (lStart -1 or the current length). They wait, and go out in
// the same write as the next video chunk written to the file, so that a recording cut short keeps
// its sound as far as its pictures; what still waits when the file is finished goes out then.
HRESULT AVIStreamWrite(PAVISTREAM pavi, LONG lStart, LONG lSamples, const void* lpBuffer,
                       LONG cbBuffer, DWORD dwFlags, LONG* plSampWritten, LONG* plBytesWritten);
// Shows a compressing stream a picture like the frames to come, in its input format: the codec
// codes it and keeps what later frames can reuse, so that the first frame costs about what the
// ones after it do. Nothing is written, and the next frame is a key frame. Other streams take no
// notice.
HRESULT AVIStreamPrime(PAVISTREAM pavi, const void* lpBuffer, LONG cbBuffer);
// Tells a compressing stream that of the next frame written to it only these rows (of the
// picture as shown, counted from its top, each [first, second)) may differ from the frame written
// before it, so that its codec need not compare the others. Holds for the next write only; other
// streams take no notice.
HRESULT AVIStreamChangedRows(PAVISTREAM pavi, const std::vector<std::pair<LONG, LONG>>& rows);
// Makes a compressing stream code and write its frames on a thread of its own, so that the caller
// makes the next frame while the last one is coded: AVIStreamWrite queues the frame (up to
// `depth` of them, 2 to 16, with the sound written before each, all written in the order they
// came) and returns. A frame that finds the queue full is not waited for: it takes the place of
// the newest queued frame not yet being coded, which is written as a repeat of the picture before
// it (AVIStreamDropped counts them), so that the last frame written always reaches the file. A
// failure of the coder thread is what the next AVIStreamWrite returns, with its reason in
// AVIFileLastError, and every write after it until the pipeline is turned off; the frames before
// it stay in the file. `depth` 0 waits for the frames queued and codes each frame before its write
// returns again, returning the coder thread's failure if no write returned it. Releasing the
// stream waits for the frames queued. Sound without a sample size (AVIStreamWrite on a sound
// stream with dwSampleSize 0) is written at once, ahead of the frames queued.
HRESULT AVIStreamPipeline(PAVISTREAM pavi, int depth);
// The frames of a pipelined stream that the queue made repeats; 0 for other streams.
LONG AVIStreamDropped(PAVISTREAM pavi);
// The position of a compressing stream's last key frame, -1 before the first and for other
// streams: the key frames the stream's interval asks for (AVICOMPRESSF_KEYFRAMES) count from it,
// and so do those its codec makes of its own (H.264 at a change of preset). Frames of a pipeline
// still queued are not counted yet, so a key frame is never found due later than it is.
LONG AVIStreamLastKey(PAVISTREAM pavi);
// What a compressing stream's codec says of the frames coded so far (H.264: the presets it
// used); empty for other streams and for codecs that have nothing to say.
std::string AVIStreamCodecNotes(PAVISTREAM pavi);
// Makes a stream that compresses the frames written to it into `psSource`, with the codec that
// lpOptions->fccHandler names (case-insensitive; 0 means uncompressed DIB).
HRESULT AVIMakeCompressedStream(PAVISTREAM* ppsCompressed, PAVISTREAM psSource,
                                AVICOMPRESSOPTIONS* lpOptions, CLSID* pclsidHandler);
// Shows the compression-options dialog that the application installed for each stream. AVIERR_OK
// when confirmed (the options are edited in place); AVIERR_USERABORT when cancelled or when no
// dialog is installed (the options are left as they were).
HRESULT AVISaveOptions(HWND hwnd, UINT uiFlags, int nStreams, PAVISTREAM* ppavi,
                       AVICOMPRESSOPTIONS** plpOptions);
// Writes streams of one file being read into a new file `szFile`: its video stream and, when
// nStreams is 2, its sound stream, each with its options. The video stream that is already in
// the requested codec with the requested key-frame interval and quality is copied chunk by
// chunk; otherwise it is decoded and encoded again. The sound is copied when its options are null
// or ask for PCM, each chunk after the video frame it followed in the source, in chunks of half a
// second at most; options with fccType streamtypeAUDIO and fccHandler AVISOUND_MP3 code 16-bit
// PCM sound to MP3 (AVIERR_NOCOMPRESSOR in a build without it), each frame after the video frame
// its samples followed, and copy sound that is MP3 already; another fccHandler is
// AVIERR_NOCOMPRESSOR. Options of another fccType keep the sound as it is. The file appears under
// its name only when it is complete; on a failure no file is left and a name that existed keeps its
// old contents. AVISave takes the first stream and its options, then, as in Video for Windows, one
// more (PAVISTREAM, AVICOMPRESSOPTIONS*) pair for each further stream (a null options pointer
// passed as (AVICOMPRESSOPTIONS*)nullptr); AVISaveV takes them as arrays.
HRESULT AVISave(LPCSTR szFile, CLSID* pclsidHandler, AVISAVECALLBACK lpfnCallback, int nStreams,
                PAVISTREAM pavi, AVICOMPRESSOPTIONS* lpOptions, ...);
HRESULT AVISaveV(LPCSTR szFile, CLSID* pclsidHandler, AVISAVECALLBACK lpfnCallback, int nStreams,
                 PAVISTREAM* ppavi, AVICOMPRESSOPTIONS** plpOptions);
// AVISave that also hands back the file it wrote, still open for reading: *pfdSaved is a
// descriptor that the caller closes (-1 when the save failed). It reads what this save wrote even
// after another process has put a file of its own under szFile. The file is a work file: one
// already under szFile is removed just before the new one takes the name, which spares ext4's
// write-back of a file renamed over another; a crash at that moment may leave neither.
// AVISaveHeld saves one stream; AVISaveHeldV takes the streams as AVISaveV does.
HRESULT AVISaveHeld(LPCSTR szFile, CLSID* pclsidHandler, AVISAVECALLBACK lpfnCallback, int nStreams,
                    PAVISTREAM pavi, AVICOMPRESSOPTIONS* lpOptions, int* pfdSaved);
HRESULT AVISaveHeldV(LPCSTR szFile, CLSID* pclsidHandler, AVISAVECALLBACK lpfnCallback,
                     int nStreams, PAVISTREAM* ppavi, AVICOMPRESSOPTIONS** plpOptions,
                     int* pfdSaved);

// Changes the rate (dwRate / dwScale) of a stream being written, or of a compressing stream over
// one, also after frames were written: the file's headers carry the new rate from the next
// checkpoint on, and the finished file has it. The other fields of *lpInfo are not used.
HRESULT EditStreamSetInfo(PAVISTREAM pavi, AVISTREAMINFO* lpInfo, LONG cbInfo);

// Readers.
HRESULT AVIStreamInfo(PAVISTREAM pavi, AVISTREAMINFO* psi, LONG lSize);
// With lpFormat null, only the size is returned in *lpcbFormat.
HRESULT AVIStreamReadFormat(PAVISTREAM pavi, LONG lPos, void* lpFormat, LONG* lpcbFormat);
// Reads the stored bytes of the frame at lStart (as written: compressed frames stay compressed).
// With lpBuffer null, only the size is returned in *plBytes. Of a sound stream, lSamples blocks
// from block lStart, as many as the file has and the buffer holds (*plSamples says how many).
HRESULT AVIStreamRead(PAVISTREAM pavi, LONG lStart, LONG lSamples, void* lpBuffer, LONG cbBuffer,
                      LONG* plBytes, LONG* plSamples);
LONG AVIStreamStart(PAVISTREAM pavi);
// Frames of a video stream, blocks (or units without a sample size) of a sound stream; -1 for a
// null handle.
LONG AVIStreamLength(PAVISTREAM pavi);
BOOL AVIStreamIsKeyFrame(PAVISTREAM pavi, LONG lPos);

// A description of the calling thread's last failure, such as "write 'x.avi': No space left on
// device"; empty after a success.
std::string AVIFileLastError();

// The compression-options dialog. The application installs one; AVISaveOptions calls it once per
// stream with a copy of the stream's options, and applies the copies only when every call
// answered true (confirmed).
struct AVICodecChoice {
  FOURCC fccHandler;
  std::string description;
};
struct AVISaveOptionsRequest {
  HWND owner;
  UINT flags; // ICMF_CHOOSE_*: the settings to offer besides the codec
  int stream; // which of the streams passed to AVISaveOptions
  PAVISTREAM pavi;
  std::vector<AVICodecChoice> codecs; // the registered codecs that can take the stream's frames
};
using AVISaveOptionsDialog =
    std::function<bool(const AVISaveOptionsRequest& request, AVICOMPRESSOPTIONS& options)>;
// Installs the dialog; an empty function removes it. Returns the one installed before.
AVISaveOptionsDialog AVISetSaveOptionsDialog(AVISaveOptionsDialog dialog);
