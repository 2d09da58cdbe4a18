// The pictures go out as they are in the AVI (H.264 chunks are Annex B byte streams, each key
// frame with its parameter sets, as the H.264 codec writes them), with their parameter sets as the
// stream's extradata: libavformat's MP4 and Matroska muxers turn both into their own layout. Each
// packet's time is its frame's index in the AVI's time base (scale/rate), its duration the frames
// up to the next picture.
#include "avifile/Export.h"

#include "avifile/AVIFile.h"
#include "avifile/Error.h"
#include "avifile/Progress.h"
#include "avifile/Reader.h"
#include "avifile/TempFile.h"
#include "avifile/codecs/Codec.h"
#include "avifile/codecs/Dib.h"
#include "avifile/codecs/LargeBuffer.h"
#include "avifile/codecs/Mp3.h"
#include "win32/DibStride.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace avifile {

namespace {

using codecs::VideoFormat;

// FOURCCs, rates and NAL types here are used both to pick codecs and to read the stream. The AAC
// constants also fix the sound's time base, 1/48000 second, in which AacEncoder stamps its
// packets.
constexpr FOURCC kH264 = Fcc("H264");
constexpr int kAacRate = 48000;
constexpr int kAacChannels = 2;
constexpr std::int64_t kAacBitRate = 160000;
constexpr std::uint8_t kNalTypeMask = 0x1f;
constexpr std::uint8_t kNalSps = 7;
constexpr std::uint8_t kNalPps = 8;
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
// Added to the level of each message of libavcodec about our contexts, so that none reaches the
// log: what fails comes back as an error.
constexpr int kQuiet = AV_LOG_TRACE;

// av_strerror fills the buffer even for a code it does not know, with a generic text, so its own
// result needs no test.
std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// Throws `code` naming the libav call that failed and its reason, when `result` is an error.
int Check(HRESULT code, const std::string& call, int result) {
  // Zero and positive results pass through unchanged, so a caller can use a count straight from
  // the call, as Resample does with the samples that swr_convert made.
  if (result < 0)
    throw Error(code, call + ": " + AvError(result));
  return result;
}

// Passes a fresh libav object through and turns a null one into std::bad_alloc, which is not an
// Error and so carries no AVIERR code.
template <class T> T* Made(T* made) {
  if (!made)
    throw std::bad_alloc();
  return made;
}

// The format context does not own its I/O context, so the file is closed here before the context
// is freed. After Muxer::Finish, or when Start never opened the file, pb is null and avio_closep
// does nothing.
struct FreeFormat {
  void operator()(AVFormatContext* c) const {
    avio_closep(&c->pb);
    avformat_free_context(c);
  }
};
// The libav calls that free an object through a pointer to it also null that pointer. Here they
// null the by-value parameter, which is enough because unique_ptr drops its own copy.
struct FreeCodec {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FreePacket {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FreeFrame {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct FreeResampler {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FreeFifo {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
struct FreeParser {
  void operator()(AVCodecParserContext* p) const { av_parser_close(p); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FreeFormat>;
using CodecPtr = std::unique_ptr<AVCodecContext, FreeCodec>;
using PacketPtr = std::unique_ptr<AVPacket, FreePacket>;
using FramePtr = std::unique_ptr<AVFrame, FreeFrame>;
using ResamplerPtr = std::unique_ptr<SwrContext, FreeResampler>;
using FifoPtr = std::unique_ptr<AVAudioFifo, FreeFifo>;
using ParserPtr = std::unique_ptr<AVCodecParserContext, FreeParser>;

// The output file: its streams, written packets and index.
class Muxer {
public:
  // The container is chosen by its muxer name, so the path's extension does not matter. The
  // "file:" prefix makes libavformat take the rest as a plain path, where a colon in a bare path
  // could be read as a protocol.
  Muxer(ExportContainer container, const std::string& path)
      : mp4_(container == ExportContainer::Mp4), url_("file:" + path) {
    AVFormatContext* made = nullptr;
    Check(AVIERR_UNSUPPORTED, "avformat_alloc_output_context2",
          avformat_alloc_output_context2(&made, nullptr, mp4_ ? "mp4" : "matroska", url_.c_str()));
    context_.reset(made);
  }

  // Adds a stream whose packets will be timed in timeBase. It must be called before Start, since
  // the header describes the streams present at that moment. The base is also kept in timeBases_,
  // because writing the header may replace stream->time_base with one the muxer prefers.
  AVStream& AddStream(AVRational timeBase) {
    AVStream* stream = Made(avformat_new_stream(context_.get(), nullptr));
    stream->time_base = timeBase;
    timeBases_.push_back(timeBase);
    return *stream;
  }
  // True when the container wants codec headers in the stream's extradata rather than in the
  // packets. An encoder must be told this before it is opened, so Sound asks it while building
  // AacEncoder.
  bool GlobalHeader() const { return context_->oformat->flags & AVFMT_GLOBALHEADER; }

  // Opens the file and writes its header; MP4 keeps its index for the end, then moves it to the
  // front.
  void Start() {
    Check(AVIERR_FILEOPEN, "avio_open " + url_,
          avio_open(&context_->pb, url_.c_str(), AVIO_FLAG_WRITE));
    AVDictionary* options = nullptr;
    if (mp4_)
      av_dict_set(&options, "movflags", "+faststart", 0);
    // The header call may leave unused options in the dictionary, so it is freed before Check can
    // throw.
    const int result = avformat_write_header(context_.get(), &options);
    av_dict_free(&options);
    Check(AVIERR_FILEWRITE, "avformat_write_header", result);
  }

  // Writes a packet timed in the stream's own time base, handing its data over.
  void Write(AVPacket& packet, int stream) {
    // Converts from the base given to AddStream to the one the muxer settled on. With 1/25 given
    // and 1/12800 chosen, a pts of 3 becomes 3 * 12800 / 25 = 1536. The interleaving call takes
    // over the packet's reference and leaves the packet blank, so the caller may fill it again but
    // must not read its data afterwards.
    packet.stream_index = stream;
    av_packet_rescale_ts(&packet, timeBases_[std::size_t(stream)],
                         context_->streams[stream]->time_base);
    Check(AVIERR_FILEWRITE, "av_interleaved_write_frame",
          av_interleaved_write_frame(context_.get(), &packet));
  }

  // The trailer call also writes packets still queued for interleaving. Buffered I/O can fail
  // later than the call that caused it, so the output is flushed and the stored error read before
  // the close, whose own result is checked too. Closing nulls pb, so FreeFormat will not close it
  // twice.
  void Finish() {
    Check(AVIERR_FILEWRITE, "av_write_trailer", av_write_trailer(context_.get()));
    avio_flush(context_->pb);
    Check(AVIERR_FILEWRITE, "avio_flush", context_->pb->error);
    Check(AVIERR_FILEWRITE, "avio_closep", avio_closep(&context_->pb));
  }

private:
  bool mp4_;
  std::string url_;
  FormatPtr context_;
  // Indexed by stream index; AddStream appends one entry for each stream it makes, which keeps the
  // two in step.
  std::vector<AVRational> timeBases_; // each stream's, as its packets come
};

// The parameter sets (SPS and PPS) of an Annex B access unit, each after a start code.
std::vector<std::uint8_t> ParameterSets(std::span<const std::uint8_t> unit) {
  std::vector<std::uint8_t> sets;
  std::size_t k = 0;
  // Each NAL unit runs from the byte after its start code to the next start code.
  auto nextStart = [&unit](std::size_t from) {
    // Written as an addition so that a unit shorter than three bytes cannot wrap the unsigned
    // subtraction. Finding nothing gives unit.size(), which both ends the last NAL unit and stops
    // the loop below.
    for (std::size_t i = from; i + 3 <= unit.size(); ++i)
      if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1)
        return i;
    return unit.size();
  };
  k = nextStart(0);
  while (k < unit.size()) {
    const std::size_t begin = k + 3;
    std::size_t end = nextStart(begin);
    const std::size_t next = end;
    // A NAL unit's last byte is not zero, so zeros before the next start code belong to the byte
    // stream and not to the unit.
    while (end > begin && unit[end - 1] == 0)
      --end; // the zero that opens a four-byte start code, and trailing zeros
    // Two start codes with nothing but zeros between them leave an empty unit, which has no type
    // byte to read.
    if (begin < end) {
      const std::uint8_t type = unit[begin] & kNalTypeMask;
      if (type == kNalSps || type == kNalPps) {
        sets.insert(sets.end(), std::begin(kStartCode), std::end(kStartCode));
        sets.insert(sets.end(), unit.begin() + std::ptrdiff_t(begin),
                    unit.begin() + std::ptrdiff_t(end));
      }
    }
    k = next;
  }
  return sets;
}

// Palettized rows (1, 2, 4 or 8 bits) as 32-bit ones in the same row order, which the H.264 codec
// takes.
class PaletteExpander {
public:
  // from_ is declared, and so set, before the body uses its width and height. The output keeps the
  // input's biHeight with its sign, which is why Expand can copy rows in order without flipping
  // them.
  explicit PaletteExpander(const VideoFormat& format)
      : from_(*codecs::dib::MakeLayout(format.header.biWidth, format.header.biHeight,
                                       format.header.biBitCount)),
        palette_(codecs::dib::FullPalette(format.palette, format.header.biBitCount)) {
    output_ = format;
    output_.palette.clear();
    output_.header.biBitCount = 32;
    output_.header.biClrUsed = 0;
    output_.header.biSizeImage =
        DWORD(win32::DibStride(from_.width, 32) * std::size_t(from_.height));
  }
  const VideoFormat& OutputFormat() const { return output_; }

