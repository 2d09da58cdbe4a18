/*
 * Registers system-wide hot keys with an X server and runs a callback when one is pressed. Grab
 * turns a virtual key and modifier flags into a keycode and modifier mask, asks the server for
 * that key once per state of the lock keys, and files the callback under the pair in State. The
 * reader thread, started by the constructor, takes key events off the connection, strips the lock
 * bits and looks the pair up. X11HotKeys, the reader and each X11HotKeyGrab share ownership of
 * State, so the connection stays open until the last of them goes.
 */
#include "display/X11HotKeys.h"

#include "display/XcbConnection.h"

#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The XKB header names a field `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace display {

namespace {

// Keysyms of the keys that have virtual-key codes (X11's keysymdef.h values).
constexpr xcb_keysym_t XK_BackSpace = 0xff08, XK_Tab = 0xff09, XK_Clear = 0xff0b,
                       XK_Return = 0xff0d, XK_Pause = 0xff13, XK_Scroll_Lock = 0xff14,
                       XK_Escape = 0xff1b, XK_Home = 0xff50, XK_Left = 0xff51, XK_Up = 0xff52,
                       XK_Right = 0xff53, XK_Down = 0xff54, XK_Prior = 0xff55, XK_Next = 0xff56,
                       XK_End = 0xff57, XK_Select = 0xff60, XK_Print = 0xff61, XK_Execute = 0xff62,
                       XK_Insert = 0xff63, XK_Cancel = 0xff69, XK_Help = 0xff6a,
                       XK_Num_Lock = 0xff7f, XK_KP_Multiply = 0xffaa, XK_KP_0 = 0xffb0,
                       XK_F1 = 0xffbe, XK_Meta_L = 0xffe7, XK_Alt_L = 0xffe9, XK_Alt_R = 0xffea,
                       XK_Super_L = 0xffeb, XK_Super_R = 0xffec, XK_Caps_Lock = 0xffe5,
                       XK_Delete = 0xffff, XK_space = 0x20, XK_0 = 0x30, XK_a = 0x61;

// The keysym of a virtual key, or 0 when the key has none.
xcb_keysym_t KeysymOf(UINT vk) {
  if (vk >= '0' && vk <= '9')
    return XK_0 + (vk - '0');
  // Letters map to the lower-case keysyms: 'C' is 2 past 'A', which gives 0x61 + 2 = 0x63, the
  // keysym of c. Shift is asked for through the modifier mask, not through the keysym.
  if (vk >= 'A' && vk <= 'Z')
    return XK_a + (vk - 'A');
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9)
    return XK_KP_0 + (vk - VK_NUMPAD0);
  if (vk >= VK_MULTIPLY && vk <= VK_DIVIDE) // * + separator - . / follow each other in both
    return XK_KP_Multiply + (vk - VK_MULTIPLY);
  if (vk >= VK_F1 && vk <= VK_F24)
    return XK_F1 + (vk - VK_F1);
  // Keys whose codes do not run in parallel in the two sets are looked up one by one.
  static const std::map<UINT, xcb_keysym_t> named = {
      {VK_CANCEL, XK_Cancel},      {VK_BACK, XK_BackSpace}, {VK_TAB, XK_Tab},
      {VK_CLEAR, XK_Clear},        {VK_RETURN, XK_Return},  {VK_PAUSE, XK_Pause},
      {VK_CAPITAL, XK_Caps_Lock},  {VK_ESCAPE, XK_Escape},  {VK_SPACE, XK_space},
      {VK_PRIOR, XK_Prior},        {VK_NEXT, XK_Next},      {VK_END, XK_End},
      {VK_HOME, XK_Home},          {VK_LEFT, XK_Left},      {VK_UP, XK_Up},
      {VK_RIGHT, XK_Right},        {VK_DOWN, XK_Down},      {VK_SELECT, XK_Select},
      {VK_EXECUTE, XK_Execute},    {VK_SNAPSHOT, XK_Print}, {VK_INSERT, XK_Insert},
      {VK_DELETE, XK_Delete},      {VK_HELP, XK_Help},      {VK_NUMLOCK, XK_Num_Lock},
      {VK_SCROLL, XK_Scroll_Lock},
  };
  auto it = named.find(vk);
  return it == named.end() ? 0 : it->second;
}

