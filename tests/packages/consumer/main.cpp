// Records a short file through the capture component: three frames of the screen.
#include <QVR_SC.h>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: record OUT.avi\n";
    return 2;
  }
  QVR_SC::TQVR_SCRCAP capture(nullptr);
  int failures = capture.OpenAVI(argv[1]) != 0;
  for (int frame = 0; frame < 3; ++frame)
    failures += capture.CaptureScreen() != 0;
  failures += capture.CloseAVI() != 0;
  return failures == 0 ? 0 : 1;
}
