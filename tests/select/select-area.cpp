// Lets the user choose an area of the system's desktop with the mouse and prints it as
// WIDTHxHEIGHT+LEFT+TOP, or "cancelled"; for the tests of the choosing. With --stay it then
// waits, the display still open, until it is killed: what the screen shows meanwhile is what the
// choosing left behind, not what the end of the program cleared. Exits with 2 when the desktop
// refuses the choosing, 1 when it fails.
#include "display/Display.h"

#include <exception>
#include <iostream>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  const bool stay = argc == 2 && std::string(argv[1]) == "--stay";
  try {
    display::Display& desktop = display::Current();
    if (const std::string why = desktop.Capabilities().selectionRefused; !why.empty()) {
      std::cerr << "select-area: " << why << "\n";
      return 2;
    }
    const auto chosen = desktop.SelectArea();
    if (chosen)
      std::cout << chosen->Right - chosen->Left << "x" << chosen->Bottom - chosen->Top << "+"
                << chosen->Left << "+" << chosen->Top << std::endl;
    else
      std::cout << "cancelled" << std::endl;
    while (stay)
      pause();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "select-area: " << e.what() << "\n";
    return 1;
  }
}
