// The form-file reader: builds components and sets their properties from a file's text.
#include "vcl/FormFilesInternal.h"

#include <type_traits>

namespace vcl {

namespace detail {

// Builds a tree of components from form text in one pass, setting each property as soon as its
// value is read. ReadInto fills a root that exists and ReadNew creates one; both read the header
// first and then hand over to ReadRoot. From there ReadBody and ReadChild call each other for
// nested objects, while ReadProperty, ReadValue and Convert handle the assignments. root_ owns the
// components made and supplies the event methods, created_ lists what to delete on failure, and
// loaded_ lists what to finish on success. The lists are not emptied afterwards, so a reader
// serves a single read.
class TFormReader {
public:
  explicit TFormReader(std::string_view text) : lexer_(text) {}

  // The class in the file may be the root's own or one of its ancestors. If B derives from A, a
  // file for A can fill a B, but a file for B is refused for an A. The check comes before the root
  // is touched.
  void ReadInto(TComponent& root) {
    const Header header = ReadHeader();
    bool matches = false;
    for (const TClass* cls = &root.ClassType(); cls; cls = cls->ClassParent()) {
      matches = matches || SameText(cls->ClassName(), header.className);
    }
    if (!matches) {
      throw EReadError(header.line,
                       "The form file holds a " + header.className + ", not a " + root.ClassName());
    }
    ReadRoot(root, header);
  }

  // The root has no owner here, so the unique_ptr is what frees it if ReadRoot throws.
  std::unique_ptr<TComponent> ReadNew() {
    const Header header = ReadHeader();
    std::unique_ptr<TComponent> root =
        ConstructWith(header, [&](const TClass& cls) { return cls.Create(); });
    ReadRoot(*root, header);
    return root;
  }

private:
  struct Header {
    std::string name;
    std::string className;
    int line = 1;
  };

  // Reports the line of the token found, which can be later than the line where the statement
  // began.
  [[noreturn]] static void Expected(const std::string& what, const Token& found) {
    throw EReadError(found.line, what + " expected but " + found.Describe() + " found");
  }

  Token ExpectIdent(const std::string& what) {
    Token token = lexer_.Next();
    if (token.kind != TokenKind::Ident)
      Expected(what, token);
    return token;
  }

  void ExpectSymbol(char symbol) {
    const Token token = lexer_.Next();
    if (!token.Is(symbol))
      Expected(std::string("'") + symbol + "'", token);
  }

  Header ReadHeader() {
    const Token keyword = lexer_.Next();
    if (!keyword.IsIdent("object"))
      Expected("'object'", keyword);
    return ReadHeaderAfterKeyword(keyword.line);
  }

  // "Name: TClass", or "TClass" alone for a component without a name.
  Header ReadHeaderAfterKeyword(int line) {
    Header header;
    header.line = line;
    header.className = ExpectIdent("Class name").text;
    if (lexer_.Peek().Is(':')) {
      lexer_.Next();
      // The first identifier was taken as the class until the colon showed it to be the name. It
      // has to be moved away before the class name replaces it.
      header.name = std::move(header.className);
      header.className = ExpectIdent("Class name").text;
    }
    return header;
  }

  // Looks up the class and lets make build the instance, so that a root and a child share the same
  // checks and error texts. The result has the type make returns: a unique_ptr for a root, a plain
  // pointer for a child.
  template <typename Make>
  auto ConstructWith(const Header& header, Make make) -> std::invoke_result_t<Make, const TClass&> {
    const TClass* cls = GetClass(header.className);
    if (!cls)
      throw EReadError(header.line, "Class " + header.className + " not found");
    if (!cls->IsComponentClass()) {
      throw EReadError(header.line, cls->ClassName() + " is not a component class");
    }
    try {
      return make(*cls);
    } catch (const EReadError&) {
      throw;
    } catch (const std::exception& error) {
      throw EReadError(header.line, "Cannot create a " + cls->ClassName() + ": " + error.what());
    }
  }

  void ReadRoot(TComponent& root, const Header& header) {
    // Must be set before the body is read: ReadChild uses it as the owner and Convert looks up
    // methods in it.
    root_ = &root;
    try {
      Begin(root, header);
      ReadBody(root, 0);
      // Only blanks may follow the end of the root object.
      const Token rest = lexer_.Next();
      if (rest.kind != TokenKind::EndOfFile)
        Expected("End of file", rest);
    } catch (...) {
      // Leave the root as it was found, without the components this read made.
      for (auto it = created_.rbegin(); it != created_.rend(); ++it)
        delete *it;
      // The other entries of loaded_ were just deleted, so the root alone still has flags to
      // clear.
      root.state_ &= ~static_cast<TComponentState>(csLoading | csReading);
      throw;
    }
    // Done in a loop of its own so that no Loaded call meets a component of this read that still
    // has csReading set.
    for (TComponent* component : loaded_) {
      component->state_ &= ~static_cast<TComponentState>(csReading);
    }
    // Runs in the order the objects began in the file: the root first, and a parent before its
    // children.
    for (TComponent* component : loaded_)
      component->Loaded();
  }

