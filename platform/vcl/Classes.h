// The VCL's object model: TObject and its class (name, parent, published properties, methods,
// fields and message handlers), TPersistent, TComponent with its owner and name, the class
// registry that form files create components through, events bound to objects, and TList.
#pragma once

#include "vcl/Messages.h"
#include "vcl/SysUtils.h"

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace vcl {

class TObject;
class TPersistent;
class TComponent;
class TClass;

namespace detail {
class TFormReader;

// Pascal identifiers and names compare without regard to the case of ASCII letters.
bool SameText(std::string_view a, std::string_view b);
bool IsValidIdent(std::string_view name);
} // namespace detail

// Declares the class's own TClass. Every class that publishes anything, or that a form file names,
// starts with it and defines StaticClass() with TClass::Define.
#define VCL_CLASS(Self)                                                                            \
public:                                                                                            \
  using ThisClass = Self;                                                                          \
  static const ::vcl::TClass& StaticClass();                                                       \
  const ::vcl::TClass& ClassType() const override {                                                \
    return StaticClass();                                                                          \
  }

// ---- Events ------------------------------------------------------------------------------------

// An event value seen without its parameter types, as the form-file machinery handles it.
struct TMethod {
  TObject* Data = nullptr; // the object the handler is bound to, if any
  std::any Code;           // the member function, compared to find its published name
  std::any Handler;        // the typed event itself (TEvent<...>); empty when unassigned
};

namespace detail {
template <typename F, typename Event, typename... Args>
concept HandlerFor =
    !std::same_as<std::remove_cvref_t<F>, Event> &&
    !std::same_as<std::remove_cvref_t<F>, std::nullptr_t> && std::invocable<F&, Args...>;
} // namespace detail

// A handler bound to an object: a member function with its object, or any callable. Callers
// test it before calling, so an unassigned event is never called.
template <typename... Args> class TEvent {
public:
  TEvent() = default;
  TEvent(std::nullptr_t) {}

  template <detail::HandlerFor<TEvent, Args...> F>
  TEvent(F handler) : handler_(std::move(handler)) {}

  template <std::derived_from<TObject> T, typename C>
  TEvent(T* object, void (C::*method)(Args...))
      : handler_(
            [object, method](Args... args) { (object->*method)(std::forward<Args>(args)...); }),
        data_(object), code_(method) {}

  explicit operator bool() const noexcept { return static_cast<bool>(handler_); }
  void operator()(Args... args) const { handler_(std::forward<Args>(args)...); }

  TObject* Data() const noexcept { return data_; }
  const std::any& Code() const noexcept { return code_; }

private:
  std::function<void(Args...)> handler_;
  TObject* data_ = nullptr;
  std::any code_;
};

using TNotifyEvent = TEvent<TObject*>;

// ---- Type information --------------------------------------------------------------------------

enum class TTypeKind { tkInteger, tkEnumeration, tkSet, tkString, tkMethod, tkClass };

// A name that a form file may use for an integer value, such as a colour's name.
struct TIdentMapEntry {
  std::int64_t Value;
  std::string Name;
};

// What the form-file reader and writer know of a published property's type.
class TTypeInfo {
public:
  static TTypeInfo Integer(std::string name, std::int64_t minValue, std::int64_t maxValue,
                           std::vector<TIdentMapEntry> idents = {});
  static TTypeInfo Enumeration(std::string name, std::vector<std::string> literals);
  // A set of an enumeration's literals, held as a bit mask of their ordinals.
  static TTypeInfo Set(std::string name, const TTypeInfo& element);
  static TTypeInfo String(std::string name);
  static TTypeInfo Method(std::string name, std::type_index event);
  static TTypeInfo Class(std::string name);

  TTypeKind Kind() const { return kind_; }
  const std::string& Name() const { return name_; }
  // Integers, enumerations and sets: the kinds that may declare a default.
  bool IsOrdinal() const;
  std::int64_t MinValue() const { return min_; }
  std::int64_t MaxValue() const { return max_; }
  const std::vector<std::string>& Literals() const { return literals_; }
  const TTypeInfo* ElementType() const { return element_; }
  std::type_index EventType() const { return event_; }

  std::optional<std::int64_t> LiteralValue(std::string_view literal) const;
  std::optional<std::int64_t> IdentToInt(std::string_view ident) const;
  const std::string* IntToIdent(std::int64_t value) const;

private:
  TTypeInfo(TTypeKind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

  TTypeKind kind_;
  std::string name_;
  std::int64_t min_ = 0;
  std::int64_t max_ = 0;
  std::vector<std::string> literals_;
  std::vector<TIdentMapEntry> idents_;
  const TTypeInfo* element_ = nullptr;
  std::type_index event_ = typeid(void);
};

// The type information of a property type. Enumerations get theirs by a specialisation that
// lists their literals: static const TTypeInfo& Get().
template <typename T> struct TypeInfoOf;

// Boolean, ShortInt, Byte, SmallInt, Word, Integer, Cardinal and String.
#define VCL_BUILTIN_TYPE(Type)                                                                     \
  template <> struct TypeInfoOf<Type> { static const TTypeInfo& Get(); };
VCL_BUILTIN_TYPE(bool)
VCL_BUILTIN_TYPE(std::int8_t)
VCL_BUILTIN_TYPE(std::uint8_t)
VCL_BUILTIN_TYPE(std::int16_t)
VCL_BUILTIN_TYPE(std::uint16_t)
VCL_BUILTIN_TYPE(std::int32_t)
VCL_BUILTIN_TYPE(std::uint32_t)
VCL_BUILTIN_TYPE(std::string)
#undef VCL_BUILTIN_TYPE

template <typename... Args> struct TypeInfoOf<TEvent<Args...>> {
  static const TTypeInfo& Get() {
    static const TTypeInfo info = TTypeInfo::Method("event", typeid(TEvent<Args...>));
    return info;
  }
};

template <std::derived_from<TPersistent> P> struct TypeInfoOf<P*> {
  static const TTypeInfo& Get() {
    static const TTypeInfo info = TTypeInfo::Class(P::StaticClass().ClassName());
    return info;
  }
};

// The type of a set of E's literals, for a set property held as a bit mask.
template <typename E> const TTypeInfo& SetTypeOf() {
  static const TTypeInfo info =
      TTypeInfo::Set("set of " + TypeInfoOf<E>::Get().Name(), TypeInfoOf<E>::Get());
  return info;
}

// ---- Published members
// ---------------------------------------------------------------------------

// A property value as the form-file machinery passes it: the ordinal of an integer,
// enumeration or set; a string; an event; a persistent sub-object.
using TPropValue = std::variant<std::int64_t, std::string, TMethod, TPersistent*>;

class TPropInfo {
public:
  using Reader = std::function<TPropValue(const TObject&)>;
  using Writer = std::function<void(TObject&, const TPropValue&)>;

  TPropInfo(std::string name, const TTypeInfo& type, Reader reader, Writer writer,
            std::optional<std::int64_t> defaultValue, bool stored);

  const std::string& Name() const { return name_; }
  const TTypeInfo& PropType() const { return *type_; }
  // The declared default: the form writer leaves out a value equal to it.
  std::optional<std::int64_t> Default() const { return default_; }
  bool Stored() const { return stored_; }
  bool Writable() const { return static_cast<bool>(writer_); }

  TPropValue Get(const TObject& instance) const { return reader_(instance); }
  // Throws EConvertError for a read-only property or a value of the wrong kind.
  void Set(TObject& instance, const TPropValue& value) const;

private:
  std::string name_;
  const TTypeInfo* type_;
  Reader reader_;
  Writer writer_;
  std::optional<std::int64_t> default_;
  bool stored_;
};

// A published method: an event in a form file names it, and is bound to it on the root.
class TMethodInfo {
public:
  TMethodInfo(std::string name, std::type_index event, std::function<TMethod(TObject&)> bind,
              std::function<bool(const std::any&)> matches)
      : name_(std::move(name)), event_(event), bind_(std::move(bind)),
        matches_(std::move(matches)) {}

  const std::string& Name() const { return name_; }
  // The TEvent type this method can be bound to.
  std::type_index EventType() const { return event_; }
  TMethod Bind(TObject& instance) const { return bind_(instance); }
  bool Matches(const std::any& code) const { return matches_(code); }

private:
  std::string name_;
  std::type_index event_;
  std::function<TMethod(TObject&)> bind_;
  std::function<bool(const std::any&)> matches_;
};

// A published field: it points at the owned component of the same name.
class TFieldInfo {
public:
  TFieldInfo(std::string name, std::string className,
             std::function<bool(const TComponent&)> accepts,
             std::function<void(TObject&, TComponent*)> assign)
      : name_(std::move(name)), className_(std::move(className)), accepts_(std::move(accepts)),
        assign_(std::move(assign)) {}

  const std::string& Name() const { return name_; }
  const std::string& FieldClassName() const { return className_; }
  bool Accepts(const TComponent& component) const { return accepts_(component); }
  void Assign(TObject& owner, TComponent* component) const { assign_(owner, component); }

private:
  std::string name_;
  std::string className_;
  std::function<bool(const TComponent&)> accepts_;
  std::function<void(TObject&, TComponent*)> assign_;
};

struct TMessageHandlerInfo {
  UINT Msg;
  std::function<void(TObject&, TMessage&)> Handler;
};

// Options of TClass::Definition::Property.
struct TDefault {
  std::int64_t Value;
};
template <typename V> TDefault Default(V value) {
  static_assert(std::integral<V> || std::is_enum_v<V>, "only ordinal values are defaults");
  return TDefault{static_cast<std::int64_t>(value)};
}
// A property the form writer never writes (the component's name is in the object's header).
struct TNotStored {};
inline constexpr TNotStored NotStored{};

// ---- Classes ---------------------------------------------------------------------------------

// A class as the VCL sees it at run time: name, parent, published members and, for
// components, the virtual constructor.
class TClass {
public:
  template <typename T> class Definition;

  // Starts the table of class T, derived from Parent (void for TObject).
  template <typename T, typename Parent> static Definition<T> Define(std::string name);

  const std::string& ClassName() const { return name_; }
  const TClass* ClassParent() const { return parent_; }
  bool InheritsFrom(const TClass& other) const;

  // This class's own published properties, in declaration order.
  const std::vector<TPropInfo>& Properties() const { return properties_; }
  // All published properties, the ancestors' first.
  std::vector<const TPropInfo*> AllProperties() const;
  // These search the ancestors too; names compare without case.
  const TPropInfo* FindProperty(std::string_view name) const;
  const TMethodInfo* FindMethod(std::string_view name) const;
  // The published method that an event's Code() refers to.
  const TMethodInfo* FindMethodByCode(const std::any& code) const;
  const TFieldInfo* FindField(std::string_view name) const;
  const TMessageHandlerInfo* FindMessageHandler(UINT msg) const;

  // Whether the class is a component with a constructor taking the owner.
  bool IsComponentClass() const { return static_cast<bool>(construct_); }
  // The virtual constructor: a new component that its owner frees.
  TComponent& CreateOwned(TComponent& owner) const;
  // The virtual constructor for a component without owner, which the caller owns.
  std::unique_ptr<TComponent> Create() const;

private:
  TClass(std::string name, const TClass* parent) : name_(std::move(name)), parent_(parent) {}

  std::string name_;
  const TClass* parent_;
  std::function<TComponent*(TComponent*)> construct_;
  std::vector<TPropInfo> properties_;
  std::vector<TMethodInfo> methods_;
  std::vector<TFieldInfo> fields_;
  std::vector<TMessageHandlerInfo> messages_;
};

// ---- TObject, TPersistent ----------------------------------------------------------------------

class TObject {
public:
  virtual ~TObject() = default;

  static const TClass& StaticClass();
  virtual const TClass& ClassType() const { return StaticClass(); }
  const std::string& ClassName() const { return ClassType().ClassName(); }
  bool InheritsFrom(const TClass& cls) const { return ClassType().InheritsFrom(cls); }

  // Calls the class's handler for message.Msg, else DefaultHandler.
  virtual void Dispatch(TMessage& message);
  virtual void DefaultHandler(TMessage& message);
};

class TPersistent : public TObject {
  VCL_CLASS(TPersistent)

  // Copies source into this object; the default asks the source (AssignTo) and fails there.
  virtual void Assign(const TPersistent& source);

protected:
  virtual void AssignTo(TPersistent& dest) const;
};

// ---- TComponent --------------------------------------------------------------------------------

enum TComponentStateFlag : std::uint32_t {
  csLoading = 1,
  csReading = 2,
  csDestroying = 4,
};
using TComponentState = std::uint32_t;

// A component has an owner, which frees it, and a name unique among its owner's components.
// Construction with an owner hands the component to that owner; a component destroyed first
// (through a smart pointer, say) leaves its owner's list.
class TComponent : public TPersistent {
  VCL_CLASS(TComponent)

  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  // Throws EListError outside 0 to ComponentCount() - 1.
  TComponent* Components(int index) const;
  TComponent* FindComponent(std::string_view name) const;
  void InsertComponent(TComponent& component);
  void RemoveComponent(TComponent& component);

  const std::string& Name() const { return name_; }
  // Throws EComponentError for a name that is not an identifier, that the owner already holds,
  // or whose published field in the owner cannot hold this component.
  virtual void SetName(const std::string& name);
  std::int32_t Tag() const { return tag_; }
  void SetTag(std::int32_t tag) { tag_ = tag; }
  TComponentState ComponentState() const { return state_; }

  // Called once a form file's properties have been read into every component it made.
  virtual void Loaded();

  // Parent links between components (controls in their windows), used for nesting form files.
  virtual bool HasParent() const { return false; }
  virtual TComponent* GetParentComponent() const { return nullptr; }
  virtual void SetParentComponent(TComponent* parent);
  // The components written nested inside this one; by default a root's own components that
  // have no parent.
  virtual void GetChildren(const std::function<void(TComponent&)>& proc,
                           const TComponent* root) const;

private:
  friend class detail::TFormReader;
  void SetReference(bool enable);

  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;
  std::string name_;
  std::int32_t tag_ = 0;
  TComponentState state_ = 0;
};

// ---- Class registry ----------------------------------------------------------------------------

// Makes a class known to form files by its name. Throws EFilerError when another class of that
// name is registered.
void RegisterClass(const TClass& cls);
void RegisterClasses(std::initializer_list<const TClass*> classes);
// nullptr when no class of that name is registered.
const TClass* GetClass(std::string_view name);
// Throws EClassNotFound when no class of that name is registered.
const TClass& FindClass(std::string_view name);
// Forgets the class, when it is registered; a unit's finalization calls it for its classes.
void UnRegisterClass(const TClass& cls);

// ---- Component palette -------------------------------------------------------------------------

// What a design host does with the classes that a package's Register routine puts on a palette
// page.
using TRegisterComponentsProc =
    std::function<void(const std::string& page, const std::vector<const TClass*>& classes)>;
// Installed by a design host while it calls a package's Register routines; empty otherwise.
void SetRegisterComponentsProc(TRegisterComponentsProc proc);
// Hands the classes to the design host's palette. Throws EComponentError when no design host is
// installing a package: run-time loads never register components.
void RegisterComponents(const std::string& page, std::initializer_list<const TClass*> classes);

// ---- TList ---------------------------------------------------------------------------------

// An ordered list whose element access checks the position.
template <typename T> class TList {
public:
  int Count() const { return static_cast<int>(items_.size()); }
  int Add(T item) {
    items_.push_back(std::move(item));
    return Count() - 1;
  }
  void Insert(int index, T item) {
    Check(index, Count());
    items_.insert(items_.begin() + index, std::move(item));
  }
  void Delete(int index) {
    Check(index, Count() - 1);
    items_.erase(items_.begin() + index);
  }
  void Clear() { items_.clear(); }
  T& operator[](int index) {
    Check(index, Count() - 1);
    return items_[static_cast<std::size_t>(index)];
  }
  const T& operator[](int index) const {
    Check(index, Count() - 1);
    return items_[static_cast<std::size_t>(index)];
  }
  int IndexOf(const T& item) const {
    for (int i = 0; i < Count(); ++i) {
      if (items_[static_cast<std::size_t>(i)] == item)
        return i;
    }
    return -1;
  }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

private:
  static void Check(int index, int last) {
    if (index < 0 || index > last) {
      throw EListError("List index out of bounds (" + std::to_string(index) + ")");
    }
  }

  std::vector<T> items_;
};

// ---- Class tables ------------------------------------------------------------------------------

namespace detail {

template <typename V> struct IsEvent : std::false_type {};
template <typename... Args> struct IsEvent<TEvent<Args...>> : std::true_type {};

template <typename V> TPropValue ToPropValue(const V& value) {
  if constexpr (std::is_same_v<V, bool> || std::is_integral_v<V>) {
    return static_cast<std::int64_t>(value);
  } else if constexpr (std::is_enum_v<V>) {
    return static_cast<std::int64_t>(static_cast<std::underlying_type_t<V>>(value));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return value;
  } else if constexpr (IsEvent<V>::value) {
    return TMethod{value.Data(), value.Code(), value ? std::any(value) : std::any()};
  } else {
    static_assert(std::is_pointer_v<V>, "unsupported property type");
    return static_cast<TPersistent*>(value);
  }
}

[[noreturn]] void ThrowPropertyKind(const std::string& expected);

template <typename V> V FromPropValue(const TPropValue& value) {
  if constexpr (std::is_same_v<V, bool>) {
    const auto* ordinal = std::get_if<std::int64_t>(&value);
    if (!ordinal)
      ThrowPropertyKind("an ordinal");
    return *ordinal != 0;
  } else if constexpr (std::is_integral_v<V> || std::is_enum_v<V>) {
    const auto* ordinal = std::get_if<std::int64_t>(&value);
    if (!ordinal)
      ThrowPropertyKind("an ordinal");
    return static_cast<V>(*ordinal);
  } else if constexpr (std::is_same_v<V, std::string>) {
    const auto* text = std::get_if<std::string>(&value);
    if (!text)
      ThrowPropertyKind("a string");
    return *text;
  } else if constexpr (IsEvent<V>::value) {
    const auto* method = std::get_if<TMethod>(&value);
    if (!method)
      ThrowPropertyKind("an event handler");
    if (!method->Handler.has_value())
      return V();
    const auto* handler = std::any_cast<V>(&method->Handler);
    if (!handler)
      ThrowPropertyKind("a handler of this event's type");
    return *handler;
  } else {
    const auto* object = std::get_if<TPersistent*>(&value);
    if (!object)
      ThrowPropertyKind("an object");
    V typed = dynamic_cast<V>(*object);
    if (*object && !typed)
      ThrowPropertyKind("an object of this property's class");
    return typed;
  }
}

} // namespace detail

// The table of one class, built once by its StaticClass():
//
//   const vcl::TClass& TFoo::StaticClass() {
//     static const vcl::TClass cls = vcl::TClass::Define<TFoo, vcl::TComponent>("TFoo")
//         .Property("Interval", &TFoo::interval_, &TFoo::SetInterval, vcl::Default(100))
//         .Property("OnTimer", &TFoo::onTimer_, &TFoo::SetOnTimer);
//     return cls;
//   }
//
// A reader is a data member or a const member function; a writer is a data member, a member
// function taking the value, or nullptr. Options: vcl::Default(v) (ordinal types only),
// vcl::NotStored, and a TTypeInfo that replaces the one of the value's C++ type (sets held in
// integers, integers with named values).
template <typename T> class TClass::Definition {
public:
  explicit Definition(TClass cls) : class_(std::move(cls)) {}

  template <typename R, typename W, typename... Options>
  Definition& Property(std::string name, R reader, W writer, const Options&... options) {
    using V = std::remove_cvref_t<std::invoke_result_t<R, const T&>>;
    constexpr bool hasDefault = (std::is_same_v<Options, TDefault> || ...);
    constexpr bool hasType = (std::is_same_v<Options, TTypeInfo> || ...);
    static_assert(!hasDefault || std::is_integral_v<V> || std::is_enum_v<V>,
                  "only ordinal properties declare a default");
    std::optional<std::int64_t> defaultValue;
    bool stored = true;
    const TTypeInfo* type = nullptr;
    if constexpr (!hasType)
      type = &TypeInfoOf<V>::Get();
    (ApplyOption(options, defaultValue, stored, type), ...);

    TPropInfo::Reader read = [reader](const TObject& instance) {
      return detail::ToPropValue<V>(std::invoke(reader, static_cast<const T&>(instance)));
    };
    TPropInfo::Writer write;
    if constexpr (std::is_member_object_pointer_v<W>) {
      write = [writer](TObject& instance, const TPropValue& value) {
        std::invoke(writer, static_cast<T&>(instance)) = detail::FromPropValue<V>(value);
      };
    } else if constexpr (!std::is_null_pointer_v<W>) {
      write = [writer](TObject& instance, const TPropValue& value) {
        std::invoke(writer, static_cast<T&>(instance), detail::FromPropValue<V>(value));
      };
    }
    class_.properties_.emplace_back(std::move(name), *type, std::move(read), std::move(write),
                                    defaultValue, stored);
    return *this;
  }

  // A published method, which form files name in events.
  template <typename C, typename... Args>
  Definition& Method(std::string name, void (C::*method)(Args...)) {
    static_assert(std::derived_from<T, C>);
    using Event = TEvent<Args...>;
    class_.methods_.emplace_back(
        std::move(name), typeid(Event),
        [method](TObject& instance) {
          Event event(&static_cast<T&>(instance), method);
          return TMethod{&instance, event.Code(), std::any(event)};
        },
        [method](const std::any& code) {
          const auto* other = std::any_cast<void (C::*)(Args...)>(&code);
          return other && *other == method;
        });
    return *this;
  }

  // A published field that holds the owned component of the same name.
  template <typename C, typename F> Definition& Field(std::string name, F* C::*field) {
    static_assert(std::derived_from<T, C> && std::derived_from<F, TComponent>);
    class_.fields_.emplace_back(
        std::move(name), F::StaticClass().ClassName(),
        [](const TComponent& component) { return dynamic_cast<const F*>(&component) != nullptr; },
        [field](TObject& owner, TComponent* component) {
          static_cast<T&>(owner).*field = dynamic_cast<F*>(component);
        });
    return *this;
  }

  // A handler that Dispatch calls for message number msg. It takes the TMessage itself, or a
  // message record made from it (R(const TMessage&)) whose Result is copied back.
  template <typename C, typename R> Definition& Message(UINT msg, void (C::*handler)(R&)) {
    static_assert(std::derived_from<T, C>);
    class_.messages_.push_back({msg, [handler](TObject& instance, TMessage& message) {
                                  if constexpr (std::is_same_v<R, TMessage>) {
                                    (static_cast<T&>(instance).*handler)(message);
                                  } else {
                                    R record(message);
                                    (static_cast<T&>(instance).*handler)(record);
                                    message.Result = record.Result;
                                  }
                                }});
    return *this;
  }

  operator TClass() const { return class_; }

private:
  static void ApplyOption(const TDefault& option, std::optional<std::int64_t>& defaultValue, bool&,
                          const TTypeInfo*&) {
    defaultValue = option.Value;
  }
  static void ApplyOption(const TNotStored&, std::optional<std::int64_t>&, bool& stored,
                          const TTypeInfo*&) {
    stored = false;
  }
  static void ApplyOption(const TTypeInfo& option, std::optional<std::int64_t>&, bool&,
                          const TTypeInfo*& type) {
    type = &option;
  }

  TClass class_;
};

template <typename T, typename Parent> TClass::Definition<T> TClass::Define(std::string name) {
  const TClass* parent = nullptr;
  if constexpr (!std::is_void_v<Parent>) {
    static_assert(std::derived_from<T, Parent>);
    parent = &Parent::StaticClass();
  }
  TClass cls(std::move(name), parent);
  if constexpr (std::derived_from<T, TComponent> && !std::is_abstract_v<T> &&
                std::constructible_from<T, TComponent*>) {
    // The virtual constructor; an owner given here takes over the new component.
    cls.construct_ = [](TComponent* owner) -> TComponent* { return new T(owner); };
  }
  return Definition<T>(std::move(cls));
}

} // namespace vcl