  // The returned span views rows_, so it holds only until the next Expand. The picture must have
  // from_.stride bytes for each row.
  std::span<const std::uint8_t> Expand(std::span<const std::uint8_t> picture) {
    const std::size_t stride = win32::DibStride(from_.width, 32);
    rows_.resize(stride * from_.height);
    const unsigned bits = from_.bits;
    const unsigned mask = (1u << bits) - 1;
    for (std::size_t y = 0; y < from_.height; ++y) {
      const std::uint8_t* in = picture.data() + y * from_.stride;
      std::uint8_t* out = rows_.data() + y * stride;
      for (std::size_t x = 0; x < from_.width; ++x) {
        const std::size_t bit = x * bits;
        // Pixels are packed from the high bits down. With 4 bits, x = 2 gives bit 8, so in[1] >>
        // 4, the high nibble; x = 3 gives bit 12, so in[1] >> 0, the low nibble. With 8 bits the
        // shift is 0. The mask lets the index reach 2^bits - 1, so the palette needs that many
        // entries.
        const unsigned index = (in[bit / 8] >> (8 - bits - bit % 8)) & mask;
        const RGBQUAD& c = palette_[index];
        out[4 * x] = c.rgbBlue;
        out[4 * x + 1] = c.rgbGreen;
        out[4 * x + 2] = c.rgbRed;
        out[4 * x + 3] = 0;
      }
    }
    return rows_;
  }

private:
  codecs::dib::Layout from_;
  std::vector<RGBQUAD> palette_;
  VideoFormat output_;
  codecs::LargeBuffer<std::uint8_t> rows_;
};

// The pictures of the AVI's video stream as H.264 access units: copied when the stream is H.264,
// otherwise decoded and coded again.
class Pictures {
public:
  // Decides once between copying and recoding, and sets the size that the output stream will
  // declare. Failures in the codecs come out as AVIERR_BADFORMAT with their own text.
  Pictures(const Reader& source, const ExportSettings& settings)
      : source_(source), keyFrameEvery_(settings.keyFrameEvery) {
    const StreamInfo& video = source.Video();
    VideoFormat coded;
    try {
      coded = VideoFormat::FromBytes(video.format);
    } catch (const std::exception& e) {
      throw Error(AVIERR_BADFORMAT, std::string("the stream's format is not usable: ") + e.what());
    }
    const codecs::Codec* h264 = codecs::FindCodec(kH264);
    const codecs::Codec* from = codecs::FindDecoder(video.handler, coded);
    if (!h264)
      throw Error(AVIERR_UNSUPPORTED, "this build has no H.264 codec");
    if (!from)
      throw Error(AVIERR_NOCOMPRESSOR, "no codec decodes the stream ('" + FccText(video.handler) +
                                           "', compression '" +
                                           FccText(coded.header.biCompression) + "')");
    // The codecs are compared by address: when the stream's decoder is the H.264 codec itself, its
    // chunks are already what the output needs. The constructor then returns with decoder_,
    // expander_ and encoder_ null, and Next must test copied_ before it touches them.
    copied_ = from == h264;
    if (copied_) {
      width_ = int(coded.header.biWidth);
      // A DIB's height is negative when its rows run from the top down, while the stream needs the
      // plain number of rows.
      height_ = int(std::abs(std::int64_t{coded.header.biHeight}));
      return;
    }
    try {
      decoder_ = from->MakeDecoder(coded);
      VideoFormat input = decoder_->OutputFormat();
      // A decoder that gives palette pictures gets an expander behind it, and the encoder is then
      // set up for the expander's 32-bit format. Next has to apply the same steps in the same
      // order, or the encoder would be fed rows of another depth.
      if (input.header.biBitCount <= codecs::dib::kMaxPaletteBits) {
        expander_ = std::make_unique<PaletteExpander>(input);
        input = expander_->OutputFormat();
      }
      codecs::EncodeSettings encode;
      encode.quality = settings.quality;
      encode.rate = video.rate;
      encode.scale = video.scale;
      encode.offline = true;
      encoder_ = h264->MakeEncoder(input, encode);
    } catch (const std::exception& e) {
      throw Error(AVIERR_BADFORMAT,
                  std::string("the stream cannot be coded to H.264: ") + e.what());
    }
    // The size comes from the encoder's output and not from the source header, so that it matches
    // the coded pictures.
    width_ = int(encoder_->OutputFormat().header.biWidth);
    height_ = int(encoder_->OutputFormat().header.biHeight);
  }

