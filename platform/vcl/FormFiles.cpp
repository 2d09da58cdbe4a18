/*
 * Turns form text into live components and components back into form text. On reading, a lexer
 * hands tokens one at a time to a recursive-descent reader, which creates each child, sets its
 * name, parent and then its properties, checking values against the property's type information.
 * The root is the shared anchor: children are created through it, and event handlers are looked up
 * on its class and bound to it. Loaded is called only after the whole text has been read, and a
 * failure before that deletes the children made so far. The writer walks the same tree and leaves
 * out values such as defaults.
 */
#include "vcl/FormFiles.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <variant>
#include <vector>

namespace vcl {

namespace detail {

namespace {

// ---- Lexer -------------------------------------------------------------------------------------

enum class TokenKind { Ident, Integer, String, Symbol, EndOfFile };

// Only the fields that go with kind carry meaning; the rest keep their defaults, because Advance
// starts each token from Token{}. The line is where the token starts, so the parser can still
// point there after reading on.
struct Token {
  TokenKind kind = TokenKind::EndOfFile;
  int line = 1;
  std::string text; // identifier, or the string's value
  std::int64_t value = 0;
  char symbol = 0;

  bool Is(char c) const { return kind == TokenKind::Symbol && symbol == c; }
  bool IsIdent(std::string_view word) const {
    return kind == TokenKind::Ident && SameText(text, word);
  }
  std::string Describe() const {
    switch (kind) {
    case TokenKind::Ident:
      return "'" + text + "'";
    case TokenKind::Integer:
      return "number";
    case TokenKind::String:
      return "string";
    case TokenKind::Symbol:
      return std::string("'") + symbol + "'";
    case TokenKind::EndOfFile:
      break;
    }
    return "end of file";
  }
};

// Written out as an ASCII range, so the result does not depend on the locale and a negative char
// is no problem, unlike with std::isdigit.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// Expects a character that IsDigit or IsHexDigit has accepted. Setting bit 0x20 folds upper case
// to lower: 'F' (0x46) becomes 'f' (0x66), and 'f' - 'a' + 10 is 15.
int HexValue(char c) {
  if (IsDigit(c))
    return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Encodes one code point in one to four bytes; ReadString keeps out surrogates and values over
// 0x10FFFF. For example, 0xE9 takes two bytes: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits
// 0x29 give 0xA9.
void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Keeps a view of the text and not a copy, so the text must outlive the lexer. One token of
// lookahead sits in current_, and ready_ tells whether it is still to be taken.
class Lexer {
public:
  explicit Lexer(std::string_view text) : text_(text) {
    if (text.size() > MaxFormFileSize) {
      // The error names the line on which the limit falls, counted from the line breaks before it.
      const auto lines = std::count(text.begin(), text.begin() + MaxFormFileSize, '\n');
      throw EReadError(static_cast<int>(lines) + 1,
                       "Form file is larger than " + std::to_string(MaxFormFileSize) + " bytes");
    }
  }

  // Tokens are read on demand, so that an error in the text after a value that the parser
  // refuses does not hide the parser's own error.
  const Token& Peek() {
    if (!ready_)
      Advance();
    ready_ = true;
    return current_;
  }
  Token Next() {
    Peek();
    // With ready_ cleared, the moved-from current_ is not handed out again; the next Peek
    // overwrites it.
    ready_ = false;
    return std::move(current_);
  }

private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Past the end this gives '\0', which is neither letter nor digit, so the loops over names and
  // numbers stop there without an end check.
  char At(std::size_t offset = 0) const {
    return pos_ + offset < text_.size() ? text_[pos_ + offset] : '\0';
  }
  [[noreturn]] void Fail(const std::string& message) const { throw EReadError(line_, message); }

  void Advance() {
    SkipBlanks();
    current_ = Token{};
    // Taken after the blanks are skipped, so it is the line of this token and not of the one
    // before.
    current_.line = line_;
    if (AtEnd())
      return;
    const char c = At();
    if (IsLetter(c)) {
      const std::size_t start = pos_;
      while (IsLetter(At()) || IsDigit(At()))
        ++pos_;
      current_.kind = TokenKind::Ident;
      current_.text = std::string(text_.substr(start, pos_ - start));
    } else if (IsDigit(c) || c == '$') {
      current_.kind = TokenKind::Integer;
      current_.value = ReadNumber();
    } else if (c == '\'' || c == '#') {
      current_.kind = TokenKind::String;
      current_.text = ReadString();
    } else if (std::string_view("=:.[],+-(){}<>").find(c) != std::string_view::npos) {
      current_.kind = TokenKind::Symbol;
      current_.symbol = c;
      ++pos_;
    } else {
      Fail("Invalid character (code " + std::to_string(static_cast<unsigned char>(c)) + ")");
    }
  }

  void SkipBlanks() {
    while (!AtEnd()) {
      const char c = At();
      if (c == '\n') {
        ++line_;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return;
      }
      ++pos_;
    }
  }

  // The result is never negative: a minus sign is a token of its own, which ReadValue applies.
  std::int64_t ReadNumber() {
    const bool hex = At() == '$';
    if (hex)
      ++pos_;
    const int base = hex ? 16 : 10;
    if (!(hex ? IsHexDigit(At()) : IsDigit(At())))
      Fail("Invalid number");
    std::int64_t value = 0;
    while (hex ? IsHexDigit(At()) : IsDigit(At())) {
      const int digit = HexValue(At());
      // Tests before multiplying, since signed overflow is undefined. In base 10 with value
      // 922337203685477580, a digit 7 passes and gives the largest int64, while an 8 lowers the
      // bound to 922337203685477579 and fails.
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / base) {
        Fail("Number out of range");
      }
      value = value * base + digit;
      ++pos_;
    }
    if (At() == '.' && IsDigit(At(1)))
      Fail("Floating-point values are not supported");
    // Without this, 12ab would split into the number 12 and an identifier ab.
    if (IsLetter(At()))
      Fail("Invalid number");
    return value;
  }

  // Quoted pieces and #n character codes written next to each other form one string.
  std::string ReadString() {
    std::string value;
    for (;;) {
      if (At() == '\'') {
        ++pos_;
        for (;;) {
          // Stopping at the line break reports a missing quote on its own line instead of
          // swallowing the lines below.
          if (AtEnd() || At() == '\n' || At() == '\r')
            Fail("Unterminated string");
          // A doubled quote stands for one: the first is skipped here and the second is appended
          // below, so 'it''s' yields it's.
          if (At() == '\'') {
            if (At(1) != '\'')
              break;
            ++pos_;
          }
          value += At();
          ++pos_;
        }
        ++pos_;
      } else if (At() == '#') {
        ++pos_;
        const bool hex = At() == '$';
        if (hex)
          ++pos_;
        if (!(hex ? IsHexDigit(At()) : IsDigit(At())))
          Fail("Invalid character code");
        std::uint32_t code = 0;
        while (hex ? IsHexDigit(At()) : IsDigit(At())) {
          code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(HexValue(At()));
          // Checked after each digit, which also keeps the 32-bit code from wrapping: it can reach
          // at most 0x10FFFF * 16 + 15 before the test.
          if (code > 0x10FFFF)
            Fail("Invalid character code");
          ++pos_;
        }
        // Surrogates are not characters on their own and have no valid UTF-8 form.
        if (code >= 0xD800 && code <= 0xDFFF)
          Fail("Invalid character code");
        AppendUtf8(value, code);
      } else {
        return value;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  Token current_;
  bool ready_ = false;
};

// ---- Values ------------------------------------------------------------------------------------

struct Ident {
  // A type of its own lets the variant tell a bare word from a quoted string, which Convert treats
  // differently.
  std::string name;
};
// Names stay as written here, because their ordinals are known only once Convert has the set's
// element type.
struct SetValue {
  std::vector<std::string> elements;
};
using Value = std::variant<std::int64_t, std::string, Ident, SetValue>;

// The reverse of ReadString: control characters become #n codes outside the quotes, and all else
// goes inside them. A line feed between a and b gives 'a'#10'b'. Digits are always quoted, so one
// that follows a code cannot be taken as part of it: a line feed and 5 give #10'5'. Bytes from 128
// up pass unchanged, which keeps UTF-8 sequences whole.
std::string Quote(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 32 || code == 127) {
      if (quoted)
        out += '\'';
      quoted = false;
      out += '#' + std::to_string(code);
    } else {
      if (!quoted)
        out += '\'';
      quoted = true;
      out += c;
      if (c == '\'')
        out += '\'';
    }
  }
  if (quoted)
    out += '\'';
  return out.empty() ? "''" : out;
}

} // namespace

// ---- Reader ------------------------------------------------------------------------------------

class TFormReader {
public:
  // Good for one read, since the lexer position and the component lists are not reset.
  explicit TFormReader(std::string_view text) : lexer_(text) {}

