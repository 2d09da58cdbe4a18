// What the forms' sources share and applications do not see.
#pragma once

#include "forms/Forms.h"

#include <exception>

class Fl_Window;

namespace forms {

// Shows the Screen object's cursor on a shown window.
void ApplyCursor(Fl_Window& window);

// Handlers run inside FLTK's C callbacks, which an exception must not cross: the program shows
// it, as the VCL's application does with an exception that reaches its loop.
template <typename F> void Guarded(F&& body) {
  try {
    body();
  } catch (const std::exception& error) {
    ShowMessage(error.what());
  }
}

} // namespace forms