  bool Copied() const { return copied_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Frame n's access unit into `out`, or false for a repeat (which has none); sets `key`.
  bool Next(std::size_t n, std::vector<std::uint8_t>& out, bool& key) {
    chunk_.resize(source_.Frames()[n].size);
    source_.ReadFrame(n, chunk_);
    if (chunk_.empty())
      return false;
    if (copied_) {
      out.assign(chunk_.begin(), chunk_.end());
      key = source_.Frames()[n].key;
      return true;
    }
    const auto position = static_cast<std::int64_t>(n);
    // The first picture is forced to be a key frame because lastKey_ starts at -1. After that,
    // with keyFrameEvery_ = 30 and the last key at 10, frame 40 is forced. Positions count repeats
    // too, so if 40 is a repeat the next picture takes its place. A value of 0 forces none after
    // the first.
    const bool forceKey =
        lastKey_ < 0 || (keyFrameEvery_ > 0 && position - lastKey_ >= keyFrameEvery_);
    try {
      std::span<const std::uint8_t> picture = decoder_->Decode(chunk_);
      if (expander_)
        picture = expander_->Expand(picture);
      key = encoder_->Encode(picture, forceKey, out);
    } catch (const std::exception& e) {
      throw Error(AVIERR_COMPRESSOR, "frame " + std::to_string(n) + ": " + e.what());
    }
    // The encoder may report a key frame that was not forced, and the distance then runs from that
    // one.
    if (key)
      lastKey_ = position;
    return true;
  }

private:
  const Reader& source_;
  std::uint32_t keyFrameEvery_;
  bool copied_ = false;
  int width_ = 0, height_ = 0;
  // These three stay null when the stream is copied; expander_ is also null when the decoder's
  // pictures have no palette.
  std::unique_ptr<codecs::Decoder> decoder_;
  std::unique_ptr<PaletteExpander> expander_;
  std::unique_ptr<codecs::Encoder> encoder_;
  codecs::LargeBuffer<std::uint8_t> chunk_;
  std::int64_t lastKey_ = -1;
};

// The recorded sound's WAVEFORMATEX fields.
struct SoundFormat {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t blockAlign = 0;
  std::uint16_t bits = 0;

