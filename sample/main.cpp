// The program sample: a small dialog that records the screen through the capture component.
#include "CUnit1.h"
#include "forms/Forms.h"
#include "sample.xpm"

#include <exception>
#include <iostream>
#include <string_view>

namespace {
constexpr std::string_view kVersion = "1.0.0.0";
}

int main(int argc, char** argv) {
  // Each path through the body returns, so only argv[1] is looked at: "--version --bogus" prints
  // the version and returns 0, while no argument at all goes on to the dialog.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::cout << "sample " << kVersion << '\n';
      return 0;
    }
    if (arg == "--help") {
      std::cout << "Usage: sample [--version] [--help]\n"
                   "A dialog that records the screen into tmp.avi in the working folder: Open,\n"
                   "Capture or Time Capture, then Exit. Space shows and hides the dialog.\n";
      return 0;
    }
    std::cerr << "sample: unknown option " << arg << " (see --help)\n";
    return 2;
  }
  // Standard exceptions from set-up or from the running dialog end as one line on the error stream
  // and status 1; status 2 is kept for a bad option.
  try {
    forms::TApplication& application = forms::Application();
    application.Initialize();
    application.SetIcon(sample_xpm);
    application.SetTitle("KWX Screen Capture");
    application.CreateForm(CUnit1::MAIN);
    application.Run();
  } catch (const std::exception& error) {
    std::cerr << "sample: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
