// MP3 through libavcodec's libmp3lame, at a constant 192 kb/s. The samples come interleaved and
// 16-bit; the encoder takes planar frames of its own sample format and a fixed frame size, so they
// are held until a whole frame is there.
#include "avifile/codecs/Mp3.h"

#include <algorithm>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace avifile::codecs {

namespace {

constexpr const char* kName = "MP3";
constexpr std::int64_t kBitRate = 192000;
// MPEGLAYER3WAVEFORMAT: the WAVEFORMATEX fields, then wID, fdwFlags, nBlockSize,
// nFramesPerBlock and nCodecDelay, as FFmpeg and Windows' own encoder write them.
constexpr std::uint16_t kFormatTag = 0x0055;
constexpr std::uint16_t kExtraSize = 12;
constexpr std::uint16_t kIdMpeg = 1;
constexpr std::uint32_t kPaddingOff = 2;
constexpr std::uint16_t kFramesPerBlock = 1;
constexpr std::uint16_t kCodecDelay = 1393;
// Added to the level of each message of libavcodec and LAME about our context, so that none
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
using ContextPtr = std::unique_ptr<AVCodecContext, FreeContext>;
using FramePtr = std::unique_ptr<AVFrame, FreeFrame>;
using PacketPtr = std::unique_ptr<AVPacket, FreePacket>;

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The planar format the encoder takes that our samples convert to without loss of level.
AVSampleFormat PlanarFormat(const AVCodec& codec) {
  bool floats = false;
  for (const AVSampleFormat* f = codec.sample_fmts; f && *f != AV_SAMPLE_FMT_NONE; ++f) {
    if (*f == AV_SAMPLE_FMT_S16P)
      return *f;
    floats = floats || *f == AV_SAMPLE_FMT_FLTP;
  }
  if (!floats)
    throw std::runtime_error("MP3: libmp3lame takes neither planar 16-bit nor float samples");
  return AV_SAMPLE_FMT_FLTP;
}

class LameEncoder final : public Mp3Encoder {
public:
  LameEncoder(std::uint16_t channels, std::uint32_t samplesPerSec) : channels_(channels) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libmp3lame");
    if (!codec)
      throw std::runtime_error("MP3: this libavcodec was built without libmp3lame");
    if (channels < 1 || channels > 2)
      throw std::runtime_error("MP3: " + std::to_string(channels) + " channels (1 or 2 only)");
    context_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!context_ || !packet_ || !frame_)
      throw std::bad_alloc();
    AVCodecContext& c = *context_;
    // A library prints nothing: what fails comes back as an error.
    c.log_level_offset = kQuiet;
    c.sample_fmt = PlanarFormat(*codec);
    c.sample_rate = static_cast<int>(samplesPerSec);
    av_channel_layout_default(&c.ch_layout, channels);
    c.bit_rate = kBitRate;
    c.time_base = AVRational{1, c.sample_rate};
    if (int err = avcodec_open2(&c, codec, nullptr); err < 0)
      Fail("cannot open libmp3lame for " + std::to_string(samplesPerSec) + " Hz", err);
    AVFrame& f = *frame_;
    f.format = c.sample_fmt;
    f.nb_samples = c.frame_size;
    f.sample_rate = c.sample_rate;
    if (int err = av_channel_layout_copy(&f.ch_layout, &c.ch_layout); err < 0)
      Fail("frame layout", err);
    if (int err = av_frame_get_buffer(&f, 0); err < 0)
      Fail("frame buffer", err);
  }

  void Encode(std::span<const std::int16_t> samples,
              std::vector<std::vector<std::uint8_t>>& frames) override {
    const std::size_t whole = FrameSamples() * std::size_t{channels_};
    while (!samples.empty()) {
      const std::size_t take = std::min(whole - held_.size(), samples.size());
      held_.insert(held_.end(), samples.begin(),
                   samples.begin() + static_cast<std::ptrdiff_t>(take));
      samples = samples.subspan(take);
      if (held_.size() == whole)
        Send(frames);
    }
  }

  void Flush(std::vector<std::vector<std::uint8_t>>& frames) override {
    if (!held_.empty()) {
      held_.resize(FrameSamples() * std::size_t{channels_}, 0); // silence to the frame's end
      Send(frames);
    }
    if (int err = avcodec_send_frame(context_.get(), nullptr); err < 0)
      Fail("cannot end the stream", err);
    Receive(frames);
  }

  std::vector<std::uint8_t> Format() const override {
    const AVCodecContext& c = *context_;
    std::vector<std::uint8_t> out;
    Put16(out, kFormatTag);
    Put16(out, channels_);
    Put32(out, static_cast<std::uint32_t>(c.sample_rate));
    Put32(out, static_cast<std::uint32_t>(kBitRate / 8));
    Put16(out, FrameSamples()); // block align: FFmpeg's choice, which players ignore for MP3
    Put16(out, 0);              // bits per sample
    Put16(out, kExtraSize);
    Put16(out, kIdMpeg);
    Put32(out, kPaddingOff);
    Put16(out, FrameSamples());
    Put16(out, kFramesPerBlock);
    Put16(out, kCodecDelay);
    return out;
  }

  std::uint32_t FrameSamples() const override {
    return static_cast<std::uint32_t>(context_->frame_size);
  }

private:
  // Codes the held frame.
  void Send(std::vector<std::vector<std::uint8_t>>& frames) {
    AVFrame& f = *frame_;
    if (int err = av_frame_make_writable(&f); err < 0)
      Fail("frame buffer", err);
    const std::size_t n = FrameSamples();
    for (std::size_t ch = 0; ch < channels_; ++ch) {
      if (f.format == AV_SAMPLE_FMT_S16P) {
        auto* plane = reinterpret_cast<std::int16_t*>(f.extended_data[ch]);
        for (std::size_t i = 0; i < n; ++i)
          plane[i] = held_[i * channels_ + ch];
      } else {
        auto* plane = reinterpret_cast<float*>(f.extended_data[ch]);
        for (std::size_t i = 0; i < n; ++i)
          plane[i] = static_cast<float>(held_[i * channels_ + ch]) / 32768.0f;
      }
    }
    f.pts = sent_;
    sent_ += static_cast<std::int64_t>(n);
    held_.clear();
    if (int err = avcodec_send_frame(context_.get(), &f); err < 0)
      Fail("cannot code a frame", err);
    Receive(frames);
  }

  void Receive(std::vector<std::vector<std::uint8_t>>& frames) {
    while (true) {
      const int err = avcodec_receive_packet(context_.get(), packet_.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
        return;
      if (err < 0)
        Fail("cannot code a frame", err);
      frames.emplace_back(packet_->data, packet_->data + packet_->size);
      av_packet_unref(packet_.get());
    }
  }

  std::uint16_t channels_;
  ContextPtr context_;
  PacketPtr packet_;
  FramePtr frame_;
  std::vector<std::int16_t> held_; // interleaved samples of the frame being filled
  std::int64_t sent_ = 0;
};

} // namespace

bool Mp3Available() {
  return avcodec_find_encoder_by_name("libmp3lame") != nullptr;
}

std::unique_ptr<Mp3Encoder> MakeMp3Encoder(std::uint16_t channels, std::uint32_t samplesPerSec) {
  return std::make_unique<LameEncoder>(channels, samplesPerSec);
}

} // namespace avifile::codecs