  // Reads and checks the header in one go, so a SoundFormat that exists is one the export can
  // handle. It throws on a header that is too short, another coding, or zero channels or rate.
  explicit SoundFormat(const StreamInfo& s) {
    namespace wf = wavefmt;
    if (s.format.size() < wf::kMinSize)
      throw Error(AVIERR_BADFORMAT, "the sound stream has no usable format");
    const std::uint8_t* f = s.format.data();
    tag = GetU16(f + wf::kFormatTag);
    channels = GetU16(f + wf::kChannels);
    rate = GetU32(f + wf::kSamplesPerSec);
    blockAlign = GetU16(f + wf::kBlockAlign);
    // A short header ends before the bit depth, which is then 0. That fails the PCM test below but
    // does not matter to MP3.
    bits = s.format.size() >= wf::kExtraSize ? GetU16(f + wf::kBitsPerSample) : 0;
    const bool pcm =
        tag == wf::kTagPcm && (bits == 8 || bits == 16) && blockAlign == channels * bits / 8;
    if (!(pcm || tag == wf::kTagMp3) || channels == 0 || rate == 0 || rate > INT32_MAX)
      throw Error(AVIERR_BADFORMAT, "the sound is neither 8- or 16-bit PCM nor MP3, which an "
                                    "export takes");
  }
  bool Pcm() const { return tag == wavefmt::kTagPcm; }
  // Meaningful for PCM only; decoded MP3 frames bring their own sample format.
  AVSampleFormat SampleFormat() const { return bits == 8 ? AV_SAMPLE_FMT_U8 : AV_SAMPLE_FMT_S16; }
};

// MP3 chunks split into whole frames (a chunk may hold several, or part of one), and decoded
// when asked.
class Mp3Frames {
public:
  // The parser needs a codec context even when frames are just copied, so one is made in both
  // cases, but it is opened only when `decode` is true. Decode must not be called on an object
  // built with false.
  explicit Mp3Frames(bool decode) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    if (!codec)
      throw Error(AVIERR_NOCOMPRESSOR, "this libavcodec has no MP3 decoder");
    parser_.reset(Made(av_parser_init(AV_CODEC_ID_MP3)));
    context_.reset(Made(avcodec_alloc_context3(codec)));
    context_->log_level_offset = kQuiet;
    packet_.reset(Made(av_packet_alloc()));
    frame_.reset(Made(av_frame_alloc()));
    if (decode)
      Check(AVIERR_NOCOMPRESSOR, "avcodec_open2 (MP3 decoder)",
            avcodec_open2(context_.get(), codec, nullptr));
  }

  // Calls `frame(data, size, samples)` for each whole frame of `chunk` (an empty chunk: those
  // still held at the end).
  template <class Take> void Split(std::span<const std::uint8_t> chunk, Take frame) {
    const bool end = chunk.empty();
    do {
      std::uint8_t* data = nullptr;
      int size = 0;
      // The parser takes part of the input at a time and reports how much. Size 0 with bytes used
      // means the frame is still incomplete, so the loop goes on with the rest.
      const int used = av_parser_parse2(parser_.get(), context_.get(), &data, &size, chunk.data(),
                                        int(chunk.size()), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
      if (used < 0)
        Check(AVIERR_BADFORMAT, "av_parser_parse2 (MP3)", used);
      chunk = chunk.subspan(std::size_t(used));
      if (size > 0)
        frame(data, size, parser_->duration);
      else if (end || used == 0)
        break;
    } while (!chunk.empty() || end);
  }

  // Decodes one frame; calls `take(frame)` with each picture of samples it gives.
  template <class Take> void Decode(std::uint8_t* data, int size, Take take) {
    packet_->data = data;
    packet_->size = size;
    Check(AVIERR_BADFORMAT, "avcodec_send_packet (MP3 decoder)",
          avcodec_send_packet(context_.get(), packet_.get()));
    while (true) {
      // A packet can give no frame, one or several. EAGAIN means the decoder wants the next
      // packet, which is the normal way out. The frame is unreferenced after each `take`, so the
      // callback must not keep its sample pointers.
      const int r = avcodec_receive_frame(context_.get(), frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
        return;
      Check(AVIERR_BADFORMAT, "avcodec_receive_frame (MP3 decoder)", r);
      take(*frame_);
      av_frame_unref(frame_.get());
    }
  }

private:
  ParserPtr parser_;
  CodecPtr context_;
  PacketPtr packet_;
  FramePtr frame_;
};

// Stereo 48 kHz AAC through libavcodec's own encoder, from samples of any format, rate and
// channels (resampled by libswresample).
class AacEncoder {
public:
  // Samples go through the resampler into the FIFO, leave it in encoder-sized frames and come back
  // as packets. The flags, format and time base have to be set before avcodec_open2, and
  // frame_size is known only after it, which is why the FIFO is made last.
  AacEncoder(bool globalHeader) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec)
      throw Error(AVIERR_NOCOMPRESSOR, "this libavcodec has no AAC encoder");
    context_.reset(Made(avcodec_alloc_context3(codec)));
    AVCodecContext& c = *context_;
    c.log_level_offset = kQuiet;
    c.sample_fmt = AV_SAMPLE_FMT_FLTP;
    c.sample_rate = kAacRate;
    av_channel_layout_default(&c.ch_layout, kAacChannels);
    c.bit_rate = kAacBitRate;
    c.time_base = AVRational{1, kAacRate};
    if (globalHeader)
      c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    Check(AVIERR_NOCOMPRESSOR, "avcodec_open2 (AAC encoder)", avcodec_open2(&c, codec, nullptr));
    fifo_.reset(Made(av_audio_fifo_alloc(c.sample_fmt, kAacChannels, c.frame_size)));
    frame_.reset(Made(av_frame_alloc()));
    packet_.reset(Made(av_packet_alloc()));
  }
  const AVCodecContext& Context() const { return *context_; }

