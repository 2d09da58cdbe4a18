// The capture component's hot-key list on the in-memory desktop, whose keyboard presses and
// other programs' grabs the tests inject: registration rules, renumbering, refusals, the hidden
// window, and the unit routines.
#include "QVR_SC.h"
#include "display/MemoryDisplay.h"
#include "vcl/FormFiles.h"
#include "vcl/MessageQueue.h"

#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

using namespace QVR_SC;

// Exposes the single-item routines that the component uses inside.
class TestCapture : public TQVR_SCRCAP {
public:
  using TQVR_SCRCAP::RegisterHotKeyNr;
  using TQVR_SCRCAP::TQVR_SCRCAP;
  using TQVR_SCRCAP::UnregisterHotKeyNr;
};

// Each test starts with a fresh in-memory desktop and a component that is already active, so
// AddHotKey tries to register at once. The handler set in SetUp appends every reported index to
// reported_, and Press turns that into the result of a single key press.
class HotKeyList : public testing::Test {
protected:
  void SetUp() override {
    // The raw pointer is taken before the move, because memory is empty afterwards and the tests
    // still need the MemoryDisplay calls that inject presses and grabs.
    auto memory = std::make_unique<display::MemoryDisplay>(32, 24, 24);
    desk_ = memory.get();
    display::Install(std::move(memory));
    cap_ = std::make_unique<TestCapture>(nullptr);
    cap_->SetOnHotKey([this](vcl::TObject* sender, std::int32_t index) {
      EXPECT_EQ(sender, cap_.get());
      reported_.push_back(index);
    });
  }
  // The component goes first, so that it gives up its keys while the desktop that granted them is
  // still installed.
  void TearDown() override {
    cap_.reset();
    display::Install(nullptr);
  }

  // Presses the key as the keyboard would and runs the messages; the indexes reported.
  std::vector<int> Press(TVirtKey key, THKModifiers modifiers = 0) {
    // Earlier reports are dropped here, so the result holds only what this press caused. The
    // handler runs inside ProcessMessages, which means reported_ is complete when that call
    // returns.
    reported_.clear();
    desk_->PressHotKey(UINT(TQVR_SCRCAP::ModifiersToFlag(modifiers)), VirtKeyCodes[key]);
    vcl::Application().ProcessMessages();
    return reported_;
  }
  // Whether a program other than this component could take the key now.
  bool FreeForOthers(TVirtKey key, THKModifiers modifiers = 0) {
    // The grab is a temporary that ends with this expression, so a successful probe leaves the key
    // free and a later AddHotKey can still take it.
    return display::Current().GrabHotKey(UINT(TQVR_SCRCAP::ModifiersToFlag(modifiers)),
                                         VirtKeyCodes[key], [] {}) != nullptr;
  }

  // Not owned: the installed display belongs to display::Install, which SetUp moved it into.
  display::MemoryDisplay* desk_ = nullptr;
  std::unique_ptr<TestCapture> cap_;
  std::vector<int> reported_;
};

using Reports = std::vector<int>;

TEST_F(HotKeyList, PressesReportThePositionAndDeleteRenumbers) {
  const THKModifiers ctrlAlt = HKSet({hkCtrl, hkAlt});
  EXPECT_TRUE(cap_->AddHotKey(vkSpace, 0).Registered);
  EXPECT_TRUE(cap_->AddHotKey(vkF5, ctrlAlt).Registered);
  EXPECT_TRUE(cap_->AddHotKey(vkC, 0).Registered);
  EXPECT_EQ(Press(vkSpace), Reports{0});
  EXPECT_EQ(Press(vkF5, ctrlAlt), Reports{1});
  EXPECT_EQ(Press(vkF5), Reports{}) << "the modifiers are part of the combination";

  // The reported index is the position in the list, so removing Space moves F5 from 1 to 0 and C
  // from 2 to 1. Both must also be registered again afterwards, which the last check of this test
  // confirms.
  cap_->Delete(0);
  ASSERT_EQ(cap_->GetCount(), 2);
  EXPECT_EQ(Press(vkF5, ctrlAlt), Reports{0});
  EXPECT_EQ(Press(vkC), Reports{1});
  EXPECT_EQ(Press(vkSpace), Reports{});
  EXPECT_TRUE(FreeForOthers(vkSpace));
  EXPECT_TRUE(cap_->Get(0).Registered && cap_->Get(1).Registered);
}