  // The flags go up before SetName and the property setters run, so that these can tell that a
  // file is being loaded. Without a name in the header, the component keeps the one it has.
  void Begin(TComponent& component, const Header& header) {
    component.state_ |= csLoading | csReading;
    loaded_.push_back(&component);
    if (!header.name.empty()) {
      try {
        component.SetName(header.name);
      } catch (const std::exception& error) {
        throw EReadError(header.line, error.what());
      }
    }
  }

  // Reads up to and including the matching "end". The keywords are tested before properties, so a
  // property with such a name can't be set from a file. The root is at depth 0 and its direct
  // children at depth 1.
  void ReadBody(TComponent& instance, int depth) {
    for (;;) {
      const Token token = lexer_.Next();
      if (token.kind == TokenKind::EndOfFile)
        Expected("'end'", token);
      if (token.kind != TokenKind::Ident)
        Expected("Property name", token);
      if (token.IsIdent("end"))
        return;
      if (token.IsIdent("object")) {
        ReadChild(instance, depth + 1, token.line);
      } else if (token.IsIdent("inherited") || token.IsIdent("inline")) {
        throw EReadError(token.line, "'" + token.text + "' objects are not supported");
      } else {
        ReadProperty(instance, token);
      }
    }
  }

  // The order matters: the child is created, named, given its parent, and then its body is read,
  // so its property setters already run with the parent in place. The depth check comes first and
  // bounds the recursion through ReadBody.
  void ReadChild(TComponent& parent, int depth, int line) {
    if (depth > MaxFormNesting) {
      throw EReadError(line, "Objects are nested deeper than " + std::to_string(MaxFormNesting) +
                                 " levels");
    }
    const Header header = ReadHeaderAfterKeyword(line);
    TComponent& child = *ConstructWith(header, [&](const TClass& cls) {
      // The root owns the component at whatever depth it stands; the enclosing object becomes its
      // parent only. It is recorded at once, so that a failure in naming, placing or reading it
      // still deletes it.
      TComponent* made = &cls.CreateOwned(*root_);
      created_.push_back(made);
      return made;
    });
    Begin(child, header);
    try {
      child.SetParentComponent(&parent);
    } catch (const std::exception& error) {
      throw EReadError(line, "Cannot place " + header.name + " in " + parent.Name() + ": " +
                                 error.what());
    }
    ReadBody(child, depth);
  }

  // Follows a dotted path to the object that holds the last property, then sets that one. For
  // Font.Size = 9, Font is found on the instance, its object is fetched, and Size is found and set
  // on that object. Errors give the line of the first name, even if the value continues further
  // down.
  void ReadProperty(TComponent& instance, const Token& first) {
    const int line = first.line;
    TObject* target = &instance;
    std::string path = first.text;
    const TPropInfo* prop = Find(*target, first.text, line);
    while (lexer_.Peek().Is('.')) {
      lexer_.Next();
      // Must come before the std::get below, which throws if the value is not an object pointer.
      if (prop->PropType().Kind() != TTypeKind::tkClass) {
        throw EReadError(line, "Property " + path + " has no properties of its own");
      }
      TPersistent* object = std::get<TPersistent*>(prop->Get(*target));
      if (!object)
        throw EReadError(line, "Property " + path + " holds no object");
      const Token name = ExpectIdent("Property name");
      target = object;
      path += "." + name.text;
      prop = Find(*target, name.text, line);
    }
    ExpectSymbol('=');
    const Value value = ReadValue();
    // Converted in full before Set is called, so a value that doesn't fit the type leaves the
    // property untouched.
    const TPropValue converted = Convert(*prop, value, path, line);
    try {
      prop->Set(*target, converted);
    } catch (const std::exception& error) {
      throw EReadError(line, "Error reading " + instance.Name() + "." + path + ": " + error.what());
    }
  }

  static const TPropInfo* Find(const TObject& target, const std::string& name, int line) {
    const TPropInfo* prop = target.ClassType().FindProperty(name);
    if (!prop) {
      throw EReadError(line, "Property " + name + " does not exist in " + target.ClassName());
    }
    return prop;
  }

  // Judges a value by its syntax alone; whether it suits the property is left to Convert.
  Value ReadValue() {
    Token token = lexer_.Next();
    switch (token.kind) {
    case TokenKind::Integer:
      return token.value;
    case TokenKind::Ident:
      return Ident{std::move(token.text)};
    case TokenKind::String: {
      std::string text = std::move(token.text);
      // Peeks instead of reading, because without a plus the next token belongs to the following
      // property and ReadBody needs it.
      while (lexer_.Peek().Is('+')) {
        lexer_.Next();
        const Token piece = lexer_.Next();
        if (piece.kind != TokenKind::String)
          Expected("String", piece);
        text += piece.text;
      }
      return text;
    }
    case TokenKind::Symbol:
      break;
    case TokenKind::EndOfFile:
      Expected("Property value", token);
    }
    switch (token.symbol) {
    case '-': {
      const Token number = lexer_.Next();
      if (number.kind != TokenKind::Integer)
        Expected("Number", number);
      // The lexer delivers the minus as a token of its own and its numbers from 0 up, so the
      // negation can't overflow.
      return -number.value;
    }
    case '[': {
      SetValue set;
      // The empty set needs its own test because the loop starts by demanding an element. For the
      // same reason [a,] is refused.
      if (lexer_.Peek().Is(']')) {
        lexer_.Next();
        return set;
      }
      for (;;) {
        set.elements.push_back(ExpectIdent("Set element").text);
        const Token separator = lexer_.Next();
        if (separator.Is(']'))
          return set;
        if (!separator.Is(','))
          Expected("',' or ']'", separator);
      }
    }
    case '{':
      throw EReadError(token.line, "Binary property values are not supported");
    case '(':
      throw EReadError(token.line, "List property values are not supported");
    case '<':
      throw EReadError(token.line, "Collection property values are not supported");
    default:
      Expected("Property value", token);
    }
  }

