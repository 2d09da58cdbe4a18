// Hot keys on a real X server: key presses sent by xdotool through XTEST reach OnHotKey in the
// main thread, whatever the lock keys say, once per press; keys that another X client holds are
// refused until it lets them go.
#include "Process.h"
#include "Pump.h"
#include "QVR_SC.h"
#include "Xvfb.h"
#include "display/Display.h"
#include "vcl/MessageQueue.h"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace QVR_SC;
using namespace std::chrono_literals;
using Reports = std::vector<int>;

class HotKeysOnX11 : public testing::Test {
protected:
  void SetUp() override {
    display::Install(display::OpenX11Display(xvfb_.Name()));
    cap_ = std::make_unique<TQVR_SCRCAP>(nullptr);
    cap_->SetOnHotKey([this](vcl::TObject*, std::int32_t index) {
      EXPECT_EQ(std::this_thread::get_id(), vcl::MainThreadID());
      reported_.push_back(index);
    });
  }
  void TearDown() override {
    cap_.reset();
    display::Install(nullptr);
  }

  // xdotool against the test's server, e.g. {"key", "ctrl+alt+Home"}.
  void Xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto r = qvrtest::Run(args, {xvfb_.Env()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // Runs the main thread's messages until `count` presses were reported (or a generous
  // deadline passes), then a little longer, so that a press reported twice shows.
  Reports WaitForReports(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (reported_.size() < count && std::chrono::steady_clock::now() < deadline)
      qvrtest::PumpFor(10ms, 2ms);
    qvrtest::PumpFor(300ms, 2ms);
    Reports got = reported_;
    reported_.clear();
    return got;
  }

  qvrtest::Xvfb xvfb_{320, 240, 24};
  std::unique_ptr<TQVR_SCRCAP> cap_;
  Reports reported_;
};

TEST_F(HotKeysOnX11, PressesArriveWhateverTheLockKeysSayAndOncePerPress) {
  ASSERT_TRUE(cap_->AddHotKey(vkSpace, 0).Registered);
  // Not Ctrl+Alt+F5: X servers keep Ctrl+Alt+F1 … F12 for switching virtual terminals and
  // deliver those presses to no client.
  ASSERT_TRUE(cap_->AddHotKey(vkHome, HKSet({hkCtrl, hkAlt})).Registered);
  ASSERT_TRUE(cap_->AddHotKey(vkS, HKSet({hkExt, hkShift})).Registered);

  Xdotool({"key", "space"});
  EXPECT_EQ(WaitForReports(1), Reports{0});
  Xdotool({"key", "ctrl+alt+Home"});
  EXPECT_EQ(WaitForReports(1), Reports{1});
  Xdotool({"key", "super+shift+s"});
  EXPECT_EQ(WaitForReports(1), Reports{2});
  Xdotool({"key", "Home"});
  EXPECT_EQ(WaitForReports(1), Reports{}) << "Home without Ctrl+Alt is not the hot key";

  for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
    SCOPED_TRACE(lock);
    Xdotool({"key", lock}); // on
    Xdotool({"key", "space"});
    EXPECT_EQ(WaitForReports(1), Reports{0});
    Xdotool({"key", "ctrl+alt+Home"});
    EXPECT_EQ(WaitForReports(1), Reports{1});
    Xdotool({"key", lock}); // off again
  }

  // Held well past the server's auto-repeat delay: one press.
  Xdotool({"keydown", "space"});
  std::this_thread::sleep_for(1500ms);
  Xdotool({"keyup", "space"});
  EXPECT_EQ(WaitForReports(1), Reports{0});
  Xdotool({"key", "--repeat", "3", "--delay", "80", "space"});
  EXPECT_EQ(WaitForReports(3), (Reports{0, 0, 0})) << "separate presses each count";

  cap_->SetActive(false);
  Xdotool({"key", "space"});
  EXPECT_EQ(WaitForReports(1), Reports{}) << "an inactive component reports nothing";
}

TEST_F(HotKeysOnX11, AKeyThatAnotherClientHoldsIsRefusedUntilThatClientLetsItGo) {
  auto other = display::OpenX11Display(xvfb_.Name());
  auto held = other->GrabHotKey(MOD_CONTROL, 'Q', [] {});
  ASSERT_NE(held, nullptr);

  THotKeyItem item = cap_->AddHotKey(vkQ, HKSet({hkCtrl}));
  EXPECT_FALSE(item.Registered);
  EXPECT_EQ(cap_->GetCount(), 1);
  EXPECT_TRUE(cap_->AddHotKey(vkQ, 0).Registered) << "Q alone is another combination";

  held.reset();
  other.reset(); // that client exits
  cap_->SetActive(false);
  cap_->SetActive(true);
  EXPECT_TRUE(cap_->Get(0).Registered);
  Xdotool({"key", "ctrl+q"});
  EXPECT_EQ(WaitForReports(1), Reports{0});

  // Destroyed, the component gives its keys back to the desktop.
  cap_.reset();
  auto next = display::OpenX11Display(xvfb_.Name());
  EXPECT_NE(next->GrabHotKey(MOD_CONTROL, 'Q', [] {}), nullptr);
  EXPECT_NE(next->GrabHotKey(0, 'Q', [] {}), nullptr);
}

TEST_F(HotKeysOnX11, CombinationsThatCannotBeHadAreRefused) {
  display::Display& desk = display::Current();
  struct Case {
    const char* what;
    UINT modifiers;
    UINT key;
  } cases[] = {
      {"unknown modifier bits", 0x0100, 'A'},
      {"no virtual key", 0, 0},
      {"a code with no key", 0, 0x2A},
      {"a key this keyboard lacks", 0, VK_F24},
  };
  for (const Case& c : cases)
    EXPECT_EQ(desk.GrabHotKey(c.modifiers, c.key, [] {}), nullptr) << c.what;
  auto first = desk.GrabHotKey(MOD_ALT | MOD_NOREPEAT, 'A', [] {});
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(desk.GrabHotKey(MOD_ALT, 'A', [] {}), nullptr) << "held by this process already";
  first.reset();
  EXPECT_NE(desk.GrabHotKey(MOD_ALT, 'A', [] {}), nullptr);
}

} // namespace
