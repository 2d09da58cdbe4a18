#include "Process.h"
#include "QVR_AVI.h"
#include "QVR_SC.h"
#include "display/MemoryDisplay.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace {

// Sound that cannot be had (no sound server, or none with that source) fails the open with its
// reason, before any file is made. (Apart from the timer's tests: the sound library may start
// threads of its own, which ThreadSanitizer does not see through.)
TEST(ComponentSound, SoundThatCannotBeHadFailsTheOpenBeforeAnyFile) {
  display::Install(std::make_unique<display::MemoryDisplay>(32, 24, 24));
  qvrtest::TempDir dir;
  QVR_SC::TQVR_SCRCAP c(nullptr);
  c.SetSoundSources("desktop,no.such.source");
  EXPECT_EQ(c.OpenAVI(dir / "sound.avi"), 1);
  EXPECT_NE(c.LastErrorMessage(), "");
  EXPECT_EQ(QVR_AVI::pfile, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "sound.avi"));
  display::Install(nullptr);
}

} // namespace
