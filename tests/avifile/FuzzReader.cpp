// libFuzzer target for the AVI reader: any input gives frames or an avifile::Error, never a crash,
// a hang or an allocation out of proportion to the input. Any other exception is a finding.
#include "avifile/Error.h"
#include "avifile/FileIO.h"
#include "avifile/Reader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    avifile::Reader reader(
        std::make_unique<avifile::MemorySource>(std::span<const std::uint8_t>(data, size)));
    (void)reader.KeyFrames();
    (void)reader.CutShort();
    std::vector<std::uint8_t> buffer;
    const std::size_t frames = reader.Frames().size();
    for (std::size_t n = 0; n < frames && n < 64; ++n) {
      try {
        buffer.resize(reader.Frames()[n].size);
        reader.ReadFrame(n, buffer);
      } catch (const avifile::Error&) {
      }
    }
    (void)reader.SoundLength();
    const std::size_t chunks = reader.SoundChunks().size();
    for (std::size_t n = 0; n < chunks && n < 64; ++n) {
      try {
        (void)reader.ReadSound(n);
      } catch (const avifile::Error&) {
      }
    }
  } catch (const avifile::Error&) {
  }
  return 0;
}
