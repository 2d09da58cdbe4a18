// TForm: a top-level window over an FLTK window, with its controls and its form file.
#include "forms/Forms.h"
#include "forms/FormsInternal.h"
#include "vcl/FormFiles.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

const vcl::TTypeInfo& vcl::TypeInfoOf<forms::TBorderStyle>::Get() {
  static const TTypeInfo info =
      TTypeInfo::Enumeration("TFormBorderStyle", {"bsNone", "bsSingle", "bsSizeable", "bsDialog",
                                                  "bsToolWindow", "bsSizeToolWin"});
  return info;
}

const vcl::TTypeInfo& vcl::TypeInfoOf<forms::TPosition>::Get() {
  static const TTypeInfo info = TTypeInfo::Enumeration(
      "TPosition", {"poDesigned", "poDefault", "poDefaultPosOnly", "poDefaultSizeOnly",
                    "poScreenCenter", "poDesktopCenter"});
  return info;
}

namespace forms {

namespace {
// A map local to the function exists from the first call on, so RegisterFormFile also works from
// another file's static initializers.
std::map<std::string, std::string, std::less<>>& FormFiles() {
  static std::map<std::string, std::string, std::less<>> files;
  return files;
}

// A new Fl_Window becomes FLTK's current group; putting the former one back keeps widgets made
// later from landing in this window.
Fl_Double_Window* NewWindow() {
  Fl_Group* current = Fl_Group::current();
  Fl_Group::current(nullptr);
  auto* window = new Fl_Double_Window(320, 240);
  Fl_Group::current(current);
  return window;
}
} // namespace

const vcl::TClass& TForm::StaticClass() {
  using T = TForm;
  static const vcl::TClass cls =
      vcl::TClass::Define<T, TWinControl>("TForm")
          .Property("BorderStyle", &T::BorderStyle, &T::SetBorderStyle, vcl::Default(bsSizeable))
          .Property("Position", &T::Position, &T::SetPosition, vcl::Default(poDesigned))
          .Property("ClientWidth", &T::ClientWidth, &T::SetClientWidth, vcl::NotStored)
          .Property("ClientHeight", &T::ClientHeight, &T::SetClientHeight, vcl::NotStored)
          .Property("OnCreate", &T::OnCreate, &T::OnCreate);
  return cls;
}

TForm::TForm(vcl::TComponent* owner) : TWinControl(owner, NewWindow()) {
  // Hidden until shown: a form is made while its file is read.
  TWinControl::SetVisible(false);
  visible_ = false;
  Window().xclass(Application().Title().c_str());
  Window().callback(
      [](Fl_Widget*, void* data) {
        // Escape closes FLTK's windows, not a dialog without a Cancel button.
        if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape)
          return;
        Guarded([data] { static_cast<TForm*>(data)->Close(); });
      },
      this);
  ApplyBorder();
}

// Each control also loses its parent_, so that a button destroyed later does not call
// RemoveControl on a form that is gone.
TForm::~TForm() {
  // The buttons free their own widgets: the window must not take them along.
  for (TWinControl* control : controls_) {
    Window().remove(control->widget_);
    control->parent_ = nullptr;
  }
}

Fl_Window& TForm::Window() const {
  return static_cast<Fl_Window&>(Widget());
}

std::int32_t TForm::Left() const {
  return Window().x();
}
std::int32_t TForm::Top() const {
  return Window().y();
}

TPoint TForm::ClientOrigin() const {
  return {Window().x(), Window().y()};
}

TPoint TForm::ClientToScreen(TPoint point) const {
  const TPoint origin = ClientOrigin();
  return {origin.X + point.X, origin.Y + point.Y};
}

// The X window exists only while the FLTK window is shown: before that, and after a hide, the
// handle is 0.
HWND TForm::Handle() const {
  return Window().shown() ? static_cast<HWND>(fl_xid(&Window())) : 0;
}

std::int32_t TForm::ClientWidth() const {
  return Window().w();
}
std::int32_t TForm::ClientHeight() const {
  return Window().h();
}

void TForm::SetClientWidth(std::int32_t value) {
  SetBounds(Left(), Top(), value, Window().h());
}

void TForm::SetClientHeight(std::int32_t value) {
  SetBounds(Left(), Top(), Window().w(), value);
}

void TForm::SetCaption(const std::string& caption) {
  TWinControl::SetCaption(caption);
  // The label of a window is its title; its icon name follows the application's title.
  Window().iconlabel(Application().Title().c_str());
}

void TForm::SetBorderStyle(TBorderStyle style) {
  borderStyle_ = style;
  ApplyBorder();
}

// Equal minimum and maximum forbid resizing. They are the size at this moment, so the call is
// repeated once the form file is loaded and before the first show. A sizeable form gets only a
// minimum, 50 by 30.
void TForm::ApplyBorder() {
  Fl_Window& window = Window();
  window.border(borderStyle_ != bsNone);
  if (borderStyle_ == bsSizeable || borderStyle_ == bsSizeToolWin)
    window.size_range(50, 30);
  else
    window.size_range(window.w(), window.h(), window.w(), window.h());
}

