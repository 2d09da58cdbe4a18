#!/usr/bin/env bash
# A hot key held by a Windows program under Wine fires on an xdotool key press while another
# Windows program's window (Wine's Notepad) has the focus; a second program asking for the same
# key is refused; a key held down gives one press.
source "$(dirname "$0")/common.sh"
: "${QVR_HOTKEY_PROBE:?}"

readonly VK_F9=0x78

start "$QVR_WINE_RUN" notepad
# Found once mapped: the focus cannot go to a window that is not viewable yet.
for _ in $(seq 200); do
  editor=$(xdotool search --onlyvisible --name Notepad 2>/dev/null | head -n 1) && [[ -n $editor ]] && break
  sleep 0.1
done
[[ -n ${editor:-} ]] || fail "Notepad's window did not show"
xdotool windowactivate --sync "$editor" 2>/dev/null || xdotool windowfocus --sync "$editor"

"$QVR_WINE_RUN" "$QVR_HOTKEY_PROBE" 0 $VK_F9 60 >"$work/probe.out" &
background+=($!)
for _ in $(seq 200); do
  grep -q registered "$work/probe.out" && break
  sleep 0.1
done
grep -q registered "$work/probe.out" || fail "F9 was not registered: $(cat "$work/probe.out")"
presses() { grep -c press "$work/probe.out" || true; }
wait_presses() {
  for _ in $(seq 100); do
    (($(presses) >= $1)) && return 0
    sleep 0.1
  done
  return 1
}

xdotool key F9
wait_presses 1 || fail "a press of F9 with Notepad focused did not reach the program"

second=$(win "$QVR_HOTKEY_PROBE" 0 $VK_F9 1) && fail "a second program got F9 too"
[[ $second == refused* ]] || fail "the second program said: $second"

xdotool keydown F9
sleep 1.5
xdotool keyup F9
wait_presses 2 || fail "holding F9 gave no press"
sleep 1
(($(presses) == 2)) || fail "holding F9 gave $(($(presses) - 1)) presses, not one"
echo "hotkeys: F9 pressed with Notepad focused fired once; a second holder was refused"
