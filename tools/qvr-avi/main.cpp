// qvr-avi: looks into AVI files, converts them to another codec and repairs recordings that a
// crash cut short.
#include "Options.h"
#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/Export.h"
#include "avifile/GifExport.h"
#include "avifile/Reader.h"
#include "avifile/Save.h"
#include "avifile/codecs/Codec.h"
#include "avifile/codecs/Mp3.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using tooloptions::kExitFailure;
using tooloptions::kExitOk;
using tooloptions::UsageError;

// Help() prints this first and puts the commands and option tables below it.
const char kUsage[] =
    "usage: qvr-avi info FILE\n"
    "       qvr-avi convert [--codec FOURCC] [--quality Q] [--keyframes N]\n"
    "                       [--audio-codec pcm|mp3] IN OUT\n"
    "       qvr-avi export [--codec FOURCC] [--quality Q] [--keyframes N]\n"
    "                      [--audio-codec aac|mp3|pcm] IN OUT.mp4|OUT.mkv|OUT.avi\n"
    "       qvr-avi repair FILE [OUT]\n"
    "       qvr-avi --help\n";

// A code as text, or as a number when it is not text (FFmpeg puts a sound's format tag there).
std::string Fcc(FOURCC code) {
  // Without this test a zero code would come out as "0x00000000", since its first byte is not
  // printable.
  if (code == 0)
    return "none";
  // The lowest byte is the first character. One byte outside printable ASCII turns the whole code
  // into a number: 0x00000055 starts with a 'U', but its second byte is 0, so the result is
  // "0x00000055".
  for (int k = 0; k < 4; ++k) {
    const unsigned c = (code >> (8 * k)) & 0xff;
    if (c < 0x20 || c > 0x7e) {
      char number[16];
      std::snprintf(number, sizeof number, "0x%08x", static_cast<unsigned>(code));
      return number;
    }
  }
  return "'" + avifile::FccText(code) + "'";
}

// Packs the text with its first character in the lowest byte, the order in which Fcc reads it
// back. Upper and lower case stay as typed, so "mrle" and "MRLE" are different codes.
FOURCC ParseFourcc(const std::string& text) {
  if (text.empty() || text.size() > 4)
    throw UsageError("a codec is named by one to four characters, not '" + text + "'");
  FOURCC code = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    // A short name is filled up with blanks to four characters: "DIB" becomes 'D', 'I', 'B', ' ',
    // which is 0x20424944.
    unsigned char c = k < text.size() ? static_cast<unsigned char>(text[k]) : ' ';
    if (c < 0x20 || c > 0x7e)
      throw UsageError("the codec name '" + text + "' has a character that is not printable");
    code |= static_cast<FOURCC>(c) << (8 * k);
  }
  return code;
}

// A whole number from 0 to `max`; blanks and a plus sign may come before it.
std::uint32_t ParseNumber(const std::string& option, const std::string& text, std::uint32_t max) {
  std::string_view digits = text;
  // For text that is empty or all blanks the search gives npos; std::min cuts that to the length,
  // because remove_prefix must not go past the end. What remains is empty and is refused below as
  // no number.
  digits.remove_prefix(std::min(digits.find_first_not_of(" \t\n\v\f\r"), digits.size()));
  // std::from_chars, which ReadNumber uses, accepts no plus sign, so one is taken off here. A
  // second one, as in "++5", is still refused.
  if (digits.starts_with('+'))
    digits.remove_prefix(1);
  // The type is unsigned, so "-1" does not parse at all instead of wrapping to a huge value.
  // Trailing characters ("12x") and numbers beyond 32 bits give nothing as well, and the message
  // quotes the text as it was typed.
  const std::optional<std::uint32_t> value = tooloptions::ReadNumber<std::uint32_t>(digits);
  if (!value || *value > max)
    throw tooloptions::OutOfRange(option, text, "0", std::to_string(max), "a whole number");
  return *value;
}

// Says which index the reader found and whether it sufficed. With no index the scan is already
// part of the answer, so that case returns before Walked() is asked; for the two real kinds,
// Walked() adds that the index was incomplete.
std::string IndexText(const avifile::Reader& r) {
  std::string kind;
  switch (r.Index()) {
  case avifile::IndexKind::OpenDml:
    kind = "OpenDML ('indx' and 'ix##')";
    break;
  case avifile::IndexKind::Idx1:
    kind = "AVI 1.0 'idx1'";
    break;
  case avifile::IndexKind::None:
    return "none; frames found by scanning the chunks";
  }
  if (r.Walked())
    kind += ", incomplete; frames found by scanning the chunks";
  return kind;
}