TEST_F(HotKeyList, RefusedKeysStayListedAndAreTriedAgainOnTheNextWholeListRegistration) {
  desk_->HoldElsewhere(0, VK_SPACE, true);
  THotKeyItem item = cap_->AddHotKey(vkSpace, 0);
  EXPECT_FALSE(item.Registered);
  EXPECT_EQ(item.VirtKey, vkSpace);
  EXPECT_EQ(cap_->GetCount(), 1);
  EXPECT_TRUE(cap_->HandleAllocated()) << "a refused first attempt still makes the window";

  desk_->HoldElsewhere(0, VK_SPACE, false);
  cap_->SetActive(true); // already active: not even an attempt
  EXPECT_FALSE(cap_->Get(0).Registered);
  // Switching off and on registers the whole list anew, which gives the refused item its second
  // attempt now that Space is free.
  cap_->SetActive(false);
  cap_->SetActive(true);
  EXPECT_TRUE(cap_->Get(0).Registered);
  EXPECT_EQ(Press(vkSpace), Reports{0});

  // The refused duplicate still takes position 1, which is why the F5 item added below is found at
  // position 2.
  EXPECT_FALSE(cap_->AddHotKey(vkSpace, 0).Registered) << "a combination is held once";
  THotKeyItem claimed = HotKeyItem(vkF5, HKSet({hkCtrl}));
  EXPECT_FALSE(claimed.Registered);
  claimed.Registered = true;
  // Function key codes are consecutive, so VK_F1 + 4 is F5, the same combination as the claimed
  // item. With the key held elsewhere the attempt must fail, and a Registered flag copied from the
  // caller would show.
  desk_->HoldElsewhere(MOD_CONTROL, VK_F1 + 4, true);
  cap_->Add(claimed);
  EXPECT_FALSE(cap_->Get(2).Registered) << "only the new attempt counts";
}

TEST_F(HotKeyList, PutReplacesTheKeyAndReleasesTheOldOne) {
  cap_->AddHotKey(vkA, 0);
  // The new key takes over the old one's position, so its presses are reported as 0 too.
  cap_->Put(0, HotKeyItem(vkB, HKSet({hkShift})));
  EXPECT_TRUE(cap_->Get(0).Registered);
  EXPECT_EQ(Press(vkB, HKSet({hkShift})), Reports{0});
  EXPECT_TRUE(FreeForOthers(vkA));

  // A refused replacement is not rolled back: the item becomes Z, unregistered, and Shift+B is
  // released all the same.
  desk_->HoldElsewhere(0, 'Z', true);
  cap_->Put(0, HotKeyItem(vkZ, 0));
  THotKeyItem now = cap_->Get(0);
  EXPECT_EQ(now.VirtKey, vkZ);
  EXPECT_EQ(now.Modifiers, 0);
  EXPECT_FALSE(now.Registered);
  EXPECT_TRUE(FreeForOthers(vkB, HKSet({hkShift})));
}

TEST_F(HotKeyList, ClearKeepsTheActiveFlagAndTheNextKeyIsNumberedZero) {
  cap_->AddHotKey(vkA, 0);
  cap_->AddHotKey(vkB, 0);
  cap_->Clear();
  EXPECT_TRUE(cap_->HotKeysActive());
  EXPECT_EQ(cap_->GetCount(), 0);
  EXPECT_TRUE(FreeForOthers(vkA) && FreeForOthers(vkB));
  EXPECT_TRUE(cap_->AddHotKey(vkB, 0).Registered);
  EXPECT_EQ(Press(vkB), Reports{0});
}