// The state field of a key event also carries the mouse buttons. KeyPressed masks with this first,
// so a button held during the press does not spoil the match.
constexpr std::uint16_t kModifierMasks = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL |
                                         XCB_MOD_MASK_1 | XCB_MOD_MASK_2 | XCB_MOD_MASK_3 |
                                         XCB_MOD_MASK_4 | XCB_MOD_MASK_5 | XCB_MOD_MASK_LOCK;

using Combination = std::pair<xcb_keycode_t, std::uint16_t>; // keycode, modifier mask

} // namespace

// The constructor fills in the masks and lockSets before the reader thread starts and nothing
// changes them afterwards, so both threads read them without the mutex.
struct X11HotKeys::State {
  XcbConnection owned; // closed last
  xcb_connection_t* c = nullptr;
  std::string name;
  xcb_window_t root = 0;
  xcb_window_t wakeWindow = 0; // receives the message that ends the reader
  // Declared after `owned`, so the table is freed while its connection is still open.
  std::unique_ptr<xcb_key_symbols_t, decltype(&xcb_key_symbols_free)> symbols{
      nullptr, &xcb_key_symbols_free};
  std::uint16_t altMask = 0;
  std::uint16_t superMask = 0;
  std::vector<std::uint16_t> lockSets; // every combination of Caps, Num and Scroll Lock

  std::mutex mutex; // guards the maps below and every callback's run
  // Keyed by the mask without lock bits, which is the form KeyPressed reduces an event to.
  std::map<Combination, std::function<void()>> grabs;
  std::set<xcb_keycode_t> down; // grabbed keys pressed and not yet released
  // Whether the server leaves out the releases of a held key's repeats. Without it, a release
  // and a press of one key at the same moment are taken for a repeat.
  bool detectableRepeat = false;

  explicit State(const std::string& displayName);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::uint16_t ModifierMaskOf(const std::vector<xcb_keysym_t>& keysyms);
  void Ungrab(const Combination& combination);
  void Read();
  void KeyPressed(const xcb_key_press_event_t& event);
};

X11HotKeys::State::State(const std::string& displayName) : name(displayName) {
  XcbScreen opened = ConnectXcb(displayName, " for hot keys");
  // The root window is read through `opened.screen` after this move. That works because the screen
  // data belongs to the connection itself, which only changes owner here.
  owned = std::move(opened.connection);
  c = owned.get();
  root = opened.screen->root;
  wakeWindow = xcb_generate_id(c);
  // An input-only window that is never mapped; it exists to give the destructor's message an
  // address on this connection.
  xcb_create_window(c, 0, wakeWindow, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  symbols.reset(xcb_key_symbols_alloc(c));

  // A held key then repeats as presses alone; without XKB, repeats are told apart by their
  // release and press sharing one time stamp.
  xcb_xkb_use_extension_cookie_t xkb = xcb_xkb_use_extension(c, 1, 0);
  // Every failure on this path leaves detectableRepeat false, and Read then compares time stamps
  // instead.
  if (auto* reply = xcb_xkb_use_extension_reply(c, xkb, nullptr)) {
    if (reply->supported) {
      constexpr std::uint32_t detectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
      auto* flags = xcb_xkb_per_client_flags_reply(
          c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, detectable, detectable, 0, 0, 0),
          nullptr);
      detectableRepeat = flags && (flags->value & detectable) != 0;
      std::free(flags);
    }
    std::free(reply);
  }

  // These lookups need `symbols`, so they come after its allocation.
  altMask = ModifierMaskOf({XK_Alt_L, XK_Alt_R, XK_Meta_L});
  superMask = ModifierMaskOf({XK_Super_L, XK_Super_R});
  std::vector<std::uint16_t> locks{XCB_MOD_MASK_LOCK};
  for (std::uint16_t mask : {ModifierMaskOf({XK_Num_Lock}), ModifierMaskOf({XK_Scroll_Lock})}) {
    // A lock key bound to no modifier, or to Lock itself, would only double the number of subsets
    // without adding a new state.
    if (mask != 0 && mask != XCB_MOD_MASK_LOCK)
      locks.push_back(mask);
  }
  // Each bit of `subset` says whether one lock is on. With Caps on Lock (0x02) and Num on Mod2
  // (0x10), the four subsets give 0, 0x02, 0x10 and 0x12.
  for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
    std::uint16_t set = 0;
    for (std::size_t k = 0; k < locks.size(); ++k) {
      if (subset & (1u << k))
        set |= locks[k];
    }
    lockSets.push_back(set);
  }
}

