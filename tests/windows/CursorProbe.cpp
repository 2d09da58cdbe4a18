// Shows a white window whose cursor is a solid black 48 x 48 square with its hot spot at
// (20, 30), for a while: says "shown" on standard output, then what the library's display reads
// of the cursor and the pointer whenever that changes. The cursor test points into the window.
// (Under Wine only the process that owns a cursor can read it, so the probe reads it itself.)
// usage: cursor-probe SECONDS
#include "CursorReport.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <windows.h>

namespace {

constexpr int kSize = 48;
constexpr int kHotX = 20;
constexpr int kHotY = 30;

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cursor-probe SECONDS\n");
    return 2;
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  // AND mask 0 and XOR mask 0: every pixel opaque black.
  std::vector<BYTE> andMask(kSize * kSize / 8, 0x00), xorMask(kSize * kSize / 8, 0x00);
  HCURSOR cursor =
      CreateCursor(instance, kHotX, kHotY, kSize, kSize, andMask.data(), xorMask.data());
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = DefWindowProcW;
  cls.hInstance = instance;
  cls.hCursor = cursor;
  cls.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  cls.lpszClassName = L"QvrCursorProbe";
  if (!cursor || !RegisterClassExW(&cls))
    return 1;
  HWND window =
      CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"cursor-probe", WS_POPUP | WS_VISIBLE, 100,
                      100, 400, 300, nullptr, nullptr, instance, nullptr);
  if (!window)
    return 1;
  UpdateWindow(window);
  std::printf("shown\n");
  std::fflush(stdout);
  const ULONGLONG end = GetTickCount64() + 1000ULL * std::strtoull(argv[1], nullptr, 10);
  std::string reported;
  while (GetTickCount64() < end) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
      DispatchMessageW(&msg);
    if (std::string now = DescribeCursor(); now != reported) {
      std::printf("%s\n", now.c_str());
      std::fflush(stdout);
      reported = now;
    }
  }
  DestroyWindow(window);
  DestroyCursor(cursor);
  return 0;
}