TEST_F(HotKeyList, AnInactiveComponentMakesNoWindowUntilActivated) {
  cap_->SetActive(false);
  EXPECT_FALSE(cap_->AddHotKey(vkSpace, 0).Registered);
  // Unregistering an item that was never registered must neither raise an error nor create the
  // window.
  cap_->UnregisterHotKeyNr(0);
  EXPECT_FALSE(cap_->HandleAllocated());
  EXPECT_EQ(Press(vkSpace), Reports{});

  cap_->SetActive(true);
  EXPECT_TRUE(cap_->HandleAllocated());
  EXPECT_TRUE(cap_->Get(0).Registered);
  EXPECT_EQ(Press(vkSpace), Reports{0});
  cap_->SetActive(false);
  EXPECT_FALSE(cap_->Get(0).Registered);
  EXPECT_EQ(Press(vkSpace), Reports{});
}

TEST_F(HotKeyList, PositionsOutsideTheListRaiseTheListError) {
  cap_->AddHotKey(vkA, 0);
  cap_->AddHotKey(vkB, 0);
  // With two items the valid positions are 0 and 1, so 2 is the first one past the end.
  EXPECT_THROW(cap_->Get(2), vcl::EListError);
  EXPECT_THROW(cap_->Get(-1), vcl::EListError);
  EXPECT_THROW(cap_->Put(2, HotKeyItem(vkC, 0)), vcl::EListError);
  EXPECT_THROW(cap_->RegisterHotKeyNr(5), vcl::EListError);
  EXPECT_THROW(cap_->UnregisterHotKeyNr(5), vcl::EListError);
  EXPECT_TRUE(cap_->Get(0).Registered && cap_->Get(1).Registered) << "nothing changed";

  // Delete unregisters everything before it finds the position bad; the keys stay off.
  EXPECT_THROW(cap_->Delete(2), vcl::EListError);
  // After the failed Delete the active flag and the items disagree: the component counts as active
  // while neither key is registered.
  EXPECT_TRUE(cap_->HotKeysActive());
  EXPECT_FALSE(cap_->Get(0).Registered || cap_->Get(1).Registered);
  EXPECT_EQ(Press(vkA), Reports{});
}

TEST_F(HotKeyList, AnyHotKeyMessageReachesTheHandlerWithItsIdentifier) {
  cap_->AddHotKey(vkA, 0);
  // The low 16 bits of 0x10007 are 7 and the upper 1 is dropped. The list has a single item, so 7
  // also shows that the identifier is passed on without a check against the list.
  ASSERT_TRUE(vcl::PostMessage(cap_->GetHandle(), WM_HOTKEY, 0x10007, 0));
  vcl::Application().ProcessMessages();
  EXPECT_EQ(reported_, Reports{7}) << "the identifier is the low half of the first parameter";

  cap_->SetOnHotKey(nullptr);
  EXPECT_EQ(Press(vkA), Reports{});
}

TEST_F(HotKeyList, DestructionFreesTheKeysAndDropsQueuedPresses) {
  cap_->AddHotKey(vkA, 0);
  // The handle is saved now because the component can't be asked for it after its destruction, and
  // the test posts to it then.
  const HWND window = cap_->GetHandle();
  desk_->PressHotKey(0, 'A'); // queued, not yet delivered
  cap_.reset();
  vcl::Application().ProcessMessages();
  EXPECT_EQ(reported_, Reports{}) << "no press reaches a destroyed component";
  EXPECT_FALSE(vcl::PostMessage(window, WM_HOTKEY, 0, 0));
  EXPECT_TRUE(FreeForOthers(vkA));

  TQVR_SCRCAP never(nullptr);
  never.SetActive(false);
  never.AddHotKey(vkA, 0);
  EXPECT_FALSE(never.HandleAllocated()) << "so its destruction releases no window";
}

// The code of the character is looked up as a virtual key code, so '!' (0x21) gives Page Up and
// '{' (0x7B) gives F12. Lower-case letters count as capitals first; otherwise 'a' (0x61) would be
// a numpad key. Codes without an entry, such as '*' (0x2A), give vkNone.
TEST(HotKeyRoutines, KeyToVirtKeyComparesCharacterCodes) {
  struct Case {
    unsigned char character;
    TVirtKey key;
  } cases[] = {
      {'a', vkA},       {'A', vkA},     {' ', vkSpace}, {'7', vk7},       {'z', vkZ},
      {'!', vkPrior},   {'{', vkF12},   {'~', vkF15},   {'`', vkNumpad0}, {'*', vkNone},
      {'@', vkNone},    {'[', vkNone},  {0, vkNone},    {0x86, vkF23},    {0x90, vkNumlock},
      {0x91, vkScroll}, {0xE9, vkNone},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KeyToVirtKey(c.character), c.key) << "character " << int(c.character);
}