  // Codes `samples` samples (per channel) of `format` at `rate` Hz in `layout`, whose planes (one
  // when interleaved) are `planes`; calls `out(packet)` for each packet finished.
  template <class Out>
  void Encode(const std::uint8_t* const* planes, int samples, AVSampleFormat format, int rate,
              const AVChannelLayout& layout, Out out) {
    // The resampler is set up from the first call's format, rate and layout, so later calls must
    // bring the same ones.
    if (!resampler_) {
      SwrContext* made = nullptr;
      // FFmpeg 5.1 declares the layouts writable; it only reads them.
      Check(AVIERR_CANTCOMPRESS, "swr_alloc_set_opts2",
            swr_alloc_set_opts2(&made, &context_->ch_layout, context_->sample_fmt,
                                context_->sample_rate, const_cast<AVChannelLayout*>(&layout),
                                format, rate, 0, nullptr));
      // Ownership is taken before swr_init, so the resampler is freed if that call fails.
      resampler_.reset(made);
      Check(AVIERR_CANTCOMPRESS, "swr_init", swr_init(resampler_.get()));
    }
    Resample(planes, samples);
    Send(false, out);
  }

  // Codes what is held and what the encoder keeps back.
  template <class Out> void Flush(Out out) {
    if (resampler_)
      Resample(nullptr, 0);
    Send(true, out);
    Check(AVIERR_COMPRESSOR, "avcodec_send_frame (AAC encoder)",
          avcodec_send_frame(context_.get(), nullptr));
    Receive(out);
  }

private:
  void Resample(const std::uint8_t* const* planes, int samples) {
    // An upper bound that includes samples the resampler still holds; 1024 samples at 44100 Hz
    // become about 1115 at 48000 Hz. swr_convert returns the true count, and just that many go
    // into the FIFO.
    const int room = swr_get_out_samples(resampler_.get(), samples);
    if (room <= 0)
      return;
    converted_.resize(kAacChannels);
    for (auto& plane : converted_)
      plane.resize(std::size_t(room));
    // The encoder's format is planar float, so each channel has its own buffer. The pointers are
    // taken after the resizing, which may move the data.
    void* to[kAacChannels] = {converted_[0].data(), converted_[1].data()};
    const int made = Check(AVIERR_CANTCOMPRESS, "swr_convert",
                           swr_convert(resampler_.get(), reinterpret_cast<std::uint8_t**>(to), room,
                                       const_cast<const std::uint8_t**>(planes), samples));
    Check(AVIERR_MEMORY, "av_audio_fifo_write", av_audio_fifo_write(fifo_.get(), to, made));
  }

  // Sends full frames and, when `all` is set, also the remainder. With a frame size of 1024 and
  // 2500 samples held, two frames go out and 452 samples stay for the next call; with `all` they
  // make a third, shorter frame. A short frame is allowed only as the last.
  template <class Out> void Send(bool all, Out out) {
    const int whole = context_->frame_size;
    while (av_audio_fifo_size(fifo_.get()) >= whole || (all && av_audio_fifo_size(fifo_.get()))) {
      AVFrame& f = *frame_;
      f.nb_samples = std::min(whole, av_audio_fifo_size(fifo_.get()));
      f.format = context_->sample_fmt;
      f.sample_rate = context_->sample_rate;
      Check(AVIERR_MEMORY, "av_channel_layout_copy",
            av_channel_layout_copy(&f.ch_layout, &context_->ch_layout));
      Check(AVIERR_MEMORY, "av_frame_get_buffer", av_frame_get_buffer(&f, 0));
      av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(f.data), f.nb_samples);
      // Counted in samples per channel, which are also the units of the 1/48000 time base: 0,
      // 1024, 2048 and so on.
      f.pts = sent_;
      sent_ += f.nb_samples;
      const int r = avcodec_send_frame(context_.get(), &f);
      // The encoder holds its own reference. Dropping ours before Check leaves the frame blank for
      // the next round, which is why its fields are set anew in every pass.
      av_frame_unref(&f);
      Check(AVIERR_COMPRESSOR, "avcodec_send_frame (AAC encoder)", r);
      Receive(out);
    }
  }

