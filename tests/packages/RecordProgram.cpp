// Records three frames of the screen without the cursor through the component. Built once with
// the units linked in and once for each run-time package; prints where its units came from and
// the display depth that the recorder probed, read from the program's side of the unit variable.
#include "QVR_AVI.h"
#include "QVR_SC.h"
#include "vcl/Units.h"

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: record OUT.avi\n";
    return 2;
  }
  QVR_SC::TQVR_SCRCAP capture(nullptr);
  capture.SetCaptureCursor(false);
  int failures = capture.OpenAVI(argv[1]) != 0;
  for (int frame = 0; frame < 3; ++frame)
    failures += capture.CaptureScreen() != 0;
  failures += capture.CloseAVI() != 0;
  std::cout << vcl::FindUnitModule("QVR_SC") << '\n' << QVR_AVI::nColorBits << '\n';
  return failures == 0 ? 0 : 1;
}
