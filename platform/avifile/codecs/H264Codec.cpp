// "H264": H.264 through FFmpeg's libavcodec, coded by libx264 without B-frames (so that AVI's one
// timestamp per frame is enough) and decoded by libavcodec's own decoder. Frames are 15-, 16-,
// 24- or 32-bit DIBs converted to 4:2:0 by our own row converter (faster than libswscale for
// each of them); 4:2:0 needs even sizes, so an odd width or height loses its last column or row.
// Key frames repeat the stream's parameter sets, so a file cut short plays from any key frame.
// Each frame is coded as it comes, its chunk out before the next one in: x264 runs with no
// look-ahead and its threads each code a slice of the picture. Offline (EncodeSettings::offline)
// the preset is a slow one, which at the same quality makes files a fraction of ultrafast's;
// while recording it adapts to the time the frames take (PresetController, which also chooses
// each encoder's quantiser curve by the size of the frames), each change opening a new encoder
// that starts at a key frame, so the stream stays one stream that decoders follow (every preset
// High profile). "preset=NAME" in the settings' parameters pins the preset (at x264's curve).
#include "avifile/codecs/BuiltinCodecs.h"
#include "avifile/codecs/Dib.h"
#include "avifile/codecs/PresetController.h"
#include "avifile/codecs/Yuv420.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#ifdef __linux__
#include <sched.h>
#endif

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace avifile::codecs {

namespace {

constexpr FOURCC kHandler = dib::MakeFourcc('H', '2', '6', '4');
constexpr const char* kName = "H.264";
// The constant-rate factors that quality 0 and quality 10000 map to, linearly in between; the
// default quality gets x264's own default.
constexpr double kWorstCrf = 51;
constexpr double kBestCrf = 18;
constexpr double kDefaultCrf = 23;
// The rate a stream of unknown rate is coded for.
constexpr DWORD kDefaultRate = 30;
// The preset of offline coding, where time does not matter.
constexpr const char* kOfflinePreset = "slower";
// Added to the level of each message of libavcodec and libx264 about our contexts, so that none
// reaches the log.
constexpr int kQuiet = AV_LOG_TRACE;

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

[[noreturn]] void Fail(const std::string& what, int code) {
  throw std::runtime_error(std::string(kName) + ": " + what + ": " + AvError(code));
}

struct FreeContext {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FreeFrame {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct FreePacket {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FreeScaler {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, FreeContext>;
using FramePtr = std::unique_ptr<AVFrame, FreeFrame>;
using PacketPtr = std::unique_ptr<AVPacket, FreePacket>;
using ScalerPtr = std::unique_ptr<SwsContext, FreeScaler>;

// How a DIB's pixels are laid out, or nothing for a layout we do not take.
std::optional<Yuv420Converter::Pixels> DibPixels(const BITMAPINFOHEADER& h) {
  using Pixels = Yuv420Converter::Pixels;
  if (h.biCompression == BI_RGB && h.biBitCount == 32)
    return Pixels::Bgrx32;
  if (h.biCompression == BI_RGB && h.biBitCount == 24)
    return Pixels::Bgr24;
  if (h.biCompression == BI_RGB && h.biBitCount == 16)
    return Pixels::Rgb555;
  if (h.biCompression == BI_BITFIELDS && h.biBitCount == 16)
    return Pixels::Rgb565;
  return std::nullopt;
}

// The masks after the header say which 16-bit layout a BI_BITFIELDS frame has; only 5-6-5 and
// 5-5-5 are taken, and the format carries no masks of its own, so a BI_BITFIELDS input is taken
// as 5-6-5, the layout the recorder gives it.
bool Takes(const VideoFormat& input) {
  const BITMAPINFOHEADER& h = input.header;
  return DibPixels(h) && dib::MakeLayout(h.biWidth, h.biHeight, h.biBitCount) && h.biWidth >= 2 &&
         std::abs(h.biHeight) >= 2;
}

VideoFormat CodedFormat(std::uint32_t width, std::uint32_t height) {
  VideoFormat f;
  f.header.biSize = sizeof(BITMAPINFOHEADER);
  f.header.biWidth = LONG(width);
  f.header.biHeight = LONG(height);
  f.header.biPlanes = 1;
  f.header.biBitCount = 24;
  f.header.biCompression = kHandler;
  f.header.biSizeImage = width * height * 3;
  return f;
}

// The preset that "preset=NAME" in a codec's parameters pins, or nothing when none is named.
std::optional<std::string> PinnedPreset(const std::string& parameters) {
  constexpr std::string_view kKey = "preset=";
  if (parameters.empty())
    return std::nullopt;
  if (!parameters.starts_with(kKey))
    throw std::invalid_argument("H.264 takes the parameters preset=NAME, not '" + parameters + "'");
  std::string name = parameters.substr(kKey.size());
  const auto& presets = PresetController::kPresets;
  if (std::find(presets.begin(), presets.end(), name) == presets.end())
    throw std::invalid_argument("H.264 has no preset '" + name + "'");
  return name;
}

// The processors this process may run on (a taskset, a container's cpuset), which may be far
// fewer than the machine has: slice threads beyond them only take turns on the same ones.
unsigned Processors() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return unsigned(std::max(1, CPU_COUNT(&set)));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

// Slices, each coded by a thread of its own: more slices code a frame sooner, and each costs the
// bits of what it cannot predict across its edges (3.6 % more at two slices than at one on a busy
// 1920x1080 desktop at ultrafast, about 10 % at 11 slices of 720 rows). Offline, where the
// frames come as fast as they are coded, one for each 270 rows, as many as there are processors.
// While recording, only as many as the frame rate needs: one for each kSlicePixelRate pixels a
// second (on one core here ultrafast codes about three times that, superfast and veryfast
// about 1.6 to 1.8 times), so 1920x1080 at 30 fps is one slice, at 60 fps two, 3840x2160 at 30 fps
// three (at most one for each processor, as offline).
int Slices(std::uint32_t width, std::uint32_t height, double interval, bool offline) {
  constexpr std::uint32_t kRowsPerSlice = 270;
  constexpr double kSlicePixelRate = 100e6;
  const auto most = int(std::clamp(height / kRowsPerSlice, 1u, Processors()));
  if (offline)
    return most;
  const double needed = std::ceil(double(width) * height / interval / kSlicePixelRate);
  return std::clamp(int(needed), 1, most);
}

class H264Encoder final : public Encoder {
public:
  H264Encoder(const VideoFormat& input, const EncodeSettings& settings)
      : layout_(
            *dib::MakeLayout(input.header.biWidth, input.header.biHeight, input.header.biBitCount)),
        width_(layout_.width & ~1u), height_(layout_.height & ~1u),
        output_(CodedFormat(width_, height_)), settings_(settings),
        converter_(*DibPixels(input.header), width_, height_) {
    if (settings_.rate == 0 || settings_.scale == 0) {
      settings_.rate = kDefaultRate;
      settings_.scale = 1;
    }
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_)
      throw std::bad_alloc();
    std::optional<std::string> pinned = PinnedPreset(settings_.parameters);
    interval_ = double(settings_.scale) / double(settings_.rate);
    std::string preset = kOfflinePreset;
    if (pinned) {
      preset = *pinned;
    } else if (!settings_.offline) {
      // A data rate is kept by one encoder's buffer, which a new encoder would start full
      // again: with one, the preset stays where it starts.
      preset =
          PresetController::kPresets[PresetController::StartPreset(width_, height_, interval_)];
      if (settings_.bytesPerSecond == 0)
        controller_.emplace(width_, height_, interval_);
    }
    Open(preset, controller_ && controller_->Constant());
    frame_->format = AV_PIX_FMT_YUV420P;
    frame_->width = int(width_);
    frame_->height = int(height_);
    if (int r = av_frame_get_buffer(frame_.get(), 0); r < 0)
      Fail("cannot allocate a picture", r);
  }

  const VideoFormat& OutputFormat() const override { return output_; }

  bool Encode(std::span<const std::uint8_t> frame, bool forceKey,
              std::vector<std::uint8_t>& out) override {
    dib::CheckFrameSize(frame.size(), layout_, kName);
    // The coder's time for a frame, conversion included (a new encoder's start is not): on a
    // pipelined stream's coder thread that is what must fit in the frame interval for the
    // recording to keep up.
    auto start = std::chrono::steady_clock::now();
    if (int r = av_frame_make_writable(frame_.get()); r < 0)
      Fail("cannot reuse the picture", r);
    // Bottom-up rows are read from the last one up.
    const auto stride = std::ptrdiff_t(layout_.stride);
    if (layout_.topDown)
      converter_.Convert(frame.data(), stride, frame_->data, frame_->linesize);
    else
      converter_.Convert(frame.data() + (layout_.height - 1) * layout_.stride, -stride,
                         frame_->data, frame_->linesize);
    // A new preset is a new encoder, whose stream starts at a key frame; a slower one may have
    // waited for the key frame the stream asks for now.
    if (controller_) {
      controller_->Next(forceKey);
      if (!context_ || controller_->Name() != presets_.back().name ||
          controller_->Constant() != presets_.back().constant) {
        const auto opening = std::chrono::steady_clock::now();
        Open(std::string(controller_->Name()), controller_->Constant());
        start += std::chrono::steady_clock::now() - opening;
        forceKey = true;
      }
    }
    frame_->pts = next_++;
    frame_->pict_type = forceKey ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (int r = avcodec_send_frame(context_.get(), frame_.get()); r < 0)
      Fail("cannot code the frame", r);
    if (int r = avcodec_receive_packet(context_.get(), packet_.get()); r < 0)
      Fail("the encoder gave no chunk for the frame", r);
    // The first frame's time also pays for the encoder's start (the recorder's primed
    // picture): it says nothing of the frames after it, its bytes do.
    const bool key = packet_->flags & AV_PKT_FLAG_KEY;
    if (controller_)
      controller_->Coded(
          std::exchange(first_, false)
              ? 0
              : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
          key, std::size_t(packet_->size));
    ++presets_.back().frames;
    out.assign(packet_->data, packet_->data + packet_->size);
    av_packet_unref(packet_.get());
    return key;
  }

  std::string Notes() const override {
    std::string notes = "x264 presets:";
    for (const Stretch& s : presets_)
      notes += " " + s.name + " (" + std::to_string(s.frames) + " frames" +
               (s.constant ? ", qcomp 1)" : ")");
    return notes;
  }

private:
  // Opens a new encoder at `preset` in place of the one before, at a constant quantiser curve
  // or at x264's own (PresetController::Constant()).
  void Open(const std::string& preset, bool constant) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec)
      throw std::invalid_argument("H.264: this libavcodec was built without libx264");
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context)
      throw std::bad_alloc();
    AVCodecContext& c = *context;
    // A library prints nothing: what fails comes back as the frame's error.
    c.log_level_offset = kQuiet;
    c.width = int(width_);
    c.height = int(height_);
    c.pix_fmt = AV_PIX_FMT_YUV420P;
    // Our converter's colours, said in the stream so that a player does not take an HD picture
    // for BT.709.
    c.color_range = AVCOL_RANGE_MPEG;
    c.colorspace = AVCOL_SPC_SMPTE170M;
    // The rate control spends its bits by each frame's duration: pts count frames of the
    // stream's own rate.
    c.framerate = AVRational{int(std::min<DWORD>(settings_.rate, INT32_MAX)),
                             int(std::min<DWORD>(settings_.scale, INT32_MAX))};
    c.time_base = av_inv_q(c.framerate);
    c.max_b_frames = 0;
    // Key frames come where the stream asks for them (its KeyFrameEvery, the first frame).
    c.gop_size = 1 << 30;
    c.thread_count = Slices(width_, height_, interval_, settings_.offline);
    c.thread_type = FF_THREAD_SLICE;
    av_opt_set(c.priv_data, "preset", preset.c_str(), 0);
    // One frame in, its chunk out: no look-ahead (so no macroblock tree), slices for threads.
    av_opt_set(c.priv_data, "tune", "zerolatency", 0);
    av_opt_set(c.priv_data, "forced-idr", "1", 0);
    // Only ultrafast leaves out the 8x8 transform, which makes its stream Constrained Baseline:
    // while the preset adapts it is kept, so that every preset's stream is High profile.
    if (controller_)
      av_opt_set(c.priv_data, "x264-params", "8x8dct=1", 0);
    const double crf = settings_.quality > kMaxQuality
                           ? kDefaultCrf
                           : kWorstCrf - (kWorstCrf - kBestCrf) * settings_.quality / kMaxQuality;
    av_opt_set_double(c.priv_data, "crf", crf, 0);
    if (constant)
      c.qcompress = 1;
    // A data rate caps the rate factor's bits, over a buffer of one second.
    if (settings_.bytesPerSecond > 0) {
      c.rc_max_rate = std::int64_t(settings_.bytesPerSecond) * 8;
      c.rc_buffer_size = int(std::min<std::int64_t>(c.rc_max_rate, INT32_MAX));
    }
    // The encoder before goes first: two at once would hold two sets of x264's pictures (90 MB
    // more at 3840x2160). It holds no frame back, and a failed open is the frame's error, after
    // which the next frame tries again.
    context_.reset();
    if (int r = avcodec_open2(&c, codec, nullptr); r < 0)
      Fail("cannot open the encoder at " + std::to_string(width_) + "x" + std::to_string(height_) +
               " (preset " + preset + ")",
           r);
    context_ = std::move(context);
    presets_.push_back({preset, constant, 0});
  }

  // A run of frames coded at one preset.
  struct Stretch {
    std::string name;
    bool constant;
    std::int64_t frames;
  };

  dib::Layout layout_;
  std::uint32_t width_, height_;
  VideoFormat output_;
  EncodeSettings settings_;
  // Seconds between frames, at the stream's rate.
  double interval_ = 0;
  ContextPtr context_;
  FramePtr frame_;
  PacketPtr packet_;
  Yuv420Converter converter_;
  std::optional<PresetController> controller_;
  std::vector<Stretch> presets_;
  bool first_ = true;
  std::int64_t next_ = 0;
};

class H264Decoder final : public Decoder {
public:
  explicit H264Decoder(const VideoFormat& coded) {
    const BITMAPINFOHEADER& h = coded.header;
    const auto layout = dib::MakeLayout(h.biWidth, h.biHeight, 24);
    if (!layout)
      throw std::invalid_argument("H.264: a picture size out of range");
    width_ = layout->width;
    height_ = layout->height;
    output_ = dib::RgbFormat(width_, height_, 24, {});
    stride_ = layout->stride;
    picture_.assign(layout->imageBytes, 0);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec)
      throw std::invalid_argument("H.264: this libavcodec has no H.264 decoder");
    context_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!context_ || !packet_ || !frame_)
      throw std::bad_alloc();
    context_->log_level_offset = kQuiet;
    // Slice threads only: frame threads would hold pictures back.
    context_->thread_type = FF_THREAD_SLICE;
    if (int r = avcodec_open2(context_.get(), codec, nullptr); r < 0)
      Fail("cannot open the decoder", r);
  }

  const VideoFormat& OutputFormat() const override { return output_; }

  std::span<const std::uint8_t> Decode(std::span<const std::uint8_t> chunk) override {
    if (chunk.empty())
      return picture_;
    packet_->data = const_cast<std::uint8_t*>(chunk.data());
    packet_->size = int(chunk.size());
    int r = avcodec_send_packet(context_.get(), packet_.get());
    if (r < 0)
      Fail("cannot decode the chunk", r);
    r = avcodec_receive_frame(context_.get(), frame_.get());
    if (r == AVERROR(EAGAIN))
      return picture_;
    if (r < 0)
      Fail("cannot decode the chunk", r);
    Place(*frame_);
    av_frame_unref(frame_.get());
    return picture_;
  }

private:
  // Converts a decoded picture into the bottom-up rows; a picture of another size than the
  // stream's (a damaged file) is placed at the top-left corner, cut or padded with black.
  void Place(const AVFrame& f) {
    const int w = std::min<int>(f.width, int(width_));
    const int h = std::min<int>(f.height, int(height_));
    scaler_.reset(sws_getCachedContext(scaler_.release(), f.width, f.height,
                                       AVPixelFormat(f.format), f.width, f.height, AV_PIX_FMT_BGR24,
                                       SWS_POINT, nullptr, nullptr, nullptr));
    if (!scaler_)
      throw std::runtime_error("H.264: libswscale cannot convert the decoded picture");
    converted_.resize(std::size_t(f.width) * std::size_t(f.height) * 3);
    std::uint8_t* to = converted_.data();
    const int toStride = f.width * 3;
    sws_scale(scaler_.get(), f.data, f.linesize, 0, f.height, &to, &toStride);
    for (int y = 0; y < h; ++y)
      std::memcpy(picture_.data() + std::size_t(height_ - 1 - std::uint32_t(y)) * stride_,
                  converted_.data() + std::size_t(y) * std::size_t(toStride), std::size_t(w) * 3);
  }

  std::uint32_t width_ = 0, height_ = 0;
  std::size_t stride_ = 0;
  VideoFormat output_;
  std::vector<std::uint8_t> picture_, converted_;
  ContextPtr context_;
  FramePtr frame_;
  PacketPtr packet_;
  ScalerPtr scaler_;
};