  template <class Out> void Receive(Out out) {
    while (true) {
      const int r = avcodec_receive_packet(context_.get(), packet_.get());
      // EAGAIN means more samples are needed before a packet is ready; EOF comes after the null
      // frame, once the encoder is drained.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
        return;
      Check(AVIERR_COMPRESSOR, "avcodec_receive_packet (AAC encoder)", r);
      out(*packet_);
    }
  }

  CodecPtr context_;
  ResamplerPtr resampler_;
  FifoPtr fifo_;
  FramePtr frame_;
  PacketPtr packet_;
  std::vector<std::vector<float>> converted_;
  std::int64_t sent_ = 0;
};

// The AVI's sound as one stream of the output: copied (PCM, MP3) or coded (AAC, MP3).
class Sound {
public:
  // Settles the coding, builds what it needs and adds the stream, so it must run before
  // Muxer::Start. Which of aac_, lame_ and mp3Frames_ are set afterwards is what selects the path
  // in Write and WriteRest; recorded PCM leaves all three null.
  Sound(const Reader& source, ExportSound coding, Muxer& muxer)
      : source_(source), format_(source.Sound()), muxer_(muxer) {
    const bool mp3 = !format_.Pcm();
    // MP3 asked for from an MP3 source is copied, which avoids coding it twice.
    if (coding == ExportSound::Mp3 && mp3)
      coding = ExportSound::AsRecorded;
    coding_ = coding;
    // One tick is one sample, so Packet can use running sample counts as times. AAC replaces this
    // with the encoder's base, since its sound is resampled.
    AVRational timeBase{1, int(format_.rate)};
    if (coding == ExportSound::Aac) {
      aac_ = std::make_unique<AacEncoder>(muxer.GlobalHeader());
      timeBase = aac_->Context().time_base;
      if (mp3)
        mp3Frames_ = std::make_unique<Mp3Frames>(true);
    } else if (coding == ExportSound::Mp3) {
      if (format_.bits != 16)
        throw Error(AVIERR_CANTCOMPRESS, "MP3 takes 16-bit PCM sound only");
      try {
        lame_ = codecs::MakeMp3Encoder(format_.channels, format_.rate);
      } catch (const std::exception& e) {
        throw Error(AVIERR_NOCOMPRESSOR, e.what());
      }
    } else if (mp3) {
      mp3Frames_ = std::make_unique<Mp3Frames>(false);
    }
    AVStream& stream = muxer.AddStream(timeBase);
    index_ = stream.index;
    AVCodecParameters& p = *stream.codecpar;
    if (aac_) {
      // Also brings over the encoder's extradata, which exists because the encoder is already
      // open.
      Check(AVIERR_INTERNAL, "avcodec_parameters_from_context",
            avcodec_parameters_from_context(&p, &aac_->Context()));
      return;
    }
    p.codec_type = AVMEDIA_TYPE_AUDIO;
    p.sample_rate = int(format_.rate);
    av_channel_layout_default(&p.ch_layout, format_.channels);
    if (lame_ || mp3) {
      p.codec_id = AV_CODEC_ID_MP3;
    } else {
      p.codec_id = format_.bits == 8 ? AV_CODEC_ID_PCM_U8 : AV_CODEC_ID_PCM_S16LE;
      p.bits_per_coded_sample = format_.bits;
      p.block_align = format_.blockAlign;
      // For 44100 Hz, 16-bit stereo this is 44100 * 4 * 8 = 1411200 bits per second.
      p.bit_rate = std::int64_t{format_.rate} * format_.blockAlign * 8;
    }
  }

  // Writes the chunks that lie before `pos` in the source and are not written yet.
  void WriteBefore(std::uint64_t pos) {
    const std::vector<Frame>& chunks = source_.SoundChunks();
    for (; next_ < chunks.size() && chunks[next_].pos < pos; ++next_)
      Write(source_.ReadSound(next_));
  }

  // Ends the stages from the input side: a frame still held by the parser is decoded into the AAC
  // encoder before that is flushed. The other way round, the last frame would reach an encoder
  // that takes no more. Nothing may be written through this object afterwards.
  void WriteRest() {
    WriteBefore(std::numeric_limits<std::uint64_t>::max());
    const auto out = [this](AVPacket& p) { Out(p); };
    if (aac_) {
      if (mp3Frames_)
        mp3Frames_->Split({}, [&](std::uint8_t* data, int size, int) { Decode(data, size); });
      aac_->Flush(out);
    } else if (lame_) {
      frames_.clear();
      Coded([&] { lame_->Flush(frames_); });
    } else if (mp3Frames_) {
      mp3Frames_->Split(
          {}, [&](std::uint8_t* data, int size, int samples) { Packet(data, size, samples); });
    }
  }

private:
  void Write(const std::vector<std::uint8_t>& chunk) {
    // An empty chunk has to stop here, because Mp3Frames::Split takes one as the end of the
    // stream.
    if (chunk.empty())
      return;
    const auto out = [this](AVPacket& p) { Out(p); };
    if (coding_ == ExportSound::AsRecorded && !mp3Frames_) {
      // PCM lasts its size divided by the block: 4096 bytes of 16-bit stereo are 1024 samples.
      Packet(chunk.data(), int(chunk.size()), int(chunk.size() / format_.blockAlign));
    } else if (mp3Frames_ && !aac_) {
      mp3Frames_->Split(
          chunk, [&](std::uint8_t* data, int size, int samples) { Packet(data, size, samples); });
    } else if (mp3Frames_) {
      mp3Frames_->Split(chunk, [&](std::uint8_t* data, int size, int) { Decode(data, size); });
    } else if (aac_) {
      // Recorded PCM is interleaved, so one plane holds both channels' samples.
      const std::uint8_t* planes[1] = {chunk.data()};
      AVChannelLayout layout{};
      av_channel_layout_default(&layout, format_.channels);
      aac_->Encode(planes, int(chunk.size() / format_.blockAlign), format_.SampleFormat(),
                   int(format_.rate), layout, out);
      av_channel_layout_uninit(&layout);
    } else {
      // LAME's input is 16-bit samples, while the chunk is bytes, so they are put together in
      // pairs; channels stay interleaved.
      samples_.resize(chunk.size() / 2);
      for (std::size_t i = 0; i < samples_.size(); ++i)
        samples_[i] = static_cast<std::int16_t>(GetU16(chunk.data() + 2 * i));
      // Cleared first so that Coded writes just the frames of this step.
      frames_.clear();
      Coded([&] { lame_->Encode(samples_, frames_); });
    }
  }

