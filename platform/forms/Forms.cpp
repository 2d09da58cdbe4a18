/*
 * Puts VCL-style forms and buttons on FLTK widgets under X11, from reading a form file to the end
 * of the program. AddForm takes ownership of a form and has Created load, initialize and show it;
 * Run then waits in FLTK, which calls back for widget events and for the message queue's
 * descriptor. Setters pass their value on to the widget at once, except that showing a form and
 * sorting its tab order wait while it loads. A control deletes its own widget although the form's
 * window holds it, so controls_, parent_ and the window's children must change together.
 */
#include "forms/Forms.h"

#include "forms/SaveOptionsDialog.h"
#include "vcl/FormFiles.h"
#include "vcl/MessageQueue.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Pixmap.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>

// Built at the first call and kept until the program ends, so callers may hold on to the
// reference.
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

// The ordinal of a style is also its bit number in style_: FlFace tests 1u << fsBold.
const vcl::TTypeInfo& vcl::TypeInfoOf<forms::TFontStyle>::Get() {
  static const TTypeInfo info =
      TTypeInfo::Enumeration("TFontStyle", {"fsBold", "fsItalic", "fsUnderline", "fsStrikeOut"});
  return info;
}

namespace forms {

namespace {

const vcl::TTypeInfo& ColorType() {
  static const vcl::TTypeInfo info = vcl::TTypeInfo::Integer(
      "TColor", INT32_MIN, INT32_MAX,
      {{clBlack, "clBlack"}, {clWindowText, "clWindowText"}, {clBtnFace, "clBtnFace"}});
  return info;
}

// The charset is stored and copied with the font, but FlFace and FlSize do not look at it.
const vcl::TTypeInfo& CharsetType() {
  static const vcl::TTypeInfo info = vcl::TTypeInfo::Integer(
      "TFontCharset", 0, 255,
      {{ANSI_CHARSET, "ANSI_CHARSET"}, {DEFAULT_CHARSET, "DEFAULT_CHARSET"}});
  return info;
}

// Compares without regard to case. tolower is undefined for negative values other than EOF, hence
// the casts for names with bytes above 127.
bool Contains(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// A cursor without a case of its own falls back to FLTK's default.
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

// A window that is not shown has no X window to set a cursor on. SetVisible and ShowMessage
// therefore call this after show(), so that a window opened during an hourglass gets it too.
void ApplyCursor(Fl_Window& window) {
  if (window.shown())
    window.cursor(FlCursor(Screen().Cursor()));
}

// Holds the form texts by class name, filled by RegisterFormFile and read by Created. Being local
// to the function, it is ready even for calls made during static initialization.
std::map<std::string, std::string, std::less<>>& FormFiles() {
  static std::map<std::string, std::string, std::less<>> files;
  return files;
}

// Handlers run inside FLTK's C callbacks, which an exception must not cross: the program shows
// it, as the VCL's application does with an exception that reaches its loop.
template <typename F> void Guarded(F&& body) {
  // Catches what derives from std::exception; anything else passes through. ShowMessage runs a
  // loop of its own, so Guarded returns after the user has closed the box.
  try {
    body();
  } catch (const std::exception& error) {
    ShowMessage(error.what());
  }
}

} // namespace

// ---- TFont ---------------------------------------------------------------------------------

const vcl::TClass& TFont::StaticClass() {
  using T = TFont;
  static const vcl::TClass cls =
      vcl::TClass::Define<T, vcl::TPersistent>("TFont")
          .Property("Charset", &T::Charset, &T::SetCharset, CharsetType())
          .Property("Color", &T::Color, &T::SetColor, ColorType())
          .Property("Height", &T::Height, &T::SetHeight)
          .Property("Name", &T::Name, &T::SetName)
          .Property("Style", &T::Style, &T::SetStyle, vcl::SetTypeOf<TFontStyle>());
  return cls;
}

// Goes around the setters so that one Changed covers all five fields. OnChange is not copied: it
// ties the font to the control that owns it.
void TFont::Assign(const vcl::TPersistent& source) {
  const auto* font = dynamic_cast<const TFont*>(&source);
  if (!font) {
    TPersistent::Assign(source);
    return;
  }
  name_ = font->name_;
  height_ = font->height_;
  charset_ = font->charset_;
  color_ = font->color_;
  style_ = font->style_;
  Changed();
}

void TFont::SetName(const std::string& name) {
  name_ = name;
  Changed();
}

void TFont::SetHeight(std::int32_t height) {
  height_ = height;
  Changed();
}

void TFont::SetColor(TColor color) {
  color_ = color;
  Changed();
}

void TFont::SetStyle(TFontStyles style) {
  style_ = style;
  Changed();
}

// "mono" and "courier" win over the other tests, and "sans" rules out Times: "Times New Roman"
// gives Times, "MS Sans Serif" Helvetica. An empty name gives Helvetica.
int TFont::FlFace() const {
  Fl_Font face = FL_HELVETICA;
  if (Contains(name_, "courier") || Contains(name_, "mono"))
    face = FL_COURIER;
  else if ((Contains(name_, "times") || Contains(name_, "serif")) && !Contains(name_, "sans"))
    face = FL_TIMES;
  if (style_ & (1u << fsBold))
    face += FL_BOLD;
  if (style_ & (1u << fsItalic))
    face += FL_ITALIC;
  return face;
}

// A negative height is the characters' own height in pixels, which is FLTK's size; a positive
// one includes the internal leading, about a fifth more.
int TFont::FlSize() const {
  // -11 gives 11.
  if (height_ < 0)
    return -height_;
  if (height_ == 0)
    return 11;
  // 16 gives 80 / 6 = 13; the floor of 1 is for a height of 1, which would come to 0.
  return std::max(1, height_ * 5 / 6);
}

// ---- TWinControl ------------------------------------------------------------------------------

const vcl::TClass& TWinControl::StaticClass() {
  using T = TWinControl;
  static const vcl::TClass cls =
      vcl::TClass::Define<T, vcl::TComponent>("TWinControl")
          .Property("Left", &T::Left, &T::SetLeft)
          .Property("Top", &T::Top, &T::SetTop)
          .Property("Width", &T::Width, &T::SetWidth)
          .Property("Height", &T::Height, &T::SetHeight)
          .Property("Caption", &T::Caption, &T::SetCaption)
          .Property("Enabled", &T::Enabled, &T::SetEnabled, vcl::Default(true))
          .Property("Font", &T::Font, &T::SetFont)
          .Property("Hint", &T::Hint, &T::SetHint)
          .Property("ShowHint", &T::ShowHint, &T::SetShowHint, vcl::Default(false))
          .Property("TabOrder", &T::TabOrder, &T::SetTabOrder, vcl::Default(-1))
          .Property("Visible", &T::Visible, &T::SetVisible, vcl::Default(true));
  return cls;
}

// Takes ownership of the widget. The handler may capture this because the font belongs to the
// control and goes with it; the direct call applies the font's initial values, for which no change
// is reported.
TWinControl::TWinControl(vcl::TComponent* owner, Fl_Widget* widget)
    : TComponent(owner), widget_(widget), font_(std::make_unique<TFont>()) {
  font_->OnChange = [this] { ApplyFont(); };
  ApplyFont();
}

TWinControl::~TWinControl() {
  // Out of its group first, so that the group keeps no pointer to a deleted widget.
  if (Fl_Group* group = widget_->parent())
    group->remove(widget_);
  delete widget_;
}

// FLTK counts a widget's place from the window that holds it. Controls sit directly in the form's
// window, so this is also the place relative to the parent.
std::int32_t TWinControl::Left() const {
  return widget_->x();
}
std::int32_t TWinControl::Top() const {
  return widget_->y();
}
std::int32_t TWinControl::Width() const {
  return widget_->w();
}
std::int32_t TWinControl::Height() const {
  return widget_->h();
}

vcl::TControl* TWinControl::Parent() const {
  return parent_;
}

TPoint TWinControl::ClientOrigin() const {
  return ClientToScreen({0, 0});
}

std::int32_t TWinControl::ClientWidth() const {
  return Width();
}
std::int32_t TWinControl::ClientHeight() const {
  return Height();
}

// Adds up the places from the control to its form: point (3, 4) on a button at (10, 20) in a form
// at (100, 50) gives (113, 74). Without a parent the point comes back unchanged.
TPoint TWinControl::ClientToScreen(TPoint point) const {
  TPoint origin{0, 0};
  if (parent_)
    origin = parent_->ClientToScreen({Left(), Top()});
  return {origin.X + point.X, origin.Y + point.Y};
}

void TWinControl::SetLeft(std::int32_t value) {
  SetBounds(value, Top(), Width(), Height());
}
void TWinControl::SetTop(std::int32_t value) {
  SetBounds(Left(), value, Width(), Height());
}
void TWinControl::SetWidth(std::int32_t value) {
  SetBounds(Left(), Top(), value, Height());
}
void TWinControl::SetHeight(std::int32_t value) {
  SetBounds(Left(), Top(), Width(), value);
}

// The four single setters end here, each with the other three values read back from the widget. A
// negative width or height becomes 0.
void TWinControl::SetBounds(std::int32_t left, std::int32_t top, std::int32_t width,
                            std::int32_t height) {
  widget_->resize(left, top, std::max(width, 0), std::max(height, 0));
  widget_->redraw();
}

void TWinControl::SetCaption(const std::string& caption) {
  caption_ = caption;
  // copy_label gives the widget its own copy, so it does not depend on the buffer of caption_.
  widget_->copy_label(caption_.c_str());
  widget_->redraw();
}

void TWinControl::SetEnabled(bool enabled) {
  enabled_ = enabled;
  if (enabled)
    widget_->activate();
  else
    widget_->deactivate();
}

void TWinControl::SetVisible(bool visible) {
  visible_ = visible;
  if (visible)
    widget_->show();
  else
    widget_->hide();
}

// A form's hint also serves its controls that have none, so the whole form is worked out again.
// The last call is for a control that has no form yet.
void TWinControl::SetHint(const std::string& hint) {
  hint_ = hint;
  if (TForm* form = ParentForm()) {
    for (TWinControl* control : form->controls_)
      control->ApplyHint();
    form->ApplyHint();
  }
  ApplyHint();
}

// Sets the same hint again for the sake of the update: the form's flag also decides for its
// controls.
void TWinControl::SetShowHint(bool showHint) {
  showHint_ = showHint;
  SetHint(hint_);
}

// A hint shows if the application allows hints and either the control or its form asks for them. A
// button without a hint on a form with the hint "Main" shows "Main".
void TWinControl::ApplyHint() {
  const TForm* form = ParentForm();
  const bool show =
      Application().ShowHint() && (showHint_ || (form && form != this && form->showHint_));
  // tooltip() keeps the pointer, not a copy, so the text lives in a member, and the tooltip must
  // be set again after each change of it.
  shownHint_ = hint_.empty() && form ? form->hint_ : hint_;
  widget_->tooltip(show && !shownHint_.empty() ? shownHint_.c_str() : nullptr);
}

// Copies the values into the control's own font; the argument is not kept, and null changes
// nothing.
void TWinControl::SetFont(TFont* font) {
  if (font)
    font_->Assign(*font);
}

void TWinControl::ApplyFont() {
  widget_->labelfont(font_->FlFace());
  widget_->labelsize(font_->FlSize());
  const TColor color = font_->Color();
  // The red byte is the lowest: 0xFF8000 gives red 0, green 128, blue 255. A negative value
  // carries no such bytes and takes FLTK's foreground colour.
  widget_->labelcolor(color < 0
                          ? FL_FOREGROUND_COLOR
                          : fl_rgb_color(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF));
  widget_->redraw();
}

// During loading the orders arrive one by one; TForm::Loaded sorts once at the end.
void TWinControl::SetTabOrder(std::int32_t order) {
  tabOrder_ = order;
  if (parent_ && !(parent_->ComponentState() & vcl::csLoading))
    parent_->SortTabOrder();
}

// A form is its own parent form, which lets SetHint and ApplyHint treat forms and controls alike.
// Null for a control not yet on a form.
TForm* TWinControl::ParentForm() const {
  if (const auto* form = dynamic_cast<const TForm*>(this))
    return const_cast<TForm*>(form);
  return parent_;
}

// ---- TButton -------------------------------------------------------------------------------

namespace {
Fl_Button* NewButton() {
  // Not added to whatever group FLTK is filling: the parent form adds it.
  Fl_Group* current = Fl_Group::current();
  Fl_Group::current(nullptr);
  auto* button = new Fl_Button(0, 0, 75, 25);
  Fl_Group::current(current);
  return button;
}
} // namespace

const vcl::TClass& TButton::StaticClass() {
  using T = TButton;
  // OnClick is a data member, so the same member pointer serves for reading and for writing.
  static const vcl::TClass cls =
      vcl::TClass::Define<T, TWinControl>("TButton").Property("OnClick", &T::OnClick, &T::OnClick);
  return cls;
}

TButton::TButton(vcl::TComponent* owner) : TWinControl(owner, NewButton()) {
  // The pointer to this stays valid for the callback's whole life, as the control deletes the
  // widget.
  Widget().callback([](Fl_Widget*, void* data) { static_cast<TButton*>(data)->Click(); }, this);
}

// The base destructor takes the widget out of the window, but not the button off controls_, so
// that is done here. parent_ is null if the form went first.
TButton::~TButton() {
  if (parent_)
    parent_->RemoveControl(*this);
}

void TButton::Click() {
  if (OnClick)
    Guarded([this] { OnClick(this); });
}

vcl::TComponent* TButton::GetParentComponent() const {
  return parent_;
}

// A null parent takes the button off its form. A wrong parent throws before anything has changed.
// The hint comes last because it can depend on the new form's hint and flag.
void TButton::SetParentComponent(vcl::TComponent* parent) {
  auto* form = dynamic_cast<TForm*>(parent);
  if (parent && !form)
    throw vcl::EComponentError("A TButton's parent must be a form, not a " + parent->ClassName());
  if (parent_)
    parent_->RemoveControl(*this);
  parent_ = form;
  if (parent_)
    parent_->InsertControl(*this);
  ApplyHint();
}

// ---- TForm ---------------------------------------------------------------------------------

namespace {
Fl_Double_Window* NewWindow() {
  Fl_Group* current = Fl_Group::current();
  Fl_Group::current(nullptr);
  // The constructor makes the window FLTK's current group, which the next line undoes.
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

// The callback runs when the user closes the window; it calls Close in place of FLTK's default,
// which would hide even the main form without ending Run.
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

TForm::~TForm() {
  // The buttons free their own widgets: the window must not take them along.
  for (TWinControl* control : controls_) {
    Window().remove(control->widget_);
    // Tells the button's destructor that there is no form left to be removed from.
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

// A top-level window's place is already in screen coordinates, so the walk up from a control ends
// here.
TPoint TForm::ClientOrigin() const {
  return {Window().x(), Window().y()};
}

TPoint TForm::ClientToScreen(TPoint point) const {
  const TPoint origin = ClientOrigin();
  return {origin.X + point.X, origin.Y + point.Y};
}

// An X id exists only while the window is shown, and hiding and showing it again may give another.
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

// For a fixed form the limits are a snapshot of the current size. That is why Loaded and the first
// show call this again: BorderStyle may be set before the final width and height.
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
  // Valid only after show(), which creates the X window.
  const Window xid = fl_xid(&window);
  const Atom type = XInternAtom(fl_display, "_NET_WM_WINDOW_TYPE", False);
  const Atom dialog = XInternAtom(fl_display, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(fl_display, xid, type, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dialog), 1);
  // The first field marks the next two as filled in; the last two stay 0. The items must be longs,
  // as Xlib expects for format 32 whatever the size of a long.
  const long hints[5] = {kMwmHintsFunctions | kMwmHintsDecorations, kMwmFuncMove | kMwmFuncClose,
                         kMwmDecorBorder | kMwmDecorTitle | kMwmDecorMenu, 0, 0};
  const Atom motif = XInternAtom(fl_display, "_MOTIF_WM_HINTS", False);
  XChangeProperty(fl_display, xid, motif, motif, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(hints), 5);
}

} // namespace

// A form being loaded only notes the wish, and Created shows it later. A hide takes effect at once
// and leaves placed_ set, so the next show does not centre the form again.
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
  if (!placed_) {
    placed_ = true;
    ApplyBorder();
    if (position_ == poScreenCenter || position_ == poDesktopCenter) {
      int sx, sy, sw, sh;
      Fl::screen_xywh(sx, sy, sw, sh, 0);
      // Adding sx and sy matters where the screen does not start at (0, 0). With sx = 1920, sw =
      // 1280 and a width of 320, x is 1920 + 480 = 2400.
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

// Closing the main form ends Run, which then destroys all forms; another form is only hidden and
// keeps its state.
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

// By now every TabOrder and the final size have been read, whatever their sequence in the file.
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

// Does not touch control.parent_; SetParentComponent sets it right after.
void TForm::RemoveControl(TWinControl& control) {
  std::erase(controls_, &control);
  Window().remove(control.widget_);
}

// FLTK moves the focus through a window's widgets in their order.
void TForm::SortTabOrder() {
  // A negative order counts as the largest, so such controls follow the numbered ones. The sort is
  // stable: equal orders keep the sequence they had.
  std::stable_sort(controls_.begin(), controls_.end(),
                   [](const TWinControl* a, const TWinControl* b) {
                     const auto key = [](const TWinControl* c) {
                       return c->tabOrder_ < 0 ? INT32_MAX : c->tabOrder_;
                     };
                     return key(a) < key(b);
                   });
  for (std::size_t i = 0; i < controls_.size(); ++i)
    Window().insert(*controls_[i]->widget_, static_cast<int>(i));
}

// Load, OnCreate, show: the handler can rely on the loaded controls, and the user sees the form
// only after both. Whatever throws here reaches AddForm.
void TForm::Created() {
  const auto it = FormFiles().find(ClassName());
  if (it != FormFiles().end())
    vcl::ReadComponent(it->second, *this);
  if (OnCreate)
    OnCreate(this);
  if (visible_)
    SetVisible(true);
}

// The texts are copied, so the caller's buffers need not last. The last text registered for a
// class wins, but forms already created do not change.
void RegisterFormFile(std::string_view className, std::string_view text) {
  FormFiles().insert_or_assign(std::string(className), std::string(text));
}

// ---- TApplication ------------------------------------------------------------------------------

const vcl::TClass& TApplication::StaticClass() {
  static const vcl::TClass cls = vcl::TClass::Define<TApplication, vcl::TComponent>("TApplication");
  return cls;
}

// The message queue is made first, so that it is destroyed after this object.
TApplication::TApplication() : TComponent(nullptr), messageFd_(vcl::Application().MessageFd()) {}

// After Run has ended there is nothing left to do: it has emptied forms_ and reset initialized_.
TApplication::~TApplication() {
  forms_.clear();
  if (initialized_)
    Fl::remove_fd(messageFd_);
}

namespace {

// Hints let clicks through to what lies under them, as on Windows: a hint shows just below the
// pointer, where the next click often goes (the button under the one pointed at).
void LetClicksThroughHints(void*) {
  // Remembers the X window shaped last, so that the request is not repeated at each check while
  // the same hint window is up.
  static Window shaped = 0;
  for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window)) {
    if (!window->tooltip_window() || !window->shown() || fl_xid(window) == shaped)
      continue;
    shaped = fl_xid(window);
    // Zero rectangles make the input region empty: the hint is still drawn, but the pointer passes
    // through it.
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

// The default class is for windows made later; existing forms are told one by one.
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

// The switch is part of the condition in ApplyHint, so every form and control has to work out its
// tooltip again.
void TApplication::SetShowHint(bool showHint) {
  showHint_ = showHint;
  for (const auto& form : forms_) {
    form->ApplyHint();
    for (TWinControl* control : form->controls_)
      control->ApplyHint();
  }
}

// The first form added becomes the main one, before Created runs, so that OnCreate already finds
// it in MainForm. If creation fails, both steps are undone and the caller gets the exception.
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

// Runs queued messages until none is left or Terminate has been called. If one throws, ran stays
// false: the error is shown, and the rest wait for the next call.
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
  // The descriptor goes first, so that no queued message runs while the forms are destroyed,
  // newest first. With initialized_ reset, the destructor does not remove it again.
  Fl::remove_fd(messageFd_);
  initialized_ = false;
  while (!forms_.empty())
    forms_.pop_back();
  mainForm_ = nullptr;
  Fl::flush();
}

// Only sets a flag, which Run reads when Fl::wait returns. ShowMessage does not look at it, so an
// open box must be closed before the program can end.
void TApplication::Terminate() {
  terminated_ = true;
}

// ---- Screen, ShowMessage ----------------------------------------------------------------------

void TScreen::SetCursor(TCursor cursor) {
  // Kept for windows shown later; ApplyCursor passes over those not shown now.
  cursor_ = cursor;
  for (Fl_Window* window = Fl::first_window(); window; window = Fl::next_window(window))
    ApplyCursor(*window);
  // The caller may now block the loop (a long close): the server must see the change first.
  Fl::flush();
}

TApplication& Application() {
  static TApplication application;
  return application;
}

TScreen& Screen() {
  static TScreen screen;
  return screen;
}

namespace {

// Other programs (screen readers, test drivers) read a box's text from this property, as
// Windows lets them read a dialog's texts.
void PublishText(Fl_Window& window, const std::string& text) {
  // Needs a shown window for its X id. The length is in bytes, without a terminating zero.
  const Atom property = XInternAtom(fl_display, "_QVR_TEXT", False);
  const Atom utf8 = XInternAtom(fl_display, "UTF8_STRING", False);
  XChangeProperty(fl_display, fl_xid(&window), property, utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(text.data()),
                  static_cast<int>(text.size()));
}

} // namespace

// Returns when the box is closed. Its nested loop goes on serving FLTK, so queued messages still
// run meanwhile, and callers must expect state to change during the call.
void ShowMessage(const std::string& text) {
  // Text is measured before any window need have been shown, and fonts need the open display.
  fl_open_display();

  constexpr int margin = 12;
  constexpr int buttonWidth = 75;
  constexpr int buttonHeight = 23;
  constexpr int fontSize = 11;
  fl_font(FL_HELVETICA, fontSize);
  int textWidth = 360;
  int textHeight = 0;
  // textWidth goes in as the width to wrap at, 360, and comes back as the width used.
  fl_measure(text.c_str(), textWidth, textHeight, 0);
  const std::string& title = Application().Title();
  // Wide enough for the title too, as the title bar shows it.
  fl_font(FL_HELVETICA_BOLD, 12);
  const int titleWidth = static_cast<int>(fl_width(title.c_str())) + 110;
  fl_font(FL_HELVETICA, fontSize);
  // For a text 200 wide and a titleWidth of 290, the text area is max(200, 290 - 48, 120) = 242
  // and the window 242 + 48 = 290, just the title's width. The cap of 480 holds for long titles.
  textWidth = std::min(std::max({textWidth, titleWidth - 4 * margin, 120}), 480);
  textHeight = std::max(textHeight, fontSize + 4);
  const int width = textWidth + 2 * margin + 2 * margin;
  const int height = margin + textHeight + margin + buttonHeight + margin;

  Fl_Group* current = Fl_Group::current();
  Fl_Group::current(nullptr);
  // Declared before the label and the button, so that they are destroyed first and leave the
  // window before it would delete its children. Both join it because it is the current group until
  // end().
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
  // Escape arrives here too, so it closes the box, unlike a form.
  window.callback([](Fl_Widget* widget, void*) { widget->hide(); });
  window.size_range(width, height, width, height);
  int sx, sy, sw, sh;
  Fl::screen_xywh(sx, sy, sw, sh, 0);
  window.position(sx + (sw - width) / 2, sy + (sh - height) / 2);
  window.set_modal();
  window.show();
  // Only after show(), as the property is set on the X window.
  PublishText(window, text);
  ApplyCursor(window);
  ok.take_focus();

  // A box asked for meanwhile (by a queued call) shows on top of this one and returns first.
  while (window.shown())
    Fl::wait(1e20);
}

} // namespace forms
