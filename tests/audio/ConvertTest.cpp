// The converter that turns a device's own format into ours: every sample format it reads, the
// channels it keeps, and rates resampled into a tone of the same pitch, with pieces of any size
// giving what one piece gives and each piece's start placed where its first output frame lies.
#include "audio/Convert.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

namespace {

using audio::Converter;
using audio::SampleFormat;

// Interleaved little-endian samples in the format, from values at full scale ±1.
std::vector<std::uint8_t> Encode(const SampleFormat& format, const std::vector<double>& values) {
  std::vector<std::uint8_t> bytes;
  for (double v : values) {
    if (format.isFloat) {
      const auto f = static_cast<float>(v);
      std::uint8_t raw[4];
      std::memcpy(raw, &f, 4);
      bytes.insert(bytes.end(), raw, raw + 4);
      continue;
    }
    const auto full = static_cast<std::int64_t>(std::llround(v * 2147483648.0));
    const auto word =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(full, INT32_MIN, INT32_MAX));
    for (int b = 32 - format.bits; b < 32; b += 8)
      bytes.push_back(static_cast<std::uint8_t>(word >> b));
  }
  return bytes;
}

struct FormatCase {
  std::string name;
  SampleFormat format;
  std::vector<double> in;           // interleaved, the format's channels
  std::vector<std::int16_t> wanted; // interleaved stereo
};

// For the messages of failed cases.
void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << c.name;
}

class Formats : public testing::TestWithParam<FormatCase> {};

// At our rate nothing is interpolated: each input frame is one output frame, so every frame but
// the last (which waits for the next piece) comes out.
TEST_P(Formats, ReadsSamplesAndKeepsTheFrontPair) {
  const FormatCase& c = GetParam();
  Converter converter(c.format);
  const std::vector<std::uint8_t> bytes = Encode(c.format, c.in);
  std::vector<std::int16_t> out;
  const double first = converter.Convert(bytes.data(), c.in.size() / c.format.channels, false, out);
  EXPECT_EQ(first, 0.0);
  EXPECT_EQ(out, c.wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Converter, Formats,
    testing::Values(FormatCase{"Float",
                               {2, 48000, 32, true},
                               {0.5, -0.25, 1.5, -1.5, 0, 0},
                               {16384, -8192, 32767, -32768}},
                    FormatCase{"Int16Mono",
                               {1, 48000, 16, false},
                               {0.5, -1.0, 0},
                               {16384, 16384, -32768, -32768}},
                    FormatCase{"Int24", {2, 48000, 24, false}, {0.25, -0.5, 0, 0}, {8192, -16384}},
                    FormatCase{"Int32SixChannels",
                               {6, 48000, 32, false},
                               {0.5, -0.5, 0.9, 0.9, 0.9, 0.9, 0, 0, 0, 0, 0, 0},
                               {16384, -16384}}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(Converter, RefusesFormatsItCannotRead) {
  for (const SampleFormat& f : {SampleFormat{2, 48000, 8, false}, SampleFormat{2, 48000, 64, true},
                                SampleFormat{0, 48000, 16, false}, SampleFormat{2, 0, 16, false}})
    EXPECT_THROW(Converter{f}, audio::Error) << f.bits << " bits, " << f.channels << " channels";
}

TEST(Converter, SilenceIsZerosWithoutReadingTheData) {
  Converter converter({2, 44100, 32, true});
  std::vector<std::int16_t> out;
  converter.Convert(nullptr, 4410, true, out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<std::ptrdiff_t>(out.size()));
}

// Rising zero crossings of the left channel per second of output at our rate.
double Pitch(const std::vector<std::int16_t>& stereo) {
  std::vector<double> crossings;
  for (std::size_t i = 2; i + 1 < stereo.size(); i += 2)
    if (stereo[i - 2] < 0 && stereo[i] >= 0)
      crossings.push_back(double(i / 2 - 1) + stereo[i - 2] / double(stereo[i - 2] - stereo[i]));
  if (crossings.size() < 2)
    return 0;
  return double(crossings.size() - 1) * audio::kRate / (crossings.back() - crossings.front());
}

class Rates : public testing::TestWithParam<int> {};

// One second of a 1 kHz tone at the device's rate, given whole and in uneven pieces: a second at
// our rate, the tone's pitch, the same samples either way, and each piece's start where its first
// output frame lies (within a frame before the piece's first frame).
TEST_P(Rates, ResamplesToOurRateInPiecesOfAnySize) {
  const int rate = GetParam();
  const SampleFormat format{1, rate, 32, true};
  std::vector<double> tone(static_cast<std::size_t>(rate));
  for (std::size_t k = 0; k < tone.size(); ++k)
    tone[k] = 0.5 * std::sin(2 * std::numbers::pi * 1000 * double(k) / rate);
  const std::vector<std::uint8_t> bytes = Encode(format, tone);

  std::vector<std::int16_t> whole;
  Converter(format).Convert(bytes.data(), tone.size(), false, whole);
  EXPECT_NEAR(double(whole.size() / 2), audio::kRate, 2);
  EXPECT_NEAR(Pitch(whole), 1000, 1);

  Converter converter(format);
  std::vector<std::int16_t> pieces;
  std::size_t at = 0;
  for (std::size_t size = 1; at < tone.size(); size = size * 3 % 997 + 1) {
    const std::size_t n = std::min(size, tone.size() - at);
    const std::size_t before = pieces.size() / 2;
    const double first = converter.Convert(bytes.data() + at * 4, n, false, pieces);
    // The output frame `before` lies at before / kRate seconds; the piece starts at at / rate.
    if (pieces.size() / 2 > before) {
      EXPECT_NEAR(double(at) / rate + first, double(before) / audio::kRate, 1e-9) << "at " << at;
    }
    EXPECT_LE(first, 0.0);
    EXPECT_GT(first, -1.0 / rate - 1e-12);
    at += n;
  }
  EXPECT_EQ(pieces, whole);
}

INSTANTIATE_TEST_SUITE_P(Converter, Rates, testing::Values(44100, 48000, 96000, 16000));

} // namespace
