// forms::TApplication: the forms and the loop that runs the main thread's message queue inside
// FLTK's.
#include "forms/Forms.h"
#include "forms/FormsInternal.h"
#include "forms/SaveOptionsDialog.h"
#include "vcl/MessageQueue.h"

#include <FL/Fl.H>
#include <FL/Fl_Pixmap.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/extensions/shape.h>

namespace forms {

const vcl::TClass& TApplication::StaticClass() {
  static const vcl::TClass cls = vcl::TClass::Define<TApplication, vcl::TComponent>("TApplication");
  return cls;
}

// The message queue is made first, so that it is destroyed after this object.
TApplication::TApplication() : TComponent(nullptr), messageFd_(vcl::Application().MessageFd()) {}

TApplication::~TApplication() {
  forms_.clear();
  if (initialized_)
    Fl::remove_fd(messageFd_);
}

namespace {

// Hints let clicks through to what lies under them, as on Windows: a hint shows just below the
// pointer, where the next click often goes (the button under the one pointed at).
void LetClicksThroughHints(void*) {
  static Window shaped = 0;
  for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
    if (!window->tooltip_window() || !window->shown() || fl_xid(window) == shaped)
      continue;
    shaped = fl_xid(window);
    XShapeCombineRectangles(fl_display, shaped, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  }
}

} // namespace

void TApplication::Initialize() {
  if (initialized_)
    return;
  initialized_ = true;
  // Dialog fonts of the VCL ("MS Sans Serif") are narrower than FLTK's default sans-serif face;
  // Liberation Sans has Arial's metrics, close enough for captions to fit as designed.
  Fl::set_font(FL_HELVETICA, " Liberation Sans");
  Fl::set_font(FL_HELVETICA_BOLD, "BLiberation Sans");
  Fl::set_font(FL_HELVETICA_ITALIC, "ILiberation Sans");
  Fl::set_font(FL_HELVETICA_BOLD_ITALIC, "PLiberation Sans");
  Fl::add_fd(messageFd_, FL_READ, &TApplication::OnMessageFd, this);
  Fl::add_check(LetClicksThroughHints, nullptr);
  InstallSaveOptionsDialog();
}

void TApplication::SetTitle(const std::string& title) {
  title_ = title;
  Fl_Window::default_xclass(title_.c_str());
  for (const auto& form : forms_) {
    form->Window().xclass(title_.c_str());
    form->Window().iconlabel(title_.c_str());
  }
}

void TApplication::SetIcon(const char* const* xpm) {
  const Fl_Pixmap pixmap(xpm);
  const Fl_RGB_Image image(&pixmap);
  Fl_Window::default_icon(&image); // copies the image
}

void TApplication::SetShowHint(bool showHint) {
  showHint_ = showHint;
  for (const auto& form : forms_) {
    form->ApplyHint();
    for (TWinControl* control : form->controls_)
      control->ApplyHint();
  }
}

void TApplication::AddForm(std::unique_ptr<TForm> form) {
  TForm& created = *form;
  forms_.push_back(std::move(form));
  if (!mainForm_)
    mainForm_ = &created;
  try {
    created.Created();
  } catch (...) {
    if (mainForm_ == &created)
      mainForm_ = nullptr;
    forms_.pop_back();
    throw;
  }
}

void TApplication::OnMessageFd(int, void* data) {
  auto& application = *static_cast<TApplication*>(data);
  while (!application.terminated_) {
    bool ran = false;
    Guarded([&] { ran = vcl::Application().ProcessMessage(); });
    if (!ran)
      return;
  }
}

void TApplication::Run() {
  Initialize();
  // FLTK's own run loop ends when no window is shown; this one goes on until Terminate.
  while (!terminated_)
    Fl::wait(1e20);
  Fl::remove_fd(messageFd_);
  initialized_ = false;
  while (!forms_.empty())
    forms_.pop_back();
  mainForm_ = nullptr;
  Fl::flush();
}

void TApplication::Terminate() {
  terminated_ = true;
}

TApplication& Application() {
  static TApplication application;
  return application;
}

} // namespace forms