// The flags are the MOD_ values: Alt 1, Ctrl 2, Shift 4 and Win 8. Ctrl with Alt is therefore 3
// and all four make 15, while hkNone adds nothing.
TEST(HotKeyRoutines, ModifiersToFlagAndHotKeyItem) {
  struct Case {
    THKModifiers set;
    std::int32_t flags;
  } cases[] = {
      {0, 0},
      {HKSet({hkNone}), 0},
      {HKSet({hkNone, hkShift, hkCtrl, hkAlt, hkExt}), 15},
      {HKSet({hkCtrl, hkAlt}), 3},
      {HKSet({hkShift}), 4},
      {HKSet({hkExt}), 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TQVR_SCRCAP::ModifiersToFlag(c.set), c.flags) << int(c.set);

  THotKeyItem item = HotKeyItem(vkF5, HKSet({hkCtrl}));
  EXPECT_EQ(item.VirtKey, vkF5);
  // Modifiers is a set with one bit per ordinal, not the MOD_ flags, so it has to go through
  // ModifiersToFlag before a grab.
  EXPECT_EQ(item.Modifiers, 1 << hkCtrl);
  EXPECT_FALSE(item.Registered);
  // A stored-file contract: keys are kept by their ordinal, so the table's size and codes stay.
  EXPECT_EQ(kVirtKeyCount, 102);
  EXPECT_EQ(VirtKeyCodes[vkSelect], 0x29u);
  EXPECT_EQ(VirtKeyCodes[vkExecute], 0x2Bu);
  EXPECT_EQ(VirtKeyCodes[vkNumpad0], 0x60u);
  EXPECT_EQ(VirtKeyCodes[vkF24], 0x87u);
}

// A form whose component binds OnHotKey to one of the form's methods by name.
class TKeysForm : public vcl::TComponent {
  VCL_CLASS(TKeysForm)
  using TComponent::TComponent;
  void KeyPressed(vcl::TObject*, std::int32_t index) { pressed.push_back(index); }
  std::vector<int> pressed;
};

// The string given to Method is what a form file's OnHotKey line is matched with, so it must stay
// the same as in the text read below.
const vcl::TClass& TKeysForm::StaticClass() {
  static const vcl::TClass cls = vcl::TClass::Define<TKeysForm, vcl::TComponent>("TKeysForm")
                                     .Method("KeyPressed", &TKeysForm::KeyPressed);
  return cls;
}

TEST_F(HotKeyList, FormFilesRecordTheActiveFlagAndBindTheEventByName) {
  // Both classes are registered before reading, since the form text refers to them by class name.
  vcl::RegisterClasses({&TKeysForm::StaticClass(), &TQVR_SCRCAP::StaticClass()});
  TKeysForm form(nullptr);
  vcl::ReadComponent("object KeysForm: TKeysForm\n"
                     "  object Capture1: TQVR_SCRCAP\n"
                     "    HotKeysActive = False\n"
                     "    OnHotKey = KeyPressed\n"
                     "  end\n"
                     "end\n",
                     form);
  auto* capture = dynamic_cast<TQVR_SCRCAP*>(form.FindComponent("Capture1"));
  ASSERT_NE(capture, nullptr);
  EXPECT_FALSE(capture->HotKeysActive());
  capture->AddHotKey(vkP, 0);
  // The key was added while inactive, so it is registered only here. The flag read as False is now
  // True, and the text written below must show the current value.
  capture->SetActive(true);
  desk_->PressHotKey(0, 'P');
  vcl::Application().ProcessMessages();
  EXPECT_EQ(form.pressed, Reports{0});

  std::string text = vcl::WriteComponent(form);
  EXPECT_NE(text.find("HotKeysActive = True"), std::string::npos) << text;
  EXPECT_NE(text.find("OnHotKey = KeyPressed"), std::string::npos) << text;
}

} // namespace
