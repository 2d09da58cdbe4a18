// A recorder test runs in its own empty directory (the work file lands in the current one), on
// its own Xvfb or memory screen, and leaves the recorder idle.
#pragma once

#include "Process.h"
#include "QVR_AVI.h"
#include "XClient.h"
#include "Xvfb.h"
#include "display/Display.h"
#include "display/MemoryDisplay.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace qvrtest {

class RecorderFixture : public testing::Test {
protected:
  void SetUp() override {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  }
  void TearDown() override {
    if (QVR_AVI::pfile) {
      try {
        QVR_AVI::CloseAVI();
      } catch (const std::exception&) {
      }
    }
    AVISetSaveOptionsDialog({});
    display::Install(nullptr);
    EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
  }

  void UseX(int width, int height, int depth) {
    server_ = std::make_unique<Xvfb>(width, height, depth, qvrtest::kWithoutDamage);
    client_ = std::make_unique<XClient>(server_->Name());
    display::Install(display::OpenX11Display(server_->Name()));
    QVR_AVI::ProbeColorMode();
  }
  display::MemoryDisplay& UseMemory(int width, int height, int depth) {
    auto screen = std::make_unique<display::MemoryDisplay>(width, height, depth);
    auto& ref = *screen;
    display::Install(std::move(screen));
    QVR_AVI::ProbeColorMode();
    return ref;
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

  TempDir dir_;
  std::string oldCwd_;
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<XClient> client_;
};

} // namespace qvrtest