  // The kind of the property's type decides which form of value is accepted. Names are resolved
  // here too, since the same identifier can be a constant, an enumeration literal or a method.
  TPropValue Convert(const TPropInfo& prop, const Value& value, const std::string& path,
                     int line) const {
    const TTypeInfo& type = prop.PropType();
    auto invalid = [&]() -> EReadError {
      return EReadError(line, "Invalid value for property " + path + " of type " + type.Name());
    };
    auto notLiteral = [&](const std::string& name, const TTypeInfo& of) -> EReadError {
      return EReadError(line, "'" + name + "' is not a value of " + of.Name());
    };
    switch (type.Kind()) {
    case TTypeKind::tkInteger: {
      std::int64_t number = 0;
      if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        number = *integer;
      } else if (const auto* ident = std::get_if<Ident>(&value)) {
        const auto mapped = type.IdentToInt(ident->name);
        if (!mapped)
          throw notLiteral(ident->name, type);
        number = *mapped;
      } else {
        throw invalid();
      }
      // Applies to named constants as well as to written numbers. With a range of 0..255, 256 is
      // refused and not cut down to fit.
      if (number < type.MinValue() || number > type.MaxValue()) {
        throw EReadError(line, "Value " + std::to_string(number) + " of property " + path +
                                   " is out of range for " + type.Name() + " (" +
                                   std::to_string(type.MinValue()) + ".." +
                                   std::to_string(type.MaxValue()) + ")");
      }
      return number;
    }
    case TTypeKind::tkEnumeration: {
      const auto* ident = std::get_if<Ident>(&value);
      if (!ident)
        throw invalid();
      const auto ordinal = type.LiteralValue(ident->name);
      if (!ordinal)
        throw notLiteral(ident->name, type);
      return *ordinal;
    }
    case TTypeKind::tkSet: {
      const auto* set = std::get_if<SetValue>(&value);
      if (!set)
        throw invalid();
      std::uint64_t mask = 0;
      for (const auto& element : set->elements) {
        const auto ordinal = type.ElementType()->LiteralValue(element);
        if (!ordinal)
          throw notLiteral(element, *type.ElementType());
        // One bit per element: ordinals 0 and 2 give 1 + 4 = 5, and an empty set gives 0.
        // Repeating an element changes nothing. The shift needs ordinals from 0 to 63.
        mask |= std::uint64_t{1} << *ordinal;
      }
      return static_cast<std::int64_t>(mask);
    }
    case TTypeKind::tkString: {
      const auto* text = std::get_if<std::string>(&value);
      if (!text)
        throw invalid();
      return *text;
    }
    case TTypeKind::tkMethod: {
      const auto* ident = std::get_if<Ident>(&value);
      if (!ident)
        throw invalid();
      // Clears the event: an empty TMethod, without a lookup.
      if (SameText(ident->name, "nil"))
        return TMethod{};
      // Handlers are looked up in the root's class and bound to the root, even when the event
      // belongs to a nested component.
      const TMethodInfo* method = root_->ClassType().FindMethod(ident->name);
      if (!method) {
        throw EReadError(line, "Method " + ident->name + " not found in " + root_->ClassName());
      }
      // A method of another event type would be called with arguments it doesn't expect.
      if (method->EventType() != type.EventType()) {
        throw EReadError(line, "Method " + method->Name() + " does not match the event " + path);
      }
      return method->Bind(*root_);
    }
    case TTypeKind::tkClass:
      throw EReadError(line, "Property " + path + " holds an object: set its properties as " +
                                 path + ".Name = value");
    }
    throw invalid();
  }

  Lexer lexer_;
  TComponent* root_ = nullptr;
  // Components made by this read, without the root. The root owns them; the list serves the
  // cleanup in ReadRoot.
  std::vector<TComponent*> created_;
  // The root, then the children in file order, each added by Begin.
  std::vector<TComponent*> loaded_;
};

} // namespace detail

// Fills a component that the caller keeps. Each call uses a fresh reader, so nothing carries over
// from an earlier read.
void ReadComponent(std::string_view text, TComponent& root) {
  detail::TFormReader(text).ReadInto(root);
}

// Takes the root's class from the file, and the caller owns the result.
std::unique_ptr<TComponent> ReadComponent(std::string_view text) {
  return detail::TFormReader(text).ReadNew();
}

} // namespace vcl
