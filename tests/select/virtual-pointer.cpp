// A pointer device of our own on the seat of the compositor of $WAYLAND_DISPLAY, driven by the
// lines written into the FIFO given as the first argument: "move X Y" (to that place of a layout
// of WIDTH x HEIGHT pixels, the second and third arguments), "press" and "release" (the left
// button). A headless compositor has no pointer, and sway's seat commands move its cursor without
// telling a client that holds a button down; the moves of a device reach it as a person's do.
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <wayland-client.h>

namespace {

constexpr std::uint32_t kLeftButton = 0x110; // BTN_LEFT

struct Globals {
  wl_seat* seat = nullptr;
  zwlr_virtual_pointer_manager_v1* manager = nullptr;
};

void OnGlobal(void* data, wl_registry* registry, std::uint32_t global, const char* interface,
              std::uint32_t) {
  auto& globals = *static_cast<Globals*>(data);
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals.seat)
    globals.seat = static_cast<wl_seat*>(wl_registry_bind(registry, global, &wl_seat_interface, 1));
  else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
    globals.manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, global, &zwlr_virtual_pointer_manager_v1_interface, 1));
}
void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener = {OnGlobal, OnGlobalRemove};

} // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: virtual-pointer FIFO WIDTH HEIGHT\n");
    return 2;
  }
  const std::uint32_t width = std::stoul(argv[2]);
  const std::uint32_t height = std::stoul(argv[3]);
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::perror("virtual-pointer: cannot connect to the compositor");
    return 1;
  }
  Globals globals;
  wl_registry_add_listener(wl_display_get_registry(display), &kRegistryListener, &globals);
  wl_display_roundtrip(display);
  if (!globals.manager) {
    std::fprintf(stderr,
                 "virtual-pointer: the compositor has no zwlr_virtual_pointer_manager_v1\n");
    return 1;
  }
  zwlr_virtual_pointer_v1* pointer =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(globals.manager, globals.seat);
  wl_display_roundtrip(display);
  std::FILE* commands = std::fopen(argv[1], "r");
  if (!commands) {
    std::perror("virtual-pointer: cannot open the FIFO");
    return 1;
  }
  std::uint32_t time = 0;
  char line[128];
  while (std::fgets(line, sizeof line, commands)) {
    unsigned x = 0, y = 0;
    time += 10;
    if (std::sscanf(line, "move %u %u", &x, &y) == 2)
      zwlr_virtual_pointer_v1_motion_absolute(pointer, time, x, y, width, height);
    else if (std::strncmp(line, "press", 5) == 0)
      zwlr_virtual_pointer_v1_button(pointer, time, kLeftButton, WL_POINTER_BUTTON_STATE_PRESSED);
    else if (std::strncmp(line, "release", 7) == 0)
      zwlr_virtual_pointer_v1_button(pointer, time, kLeftButton, WL_POINTER_BUTTON_STATE_RELEASED);
    else
      continue;
    zwlr_virtual_pointer_v1_frame(pointer);
    if (wl_display_roundtrip(display) < 0)
      return 1;
  }
  return 0;
}
