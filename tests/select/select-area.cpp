// Lets the user choose an area of the system's desktop with the mouse and prints it as
// WIDTHxHEIGHT+LEFT+TOP, or "cancelled"; for the tests of the choosing. Exits with 2 when the
// desktop refuses the choosing, 1 when it fails.
#include "display/Display.h"

#include <exception>
#include <iostream>

int main() {
  try {
    display::Display& desktop = display::Current();
    if (const std::string why = desktop.SelectionRefused(); !why.empty()) {
      std::cerr << "select-area: " << why << "\n";
      return 2;
    }
    const auto chosen = desktop.SelectArea();
    if (!chosen) {
      std::cout << "cancelled\n";
      return 0;
    }
    std::cout << chosen->Right - chosen->Left << "x" << chosen->Bottom - chosen->Top << "+"
              << chosen->Left << "+" << chosen->Top << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "select-area: " << e.what() << "\n";
    return 1;
  }
}