// A type other than these three is shown by its own code through Fcc, so an unusual stream still
// gets a name in the listing and in Repair's report.
std::string StreamType(FOURCC type) {
  if (type == avifile::Fcc("vids"))
    return "video";
  if (type == avifile::Fcc("auds"))
    return "audio";
  if (type == avifile::Fcc("txts"))
    return "text";
  return Fcc(type);
}

// Looks the format tag up in a small table. A tag that is not in it is given in decimal: 0x0161
// becomes "format tag 353".
std::string SoundCoding(std::uint16_t tag) {
  struct Name {
    std::uint16_t tag;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {0x0001, "PCM"},    {0x0002, "MS ADPCM"},  {0x0003, "IEEE float"}, {0x0006, "A-law"},
      {0x0007, "mu-law"}, {0x0011, "IMA ADPCM"}, {0x0050, "MPEG audio"}, {0x0055, "MP3"},
      {0x00FF, "AAC"},    {0x2000, "AC-3"},      {0xFFFE, "extensible"},
  };
  for (const Name& n : kNames)
    if (n.tag == tag)
      return n.name;
  return "format tag " + std::to_string(tag);
}

// A sound stream's coding, rate, channels and sample size, from its WAVEFORMATEX.
std::string SoundText(const avifile::StreamInfo& s) {
  namespace wf = avifile::wavefmt;
  // The format's bytes come from the file and may be too few. This test has to stand before the
  // reads at fixed offsets below, which do no checking of their own here.
  if (s.format.size() < wf::kMinSize)
    return "no usable format";
  const std::uint8_t* f = s.format.data();
  std::string text = SoundCoding(avifile::GetU16(f + wf::kFormatTag)) + ", " +
                     std::to_string(avifile::GetU32(f + wf::kSamplesPerSec)) + " Hz, " +
                     std::to_string(avifile::GetU16(f + wf::kChannels)) + " channels";
  // A format can pass the first test and still be too short for the sample size, hence the second
  // length test. A zero, usual for compressed sound, is left out instead of being shown as "0
  // bits".
  if (s.format.size() >= wf::kExtraSize && avifile::GetU16(f + wf::kBitsPerSample) > 0)
    text += ", " + std::to_string(avifile::GetU16(f + wf::kBitsPerSample)) + " bits";
  return text;
}

// `units` of a stream in seconds.
std::string Seconds(std::uint64_t units, const avifile::StreamInfo& s) {
  // A header can hold a rate of 0, which must not become the divisor below.
  if (s.rate == 0)
    return "? s";
  char text[32];
  // A unit lasts scale / rate seconds: 300 units at scale 1 and rate 30 give "10.000 s". The cast
  // comes first so that the product is worked out in floating point and cannot overflow an
  // integer.
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(units) * s.scale / s.rate);
  return text;
}

