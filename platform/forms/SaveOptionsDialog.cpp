/*
 * Runs a modal FLTK window in which the user picks a codec, a quality and, when the request offers
 * them, a key frame interval and a data rate. The options passed in supply the starting values and
 * receive the result. The widgets live on the stack of one call, and their callbacks do nothing
 * but set a shared answer, which a nested event loop watches. Values are read back from the
 * widgets only after OK, so any other way out leaves the options as they were.
 */
#include "forms/SaveOptionsDialog.h"

#include "forms/Forms.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Hor_Value_Slider.H>
#include <FL/Fl_Int_Input.H>
#include <FL/Fl_Return_Button.H>
#include <FL/x.H>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace forms {

namespace {

constexpr int kFontSize = 11;
constexpr int kMargin = 10;
constexpr int kRow = 25;
constexpr int kLabelWidth = 120;
constexpr int kFieldWidth = 200;
constexpr int kButtonWidth = 75;
constexpr DWORD kBytesPerKilobyte = 1024;
// Shown for a quality the codec chooses itself.
constexpr int kDefaultQualityPercent = 75;

// Compares the four code bytes one at a time without regard to case, so "XVID" matches "xvid". The
// 0xFF mask keeps each value in the range std::tolower accepts.
bool SameHandler(FOURCC a, FOURCC b) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int ca = std::tolower(static_cast<int>((a >> shift) & 0xFF));
    const int cb = std::tolower(static_cast<int>((b >> shift) & 0xFF));
    if (ca != cb)
      return false;
  }
  return true;
}

// Returns the widget under its own type, not a base class, so that calls such as textsize can be
// chained.
template <typename W> W& Styled(W& widget) {
  widget.labelsize(kFontSize);
  return widget;
}

// An empty field yields the fallback. Clamping happens while the value is still a long, so the
// cast to int cannot overflow: "-5" gives 0 and "2000000" gives 1000000.
int ParseCount(const Fl_Int_Input& input, int fallback) {
  const char* text = input.value();
  if (!text || !*text)
    return fallback;
  const long value = std::strtol(text, nullptr, 10);
  return static_cast<int>(std::clamp(value, 0L, 1000000L));
}

enum class Answer { Pending, Ok, Cancel };

// A setting that is switched on by a check box and holds a count: "Key Frame Every [200] frames".
// Shown only when the dialog offers it; hidden, it changes nothing.
struct CountRow {
  // The widgets are members and so get built even when the row is not offered; hiding them is what
  // keeps them off the window. They join whichever FLTK group is current, so a row must be
  // constructed before window.end().
  CountRow(int y, const char* label, const char* unit, bool offered, bool on, DWORD count)
      : offered(offered), check(kMargin, y, kLabelWidth, kRow, label),
        input(kMargin + kLabelWidth, y, 60, kRow),
        unitLabel(kMargin + kLabelWidth + 64, y, 60, kRow, unit) {
    if (!offered) {
      check.hide();
      input.hide();
      unitLabel.hide();
      return;
    }
    Styled(check).value(on ? 1 : 0);
    Styled(input).textsize(kFontSize);
    input.value(std::to_string(count).c_str());
    Styled(unitLabel).align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  }

  // Writes the row back into the flag `bit` of `flags` and into `count`, in units of `scale`.
  void Apply(DWORD& flags, DWORD bit, DWORD& count, DWORD scale) const {
    if (!offered)
      return;
    // Only `bit` changes; the other flags survive. The count is stored even when the box is
    // unchecked. With a scale of 1024, 307200 is shown as 300 and goes back as 307200, and the
    // largest entry, 1000000, still fits a DWORD.
    flags = check.value() ? (flags | bit) : (flags & ~bit);
    count = static_cast<DWORD>(ParseCount(input, static_cast<int>(count / scale))) * scale;
  }

  bool offered;
  Fl_Check_Button check;
  Fl_Int_Input input;
  Fl_Box unitLabel;
};

} // namespace