// The modifier (Mod1 … Mod5, Lock) that the server's modifier map binds to any of the keys, or 0.
std::uint16_t X11HotKeys::State::ModifierMaskOf(const std::vector<xcb_keysym_t>& keysyms) {
  // A keysym may sit on several keycodes, and the modifier map lists keycodes, so all of them are
  // gathered first.
  std::set<xcb_keycode_t> codes;
  for (xcb_keysym_t keysym : keysyms) {
    xcb_keycode_t* found = xcb_key_symbols_get_keycode(symbols.get(), keysym);
    for (xcb_keycode_t* k = found; k && *k != XCB_NO_SYMBOL; ++k)
      codes.insert(*k);
    std::free(found);
  }
  auto* map = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
  if (!map)
    return 0;
  const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(map);
  const int perModifier = map->keycodes_per_modifier;
  std::uint16_t mask = 0;
  // The map is eight rows of `perModifier` keycodes, in the order Shift, Lock, Control, Mod1 to
  // Mod5. With 4 per row, a match at index 13 lies in row 3 and gives 1 << 3 = 8, which is Mod1.
  // The first matching row wins. Unused slots hold 0, which never matches because the loop above
  // stops at 0.
  for (int modifier = 0; modifier < 8 && !mask; ++modifier) {
    for (int k = 0; k < perModifier; ++k) {
      if (codes.contains(keys[modifier * perModifier + k])) {
        mask = std::uint16_t(1u << modifier);
        break;
      }
    }
  }
  std::free(map);
  return mask;
}

void X11HotKeys::State::Ungrab(const Combination& combination) {
  // Must cover the same lock sets as the grab did; a set left out would keep the key taken from
  // other programs in that lock state.
  for (std::uint16_t locks : lockSets)
    xcb_ungrab_key(c, combination.first, root, std::uint16_t(combination.second | locks));
  xcb_flush(c);
}

void X11HotKeys::State::Read() {
  xcb_generic_event_t* pending = nullptr;
  for (;;) {
    // An event fetched while looking past a release is handled here before waiting for a new one,
    // so it is not lost.
    xcb_generic_event_t* event = pending ? pending : xcb_wait_for_event(c);
    pending = nullptr;
    if (!event)
      return; // the connection is gone
    // The top bit marks events that came through SendEvent, as the wake message does; without the
    // mask its type would not compare equal.
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE) {
      std::free(event);
      return;
    }
    if (type == XCB_KEY_PRESS) {
      KeyPressed(*reinterpret_cast<xcb_key_press_event_t*>(event));
    } else if (type == XCB_KEY_RELEASE) {
      const auto& release = *reinterpret_cast<xcb_key_release_event_t*>(event);
      // X's own auto-repeat: a release and a press of the same key at the same moment.
      if (!detectableRepeat)
        pending = xcb_poll_for_queued_event(c);
      const auto* next = reinterpret_cast<xcb_key_press_event_t*>(pending);
      if (pending && (pending->response_type & 0x7f) == XCB_KEY_PRESS &&
          next->detail == release.detail && next->time == release.time) {
        // Both halves of the repeat are dropped and the key stays in `down`, so holding it does
        // not run the callback again.
        std::free(pending);
        pending = nullptr;
      } else {
        std::lock_guard lock(mutex);
        down.erase(release.detail);
      }
    }
    std::free(event);
  }
}

// A press of Ctrl+C with Num Lock on Mod2 arrives with state 0x14; taking away the lock bits
// leaves 0x04, the mask Grab stored.
void X11HotKeys::State::KeyPressed(const xcb_key_press_event_t& event) {
  std::uint16_t modifiers = event.state & kModifierMasks;
  for (std::uint16_t locks : lockSets)
    modifiers &= std::uint16_t(~locks);
  std::lock_guard lock(mutex);
  auto it = grabs.find({event.detail, modifiers});
  // The lookup comes first so that only grabbed keys enter `down`. An insert that finds the key
  // already there means a repeat, and the callback is not run.
  if (it == grabs.end() || !down.insert(event.detail).second)
    return;
  // Runs on the reader thread with the mutex held. The mutex is not recursive, so a callback must
  // not call Grab or destroy a HotKeyGrab on this thread.
  it->second();
}

