/*
 * Lets code find and use the members of live objects by name or message number, and ties
 * components into ownership trees. A class has one table, built on the first StaticClass() call
 * and linked to its parent's, so a lookup starts at the object's own class and climbs towards
 * TObject. Components use these tables too: a change of owner or name also updates the owner's
 * published field of that name. Two process-wide stores, each behind its own mutex, hold the
 * registered classes and the design host's callback; the component trees take no lock.
 */
#include "vcl/Classes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

namespace vcl {

namespace detail {

namespace {
// Works on ASCII letters alone and ignores the locale, so bytes of UTF-8 sequences pass through
// unchanged.
char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool IsIdentStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9');
}
} // namespace

bool SameText(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal reads as many characters
  // from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

// Accepts "Button1" and "_x" but not "1Button", "My Button" or an empty name.
bool IsValidIdent(std::string_view name) {
  return !name.empty() && IsIdentStart(name.front()) &&
         std::all_of(name.begin(), name.end(), IsIdentChar);
}

void ThrowPropertyKind(const std::string& expected) {
  throw EConvertError("Invalid property value: " + expected + " expected");
}

} // namespace detail

// ---- TTypeInfo
// -----------------------------------------------------------------------------------

TTypeInfo TTypeInfo::Integer(std::string name, std::int64_t minValue, std::int64_t maxValue,
                             std::vector<TIdentMapEntry> idents) {
  TTypeInfo info(TTypeKind::tkInteger, std::move(name));
  info.min_ = minValue;
  info.max_ = maxValue;
  info.idents_ = std::move(idents);
  return info;
}

TTypeInfo TTypeInfo::Enumeration(std::string name, std::vector<std::string> literals) {
  TTypeInfo info(TTypeKind::tkEnumeration, std::move(name));
  info.min_ = 0;
  // Ordinals count from 0, so Boolean's two literals give the range 0 to 1. An empty list gives a
  // maximum of -1, a range that holds no ordinal.
  info.max_ = static_cast<std::int64_t>(literals.size()) - 1;
  info.literals_ = std::move(literals);
  return info;
}

TTypeInfo TTypeInfo::Set(std::string name, const TTypeInfo& element) {
  // The mask is 64 bits wide.
  if (element.Kind() != TTypeKind::tkEnumeration || element.Literals().size() > 64) {
    throw EConvertError("A set needs an enumeration of at most 64 literals: " + name);
  }
  TTypeInfo info(TTypeKind::tkSet, std::move(name));
  // Only the address is kept, so the element's type information must outlive this one. SetTypeOf
  // meets this by passing a function-local static.
  info.element_ = &element;
  return info;
}

TTypeInfo TTypeInfo::String(std::string name) {
  return TTypeInfo(TTypeKind::tkString, std::move(name));
}

TTypeInfo TTypeInfo::Method(std::string name, std::type_index event) {
  TTypeInfo info(TTypeKind::tkMethod, std::move(name));
  info.event_ = event;
  return info;
}

TTypeInfo TTypeInfo::Class(std::string name) {
  return TTypeInfo(TTypeKind::tkClass, std::move(name));
}

bool TTypeInfo::IsOrdinal() const {
  return kind_ == TTypeKind::tkInteger || kind_ == TTypeKind::tkEnumeration ||
         kind_ == TTypeKind::tkSet;
}

// The position in the list is the ordinal: for Boolean, "true" in any case gives 1. An unknown
// literal gives nullopt, which keeps it distinct from ordinal 0.
std::optional<std::int64_t> TTypeInfo::LiteralValue(std::string_view literal) const {
  for (std::size_t i = 0; i < literals_.size(); ++i) {
    if (detail::SameText(literals_[i], literal))
      return static_cast<std::int64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> TTypeInfo::IdentToInt(std::string_view ident) const {
  for (const auto& entry : idents_) {
    if (detail::SameText(entry.Name, ident))
      return entry.Value;
  }
  return std::nullopt;
}

// Several names may share a value; the first in the list is the one returned, so the order of the
// entries decides which name is used.
const std::string* TTypeInfo::IntToIdent(std::int64_t value) const {
  for (const auto& entry : idents_) {
    if (entry.Value == value)
      return &entry.Name;
  }
  return nullptr;
}

namespace {
template <typename I> TTypeInfo IntegerType(const char* name) {
  return TTypeInfo::Integer(name, std::numeric_limits<I>::min(), std::numeric_limits<I>::max());
}
} // namespace

// The function-local static is built on first use, so other units may ask for a type during their
// own static initialisation. The commas in Boolean's literal list sit inside parentheses, so the
// preprocessor still sees one argument.
#define VCL_BUILTIN_TYPE(Type, Make)                                                               \
  const TTypeInfo& TypeInfoOf<Type>::Get() {                                                       \
    static const TTypeInfo info = Make;                                                            \
    return info;                                                                                   \
  }
VCL_BUILTIN_TYPE(bool, TTypeInfo::Enumeration("Boolean", {"False", "True"}))
VCL_BUILTIN_TYPE(std::int8_t, IntegerType<std::int8_t>("ShortInt"))
VCL_BUILTIN_TYPE(std::uint8_t, IntegerType<std::uint8_t>("Byte"))
VCL_BUILTIN_TYPE(std::int16_t, IntegerType<std::int16_t>("SmallInt"))
VCL_BUILTIN_TYPE(std::uint16_t, IntegerType<std::uint16_t>("Word"))
VCL_BUILTIN_TYPE(std::int32_t, IntegerType<std::int32_t>("Integer"))
VCL_BUILTIN_TYPE(std::uint32_t, IntegerType<std::uint32_t>("Cardinal"))
VCL_BUILTIN_TYPE(std::string, TTypeInfo::String("String"))
#undef VCL_BUILTIN_TYPE

// ---- TPropInfo
// -----------------------------------------------------------------------------------

TPropInfo::TPropInfo(std::string name, const TTypeInfo& type, Reader reader, Writer writer,
                     std::optional<std::int64_t> defaultValue, bool stored)
    : name_(std::move(name)), type_(&type), reader_(std::move(reader)), writer_(std::move(writer)),
      default_(defaultValue), stored_(stored) {}

// An empty writer marks a read-only property. The check of the value's kind happens inside the
// writer, through FromPropValue, before the object is changed.
void TPropInfo::Set(TObject& instance, const TPropValue& value) const {
  if (!writer_)
    throw EConvertError("Property " + name_ + " is read-only");
  writer_(instance, value);
}

// ---- TClass ------------------------------------------------------------------------------------

bool TClass::InheritsFrom(const TClass& other) const {
  // Classes are compared by address, not by name, and the walk starts at this class, so a class
  // inherits from itself.
  for (const TClass* cls = this; cls; cls = cls->parent_) {
    if (cls == &other)
      return true;
  }
  return false;
}

std::vector<const TPropInfo*> TClass::AllProperties() const {
  std::vector<const TClass*> chain;
  for (const TClass* cls = this; cls; cls = cls->parent_)
    chain.push_back(cls);
  std::vector<const TPropInfo*> result;
  // The chain was gathered from this class upwards, so it is read backwards: a TWinControl gives
  // Name and Tag first, then Left, Top and so on. A property that a subclass declares again
  // appears twice here, whereas FindProperty gives the subclass's. The pointers refer into the
  // class tables, which must stay alive while the result is used.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    for (const auto& prop : (*it)->properties_)
      result.push_back(&prop);
  }
  return result;
}

const TPropInfo* TClass::FindProperty(std::string_view name) const {
  for (const TClass* cls = this; cls; cls = cls->parent_) {
    for (const auto& prop : cls->properties_) {
      if (detail::SameText(prop.Name(), name))
        return &prop;
    }
  }
  return nullptr;
}

// The nearest class wins, so a subclass's method hides an ancestor's of the same name.
const TMethodInfo* TClass::FindMethod(std::string_view name) const {
  for (const TClass* cls = this; cls; cls = cls->parent_) {
    for (const auto& method : cls->methods_) {
      if (detail::SameText(method.Name(), name))
        return &method;
    }
  }
  return nullptr;
}

const TMethodInfo* TClass::FindMethodByCode(const std::any& code) const {
  // An event made from a plain callable carries no member function and therefore has no published
  // name to find.
  if (!code.has_value())
    return nullptr;
  for (const TClass* cls = this; cls; cls = cls->parent_) {
    for (const auto& method : cls->methods_) {
      if (method.Matches(code))
        return &method;
    }
  }
  return nullptr;
}

const TFieldInfo* TClass::FindField(std::string_view name) const {
  for (const TClass* cls = this; cls; cls = cls->parent_) {
    for (const auto& field : cls->fields_) {
      if (detail::SameText(field.Name(), name))
        return &field;
    }
  }
  return nullptr;
}

// Yields one handler, the most derived. Ancestors' handlers for the same message do not run unless
// that handler calls them itself.
const TMessageHandlerInfo* TClass::FindMessageHandler(UINT msg) const {
  for (const TClass* cls = this; cls; cls = cls->parent_) {
    for (const auto& handler : cls->messages_) {
      if (handler.Msg == msg)
        return &handler;
    }
  }
  return nullptr;
}

TComponent& TClass::CreateOwned(TComponent& owner) const {
  // The constructor function is missing when the class is abstract, is not a component or cannot
  // be built from an owner pointer alone.
  if (!construct_)
    throw EComponentError("Cannot create an instance of " + name_);
  return *construct_(&owner);
}

std::unique_ptr<TComponent> TClass::Create() const {
  if (!construct_)
    throw EComponentError("Cannot create an instance of " + name_);
  // With a null owner no component list refers to the new object, so the unique_ptr is its sole
  // owner.
  return std::unique_ptr<TComponent>(construct_(nullptr));
}

// ---- TObject, TPersistent ----------------------------------------------------------------------

const TClass& TObject::StaticClass() {
  static const TClass cls = TClass::Define<TObject, void>("TObject");
  return cls;
}

void TObject::Dispatch(TMessage& message) {
  if (const auto* handler = ClassType().FindMessageHandler(message.Msg)) {
    handler->Handler(*this, message);
  } else {
    DefaultHandler(message);
  }
}

void TObject::DefaultHandler(TMessage&) {}

const TClass& TPersistent::StaticClass() {
  static const TClass cls = TClass::Define<TPersistent, TObject>("TPersistent");
  return cls;
}

// Copying can be written on either side. A class overrides Assign for the sources it knows and
// passes others to this one, which asks the source; if the source's AssignTo does not know the
// target either, the base version throws.
void TPersistent::Assign(const TPersistent& source) {
  source.AssignTo(*this);
}

void TPersistent::AssignTo(TPersistent& dest) const {
  throw EConvertError("Cannot assign a " + ClassName() + " to a " + dest.ClassName());
}

// ---- TComponent --------------------------------------------------------------------------------

const TClass& TComponent::StaticClass() {
  static const TClass cls =
      TClass::Define<TComponent, TPersistent>("TComponent")
          .Property("Name", &TComponent::Name, &TComponent::SetName, NotStored)
          .Property("Tag", &TComponent::Tag, &TComponent::SetTag, Default(0));
  return cls;
}

TComponent::TComponent(TComponent* owner) {
  // The name is still empty here, so joining the owner cannot clash with another component or
  // touch a published field. The field is set later, when SetName runs on the finished object.
  if (owner)
    owner->InsertComponent(*this);
}

TComponent::~TComponent() {
  // Must come before the children go: the derived part of this object, with its published fields,
  // is already destroyed, and the flag keeps SetReference from writing to them.
  state_ |= csDestroying;
  // Last first, as they were created; each leaves the list before it goes.
  while (!components_.empty()) {
    TComponent* component = components_.back();
    components_.pop_back();
    // With no owner set, the child's destructor does not call back into RemoveComponent. A child
    // that deletes a sibling is also handled, as the sibling removes itself and the loop looks at
    // the list afresh.
    component->owner_ = nullptr;
    delete component;
  }
  if (owner_)
    owner_->RemoveComponent(*this);
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return components_[static_cast<std::size_t>(index)];
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  // Unnamed components match nothing, so an owner may hold several of them without a name clash.
  if (name.empty())
    return nullptr;
  for (TComponent* component : components_) {
    if (detail::SameText(component->name_, name))
      return component;
  }
  return nullptr;
}

void TComponent::InsertComponent(TComponent& component) {
  if (&component == this || component.owner_ == this)
    return;
  // Checked before the component leaves its old owner, so a clash throws with both owners
  // unchanged.
  if (FindComponent(component.name_)) {
    throw EComponentError("A component named " + component.name_ + " already exists");
  }
  if (component.owner_)
    component.owner_->RemoveComponent(component);
  components_.push_back(&component);
  component.owner_ = this;
  component.SetReference(true);
}

void TComponent::RemoveComponent(TComponent& component) {
  auto it = std::find(components_.begin(), components_.end(), &component);
  if (it == components_.end())
    return;
  // The reference is cleared while owner_ is still set, because SetReference finds the field
  // through it. The component is not freed; whoever removes it must see to that.
  component.SetReference(false);
  components_.erase(it);
  component.owner_ = nullptr;
}

void TComponent::SetName(const std::string& name) {
  if (name == name_)
    return;
  if (!name.empty() && !detail::IsValidIdent(name)) {
    throw EComponentError("'" + name + "' is not a valid component name");
  }
  if (owner_) {
    const TComponent* holder = owner_->FindComponent(name);
    // The component may find itself here when only the case changes, as from "button1" to
    // "Button1", and that is allowed.
    if (holder && holder != this) {
      throw EComponentError("A component named " + name + " already exists");
    }
    const TFieldInfo* field = owner_->ClassType().FindField(name);
    if (field && !field->Accepts(*this)) {
      throw EComponentError("Field " + field->Name() + " of " + owner_->ClassName() +
                            " cannot hold a " + ClassName());
    }
  }
  // Everything that can refuse the name has run by now. The field of the old name is cleared
  // before name_ changes, as it is looked up by that name; then the field of the new name is set.
  SetReference(false);
  name_ = name;
  SetReference(true);
}

// Points the owner's published field of this component's name at it, or clears it.
void TComponent::SetReference(bool enable) {
  if (!owner_ || name_.empty() || (owner_->state_ & csDestroying))
    return;
  const TFieldInfo* field = owner_->ClassType().FindField(name_);
  // Clearing skips the type check on purpose: when called from ~TComponent, the derived part is
  // gone and Accepts would fail, leaving the owner with a dangling pointer. When setting, a
  // component of the wrong type leaves the field as it was.
  if (field && (!enable || field->Accepts(*this)))
    field->Assign(*owner_, enable ? this : nullptr);
}

void TComponent::Loaded() {
  // SetTabOrder is one of the places that hold back while this flag is set, so an override of
  // Loaded should call this version too.
  state_ &= ~static_cast<TComponentState>(csLoading);
}

void TComponent::SetParentComponent(TComponent*) {}

void TComponent::GetChildren(const std::function<void(TComponent&)>& proc,
                             const TComponent* root) const {
  // Only the root answers with its owned components; those that have a parent are left for that
  // parent to report.
  if (root != this)
    return;
  for (TComponent* component : components_) {
    if (!component->HasParent())
      proc(*component);
  }
}

// ---- Class registry ----------------------------------------------------------------------------

namespace {
// The pointers do not own the classes, so a class has to be unregistered before its table goes
// away.
struct Registry {
  std::mutex mutex;
  std::vector<const TClass*> classes;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Takes no lock itself, so callers must hold the registry's mutex.
const TClass* Lookup(const Registry& registry, std::string_view name) {
  for (const TClass* cls : registry.classes) {
    if (detail::SameText(cls->ClassName(), name))
      return cls;
  }
  return nullptr;
}
} // namespace

void RegisterClass(const TClass& cls) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  const TClass* known = Lookup(registry, cls.ClassName());
  // Registering the same table twice does nothing. A different table whose name differs at most in
  // case is refused, since lookups could not tell the two apart.
  if (known == &cls)
    return;
  if (known)
    throw EFilerError("A class named " + cls.ClassName() + " already exists");
  registry.classes.push_back(&cls);
}

void RegisterClasses(std::initializer_list<const TClass*> classes) {
  // The classes go in one by one, so those before a refused one stay registered.
  for (const TClass* cls : classes)
    RegisterClass(*cls);
}

const TClass* GetClass(std::string_view name) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return Lookup(registry, name);
}

const TClass& FindClass(std::string_view name) {
  const TClass* cls = GetClass(name);
  if (!cls)
    throw EClassNotFound("Class " + std::string(name) + " not found");
  return *cls;
}

void UnRegisterClass(const TClass& cls) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  // Removes by address: a class that is not registered has no effect, even if another of the same
  // name is.
  std::erase(registry.classes, &cls);
}

namespace {
struct Palette {
  std::mutex mutex;
  TRegisterComponentsProc proc;
};

Palette& ThePalette() {
  static Palette palette;
  return palette;
}
} // namespace

void SetRegisterComponentsProc(TRegisterComponentsProc proc) {
  Palette& palette = ThePalette();
  std::lock_guard lock(palette.mutex);
  palette.proc = std::move(proc);
}

void RegisterComponents(const std::string& page, std::initializer_list<const TClass*> classes) {
  TRegisterComponentsProc proc;
  {
    Palette& palette = ThePalette();
    std::lock_guard lock(palette.mutex);
    // The callback is copied under the lock and called after its release, so it may itself call
    // RegisterComponents or SetRegisterComponentsProc without deadlock.
    proc = palette.proc;
  }
  if (!proc)
    throw EComponentError("Cannot register components on page \"" + page +
                          "\": no design host is installing a package");
  proc(page, std::vector<const TClass*>(classes));
}

} // namespace vcl