bool ShowSaveOptionsDialog(const AVISaveOptionsRequest& request, AVICOMPRESSOPTIONS& options) {
  fl_open_display();
  const bool offerKeyFrames = (request.flags & ICMF_CHOOSE_KEYFRAME) != 0;
  const bool offerDataRate = (request.flags & ICMF_CHOOSE_DATARATE) != 0;
  // Codec and quality are always present. With both optional rows the height is 10 + 4 * 31 + 10 =
  // 144.
  const int rows = 2 + (offerKeyFrames ? 1 : 0) + (offerDataRate ? 1 : 0);
  const int width = kMargin + kLabelWidth + kFieldWidth + kMargin + kButtonWidth + kMargin;
  const int height = kMargin + rows * (kRow + 6) + kMargin;

  Fl_Group* current = Fl_Group::current();
  // Without a current group the window becomes a top-level one, not a child of a group that is
  // still being built. The caller's group is put back after window.end().
  Fl_Group::current(nullptr);
  Fl_Double_Window window(width, height, "Video Compression");
  const int fieldX = kMargin + kLabelWidth;
  int y = kMargin;

  Fl_Choice codec(fieldX, y, kFieldWidth, kRow, "&Compressor:");
  Styled(codec).textsize(kFontSize);
  int chosen = 0;
  for (std::size_t i = 0; i < request.codecs.size(); ++i) {
    // Menu labels treat '/', '&' and '_' specially; codec names are plain text.
    codec.add("x");
    // Replacing the placeholder within the same pass keeps menu indexes equal to codec indexes,
    // which the read-back relies on; add() would reuse an entry still labelled "x".
    codec.replace(static_cast<int>(i), request.codecs[i].description.c_str());
    if (SameHandler(request.codecs[i].fccHandler, options.fccHandler))
      chosen = static_cast<int>(i);
  }
  if (!request.codecs.empty())
    codec.value(chosen);
  y += kRow + 6;

  Fl_Hor_Value_Slider quality(fieldX, y, kFieldWidth, kRow, "Quality:");
  Styled(quality).textsize(kFontSize);
  quality.align(FL_ALIGN_LEFT);
  quality.bounds(0, 100);
  quality.step(1);
  const bool defaultQuality = options.dwQuality == ICQUALITY_DEFAULT;
  const int shownQuality =
      defaultQuality ? kDefaultQualityPercent
                     : static_cast<int>(std::min<DWORD>(options.dwQuality, ICQUALITY_HIGH) / 100);
  quality.value(shownQuality);
  y += kRow + 6;

  // `y` advances only for an offered row, so the data rate row moves up when key frames are not
  // offered.
  const CountRow keyFrames(y, "&Key Frame Every", "frames", offerKeyFrames,
                           options.dwFlags & AVICOMPRESSF_KEYFRAMES, options.dwKeyFrameEvery);
  if (offerKeyFrames)
    y += kRow + 6;
  const CountRow dataRate(y, "&Data Rate", "KB/sec", offerDataRate,
                          options.dwFlags & AVICOMPRESSF_DATARATE,
                          options.dwBytesPerSecond / kBytesPerKilobyte);

  Answer answer = Answer::Pending;
  const int buttonX = width - kMargin - kButtonWidth;
  Fl_Return_Button ok(buttonX, kMargin, kButtonWidth, kRow - 2, "OK");
  Styled(ok).callback([](Fl_Widget*, void* data) { *static_cast<Answer*>(data) = Answer::Ok; },
                      &answer);
  Fl_Button cancel(buttonX, kMargin + kRow + 6, kButtonWidth, kRow - 2, "Cancel");
  Styled(cancel).callback(
      [](Fl_Widget*, void* data) { *static_cast<Answer*>(data) = Answer::Cancel; }, &answer);
  window.end();
  Fl_Group::current(current);

  // The close button and Escape cancel.
  window.callback([](Fl_Widget*, void* data) { *static_cast<Answer*>(data) = Answer::Cancel; },
                  &answer);
  // Equal minimum and maximum sizes stop the user from resizing the window.
  window.size_range(width, height, width, height);
  const std::string& title = Application().Title();
  window.xclass(title.c_str());
  window.iconlabel(title.c_str());
  int sx, sy, sw, sh;
  Fl::screen_xywh(sx, sy, sw, sh, 0);
  window.position(sx + (sw - width) / 2, sy + (sh - height) / 2);
  // Has to come before show(), as FLTK applies modality when the window is mapped.
  window.set_modal();
  window.show();
  // Fl::wait serves other FLTK events too, so other handlers can run while the dialog is open. If
  // the window gets hidden without an answer, the loop ends with Pending, which counts as a cancel
  // below.
  while (answer == Answer::Pending && window.shown())
    Fl::wait(1e20);
  // Flushing sends the hide to the display now, before the caller carries on with work that may
  // not return to the event loop soon.
  window.hide();
  Fl::flush();
  if (answer != Answer::Ok)
    return false;

  // With no codecs to choose from, or no selection, the handler passed in stays.
  if (!request.codecs.empty() && codec.value() >= 0)
    options.fccHandler = request.codecs[static_cast<std::size_t>(codec.value())].fccHandler;
  const int newQuality = static_cast<int>(quality.value());
  // Percent goes back to the codec scale, for example 80 to 8000.
  if (!(defaultQuality && newQuality == shownQuality))
    options.dwQuality = static_cast<DWORD>(newQuality) * 100;
  keyFrames.Apply(options.dwFlags, AVICOMPRESSF_KEYFRAMES, options.dwKeyFrameEvery, 1);
  dataRate.Apply(options.dwFlags, AVICOMPRESSF_DATARATE, options.dwBytesPerSecond,
                 kBytesPerKilobyte);
  return true;
}

// Registers the function only; each call builds a new window, and nothing is kept between calls.
void InstallSaveOptionsDialog() {
  AVISetSaveOptionsDialog(ShowSaveOptionsDialog);
}

} // namespace forms
