// Holds one hot key through the library's hidden window for a while and reports on standard
// output: "registered" or "refused", then "press" for each WM_HOTKEY. The hot-key test drives it.
// usage: hotkey-probe MODIFIERS VIRTUAL-KEY SECONDS (numbers; 0x for hexadecimal)
#include "vcl/MessageQueue.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hotkey-probe MODIFIERS VIRTUAL-KEY SECONDS\n");
    return 2;
  }
  const auto modifiers = static_cast<UINT>(std::strtoul(argv[1], nullptr, 0));
  const auto key = static_cast<UINT>(std::strtoul(argv[2], nullptr, 0));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[3]));

  HWND window = vcl::AllocateHWnd([](vcl::TMessage& message) {
    if (message.Msg == WM_HOTKEY) {
      std::printf("press\n");
      std::fflush(stdout);
    }
  });
  if (!vcl::RegisterHotKey(window, 1, modifiers, key)) {
    std::printf("refused\n");
    return 3;
  }
  std::printf("registered\n");
  std::fflush(stdout);
  while (std::chrono::steady_clock::now() < end) {
    vcl::Application().ProcessMessages();
    vcl::Application().WaitForMessage(50);
  }
  vcl::DeallocateHWnd(window);
  return 0;
}