// Prints what the headers claim next to what the reader found, so that a damaged file shows up as
// a difference. Exceptions from the reader are left to tooloptions::Run, which turns them into
// kExitFailure.
int Info(const std::vector<std::string>& args) {
  if (args.size() != 1)
    throw UsageError("info takes one file");
  // Opened before the first output, so a file that cannot be read leaves nothing on standard
  // output.
  avifile::Reader r(args[0]);
  std::cout << "file:        " << args[0] << " (" << r.FileSize() << " bytes, " << r.RiffCount()
            << (r.RiffCount() == 1 ? " RIFF" : " RIFFs") << ")\n";
  std::cout << "streams:     " << r.Streams().size() << "\n";
  for (std::size_t k = 0; k < r.Streams().size(); ++k) {
    const avifile::StreamInfo& s = r.Streams()[k];
    // The reader's stream numbers are signed and negative when there is no such stream, so k is
    // cast to int for the comparison; -1 then matches no stream.
    const bool read =
        static_cast<int>(k) == r.VideoStream() || static_cast<int>(k) == r.SoundStream();
    std::cout << "  stream " << k << ":  " << StreamType(s.type) << ", handler " << Fcc(s.handler);
    if (s.type == avifile::riff::kAuds)
      std::cout << ", " << SoundText(s) << ", " << Seconds(s.length, s) << " by its header";
    std::cout << (read ? " (read)" : "") << "\n";
  }
  // The sign has to be tested before r.Video() is used, because a file may hold sound alone.
  if (r.VideoStream() < 0) {
    std::cout << "video:       none\n";
  } else {
    const avifile::StreamInfo& v = r.Video();
    std::string codec = "unknown";
    std::string size = "?";
    // A format that cannot be parsed costs no more than the codec and size lines: the exception's
    // text takes the codec's place, the size stays "?" if it was not worked out yet, and the rest
    // of the report goes on.
    try {
      auto format = avifile::codecs::VideoFormat::FromBytes(v.format);
      const BITMAPINFOHEADER& h = format.header;
      // A negative height marks a picture stored top-down; its size is the absolute value. It is
      // widened to 64 bits first because -2147483648 has no positive counterpart in 32 bits.
      size =
          std::to_string(h.biWidth) + " x " +
          std::to_string(std::abs(static_cast<long long>(h.biHeight))) + ", " +
          std::to_string(h.biBitCount) + " bits" + (h.biHeight < 0 ? ", top-down" : "") +
          (format.palette.empty() ? "" : ", " + std::to_string(format.palette.size()) + " colours");
      // Without a decoder the codec stays "unknown", but the handler and compression added below
      // still tell what the file asks for.
      if (const auto* c = avifile::codecs::FindDecoder(v.handler, format))
        codec = Fcc(c->Handler()) + " " + c->Description();
      // Compression values up to BI_BITFIELDS are small numbers and are printed as such; larger
      // ones are taken as four-character codes. Fcc alone would print an uncompressed picture's 0
      // as "none".
      codec += " (handler " + Fcc(v.handler) + ", compression " +
               (h.biCompression <= BI_BITFIELDS ? std::to_string(h.biCompression)
                                                : Fcc(h.biCompression)) +
               ")";
    } catch (const std::exception& e) {
      codec = std::string("unreadable format: ") + e.what();
    }
    std::cout << "codec:       " << codec << "\n";
    std::cout << "size:        " << size << "\n";
    std::cout << "rate:        " << v.rate << "/" << v.scale;
    // The quotient is left out when the scale is 0. A rate of 30000/1001 is followed by " = 29.97
    // frames/s".
    if (v.scale != 0)
      std::cout << " = " << static_cast<double>(v.rate) / v.scale << " frames/s";
    std::cout << "\n";
    // The first number counts the frames the reader found, the second comes from the header; the
    // two can differ in a file that was cut short.
    std::cout << "frames:      " << r.Frames().size() << " (the header says " << v.length << ")\n";
    std::cout << "key frames:  " << r.KeyFrames() << "\n";
  }
  if (r.SoundStream() < 0) {
    std::cout << "sound:       none\n";
  } else {
    const avifile::StreamInfo& s = r.Sound();
    std::cout << "sound:       " << SoundText(s) << "\n";
    // A sample size above 0 means blocks of that many bytes, with the stream's length counted in
    // blocks. With 0 a whole chunk is one unit, so the duration line below says "units" instead of
    // "blocks".
    std::cout << "sound rate:  " << s.rate << "/" << s.scale << ", "
              << (s.sampleSize > 0 ? std::to_string(s.sampleSize) + "-byte blocks"
                                   : std::string("one unit per chunk"))
              << "\n";
    std::cout << "duration:    " << Seconds(r.SoundLength(), s) << " of sound (" << r.SoundLength()
              << (s.sampleSize > 0 ? " blocks" : " units") << " in " << r.SoundChunks().size()
              << " chunks; the header says " << s.length << ")\n";
  }
  std::cout << "index:       " << IndexText(r) << "\n";
  std::cout << "cut short:   " << (r.CutShort() ? "yes: " + r.CutReason() : "no") << "\n";
  return kExitOk;
}

// Whether a progress line has been started and not yet ended with a newline.
bool progressOpen = false;

// Shows a conversion's progress on a terminal only: logs and pipes get no carriage returns.
// Nothing is shown before the first frame is done, so a conversion that fails at the start says
// only why.
bool ShowProgress(const char* doing, int percent) {
  if (percent == 0)
    return true;
  // The carriage return goes back to the start of the line and the fixed width of the number lets
  // the new text cover the old: "  9%" and " 10%" take the same space.
  std::fprintf(stderr, "\r%s: %3d%%", doing, percent);
  // Below 100 the cursor is left on the line. SaveAvi and Export read this flag on failure and
  // then put a newline before their message, so that it does not run into the progress text.
  progressOpen = percent < 100;
  if (!progressOpen)
    std::fputc('\n', stderr);
  std::fflush(stderr);
  return true;
}