class H264 final : public Codec {
public:
  FOURCC Handler() const override { return kHandler; }
  std::string Description() const override { return "H.264 (libx264)"; }
  bool Accepts(const VideoFormat& input) const override { return Takes(input); }
  std::unique_ptr<Encoder> MakeEncoder(const VideoFormat& input,
                                       const EncodeSettings& settings) const override {
    if (!Takes(input))
      throw std::invalid_argument("H.264 takes 15-, 16-, 24- and 32-bit RGB frames of 2x2 "
                                  "pixels or more");
    return std::make_unique<H264Encoder>(input, settings);
  }
  bool Decodes(const VideoFormat& coded) const override {
    const FOURCC c = dib::LowerCase(coded.header.biCompression);
    return c == dib::LowerCase(kHandler) || c == dib::MakeFourcc('x', '2', '6', '4') ||
           c == dib::MakeFourcc('a', 'v', 'c', '1');
  }
  std::unique_ptr<Decoder> MakeDecoder(const VideoFormat& coded) const override {
    if (!Decodes(coded))
      throw std::invalid_argument("not an H.264 stream");
    return std::make_unique<H264Decoder>(coded);
  }
};

} // namespace

const Codec& H264Codec() {
  static const H264 codec;
  return codec;
}

} // namespace avifile::codecs
