// TButton: a push button on a form, over an FLTK button.
#include "forms/Forms.h"
#include "forms/FormsInternal.h"

#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>

namespace forms {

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
  static const vcl::TClass cls =
      vcl::TClass::Define<T, TWinControl>("TButton").Property("OnClick", &T::OnClick, &T::OnClick);
  return cls;
}

TButton::TButton(vcl::TComponent* owner) : TWinControl(owner, NewButton()) {
  Widget().callback([](Fl_Widget*, void* data) { static_cast<TButton*>(data)->Click(); }, this);
}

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

} // namespace forms