  // Loads into a component the caller already has. The file may name the root's own class or an
  // ancestor of it, and this is checked before anything in the root is changed.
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

  // The class comes from the file's header. The unique_ptr holds the root while its body is read,
  // so a failure there frees it after ReadRoot has deleted the children.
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
    // The first word may be a name or a class, and only a ':' behind it settles which. It is
    // stored as the class and moved over if one follows.
    header.className = ExpectIdent("Class name").text;
    if (lexer_.Peek().Is(':')) {
      lexer_.Next();
      header.name = std::move(header.className);
      header.className = ExpectIdent("Class name").text;
    }
    return header;
  }

  // The result type follows from make: ReadNew gets a unique_ptr and ReadChild a plain pointer. An
  // EReadError passes through with the line it has, while other standard exceptions are given the
  // header's line.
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
    // Must be set before the body is read, because ReadChild creates children through it and
    // Convert looks up methods on it.
    root_ = &root;
    try {
      Begin(root, header);
      ReadBody(root, 0);
      const Token rest = lexer_.Next();
      if (rest.kind != TokenKind::EndOfFile)
        Expected("End of file", rest);
    } catch (...) {
      // Leave the root as it was found, without the components this read made.
      for (auto it = created_.rbegin(); it != created_.rend(); ++it)
        delete *it;
      // With ReadInto the root lives on after the failure, so its flags must not go on saying that
      // it is being loaded.
      root.state_ &= ~static_cast<TComponentState>(csLoading | csReading);
      throw;
    }
    // Two passes, so that the flag is cleared on all components before the first Loaded runs and
    // perhaps looks at the others.
    for (TComponent* component : loaded_) {
      component->state_ &= ~static_cast<TComponentState>(csReading);
    }
    for (TComponent* component : loaded_)
      component->Loaded();
  }

