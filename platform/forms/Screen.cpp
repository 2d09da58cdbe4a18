// The Screen object's cursor and ShowMessage's message box.
#include "forms/Forms.h"
#include "forms/FormsInternal.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <algorithm>
#include <string>

namespace forms {

namespace {
Fl_Cursor FlCursor(TCursor cursor) {
  switch (cursor) {
  case crHourGlass:
    return FL_CURSOR_WAIT;
  case crArrow:
    return FL_CURSOR_ARROW;
  default:
    return FL_CURSOR_DEFAULT;
  }
}
} // namespace

void ApplyCursor(Fl_Window& window) {
  if (window.shown())
    window.cursor(FlCursor(Screen().Cursor()));
}

void TScreen::SetCursor(TCursor cursor) {
  cursor_ = cursor;
  for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window))
    ApplyCursor(*window);
  // The caller may now block the loop (a long close): the server must see the change first.
  Fl::flush();
}

TScreen& Screen() {
  static TScreen screen;
  return screen;
}

namespace {

// Other programs (screen readers, test drivers) read a box's text from this property, as
// Windows lets them read a dialog's texts.
void PublishText(Fl_Window& window, const std::string& text) {
  const Atom property = XInternAtom(fl_display, "_QVR_TEXT", False);
  const Atom utf8 = XInternAtom(fl_display, "UTF8_STRING", False);
  XChangeProperty(fl_display, fl_xid(&window), property, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
}

} // namespace

void ShowMessage(const std::string& text) {
  fl_open_display();

  constexpr int margin = 12;
  constexpr int buttonWidth = 75;
  constexpr int buttonHeight = 23;
  constexpr int fontSize = 11;
  fl_font(FL_HELVETICA, fontSize);
  int textWidth = 360;
  int textHeight = 0;
  fl_measure(text.c_str(), textWidth, textHeight, 0);
  const std::string& title = Application().Title();
  // Wide enough for the title too, as the title bar shows it.
  fl_font(FL_HELVETICA_BOLD, 12);
  const int titleWidth = static_cast<int>(fl_width(title.c_str())) + 110;
  fl_font(FL_HELVETICA, fontSize);
  textWidth = std::min(std::max({textWidth, titleWidth - 4 * margin, 120}), 480);
  textHeight = std::max(textHeight, fontSize + 4);
  const int width = textWidth + 2 * margin + 2 * margin;
  const int height = margin + textHeight + margin + buttonHeight + margin;

  Fl_Group* current = Fl_Group::current();
  Fl_Group::current(nullptr);
  Fl_Double_Window window(width, height);
  window.copy_label(title.c_str());
  window.xclass(title.c_str());
  window.iconlabel(title.c_str());
  Fl_Box label(2 * margin, margin, textWidth, textHeight);
  label.copy_label(text.c_str());
  label.labelfont(FL_HELVETICA);
  label.labelsize(fontSize);
  label.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  Fl_Button ok((width - buttonWidth) / 2, height - margin - buttonHeight, buttonWidth, buttonHeight,
               "OK");
  ok.labelsize(fontSize);
  ok.shortcut(FL_Enter);
  ok.callback([](Fl_Widget* widget, void*) { widget->window()->hide(); });
  window.end();
  Fl_Group::current(current);
  window.callback([](Fl_Widget* widget, void*) { widget->hide(); });
  window.size_range(width, height, width, height);
  int sx, sy, sw, sh;
  Fl::screen_xywh(sx, sy, sw, sh, 0);
  window.position(sx + (sw - width) / 2, sy + (sh - height) / 2);
  window.set_modal();
  window.show();
  PublishText(window, text);
  ApplyCursor(window);
  ok.take_focus();

  // A box asked for meanwhile (by a queued call) shows on top of this one and returns first.
  while (window.shown())
    Fl::wait(1e20);
}

} // namespace forms
