// The form-file writer: a component's published properties and children as a file's text.
#include "vcl/FormFilesInternal.h"

#include <optional>

namespace vcl {

namespace detail {

namespace {

// Walks the component tree depth first and appends to out_ as it goes, so a component's own
// properties come before its children. An EWriteError on the way leaves no partial result, because
// the text is handed over only when the walk is done.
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

  // The indent doubles as the nesting level: the root is at 0, a component at level MaxFormNesting
  // is still written, and one deeper is refused.
  void WriteObject(const TComponent& component, int indent) {
    if (indent > MaxFormNesting) {
      throw EWriteError("Objects are nested deeper than " + std::to_string(MaxFormNesting) +
                        " levels");
    }
    const std::string& name = component.Name();
    Line(indent, "object " + (name.empty() ? "" : name + ": ") + component.ClassName());
    WriteProperties(component, "", indent + 1, 0);
    component.GetChildren([&](TComponent& child) { WriteObject(child, indent + 1); }, &root_);
    Line(indent, "end");
  }

  // Sub-objects get no block of their own. Their properties stay at the same indent under a dotted
  // name, so a Size inside Font becomes "Font.Size = 8". The depth limit also ends the recursion
  // when objects refer back to each other.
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
      // The file holds only a method's name, to be looked up on the root, so a handler bound to
      // another object is left out.
      if (!method->Handler.has_value() || method->Data != &root_)
        return std::nullopt;
      const TMethodInfo* published = root_.ClassType().FindMethodByCode(method->Code);
      if (!published)
        return std::nullopt;
      return published->Name();
    }
    const std::int64_t ordinal = std::get<std::int64_t>(value);
    // A property at its declared default is left out, so after reading it holds whatever
    // construction gave it.
    if (prop.Default() == ordinal)
      return std::nullopt;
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
      const auto mask = static_cast<std::uint64_t>(ordinal);
      std::string text = "[";
      for (int bit = 0; bit < 64; ++bit) {
        if (!(mask & (std::uint64_t{1} << bit)))
          continue;
        // The bracket alone has size 1, so the comma goes in from the second element on: mask 5
        // has bits 0 and 2 and gives two literals with one comma.
        if (text.size() > 1)
          text += ", ";
        text += literal(*type.ElementType(), bit);
      }
      return text + "]";
    }
    default:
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

} // namespace vcl