namespace {

// Motif's window-manager hints: what the window manager lets the user do and what it draws.
constexpr long kMwmHintsFunctions = 1, kMwmHintsDecorations = 2;
constexpr long kMwmFuncMove = 4, kMwmFuncClose = 32;
constexpr long kMwmDecorBorder = 2, kMwmDecorTitle = 8, kMwmDecorMenu = 16;

// Tells the window manager that the window is a dialog that can be moved and closed only, so
// that those that honour it draw a title bar with a close button alone, as a dialog border has
// on Windows.
void MarkAsDialog(Fl_Window& window) {
  const Window xid = fl_xid(&window);
  const Atom type = XInternAtom(fl_display, "_NET_WM_WINDOW_TYPE", False);
  const Atom dialog = XInternAtom(fl_display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(fl_display, xid, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dialog), 1);
  // The flags 1 | 2 = 3 say that the next two fields count: functions 4 | 32 = 36 and decorations
  // 2 | 8 | 16 = 26. Xlib takes 32-bit property items as longs, even where a long has 64 bits.
  const long hints[5] = {kMwmHintsFunctions | kMwmHintsDecorations, kMwmFuncMove | kMwmFuncClose,
                         kMwmDecorBorder | kMwmDecorTitle | kMwmDecorMenu, 0, 0};
  const Atom motif = XInternAtom(fl_display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(fl_display, xid, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
}

} // namespace

// While the form file is read, only the wish is kept in visible_; Created acts on it after
// OnCreate, so that the form does not appear half built.
void TForm::SetVisible(bool visible) {
  visible_ = visible;
  if (ComponentState() & vcl::csLoading)
    return;
  Fl_Window& window = Window();
  if (!visible) {
    window.hide();
    Fl::flush();
    return;
  }
  // Only the first show centres the form; later ones leave it where the user or the program put
  // it.
  if (!placed_) {
    placed_ = true;
    ApplyBorder();
    if (position_ == poScreenCenter || position_ == poDesktopCenter) {
      int sx, sy, sw, sh;
      Fl::screen_xywh(sx, sy, sw, sh, 0);
      // On a 1920 by 1080 screen at (0, 0), a 320 by 240 form lands at (800, 420).
      window.position(sx + (sw - window.w()) / 2, sy + (sh - window.h()) / 2);
    }
  }
  window.xclass(Application().Title().c_str());
  window.iconlabel(Application().Title().c_str());
  window.show();
  if (borderStyle_ == bsDialog)
    MarkAsDialog(window);
  ApplyCursor(window);
  Fl::flush();
}

// A form other than the main one is only hidden: it stays in the application's list and can be
// shown again.
void TForm::Close() {
  if (Application().MainForm() == this)
    Application().Terminate();
  else
    Hide();
}

void TForm::GetChildren(const std::function<void(vcl::TComponent&)>& proc,
                        const vcl::TComponent* root) const {
  for (TWinControl* control : controls_)
    proc(*control);
  TWinControl::GetChildren(proc, root);
}

// Both steps wait for the end of the file: SetTabOrder does not sort while the form loads, and a
// fixed size must be taken from the final bounds.
void TForm::Loaded() {
  TWinControl::Loaded();
  SortTabOrder();
  ApplyBorder();
}

void TForm::InsertControl(TWinControl& control) {
  controls_.push_back(&control);
  Window().add(control.widget_);
  SortTabOrder();
}

// Leaves control.parent_ as it is: the caller sets it.
void TForm::RemoveControl(TWinControl& control) {
  std::erase(controls_, &control);
  Window().remove(control.widget_);
}

// FLTK moves the focus through a window's widgets in their order.
void TForm::SortTabOrder() {
  // Controls of equal order keep their sequence, and negative orders go last: -1, 1, 0 become 0,
  // 1, -1.
  std::stable_sort(controls_.begin(), controls_.end(),
                   [](const TWinControl* a, const TWinControl* b) {
                     const auto key = [](const TWinControl* c) {
                       return c->tabOrder_ < 0 ? INT32_MAX : c->tabOrder_;
                     };
                     return key(a) < key(b);
                   });
  // insert moves a widget that is already in the window; going upwards leaves the places below i
  // settled.
  for (std::size_t i = 0; i < controls_.size(); ++i)
    Window().insert(*controls_[i]->widget_, static_cast<int>(i));
}

// The file comes first, so that OnCreate finds the controls in place and can still change
// visible_. An exception passes on to AddForm, which drops the form.
void TForm::Created() {
  const auto it = FormFiles().find(ClassName());
  if (it != FormFiles().end())
    vcl::ReadComponent(it->second, *this);
  if (OnCreate)
    OnCreate(this);
  if (visible_)
    SetVisible(true);
}

// Must run before AddForm takes a form of this class. Registering a class again replaces its text;
// a class without text is created without a file.
void RegisterFormFile(std::string_view className, std::string_view text) {
  FormFiles().insert_or_assign(std::string(className), std::string(text));
}

} // namespace forms