  // The flags go up before the name is set, so SetName already works on a component marked as
  // loading. loaded_ gets the root first and then the children in text order, which is also the
  // order of the Loaded calls.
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

  // Properties and child objects may come in any order. ReadChild consumes the end of the child it
  // reads, so an end seen here closes this instance.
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

  void ReadChild(TComponent& parent, int depth, int line) {
    // The root's body has depth 0 and its children 1. The limit bounds the recursion, and with it
    // the stack, however deep the text nests.
    if (depth > MaxFormNesting) {
      throw EReadError(line, "Objects are nested deeper than " + std::to_string(MaxFormNesting) +
                                 " levels");
    }
    const Header header = ReadHeaderAfterKeyword(line);
    TComponent& child = *ConstructWith(header, [&](const TClass& cls) {
      // The root is passed for a child at any depth; the place in the tree comes from
      // SetParentComponent below.
      TComponent* made = &cls.CreateOwned(*root_);
      // Recorded at once, so that a later error in its name, parent or body deletes this child
      // too.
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
    // The body comes last, so properties are set on a component that already has its name and
    // parent.
    ReadBody(child, depth);
  }

  // Follows a dotted path to the object that holds the property. For Font.Size = 8, Font is found
  // on the instance and must be of kind tkClass, its object becomes the target, and Size is looked
  // up there. Errors about the property carry the line of its first word, even when the value runs
  // on to later lines.
  void ReadProperty(TComponent& instance, const Token& first) {
    const int line = first.line;
    TObject* target = &instance;
    std::string path = first.text;
    const TPropInfo* prop = Find(*target, first.text, line);
    while (lexer_.Peek().Is('.')) {
      lexer_.Next();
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
    // Stays outside the try block because conversion errors already carry line and path; only what
    // the setter throws needs them added.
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

  // Reads a value by its form alone, without knowing the property's type; Convert decides
  // afterwards whether the form fits.
  Value ReadValue() {
    Token token = lexer_.Next();
    switch (token.kind) {
    case TokenKind::Integer:
      return token.value;
    case TokenKind::Ident:
      return Ident{std::move(token.text)};
    case TokenKind::String: {
      std::string text = std::move(token.text);
      // Joins pieces across blanks and line breaks, whereas the lexer joins only pieces that
      // touch: 'ab' + 'cd' gives abcd.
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
      // Cannot overflow, since the lexer's numbers run from 0 to the int64 maximum.
      return -number.value;
    }
    case '[': {
      SetValue set;
      if (lexer_.Peek().Is(']')) {
        lexer_.Next();
        return set;
      }
      for (;;) {
        // Each round needs a name, so [a, ] is refused although [] is accepted above.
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

  // Forms are not coerced into each other: a number for an enumeration or a quoted string for a
  // method is refused.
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
      // Applies to named constants as well as to plain numbers.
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
        // Elements with ordinals 0 and 2 give 1 | 4 = 5. A name listed twice just sets the same
        // bit again.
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
      // Tested before the lookup, so nil gives an empty handler and is not searched for as a
      // method name.
      if (SameText(ident->name, "nil"))
        return TMethod{};
      // The root's class is searched and not that of the component with the event, so one form can
      // hold the handlers for all its children.
      const TMethodInfo* method = root_->ClassType().FindMethod(ident->name);
      if (!method) {
        throw EReadError(line, "Method " + ident->name + " not found in " + root_->ClassName());
      }
      if (method->EventType() != type.EventType()) {
        throw EReadError(line, "Method " + method->Name() + " does not match the event " + path);
      }
      return method->Bind(*root_);
    }
    case TTypeKind::tkClass:
      throw EReadError(line, "Property " + path + " holds an object: set its properties as " +
                                 path + ".Name = value");
    }
    // Each case above returns or throws, so only a kind without a case gets here.
    throw invalid();
  }

  Lexer lexer_;
  TComponent* root_ = nullptr;
  // In order of creation, so a parent comes before its children, and a failed read deletes from
  // the back. The root is not in it, since it belongs to the caller or to ReadNew.
  std::vector<TComponent*> created_;
  std::vector<TComponent*> loaded_;
};

// ---- Writer ------------------------------------------------------------------------------------

namespace {

// Writes the grammar that TFormReader accepts and counts object nesting the same way, so a tree
// that can be written is not too deep to be read.
class TFormWriter {
public:
  explicit TFormWriter(const TComponent& root) : root_(root) {}

  std::string Write() {
    WriteObject(root_, 0);
    return std::move(out_);
  }

private:
  void Line(int indent, const std::string& text) {
    out_.append(static_cast<std::size_t>(indent) * 2, ' ');
    out_ += text;
    out_ += '\n';
  }

  void WriteObject(const TComponent& component, int indent) {
    if (indent > MaxFormNesting) {
      throw EWriteError("Objects are nested deeper than " + std::to_string(MaxFormNesting) +
                        " levels");
    }
    // Without a name the colon goes too, leaving a lone class, which ReadHeaderAfterKeyword also
    // accepts.
    const std::string& name = component.Name();
    Line(indent, "object " + (name.empty() ? "" : name + ": ") + component.ClassName());
    WriteProperties(component, "", indent + 1, 0);
    component.GetChildren([&](TComponent& child) { WriteObject(child, indent + 1); }, &root_);
    Line(indent, "end");
  }

  // An object property gets no line itself; its inner properties follow under the dotted names
  // that ReadProperty resolves. A null object is skipped.
  void WriteProperties(const TObject& object, const std::string& prefix, int indent, int depth) {
    if (depth > MaxFormNesting) {
      throw EWriteError("Properties " + prefix + " are nested deeper than " +
                        std::to_string(MaxFormNesting) + " levels");
    }
    for (const TPropInfo* prop : object.ClassType().AllProperties()) {
      if (!prop->Stored())
        continue;
      const std::string name = prefix + prop->Name();
      const TPropValue value = prop->Get(object);
      if (const auto* sub = std::get_if<TPersistent*>(&value)) {
        if (*sub)
          WriteProperties(**sub, name + ".", indent, depth + 1);
        continue;
      }
      if (const auto text = Format(*prop, value, name))
        Line(indent, name + " = " + *text);
    }
  }

  // The value as the file holds it, or nothing when the value is left out.
  std::optional<std::string> Format(const TPropInfo& prop, const TPropValue& value,
                                    const std::string& name) const {
    const TTypeInfo& type = prop.PropType();
    if (const auto* text = std::get_if<std::string>(&value)) {
      if (text->empty())
        return std::nullopt;
      return Quote(*text);
    }
    if (const auto* method = std::get_if<TMethod>(&value)) {
      if (!method->Handler.has_value() || method->Data != &root_)
        return std::nullopt;
      // The reader finds handlers by published name, so one without such an entry is left out.
      const TMethodInfo* published = root_.ClassType().FindMethodByCode(method->Code);
      if (!published)
        return std::nullopt;
      return published->Name();
    }
    // Strings and methods have returned and WriteProperties has dealt with objects, so only an
    // integer is left; std::get would throw on anything else.
    const std::int64_t ordinal = std::get<std::int64_t>(value);
    if (prop.Default() == ordinal)
      return std::nullopt;
    // Stops the write at an ordinal that has no literal: with three literals, 0 to 2 pass and 3
    // throws.
    const auto literal = [&](const TTypeInfo& of, std::int64_t index) -> const std::string& {
      if (index < 0 || index >= static_cast<std::int64_t>(of.Literals().size())) {
        throw EWriteError("Value " + std::to_string(index) + " of " + name + " is not a " +
                          of.Name());
      }
      return of.Literals()[static_cast<std::size_t>(index)];
    };
    switch (type.Kind()) {
    case TTypeKind::tkEnumeration:
      return literal(type, ordinal);
    case TTypeKind::tkSet: {
      // Unsigned, so that all 64 bits can be tested alike, even when the ordinal is negative.
      const auto mask = static_cast<std::uint64_t>(ordinal);
      std::string text = "[";
      for (int bit = 0; bit < 64; ++bit) {
        if (!(mask & (std::uint64_t{1} << bit)))
          continue;
        if (text.size() > 1)
          text += ", ";
        text += literal(*type.ElementType(), bit);
      }
      return text + "]";
    }
    default:
      // A named constant is preferred, which Convert maps back through IdentToInt; other values
      // are written in decimal.
      if (const std::string* ident = type.IntToIdent(ordinal))
        return *ident;
      return std::to_string(ordinal);
    }
  }

  const TComponent& root_;
  std::string out_;
};

} // namespace

} // namespace detail

std::string WriteComponent(const TComponent& root) {
  return detail::TFormWriter(root).Write();
}

// The text is only viewed, so it must stay valid until the call returns.
void ReadComponent(std::string_view text, TComponent& root) {
  detail::TFormReader(text).ReadInto(root);
}

// The caller owns the returned root, whose Loaded has already been called.
std::unique_ptr<TComponent> ReadComponent(std::string_view text) {
  return detail::TFormReader(text).ReadNew();
}

} // namespace vcl
