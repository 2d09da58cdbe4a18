/*
 * Implements the sample classes that the tests read, write and inspect. Each StaticClass builds
 * its table once, on first use, and the reader, the writer and the registry work from these
 * tables. Parent links between TTestComponents are separate from ownership: SetParentComponent and
 * the destructor keep both ends of a link in step, and GetChildren reports the linked children.
 */
#include "TestComponents.h"

#include <algorithm>

namespace vcltest {

namespace {

const vcl::TTypeInfo& ColorType() {
  // An integer type over the full 32-bit range in which two values also have names.
  static const vcl::TTypeInfo info = vcl::TTypeInfo::Integer(
      "TColor", INT32_MIN, INT32_MAX, {{clBlack, "clBlack"}, {clWindowText, "clWindowText"}});
  return info;
}

} // namespace

} // namespace vcltest

// Specializations must be declared before the first use that would instantiate the template, so
// this one and the next stand ahead of the class tables.
template <> struct vcl::TypeInfoOf<vcltest::TTestMode> {
  static const TTypeInfo& Get() {
    static const TTypeInfo info =
        TTypeInfo::Enumeration("TTestMode", {"tmOff", "tmSlow", "tmFast"});
    return info;
  }
};

template <> struct vcl::TypeInfoOf<vcltest::TTestOption> {
  static const TTypeInfo& Get() {
    static const TTypeInfo info =
        TTypeInfo::Enumeration("TTestOption", {"toBold", "toItalic", "toUnderline"});
    return info;
  }
};

namespace vcltest {

const vcl::TClass& TTestFont::StaticClass() {
  using T = TTestFont;
  static const vcl::TClass cls =
      vcl::TClass::Define<T, vcl::TPersistent>("TTestFont")
          .Property("Name", &T::name_, &T::name_)
          .Property("Height", &T::height_, &T::height_)
          .Property("Color", &T::color_, &T::color_, ColorType())
          .Property("Style", &T::style_, &T::style_, vcl::SetTypeOf<TTestOption>());
  return cls;
}

void TTestFont::Assign(const vcl::TPersistent& source) {
  if (const auto* font = dynamic_cast<const TTestFont*>(&source)) {
    name_ = font->name_;
    height_ = font->height_;
    color_ = font->color_;
    style_ = font->style_;
  } else {
    TPersistent::Assign(source);
  }
}

const vcl::TClass& TTestComponent::StaticClass() {
  using T = TTestComponent;
  // Default only declares which value the writer leaves out; it does not set the field. Enabled
  // declares true although a new component starts with false.
  static const vcl::TClass cls =
      vcl::TClass::Define<T, vcl::TComponent>("TTestComponent")
          .Property("Enabled", &T::enabled_, &T::SetEnabled, vcl::Default(true))
          .Property("Cursor", &T::cursor_, &T::SetCursor, vcl::Default(false))
          .Property("Interval", &T::interval_, &T::SetInterval, vcl::Default(100))
          .Property("Count", &T::GetCount, &T::SetCount, vcl::Default(200))
          .Property("Mode", &T::mode_, &T::SetMode)
          .Property("Options", &T::options_, &T::SetOptions, vcl::Default(1 << toBold),
                    vcl::SetTypeOf<TTestOption>())
          .Property("Caption", &T::GetCaption, &T::SetCaption)
          .Property("OnChange", &T::onChange_, &T::SetOnChange)
          .Property("OnIndex", &T::onIndex_, &T::onIndex_)
          .Property("Font", &T::GetFont, &T::SetFont);
  return cls;
}

TTestComponent::TTestComponent(vcl::TComponent* owner) : TComponent(owner) {}

TTestComponent::~TTestComponent() {
  // Children are linked, not owned, and may outlive their parent, so their pointers back to it are
  // cleared.
  for (TTestComponent* child : children_)
    child->parent_ = nullptr;
  // Takes this component off its own parent's list, which would otherwise keep a dangling pointer.
  SetParentComponent(nullptr);
}

void TTestComponent::Loaded() {
  TComponent::Loaded();
  if (auto* root = dynamic_cast<TTestRoot*>(Owner()))
    root->loaded.push_back(Name());
}

void TTestComponent::SetParentComponent(vcl::TComponent* parent) {
  // Leaving the old parent first keeps a component from being listed under two parents, or twice
  // under one.
  if (parent_)
    std::erase(parent_->children_, this);
  // A parent that is null or no TTestComponent, such as the root, leaves the component without a
  // parent link.
  parent_ = dynamic_cast<TTestComponent*>(parent);
  if (parent_)
    parent_->children_.push_back(this);
}

void TTestComponent::GetChildren(const std::function<void(vcl::TComponent&)>& proc,
                                 const vcl::TComponent* root) const {
  TComponent::GetChildren(proc, root);
  for (TTestComponent* child : children_)
    proc(*child);
}

const vcl::TClass& TTestRoot::StaticClass() {
  using T = TTestRoot;
  // Method makes a handler reachable by its name in a form file, and Field ties the member to the
  // component of that name.
  static const vcl::TClass cls = vcl::TClass::Define<T, vcl::TComponent>("TTestRoot")
                                     .Method("Changed", &T::Changed)
                                     .Method("Indexed", &T::Indexed)
                                     .Field("Child1", &T::Child1);
  return cls;
}

void TTestRoot::Loaded() {
  TComponent::Loaded();
  loaded.push_back(Name());
}

std::string TTestRoot::Describe(vcl::TObject* sender) {
  const auto* component = dynamic_cast<vcl::TComponent*>(sender);
  // A null sender, or one that is no component, is shown as "?".
  return component ? component->Name() : "?";
}

void RegisterTestClasses() {
  vcl::RegisterClasses(
      {&TTestComponent::StaticClass(), &TTestRoot::StaticClass(), &TTestFont::StaticClass()});
}

} // namespace vcltest