  void Decode(std::uint8_t* data, int size) {
    const auto out = [this](AVPacket& p) { Out(p); };
    // The format, rate and layout come from the decoded frame and not from the AVI's header. The
    // AAC encoder has used the samples by the time its call returns, before the frame is released.
    mp3Frames_->Decode(data, size, [&](const AVFrame& f) {
      aac_->Encode(f.extended_data, f.nb_samples, AVSampleFormat(f.format), f.sample_rate,
                   f.ch_layout, out);
    });
  }

  // Runs a step of the MP3 encoder and writes the frames it finished.
  template <class Step> void Coded(Step step) {
    try {
      step();
    } catch (const std::exception& e) {
      throw Error(AVIERR_COMPRESSOR, e.what());
    }
    for (const std::vector<std::uint8_t>& frame : frames_)
      Packet(frame.data(), int(frame.size()), int(lame_->FrameSamples()));
  }

  // A packet of copied or coded data lasting `samples` samples, after those written before it.
  void Packet(const std::uint8_t* data, int size, int samples) {
    PacketPtr packet(Made(av_packet_alloc()));
    Check(AVIERR_MEMORY, "av_new_packet", av_new_packet(packet.get(), size));
    std::memcpy(packet->data, data, std::size_t(size));
    packet->pts = packet->dts = written_;
    packet->duration = samples;
    packet->flags |= AV_PKT_FLAG_KEY;
    written_ += samples;
    muxer_.Write(*packet, index_);
  }

  // For packets from the AAC encoder, which are already timed; written_ plays no part in them.
  void Out(AVPacket& packet) { muxer_.Write(packet, index_); }

