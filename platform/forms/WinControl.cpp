// TWinControl: what forms and buttons share, over the FLTK widget each one owns.
#include "forms/Forms.h"

#include <FL/Enumerations.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Widget.H>
#include <algorithm>

namespace forms {

const vcl::TClass& TWinControl::StaticClass() {
  using T = TWinControl;
  // The table is built on the first call and shared from then on. A declared default does not set
  // anything; it marks a value the form writer may leave out, so it has to match what a newly made
  // control starts with.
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

TWinControl::TWinControl(vcl::TComponent* owner, Fl_Widget* widget)
    : TComponent(owner), widget_(widget), font_(std::make_unique<TFont>()) {
  // The font existed before this handler was attached, so the explicit ApplyFont call below is
  // what gives the widget its first face, size and colour.
  font_->OnChange = [this] { ApplyFont(); };
  ApplyFont();
}

TWinControl::~TWinControl() {
  // The control owns its widget. Leaving the FLTK group first means the group's child list keeps
  // no pointer to the deleted widget.
  if (Fl_Group* group = widget_->parent())
    group->remove(widget_);
  delete widget_;
}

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

// Maps the control's own corner through the parent, then adds the point. With the control at (10,
// 20) in a parent whose origin is (100, 50), the point (3, 4) becomes (113, 74). Without a parent
// the point comes back unchanged.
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

// The four single-value setters come through here with the other three values read back from the
// widget. Negative sizes become 0, while negative positions are kept.
void TWinControl::SetBounds(std::int32_t left, std::int32_t top, std::int32_t width,
                            std::int32_t height) {
  widget_->resize(left, top, std::max(width, 0), std::max(height, 0));
  widget_->redraw();
}

void TWinControl::SetCaption(const std::string& caption) {
  caption_ = caption;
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

void TWinControl::SetHint(const std::string& hint) {
  hint_ = hint;
  // Controls with an empty hint borrow the form's, so a changed form hint has to reach them all.
  // Without a form, only the last call here refreshes the tooltip.
  if (TForm* form = ParentForm()) {
    for (TWinControl* control : form->controls_)
      control->ApplyHint();
    form->ApplyHint();
  }
  ApplyHint();
}

void TWinControl::SetShowHint(bool showHint) {
  showHint_ = showHint;
  // The text stays the same; the call is made for its refresh, because a form's ShowHint also
  // switches on the hints of its controls.
  SetHint(hint_);
}

void TWinControl::ApplyHint() {
  const TForm* form = ParentForm();
  const bool show =
      Application().ShowHint() && (showHint_ || (form && form != this && form->showHint_));
  // FLTK's tooltip() keeps the pointer and does not copy the text, so the string must live in a
  // member as long as the widget shows it.
  shownHint_ = hint_.empty() && form ? form->hint_ : hint_;
  widget_->tooltip(show && !shownHint_.empty() ? shownHint_.c_str() : nullptr);
}

void TWinControl::SetFont(TFont* font) {
  if (font)
    font_->Assign(*font);
}

void TWinControl::ApplyFont() {
  widget_->labelfont(font_->FlFace());
  widget_->labelsize(font_->FlSize());
  const TColor color = font_->Color();
  // A negative colour selects FLTK's foreground colour. Otherwise red is the lowest byte: 0x0080FF
  // gives red 255, green 128, blue 0.
  widget_->labelcolor(color < 0
                          ? FL_FOREGROUND_COLOR
                          : fl_rgb_color(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF));
  widget_->redraw();
}

void TWinControl::SetTabOrder(std::int32_t order) {
  tabOrder_ = order;
  // While the parent is loading, the number is only stored, since sorting then would work on
  // orders that are partly unread.
  if (parent_ && !(parent_->ComponentState() & vcl::csLoading))
    parent_->SortTabOrder();
}

TForm* TWinControl::ParentForm() const {
  if (const auto* form = dynamic_cast<const TForm*>(this))
    return const_cast<TForm*>(form);
  return parent_;
}

} // namespace forms