namespace {

class X11HotKeyGrab final : public HotKeyGrab {
public:
  X11HotKeyGrab(std::shared_ptr<X11HotKeys::State> state, Combination combination)
      : state_(std::move(state)), combination_(combination) {}
  ~X11HotKeyGrab() override {
    {
      // Taking the mutex waits out a callback that is running. Once the entry is gone, the
      // callback cannot start again, even for presses already queued.
      std::lock_guard lock(state_->mutex);
      state_->grabs.erase(combination_);
    }
    state_->Ungrab(combination_);
  }

private:
  std::shared_ptr<X11HotKeys::State> state_;
  Combination combination_;
};

} // namespace

X11HotKeys::X11HotKeys(const std::string& displayName)
    : state_(std::make_shared<State>(displayName)) {
  // The thread holds its own reference to State, and starts only after State is fully built.
  reader_ = std::thread([state = state_] { state->Read(); });
}

X11HotKeys::~X11HotKeys() {
  xcb_client_message_event_t wake{};
  wake.response_type = XCB_CLIENT_MESSAGE;
  wake.format = 32;
  wake.window = state_->wakeWindow;
  // With an empty event mask the server delivers the event to the client that created the window,
  // which is this connection; Read returns on it.
  xcb_send_event(state_->c, 0, state_->wakeWindow, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&wake));
  // Without the flush the message could stay in the output buffer and the join below would wait on
  // a reader that never wakes.
  xcb_flush(state_->c);
  reader_.join();
}

std::unique_ptr<HotKeyGrab> X11HotKeys::Grab(UINT modifiers, UINT virtualKey,
                                             std::function<void()> onPress) {
  // Unknown flags are refused rather than dropped, since the caller would otherwise get a
  // different combination from the one asked for.
  if ((modifiers & ~kHotKeyModifiers) != 0)
    return nullptr;
  const xcb_keysym_t keysym = KeysymOf(virtualKey);
  if (keysym == 0)
    return nullptr;
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(state_->symbols.get(), keysym);
  // Where several keys carry the keysym, the first keycode is the one grabbed.
  const xcb_keycode_t keycode = codes ? codes[0] : XCB_NO_SYMBOL;
  std::free(codes);
  if (keycode == XCB_NO_SYMBOL)
    return nullptr;

  std::uint16_t mask = 0;
  const std::array<std::pair<UINT, std::uint16_t>, 4> flags = {{
      {MOD_SHIFT, XCB_MOD_MASK_SHIFT},
      {MOD_CONTROL, XCB_MOD_MASK_CONTROL},
      {MOD_ALT, state_->altMask},
      {MOD_WIN, state_->superMask},
  }};
  // MOD_CONTROL with MOD_ALT, where Alt is Mod1, gives 0x04 | 0x08 = 0x0c.
  for (auto [flag, modifierMask] : flags) {
    if (modifiers & flag) {
      if (modifierMask == 0)
        return nullptr; // the keyboard has no such modifier
      mask |= modifierMask;
    }
  }
  const Combination combination{keycode, mask};
  {
    std::lock_guard lock(state_->mutex);
    // The server lets one client grab the same key twice, so a duplicate within this connection
    // has to be caught here.
    if (state_->grabs.contains(combination))
      return nullptr;
  }

  // One grab for each state of the lock keys; the server refuses (BadAccess) a combination that
  // another client holds.
  std::vector<xcb_void_cookie_t> cookies;
  // All requests go out before the first reply is awaited, which spares a round trip for each lock
  // set.
  for (std::uint16_t locks : state_->lockSets)
    cookies.push_back(xcb_grab_key_checked(state_->c, 0, state_->root, std::uint16_t(mask | locks),
                                           keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  bool refused = false;
  for (xcb_void_cookie_t cookie : cookies) {
    if (xcb_generic_error_t* error = xcb_request_check(state_->c, cookie)) {
      refused = true;
      std::free(error);
    }
  }
  // One refused lock set fails the whole grab; otherwise the hot key would work or not depending
  // on Caps Lock or Num Lock.
  if (refused || xcb_connection_has_error(state_->c)) {
    // Ungrabbing what another client holds does nothing, so all of ours can go at once.
    state_->Ungrab(combination);
    return nullptr;
  }
  {
    std::lock_guard lock(state_->mutex);
    // The callback is filed only after the server has accepted; a press that arrives earlier finds
    // no entry and is ignored.
    state_->grabs.emplace(combination, std::move(onPress));
  }
  return std::make_unique<X11HotKeyGrab>(state_, combination);
}

} // namespace display