  const Reader& source_;
  SoundFormat format_;
  Muxer& muxer_;
  ExportSound coding_;
  int index_ = 0;
  std::unique_ptr<AacEncoder> aac_;
  std::unique_ptr<codecs::Mp3Encoder> lame_;
  std::unique_ptr<Mp3Frames> mp3Frames_;
  std::vector<std::int16_t> samples_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::size_t next_ = 0;
  std::int64_t written_ = 0;
};

// libavformat's muxers log through FFmpeg's log of the whole process (a format context takes no
// level offset, as a codec's does); the export prints nothing, as the rest of the library, its
// failures coming back as errors. The level is put back when it ends.
class QuietLog {
public:
  // The level belongs to the whole process, so it is saved here for the destructor. Copying is
  // ruled out so that one object does the restoring.
  QuietLog() : level_(av_log_get_level()) { av_log_set_level(AV_LOG_QUIET); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;
  ~QuietLog() { av_log_set_level(level_); }

private:
  int level_;
};

} // namespace

bool ExportAvailable() {
  return codecs::FindCodec(kH264) != nullptr;
}

// Checks everything it can before it makes a file, then muxes pictures and sound into a temporary
// file in source order and renames that at the end. Failures come out as exceptions, and `out` is
// given its new content only by the final rename.
ExportResult ExportVideo(const std::string& in, const std::string& out,
                         const ExportSettings& settings, const SaveProgress& progress) {
  const std::optional<ExportContainer> container = ExportContainerOf(out);
  if (!container)
    throw Error(AVIERR_UNSUPPORTED, "'" + out + "' is neither .mp4 nor .mkv");
  // Without a setting, MP4 gets AAC, and Matroska gets the sound as recorded, which it can hold as
  // PCM too.
  const ExportSound soundCoding = settings.sound.value_or(
      *container == ExportContainer::Mp4 ? ExportSound::Aac : ExportSound::AsRecorded);
  const Reader source(in);
  if (source.VideoStream() < 0)
    throw Error(AVIERR_NODATA, "'" + in + "' has no video stream");
  const StreamInfo& video = source.Video();
  // Zero would make a time base without meaning, and AVRational holds ints, hence the upper
  // bounds.
  if (video.rate == 0 || video.scale == 0 || video.rate > INT32_MAX || video.scale > INT32_MAX)
    throw Error(AVIERR_BADFORMAT, "the video stream's rate " + std::to_string(video.rate) + "/" +
                                      std::to_string(video.scale) + " is not usable");
  const bool withSound = source.SoundStream() >= 0;
  if (withSound && *container == ExportContainer::Mp4 && soundCoding == ExportSound::AsRecorded &&
      SoundFormat(source.Sound()).Pcm())
    throw Error(AVIERR_UNSUPPORTED, "MP4 takes the sound as AAC or MP3, not as PCM");

  Pictures pictures(source, settings);
  const std::vector<Frame>& frames = source.Frames();
  // The first picture comes before the streams are made: its parameter sets are the video's.
  std::vector<std::uint8_t> unit;
  bool key = false;
  std::size_t first = 0;
  // Leading repeats have nothing to show yet and are passed over. The picture found stays in
  // `unit` and `key` for hold(first) below; asking Next for it again would feed the codecs the
  // same frame twice.
  while (first < frames.size() && !pictures.Next(first, unit, key))
    ++first;
  if (first == frames.size())
    throw Error(AVIERR_NODATA, "'" + in + "' has no picture");
  const std::vector<std::uint8_t> sets = ParameterSets(unit);
  if (sets.empty())
    throw Error(AVIERR_BADFORMAT, "the first picture of the H.264 stream carries no parameter "
                                  "sets (SPS and PPS)");

  // Declared before the muxer, so it is destroyed after it and the log stays quiet while the muxer
  // is torn down.
  const QuietLog quiet;
  TempFile temp(out);
  temp.TakeFile()->Close(); // libavformat writes it by its name, and reads it to move the index
  Muxer muxer(*container, temp.Path());
  AVRational timeBase{};
  // A frame lasts scale/rate seconds: 40000/1000000 reduces to 1/25, so frame 50 lies at 2
  // seconds. The average frame rate set below is the inverse, 25/1.
  av_reduce(&timeBase.num, &timeBase.den, video.scale, video.rate, INT32_MAX);
  AVStream& stream = muxer.AddStream(timeBase);
  AVCodecParameters& p = *stream.codecpar;
  p.codec_type = AVMEDIA_TYPE_VIDEO;
  p.codec_id = AV_CODEC_ID_H264;
  p.width = pictures.Width();
  p.height = pictures.Height();
  // The codec parameters free this with av_free, so it must come from av_malloc's family.
  // libavcodec's readers may run past the end, so zeroed padding follows, which extradata_size
  // leaves out.
  p.extradata =
      static_cast<std::uint8_t*>(Made(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE)));
  std::memcpy(p.extradata, sets.data(), sets.size());
  p.extradata_size = int(sets.size());
  stream.avg_frame_rate = AVRational{timeBase.den, timeBase.num};
  std::unique_ptr<Sound> sound;
  if (withSound)
    sound = std::make_unique<Sound>(source, soundCoding, muxer);
  // Both streams and the extradata have to be in place by now, as the header is written from them.
  muxer.Start();

  // Each picture waits for the next one, which ends it.
  ProgressReporter reporter(progress, frames.size(), "the export");
  PacketPtr held(Made(av_packet_alloc()));
  std::size_t heldAt = first;
  std::uint32_t written = 0;
  // Copies `unit` into the held packet, since the next call of Next overwrites it. The duration
  // stays open until release.
  const auto hold = [&](std::size_t n) {
    av_packet_unref(held.get());
    Check(AVIERR_MEMORY, "av_new_packet", av_new_packet(held.get(), int(unit.size())));
    std::memcpy(held->data, unit.data(), unit.size());
    held->pts = held->dts = std::int64_t(n);
    held->flags = key ? AV_PKT_FLAG_KEY : 0;
    heldAt = n;
  };
  // Pictures at frames 0, 3 and 4 of 6 get durations 3, 1 and 2, so repeats lengthen the picture
  // before them and the sum covers the whole video. The write blanks `held`, so each release needs
  // a hold before it.
  const auto release = [&](std::size_t end) {
    held->duration = std::int64_t(end - heldAt);
    muxer.Write(*held, stream.index);
    ++written;
  };
  // Sound that lies before the first picture goes out first, including what lies among the leading
  // repeats.
  for (std::size_t n = 0; n <= first; ++n)
    if (sound)
      sound->WriteBefore(frames[n].pos);
  hold(first);
  reporter.Done(first);
  for (std::size_t n = first + 1; n < frames.size(); ++n) {
    if (sound)
      sound->WriteBefore(frames[n].pos);
    if (pictures.Next(n, unit, key)) {
      // Release must come before hold, which replaces both the packet and heldAt. On a repeat
      // neither runs, and the held picture simply lasts longer.
      release(n);
      hold(n);
    }
    reporter.Done(n);
  }
  // No next picture ends the last one, so it lasts to the end of the frames. The remaining sound
  // follows, and then the trailer.
  release(frames.size());
  if (sound)
    sound->WriteRest();
  // The file is complete and closed before it gets its final name.
  muxer.Finish();
  temp.RenameTo(out);
  reporter.Finished();
  // `written` counts the pictures, while the frame count includes the repeats, so the two differ
  // when the source has any.
  return {pictures.Copied(), written, std::uint32_t(frames.size()), withSound};
}

} // namespace avifile