// The options of convert and export.
struct ConvertOptions {
  // Left empty, SaveAvi copies the video instead of encoding it.
  std::optional<FOURCC> codec;
  // The default also stands for "not given", and Export compares with it to tell. It lies outside
  // the 0..ICQUALITY_HIGH that --quality accepts, so no typed value can be mistaken for it.
  DWORD quality = ICQUALITY_DEFAULT;
  // Optional because 0 is a real answer, "none forced". Export passes a typed 0 on but leaves the
  // exporter's own default alone when the option is missing.
  std::optional<std::uint32_t> keyframes;
  std::optional<std::string> audioCodec; // the sound's coding, when asked for
  std::optional<double> fps;             // a GIF's: at most so many pictures a second
  std::optional<int> width;              // and its width
};

// convert's table; export's takes AAC too.
tooloptions::OptionTable<ConvertOptions> ConvertTable(bool exporting = false) {
  using Option = tooloptions::Option<ConvertOptions>;
  // The order here is the order in the help. A newline in a help text is a line break there, and
  // HelpText indents what follows it, so the strings carry no indentation themselves.
  std::vector<Option> options({
      Option{"--codec", "FOURCC",
             exporting ? "the codec of an .avi, as convert's; MP4 and MKV hold H264 only"
                       : "the codec: DIB (uncompressed), mrle (RLE), msvc (Video 1) or, where\n"
                         "the build has it, H264 (H.264 through libavcodec)",
             [](ConvertOptions& o, const std::string& value) { o.codec = ParseFourcc(value); }},
      Option{"--quality", "Q", "0..10000; the codec's default when left out",
             [](ConvertOptions& o, const std::string& value) {
               o.quality = ParseNumber("--quality", value, ICQUALITY_HIGH);
             }},
      Option{"--keyframes", "N",
             exporting ? "a key frame at least every N frames; 0: none forced; left out:\n"
                         "none forced in an .avi, 200 for video coded to H.264 for MP4 and\n"
                         "MKV (H.264 copied keeps its key frames)"
                       : "a key frame at least every N frames; 0 or left out: none forced",
             [](ConvertOptions& o, const std::string& value) {
               // The limit is the largest signed 32-bit number, 2147483647.
               o.keyframes = ParseNumber("--keyframes", value, 0x7fffffff);
             }},
      exporting ? Option{"--audio-codec", "aac|mp3|pcm",
                         "the sound: aac (160 kb/s, stereo at 48 kHz; MP4's default), mp3\n"
                         "(192 kb/s) or pcm (AVI only); as recorded when left out (AVI\n"
                         "and MKV)",
                         [](ConvertOptions& o, const std::string& value) {
                           // The word is checked while the command line is read, before a file is
                           // opened. Export relies on this: once it has refused pcm for MP4 and
                           // MKV, a coding that is not aac can be nothing but mp3.
                           if (value != "aac" && value != "mp3" && value != "pcm")
                             throw UsageError("--audio-codec takes aac, mp3 or pcm");
                           o.audioCodec = value;
                         }}
                : Option{"--audio-codec", "pcm|mp3",
                         "the sound: pcm, or mp3 (192 kb/s, from 16-bit PCM; where the build\n"
                         "has FFmpeg's libraries); copied as it is when left out",
                         [](ConvertOptions& o, const std::string& value) {
                           if (value != "pcm" && value != "mp3")
                             throw UsageError("--audio-codec takes pcm or mp3");
                           o.audioCodec = value;
                         }},
  });
  // Added for export alone, so convert answers --fps and --width with "unknown option".
  if (exporting) {
    options.push_back({"--fps", "N", "a GIF's most pictures a second (1..100; all when left out)",
                       [](ConvertOptions& o, const std::string& value) {
                         // The limits are written as doubles, which makes Number read a fraction
                         // such as "12.5". Since the range starts at 1, Export can use 0 for "left
                         // out".
                         o.fps = tooloptions::Number("--fps", value, 1.0, 100.0);
                       }});
    options.push_back({"--width", "W",
                       "a GIF's width (1..16384), the height keeping the aspect; the\n"
                       "recording's own when left out",
                       [](ConvertOptions& o, const std::string& value) {
                         // Integer limits make this a whole number: "640.5" is refused. Here too 0
                         // stays free to mean "left out".
                         o.width = tooloptions::Number("--width", value, 1, 16384);
                       }});
  }
  return tooloptions::OptionTable<ConvertOptions>(std::move(options));
}

// Puts the option lists together from the tables that Convert and Export parse with, so an option
// added there shows up here. Both lists use indent 6 and column 24, which lines them up with each
// other.
std::string Help() {
  return std::string(kUsage) + "\n" +
         "Commands:\n"
         "  info FILE      the streams, codec, picture size, rate, frame and key-frame counts, "
         "the\n"
         "                 sound's coding, rate, channels and duration, the kind of index, and\n"
         "                 whether the file was cut short\n"
         "  convert        encodes the first video stream of IN with another codec into OUT\n"
         "                 (copied without --codec), with its sound copied or coded to MP3\n" +
         ConvertTable().Help(6, 24) +
         "  export         writes IN into OUT in the format OUT's name asks for, for players and\n"
         "                 browsers that take no AVI: .mp4 (H.264 and AAC, the index at the\n"
         "                 front so that it plays while it downloads), .mkv (H.264 and the\n"
         "                 sound as recorded), .gif (a clip: one palette, only what changed\n"
         "                 stored, --fps and --width to make it smaller) or .avi (as convert\n"
         "                 does). H.264 is copied, other video coded to H.264; repeated frames\n"
         "                 are not stored, each picture keeping its time\n" +
         ConvertTable(true).Help(6, 24) +
         "  repair FILE [OUT]  rebuilds the index and sizes of a file that a crash cut short,\n"
         "                 keeping its video and its sound; writes OUT, or replaces FILE when\n"
         "                 OUT is left out\n"
         "\n"
         "Exit status: 0 on success, 1 when a file cannot be read or written, 2 for a bad command "
         "line.\n";
}

// Saves IN as the AVI OUT with the options' codecs: what convert and export to .avi do.
int SaveAvi(const std::string& in, const std::string& out, const ConvertOptions& o) {
  // An empty optional compares unequal to a string, so this is false when --audio-codec was left
  // out.
  const bool mp3 = o.audioCodec == "mp3";
  // The two tests for a bad choice stand outside the try block. Inside it, the handler for
  // std::exception would catch their UsageError as well and the exit status would be 1 instead of
  // 2.
  if (o.codec && !avifile::codecs::FindCodec(*o.codec))
    throw UsageError("no codec " + Fcc(*o.codec) + "; there are DIB, mrle and msvc");
  if (mp3 && !avifile::codecs::Mp3Available())
    throw UsageError("--audio-codec mp3 needs a build with FFmpeg's libraries (libavcodec with "
                     "libmp3lame)");

  // Failures are caught here and not left to tooloptions::Run, which knows nothing of a progress
  // line that may still be open.
  try {
    const avifile::Reader source(in);
    if (source.VideoStream() < 0)
      throw avifile::Error(AVIERR_NODATA, "'" + in + "' has no video stream");
    avifile::SaveSettings settings;
    // The sound, when there is some, is saved with the video.
    settings.sound = source.SoundStream() >= 0;
    settings.soundMp3 = mp3;
    // Quality and key-frame spacing go into the settings together with a codec. When the video is
    // copied they are not passed on, as nothing is encoded that they could apply to.
    if (o.codec) {
      settings.handler = *o.codec;
      settings.keyFrameEvery = o.keyframes.value_or(0);
      settings.quality = o.quality;
    } else {
      // Without --codec the video is copied as it is.
      settings.mode = avifile::SaveSettings::Mode::Copy;
    }
    // Stays an empty function when standard error is not a terminal, so logs get no progress text.
    avifile::SaveProgress progress;
    if (isatty(STDERR_FILENO))
      progress = [](int percent) { return ShowProgress("converting", percent); };
    avifile::SaveVideo(source, out, settings, progress);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%sqvr-avi: %s\n", progressOpen ? "\n" : "", e.what());
    return kExitFailure;
  }
  return kExitOk;
}

// Options and file names may be mixed in any order; what is not an option or its value lands in
// files, the input first and the output second.
int Convert(const std::vector<std::string>& args) {
  ConvertOptions o;
  std::vector<std::string> files;
  ConvertTable().Parse(args, o, [&files](const std::string& file) { files.push_back(file); });
  // With neither option there is nothing to convert. --quality or --keyframes alone does not
  // count, because each needs a codec to act on.
  if (!o.codec && !o.audioCodec)
    throw UsageError("convert needs --codec or --audio-codec");
  if (files.size() != 2)
    throw UsageError("convert takes an input and an output file");
  return SaveAvi(files[0], files[1], o);
}

// Whether `path` ends with `extension` (".avi"), in any case.
bool EndsWith(const std::string& path, const std::string& extension) {
  // Needed before the subtraction below: the sizes are unsigned, so for a shorter path the
  // difference would wrap round and substr would throw.
  if (path.size() < extension.size())
    return false;
  std::string end = path.substr(path.size() - extension.size());
  // tolower is undefined for negative values other than EOF, and a char above 0x7f may be
  // negative, so the character is taken as unsigned.
  std::transform(end.begin(), end.end(), end.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The path alone was lowered, so callers must pass the extension in lower case; "CLIP.GIF" then
  // matches ".gif".
  return end == extension;
}

// Picks one of three ways by the output's name: ExportGif for .gif, SaveAvi for .avi, ExportVideo
// for a container that ExportContainerOf knows. The options are shared by the three, so each way
// first refuses those it cannot honour, as a UsageError and before it opens a file.
int Export(const std::vector<std::string>& args) {
  ConvertOptions o;
  std::vector<std::string> files;
  ConvertTable(true).Parse(args, o, [&files](const std::string& file) { files.push_back(file); });
  if (files.size() != 2)
    throw UsageError("export takes an input and an output file");
  const std::string& out = files[1];
  const std::optional<avifile::ExportContainer> container = avifile::ExportContainerOf(out);
  const bool gif = EndsWith(out, ".gif");
  if (!container && !gif && !EndsWith(out, ".avi"))
    throw UsageError("export writes .mp4 (H.264, AAC), .mkv (H.264, the sound as recorded), "
                     ".gif or .avi, not '" +
                     out + "'");
  // Tested before the ways part, so it covers .avi, .mp4 and .mkv at once.
  if ((o.fps || o.width) && !gif)
    throw UsageError("--fps and --width are for a GIF");
  if (gif) {
    // The quality has no optional to ask, so a value other than the default shows that it was
    // given.
    if (o.codec || o.audioCodec || o.keyframes || o.quality != ICQUALITY_DEFAULT)
      throw UsageError("a GIF takes --fps and --width only");
    try {
      // 0 stands for an option that was left out; typed values start at 1, so the two cannot be
      // confused.
      avifile::ExportGif(files[0], out, {.fps = o.fps.value_or(0), .width = o.width.value_or(0)});
    } catch (const std::exception& e) {
      // No progress is shown for a GIF, so there is no open line to end first.
      std::fprintf(stderr, "qvr-avi: %s\n", e.what());
      return kExitFailure;
    }
    return kExitOk;
  }
  // A GIF has returned by now and unknown endings were refused, so an output without a container
  // is an .avi.
  if (!container) {
    if (o.audioCodec == "aac")
      throw UsageError("an AVI keeps its sound as PCM or MP3 (--audio-codec pcm|mp3)");
    return SaveAvi(files[0], out, o);
  }
  // With the codec left out this passes, and the exporter decides between copying and coding the
  // video.
  if (o.codec && *o.codec != avifile::Fcc("H264"))
    throw UsageError("MP4 and MKV take the video as H.264 (--codec H264), not " + Fcc(*o.codec));
  if (o.audioCodec == "pcm")
    throw UsageError("MP4 and MKV take the sound as AAC or MP3 (--audio-codec aac|mp3), or as "
                     "recorded (MKV, without --audio-codec)");
  if (!avifile::ExportAvailable())
    throw UsageError("export to MP4 and MKV needs a build with FFmpeg's libraries (libavformat, "
                     "libavcodec with libx264)");
  avifile::ExportSettings settings;
  // When --audio-codec is missing, the settings keep their own default instead of getting a value
  // here. Of the typed words pcm was refused above, so what is not aac is mp3.
  if (o.audioCodec)
    settings.sound = o.audioCodec == "aac" ? avifile::ExportSound::Aac : avifile::ExportSound::Mp3;
  if (o.quality != ICQUALITY_DEFAULT)
    settings.quality = o.quality;
  // Set when given, even to 0: "--keyframes 0" and no --keyframes are different requests.
  if (o.keyframes)
    settings.keyFrameEvery = *o.keyframes;
  avifile::SaveProgress progress;
  if (isatty(STDERR_FILENO))
    progress = [](int percent) { return ShowProgress("exporting", percent); };
  // The UsageErrors above are thrown outside this block on purpose, to reach tooloptions::Run and
  // end with kExitUsage; what fails from here on ends with kExitFailure.
  try {
    avifile::ExportVideo(files[0], out, settings, progress);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%sqvr-avi: %s\n", progressOpen ? "\n" : "", e.what());
    return kExitFailure;
  }
  return kExitOk;
}

// Copies the streams the reader can find into a new AVI, then tells what was kept and what was
// not. It catches nothing itself: without a progress line, tooloptions::Run can print the errors.
int Repair(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2)
    throw UsageError("repair takes a file and, optionally, an output file");
  // Held alone: a file that a recorder is still writing is refused, and none starts on it.
  avifile::Reader r(std::make_unique<avifile::InputFile>(args[0], avifile::FileLock::Exclusive));
  if (r.VideoStream() < 0)
    throw avifile::Error(AVIERR_NODATA, "'" + args[0] + "' has no video stream to recover");
  // A sound file is left alone when it would replace itself; with OUT named, the copy is made
  // anyway. Walked() is asked too, because a file that was not cut short can still have an
  // incomplete index.
  if (args.size() == 1 && !r.CutShort() && !r.Walked()) {
    std::cout << args[0] << " is complete; nothing to repair\n";
    return kExitOk;
  }
  // Without OUT the target is the same path that r still holds open as the source.
  const std::string& out = args.size() == 2 ? args[1] : args[0];
  avifile::SaveSettings settings;
  settings.mode = avifile::SaveSettings::Mode::Copy;
  // Sound without a time base cannot be written; the pictures are recovered without it.
  settings.sound = r.SoundStream() >= 0 && r.Sound().scale > 0 && r.Sound().rate > 0;
  avifile::SaveResult saved = avifile::SaveVideo(r, out, settings);
  std::cout << "recovered " << saved.frames << " frames (" << r.KeyFrames() << " key frames)";
  // settings.sound implies a rate above 0, so Seconds gives a real time here and not "? s".
  if (settings.sound)
    std::cout << " and " << Seconds(saved.soundLength, r.Sound()) << " of sound";
  std::cout << " into " << out << "\n";
  // One video and one sound stream are kept; any other is named, never dropped unsaid.
  for (std::size_t k = 0; k < r.Streams().size(); ++k) {
    // A missing stream has a negative number, which no k equals, so a file without sound gets no
    // line about lost audio.
    const int stream = static_cast<int>(k);
    // This case comes first: the reader did pick this sound stream, so the general test below
    // would pass over it without a word.
    if (stream == r.SoundStream() && !settings.sound)
      std::cout << "stream " << k << " (audio) is not kept: its header gives no rate\n";
    else if (stream != r.VideoStream() && stream != r.SoundStream())
      std::cout << "stream " << k << " (" << StreamType(r.Streams()[k].type)
                << ") is not kept: a repaired file holds one video and one sound stream\n";
  }
  if (r.CutShort())
    std::cout << "the file was cut short: " << r.CutReason() << "\n";
  return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Run calls the body before it returns, so capturing args by reference holds. The empty second
  // member means there is nothing to do before a failure message.
  return tooloptions::Run({"qvr-avi", {}}, [&args] {
    if (args.empty())
      throw UsageError("no command");
    // A copy, because the erase below moves the remaining arguments down and would change what a
    // reference to args[0] names.
    std::string command = args[0];
    args.erase(args.begin());
    // Comes before the commands are told apart, so "info --help" prints the help instead of trying
    // to open a file. The bare word "help" counts in first place only; after a command it is an
    // ordinary argument.
    if (command == "--help" || command == "-h" || command == "help" ||
        tooloptions::AsksForHelp(args)) {
      std::cout << Help();
      return kExitOk;
    }
    if (command == "info")
      return Info(args);
    if (command == "convert")
      return Convert(args);
    if (command == "export")
      return Export(args);
    if (command == "repair")
      return Repair(args);
    throw UsageError("unknown command '" + command + "'");
  });
}
